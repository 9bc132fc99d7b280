#include "pkg/zyproxy_client/upload_batch.h"

#include <capnp/any.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "zyflow/batch.h"

namespace zyproxy_client {
namespace {

// Words of a batch element: the record's data and pointer sections at their full size.
constexpr size_t kElementWords = 30 + 14;
// Root pointer, the PackedBVF struct (one pointer) and the composite list's tag.
constexpr size_t kHeadWords = 3;

// The exact size of the batch message of `records`: the head, one element per record, and
// everything each record points to, which the deep copy places after the elements.
size_t BatchWords(std::span<const zyflow::BVF> records) {
  size_t words = kHeadWords;
  for (const zyflow::BVF& record : records) {
    auto reader = record.reader();
    capnp::AnyStruct::Reader any(reader);
    const size_t own =
        any.getDataSection().size() / sizeof(capnp::word) + any.getPointerSection().size();
    const size_t total = reader.totalSize().wordCount;
    words += kElementWords + (total > own ? total - own : 0);
  }
  return words;
}

// A batch with more records than one list takes.
struct ListTooLong : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

void BatchSerializer::Reserve(size_t words) {
  if (scratch_.size() >= words) return;
  // Grow with room to spare so that slightly larger batches do not reallocate again.
  const size_t grown = std::max(words + words / 4, scratch_.size() + 512);
  scratch_ = kj::heapArray<capnp::word>(grown);
  std::memset(scratch_.begin(), 0, scratch_.asBytes().size());
}

bool BatchSerializer::TryBuild(bool is_agent, std::span<const zyflow::BVF> records,
                               std::string& out) {
  // The message zeroes what it used when it goes, so the buffer is ready for the next batch.
  zyflow::Message message(scratch_.asPtr());
  zyflow::PackedBVF root = zyflow::NewRootPackedBVF(message);
  zyflow::BVF_List list = zyflow::NewBVFList(message, static_cast<int>(records.size()));
  if (list.Len() != static_cast<int>(records.size())) {
    throw ListTooLong("batch of " + std::to_string(records.size()) +
                      " records is too large for one list");
  }
  for (size_t i = 0; i < records.size(); ++i) list.Set(static_cast<int>(i), records[i]);
  root.SetMsgs(list);
  const auto segments = message.Builder().getSegmentsForOutput();
  if (segments.size() != 1) return false;
  if (!records.empty()) {
    const size_t beyond = segments[0].size() - kHeadWords - records.size() * kElementWords;
    extraPerRecord_ = (beyond + records.size() - 1) / records.size();
  }
  if (is_agent) {
    out.append(kBatchPrefixLen - 1, '\0');
    out.push_back('1');
  }
  zyflow::AppendPacked(message, out);
  return true;
}

platform::Status BatchSerializer::Serialize(bool is_agent, std::span<const zyflow::BVF> records,
                                            std::string& out) {
  out.clear();
  try {
    // Sized from the last batch, with room to spare; a batch whose records point to more than
    // that is sized exactly and built again.
    const size_t per = kElementWords + extraPerRecord_ + extraPerRecord_ / 4 + 1;
    Reserve(kHeadWords + records.size() * per);
    if (TryBuild(is_agent, records, out)) return platform::Ok();
    const size_t words = BatchWords(records);
    Reserve(words);
    if (TryBuild(is_agent, records, out)) return platform::Ok();
    return platform::Fail("batch message of " + std::to_string(words) +
                          " words spans more than one segment");
  } catch (const ListTooLong& e) {
    return platform::Fail(e.what());
  } catch (const kj::Exception& e) {
    return platform::Fail("unable to compress data: " + std::string(e.getDescription().cStr()));
  } catch (const std::exception& e) {
    return platform::Fail(std::string("unable to compress data: ") + e.what());
  }
}

platform::Result<serializedFlows> serializeBVFChunk(bool is_agent,
                                                    std::span<const zyflow::BVF> records) {
  BatchSerializer serializer;
  serializedFlows chunk;
  if (auto ok = serializer.Serialize(is_agent, records, chunk.Data); !ok) {
    return platform::Fail(ok.error());
  }
  chunk.Count = static_cast<int64_t>(records.size());
  return chunk;
}

platform::Result<ChunkedFlows> serializeAndChunkBVF(bool is_agent, int chunk_size,
                                                    std::span<const zyflow::BVF> records,
                                                    SerializerPool* serializers,
                                                    BufferPool* buffers) {
  if (chunk_size <= 0) return platform::Fail("chunk size must be positive");
  std::unique_ptr<BatchSerializer> serializer;
  if (serializers) serializer = serializers->Get();
  if (!serializer) serializer = std::make_unique<BatchSerializer>();

  ChunkedFlows out;
  platform::Status status = platform::Ok();
  const size_t step = static_cast<size_t>(chunk_size);
  for (size_t start = 0; start < records.size(); start += step) {
    const auto chunk = records.subspan(start, std::min(step, records.size() - start));
    serializedFlows flows;
    if (buffers) flows.Data = buffers->Get();
    status = serializer->Serialize(is_agent, chunk, flows.Data);
    if (!status) break;
    flows.Count = static_cast<int64_t>(chunk.size());
    out.total += flows.Count;
    out.chunks.push_back(std::move(flows));
  }
  if (serializers) serializers->Put(std::move(serializer));
  if (!status) {
    if (buffers) {
      for (auto& c : out.chunks) buffers->Put(std::move(c.Data));
    }
    return platform::Fail(status.error());
  }
  return out;
}

}  // namespace zyproxy_client
