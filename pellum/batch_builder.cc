#include "pellum/batch_builder.h"

#include <algorithm>
#include <charconv>

#include "kit/v1/encoding/json/codec.h"
#include "pellum/tagging_json.h"

namespace pellum {
namespace {

// Room kept for the end of a body, which needs at most 19 bytes: ],"complete":false}
constexpr int64_t kTailReserve = 40;
// The buffer is reused for every part; a desired size beyond this is not reserved up front.
constexpr int64_t kMaxReserve = int64_t{64} << 20;

}  // namespace

std::string_view boolString(bool b) { return b ? "true" : "false"; }

BatchBuilder::BatchBuilder(int64_t desired_size, bool replace_all, uint32_t ttl_minutes)
    : desired_size_(desired_size), replace_all_(replace_all), ttl_minutes_(ttl_minutes) {
  buf_.reserve(static_cast<size_t>(std::clamp<int64_t>(desired_size, 0, kMaxReserve)));
}

bool BatchBuilder::isSenderInfoSet() const {
  return !sender_.ServiceName.empty() || !sender_.ServiceInstance.empty() ||
         !sender_.HostName.empty();
}

platform::Status BatchBuilder::AddUpsert(const TagUpsert& upsert) {
  if (built_batches_count_ > 0) {
    return platform::Fail("Cannot add upsert after a batch has been built");
  }
  serialized_upserts_.push_back(MarshalJSON(upsert));
  return platform::Ok();
}

platform::Status BatchBuilder::AddSerializedUpsert(std::string json) {
  if (built_batches_count_ > 0) {
    return platform::Fail("Cannot add upsert after a batch has been built");
  }
  serialized_upserts_.push_back(std::move(json));
  return platform::Ok();
}

platform::Result<BatchRequest> BatchBuilder::BuildBatchRequest() {
  if (serialized_upserts_.empty() && !(replace_all_ && !has_closed_batch_)) return BatchRequest{};
  if (batch_guid_.empty() && built_batches_count_ > 0) {
    return platform::Fail("Only first batch may be sent without batch GUID");
  }
  buf_.clear();
  if (built_batches_count_ == 0) {
    std::stable_sort(
        serialized_upserts_.begin(), serialized_upserts_.end(),
        [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
  }
  // The GUID is written as a JSON string, so an answer cannot add keys to the parts after it.
  buf_ += "{\"guid\":";
  kit::v1::encoding::json::AppendString(buf_, batch_guid_);
  buf_ += ",\"replace_all\":";
  buf_ += boolString(replace_all_);
  buf_ += ",\"ttl_minutes\":";
  char num[16];
  auto [num_end, ec] = std::to_chars(num, num + sizeof num, ttl_minutes_);
  buf_.append(num, num_end);
  if (isSenderInfoSet()) {
    buf_ += ",\"sender\":";
    AppendJSON(buf_, sender_);
  }
  buf_ += ",\"upserts\":[";

  int64_t space = desired_size_ - static_cast<int64_t>(buf_.size()) - kTailReserve;
  // Positions in the sorted texts: start the shortest remaining, end one past the longest.
  size_t start = 0;
  size_t end = serialized_upserts_.size();
  int64_t count = 0;
  auto place = [&](std::string& text) {
    if (count > 0) {
      buf_ += ',';
      --space;
    }
    buf_ += text;
    space -= static_cast<int64_t>(text.size());
    ++count;
    std::string().swap(text);  // placed: its memory goes back at once
  };
  // A part holds at least one upsert while any remain, even when the head left no room, so that
  // every build makes progress and the upload ends.
  while (start < end && (space > 0 || count == 0)) {
    if (static_cast<int64_t>(serialized_upserts_[end - 1].size()) <= space) {
      place(serialized_upserts_[end - 1]);
      --end;
    } else if (count > 0 && static_cast<int64_t>(serialized_upserts_[start].size()) > space) {
      break;
    } else {
      place(serialized_upserts_[start]);
      ++start;
    }
  }
  const bool complete = start >= end;
  buf_ += "],\"complete\":";
  buf_ += boolString(complete);
  buf_ += '}';

  has_closed_batch_ = complete;
  serialized_upserts_.erase(serialized_upserts_.begin() + static_cast<ptrdiff_t>(end),
                            serialized_upserts_.end());
  serialized_upserts_.erase(serialized_upserts_.begin(),
                            serialized_upserts_.begin() + static_cast<ptrdiff_t>(start));
  ++built_batches_count_;
  return BatchRequest{std::string_view(buf_), count};
}

}  // namespace pellum
