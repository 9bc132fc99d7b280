// The upload batch: an 80-byte prefix (79 zero bytes and "1") followed by one single-segment
// Cap'n Proto message, packed, whose root is a PackedBVF holding deep copies of the records.
#pragma once

#include <capnp/common.h>
#include <kj/array.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "pkg/zyproxy_client/record.h"
#include "platform/result/result.h"

namespace zyproxy_client {

inline constexpr size_t kBatchPrefixLen = 80;

// One serialised chunk; its buffer holds the batch's bytes and no spare room.
struct serializedFlows {
  std::string Data;
  int64_t Count = 0;
};

// Serialises batches, keeping the message buffer from one batch to the next: building a batch of
// thousands of records in fresh memory costs far more than the copying itself. Not thread-safe;
// one per task.
class BatchSerializer {
 public:
  // Writes the batch of `records` to `out` (replacing its content, keeping its capacity), with
  // the prefix when `is_agent` is set.
  platform::Status Serialize(bool is_agent, std::span<const zyflow::BVF> records, std::string& out);

 private:
  enum class Laid { kDone, kNoRoom, kUnsupported };
  // Lays the batch out word by word, the records' objects in scratch_ and their new pointer
  // words in pointers_, and packs it into `out`; on kNoRoom (the objects did not fit in
  // scratch_) or kUnsupported (a record holds what the layout does not copy) `out` is untouched.
  Laid TryLayout(bool is_agent, std::span<const zyflow::BVF> records, std::string& out);
  // Builds the batch in scratch_ with the message builder and packs it into `out`; false, with
  // `out` untouched, when the batch did not fit in scratch_.
  bool TryBuild(bool is_agent, std::span<const zyflow::BVF> records, std::string& out);
  void Reserve(size_t words);

  // The objects of a laid out batch, or the whole message the builder makes.
  kj::Array<capnp::word> scratch_;
  // Words at the start of scratch_ that may not be zero (those TryLayout wrote, or all of a
  // buffer just allocated); the rest is zero, as the message builder needs it.
  size_t dirty_ = 0;
  std::unique_ptr<uint64_t[]> pointers_;
  size_t pointerWords_ = 0;
  // Words each record of the last batch took beyond its list element, rounded up: the next
  // batch's objects are sized from it rather than by walking every record first. The first guess
  // holds a custom list of several values and a few texts: room beyond what a batch takes is
  // never touched, while a guess too small lays the first batch out twice.
  size_t extraPerRecord_ = 32;
};

// A few idle objects kept for reuse across tasks.
template <typename T>
class Pool {
 public:
  explicit Pool(size_t keep) : keep_(keep) {}
  T Get() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return T();
    T t = std::move(idle_.back());
    idle_.pop_back();
    return t;
  }
  void Put(T t) {
    std::lock_guard lock(mu_);
    if (idle_.size() < keep_) idle_.push_back(std::move(t));
  }
  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<T> idle_;
};

using BufferPool = Pool<std::string>;
using SerializerPool = Pool<std::unique_ptr<BatchSerializer>>;

// The batch bytes of `records` and their count.
platform::Result<serializedFlows> serializeBVFChunk(bool is_agent,
                                                    std::span<const zyflow::BVF> records);

struct ChunkedFlows {
  std::vector<serializedFlows> chunks;
  int64_t total = 0;
};

// Cuts `records` into chunks of `chunk_size` ([0, C), [C, 2C), ..., the last one shorter) and
// serialises each; the first error ends the call. The serializer and the buffer each chunk is
// written into come from the pools when given.
platform::Result<ChunkedFlows> serializeAndChunkBVF(bool is_agent, int chunk_size,
                                                    std::span<const zyflow::BVF> records,
                                                    SerializerPool* serializers = nullptr,
                                                    BufferPool* buffers = nullptr);

}  // namespace zyproxy_client
