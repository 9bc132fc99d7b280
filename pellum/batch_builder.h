// Cuts the upserts of one batch into the JSON bodies of its parts. Each upsert is encoded once
// when added; the first build sorts the texts by length, and each part takes the longest texts
// that fit, then the shortest, so that a body stays within the desired size (a lone upsert
// longer than that travels alone). Every part carries the batch GUID, which only the first part
// may lack.
//
//   pellum::BatchBuilder b = pellum::NewBatchBuilder(3000000, false, 360);
//   for (const auto& u : upserts) b.AddUpsert(u);
//   for (;;) {
//     b.SetBatchGUID(guid);
//     auto part = b.BuildBatchRequest();  // part->body is absent when the batch is done
//     ...
//   }
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellum/tagging.h"
#include "platform/result/result.h"

namespace pellum {

// One built part: its body (a view of the builder's buffer, valid until the next build; absent
// when there is no part left) and the number of upserts in it.
struct BatchRequest {
  std::optional<std::string_view> body;
  int64_t upserts = 0;
};

class BatchBuilder {
 public:
  BatchBuilder(int64_t desired_size, bool replace_all, uint32_t ttl_minutes);

  void SetSenderInfo(TagBatchPartSender sender) { sender_ = std::move(sender); }
  void SetBatchGUID(std::string guid) { batch_guid_ = std::move(guid); }
  // Fails with "Cannot add upsert after a batch has been built" once a part was built.
  platform::Status AddUpsert(const TagUpsert& upsert);
  // The same for an upsert already in its JSON form.
  platform::Status AddSerializedUpsert(std::string json);
  // The next part. Fails with "Only first batch may be sent without batch GUID" for a second
  // part without GUID. Each part holds at least one upsert while any remain.
  platform::Result<BatchRequest> BuildBatchRequest();
  // True when a field of the sender is set.
  bool isSenderInfoSet() const;

  // Texts of the upserts not yet placed (shortest first once a part was built).
  const std::vector<std::string>& serializedUpserts() const { return serialized_upserts_; }
  int64_t builtBatchesCount() const { return built_batches_count_; }

 private:
  int64_t desired_size_;
  std::string buf_;
  std::vector<std::string> serialized_upserts_;
  std::string batch_guid_;
  bool replace_all_;
  uint32_t ttl_minutes_;
  int64_t built_batches_count_ = 0;
  bool has_closed_batch_ = false;
  TagBatchPartSender sender_;
};

inline BatchBuilder NewBatchBuilder(int64_t desired_size, bool replace_all, uint32_t ttl_minutes) {
  return BatchBuilder(desired_size, replace_all, ttl_minutes);
}

// "true" or "false".
std::string_view boolString(bool b);

}  // namespace pellum
