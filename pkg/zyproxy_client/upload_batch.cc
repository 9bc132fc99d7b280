#include "pkg/zyproxy_client/upload_batch.h"

#include <capnp/any.h>
#include <kj/exception.h>

#include <algorithm>
#include <cstring>
#include <exception>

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

}  // namespace

platform::Status BatchSerializer::Serialize(bool is_agent, std::span<const zyflow::BVF> records,
                                            std::string& out) {
  out.clear();
  try {
    const size_t words = BatchWords(records);
    if (scratch_.size() < words) {
      // Grow with room to spare so that slightly larger batches do not reallocate again.
      const size_t grown = std::max(words + words / 4, scratch_.size() + 512);
      scratch_ = kj::heapArray<capnp::word>(grown);
      std::memset(scratch_.begin(), 0, scratch_.asBytes().size());
    }
    // The message zeroes what it used when it goes, so the buffer is ready for the next batch.
    zyflow::Message message(scratch_.asPtr());
    zyflow::PackedBVF root = zyflow::NewRootPackedBVF(message);
    zyflow::BVF_List list = zyflow::NewBVFList(message, static_cast<int>(records.size()));
    if (list.Len() != static_cast<int>(records.size())) {
      return platform::Fail("batch of " + std::to_string(records.size()) +
                            " records is too large for one list");
    }
    for (size_t i = 0; i < records.size(); ++i) list.Set(static_cast<int>(i), records[i]);
    root.SetMsgs(list);
    const size_t segments = message.Builder().getSegmentsForOutput().size();
    if (segments != 1) {
      return platform::Fail("batch message spans " + std::to_string(segments) + " segments");
    }
    if (is_agent) {
      out.append(kBatchPrefixLen - 1, '\0');
      out.push_back('1');
    }
    zyflow::AppendPacked(message, out);
  } catch (const kj::Exception& e) {
    return platform::Fail("unable to compress data: " + std::string(e.getDescription().cStr()));
  } catch (const std::exception& e) {
    return platform::Fail(std::string("unable to compress data: ") + e.what());
  }
  return platform::Ok();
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
