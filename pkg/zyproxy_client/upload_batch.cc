#include "pkg/zyproxy_client/upload_batch.h"

#include <capnp/any.h>
#include <kj/exception.h>

#include <algorithm>
#include <bit>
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

// Lays a batch message out in a single-segment word buffer exactly as building it with the
// message builder does (root, PackedBVF, the list of records, then each record's objects in
// pointer order, depth first, as the builder's deep copy allocates them), without the builder's
// per-pointer bookkeeping. Every word it takes is written, so the buffer need not be zero.
// The records must have been built in this process: their pointers are trusted.
class BatchLayout {
 public:
  enum class Outcome { kDone, kNoRoom, kUnsupported };

  explicit BatchLayout(kj::ArrayPtr<capnp::word> buffer)
      : words_(reinterpret_cast<uint64_t*>(buffer.begin())), cap_(buffer.size()) {}

  Outcome Build(std::span<const zyflow::BVF> records) {
    static_assert(std::endian::native == std::endian::little, "words are written as they lie");
    const size_t n = records.size();
    if (n > kMaxListWords / kElementWords) return Outcome::kUnsupported;
    if (!Alloc(kHeadWords + n * kElementWords)) return Outcome::kNoRoom;
    words_[0] = StructPointer(0, 0, 1);  // root: PackedBVF right after it
    words_[1] = ListPointer(0, kInlineComposite, n * kElementWords);
    words_[2] = Tag(n, kDataWords, kPointers);
    for (size_t i = 0; i < n; ++i) {
      const size_t at = kHeadWords + i * kElementWords;
      capnp::AnyStruct::Reader src(records[i].reader());
      const auto data = src.getDataSection();
      const auto pointers = src.getPointerSection();
      const size_t shared = std::min<size_t>(pointers.size(), kPointers);
      // The pointer section follows the data section; most of a record's pointers are null, so
      // only set ones are read as pointers.
      const uint64_t* raw = nullptr;
      if (data.size() % 8 == 0 && data.size() > 0) {
        raw = reinterpret_cast<const uint64_t*>(data.begin() + data.size());
      }
      if (data.size() == kDataWords * 8 && pointers.size() == kPointers) {
        // A record of this schema: its data and pointer words in one copy. A null pointer copies
        // as the zero it is; every set one is written again below, pointing at its copy.
        std::memcpy(words_ + at, data.begin(), kElementWords * 8);
      } else {
        const size_t copied = std::min(data.size(), kDataWords * 8);
        std::memset(words_ + at, 0, kElementWords * 8);
        std::memcpy(words_ + at, data.begin(), copied);
      }
      for (size_t j = 0; j < shared; ++j) {
        if (raw != nullptr && raw[j] == 0) continue;
        const uint64_t kind = raw != nullptr ? raw[j] & 3 : kUnknownKind;
        if (Outcome o = Copy(at + kDataWords + j, pointers[j], 0, kind); o != Outcome::kDone) {
          return o;
        }
      }
    }
    return Outcome::kDone;
  }

  // Words used so far (all of them once Build is done).
  size_t used() const { return used_; }

 private:
  static constexpr size_t kDataWords = zyflow::schema::BVF::_capnpPrivate::dataWordSize;
  static constexpr size_t kPointers = zyflow::schema::BVF::_capnpPrivate::pointerCount;
  static_assert(kDataWords + kPointers == kElementWords);
  static constexpr size_t kMaxListWords = (size_t{1} << 29) - 1;
  static constexpr unsigned kPointerList = 6, kInlineComposite = 7;
  static constexpr int kMaxDepth = 16;
  // The kind bits of a pointer word: near struct and list pointers; far ones (and the rest) go
  // through the reader.
  static constexpr uint64_t kStructKind = 0, kListKind = 1, kUnknownKind = 4;

  static uint64_t Offset(size_t target, size_t at) {
    return static_cast<uint64_t>(static_cast<uint32_t>(target - (at + 1)) << 2);
  }
  static uint64_t StructPointer(uint64_t offset_bits, size_t data, size_t pointers) {
    return offset_bits | uint64_t{data} << 32 | uint64_t{pointers} << 48;
  }
  static uint64_t ListPointer(uint64_t offset_bits, unsigned size_code, size_t count) {
    return 1 | offset_bits | uint64_t{size_code} << 32 | uint64_t{count} << 35;
  }
  static uint64_t Tag(size_t elements, size_t data, size_t pointers) {
    return uint64_t{static_cast<uint32_t>(elements << 2)} | uint64_t{data} << 32 |
           uint64_t{pointers} << 48;
  }

  bool Alloc(size_t words) {
    if (words > cap_ - used_) return false;
    used_ += words;
    return true;
  }

  // Copies what `src` points to and writes the pointer to the copy at word `at`. `kind` is the
  // kind bits of the pointer's own word when known (kUnknownKind otherwise): a near struct or list
  // pointer is then read as such at once, without asking the reader what it is.
  Outcome Copy(size_t at, capnp::AnyPointer::Reader src, int depth, uint64_t kind) {
    if (depth > kMaxDepth) return Outcome::kUnsupported;
    if (kind == kStructKind) return CopyStruct(at, src.getAs<capnp::AnyStruct>(), depth);
    if (kind == kListKind) return CopyList(at, src.getAs<capnp::AnyList>(), depth);
    switch (src.getPointerType()) {
      case capnp::PointerType::NULL_:
        return Outcome::kDone;
      case capnp::PointerType::STRUCT:
        return CopyStruct(at, src.getAs<capnp::AnyStruct>(), depth);
      case capnp::PointerType::LIST:
        return CopyList(at, src.getAs<capnp::AnyList>(), depth);
      default:
        return Outcome::kUnsupported;
    }
  }

  Outcome CopyStruct(size_t at, capnp::AnyStruct::Reader s, int depth) {
    const auto data = s.getDataSection();
    const auto pointers = s.getPointerSection();
    const size_t dw = (data.size() + 7) / 8, np = pointers.size();
    if (dw + np == 0) {
      words_[at] = 0xfffffffcULL;  // an empty struct points just before itself
      return Outcome::kDone;
    }
    const size_t pos = used_;
    if (!Alloc(dw + np)) return Outcome::kNoRoom;
    std::memset(words_ + pos, 0, (dw + np) * 8);
    std::memcpy(words_ + pos, data.begin(), data.size());
    words_[at] = StructPointer(Offset(pos, at), dw, np);
    for (size_t j = 0; j < np; ++j) {
      if (Outcome o = Copy(pos + dw + j, pointers[j], depth + 1, kUnknownKind);
          o != Outcome::kDone) {
        return o;
      }
    }
    return Outcome::kDone;
  }

  Outcome CopyList(size_t at, capnp::AnyList::Reader l, int depth) {
    const size_t n = l.size();
    const auto size = l.getElementSize();
    if (size == capnp::ElementSize::INLINE_COMPOSITE) {
      const auto structs = l.as<capnp::List<capnp::AnyStruct>>();
      // An empty list keeps no element to take the sizes from: the one list of structs a record
      // holds is its custom list, made with the schema's sizes.
      size_t dw = kCustomDataWords, np = kCustomPointers;
      // The elements lie one after the other, each `dw + np` words (the sizes its tag gives
      // them all), from the first one's data.
      const uint64_t* elements = nullptr;
      if (n > 0) {
        const capnp::AnyStruct::Reader first = structs[0];
        dw = first.getDataSection().size() / 8;
        np = first.getPointerSection().size();
        elements = reinterpret_cast<const uint64_t*>(first.getDataSection().begin());
      }
      const size_t step = dw + np;
      if (step != 0 && n > kMaxListWords / step) return Outcome::kUnsupported;
      const size_t pos = used_;
      if (!Alloc(1 + n * step)) return Outcome::kNoRoom;
      words_[pos] = Tag(n, dw, np);
      words_[at] = ListPointer(Offset(pos, at), kInlineComposite, n * step);
      // The elements in one copy, as the records' own elements are; then the set pointers
      // (most custom values hold none) are copied and written again.
      if (n * step != 0) std::memcpy(words_ + pos + 1, elements, n * step * 8);
      for (size_t k = 0; k < n && np != 0; ++k) {
        const uint64_t* raw = elements + k * step + dw;
        for (size_t j = 0; j < np; ++j) {
          if (raw[j] == 0) continue;
          const size_t el = pos + 1 + k * step;
          const auto pointers = structs[k].getPointerSection();
          if (Outcome o = Copy(el + dw + j, pointers[j], depth + 1, raw[j] & 3);
              o != Outcome::kDone) {
            return o;
          }
        }
      }
      return Outcome::kDone;
    }
    if (size == capnp::ElementSize::POINTER) {
      const auto pointers = l.as<capnp::List<capnp::AnyPointer>>();
      const size_t pos = used_;
      if (!Alloc(n)) return Outcome::kNoRoom;
      std::memset(words_ + pos, 0, n * 8);
      words_[at] = ListPointer(Offset(pos, at), kPointerList, n);
      for (size_t k = 0; k < n; ++k) {
        if (Outcome o = Copy(pos + k, pointers[k], depth + 1, kUnknownKind); o != Outcome::kDone) {
          return o;
        }
      }
      return Outcome::kDone;
    }
    // Bit lists would need their spare bits cleared; records hold none.
    if (size == capnp::ElementSize::BIT) return Outcome::kUnsupported;
    const auto bytes = l.getRawBytes();
    const size_t pos = used_;
    const size_t words = (bytes.size() + 7) / 8;
    if (!Alloc(words)) return Outcome::kNoRoom;
    if (words != 0) {
      words_[pos + words - 1] = 0;  // the padding of the last word
      std::memcpy(words_ + pos, bytes.begin(), bytes.size());
    }
    words_[at] = ListPointer(Offset(pos, at), static_cast<unsigned>(size), n);
    return Outcome::kDone;
  }

  static constexpr size_t kCustomDataWords = zyflow::schema::Custom::_capnpPrivate::dataWordSize;
  static constexpr size_t kCustomPointers = zyflow::schema::Custom::_capnpPrivate::pointerCount;

  uint64_t* const words_;
  const size_t cap_;
  size_t used_ = 0;
};

// A batch with more records than one list takes.
struct ListTooLong : std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace

void BatchSerializer::Reserve(size_t words) {
  if (scratch_.size() >= words) return;
  // Grow with room to spare so that slightly larger batches do not reallocate again.
  const size_t grown = std::max(words + words / 4, scratch_.size() + 512);
  // Left as it comes: the layout writes every word it takes, so the pages of the room to spare
  // are touched only once a batch needs them; the message builder zeroes what it will use.
  scratch_ = kj::heapArray<capnp::word>(grown);
  dirty_ = grown;
}

bool BatchSerializer::TryBuild(bool is_agent, std::span<const zyflow::BVF> records,
                               std::string& out) {
  // The message builder takes a zeroed buffer, and zeroes what it used when it goes.
  if (dirty_ > 0) {
    std::memset(scratch_.begin(), 0, dirty_ * sizeof(capnp::word));
    dirty_ = 0;
  }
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

BatchSerializer::Laid BatchSerializer::TryLayout(bool is_agent,
                                                 std::span<const zyflow::BVF> records,
                                                 std::string& out) {
  BatchLayout layout(scratch_.asPtr());
  BatchLayout::Outcome outcome;
  try {
    outcome = layout.Build(records);
  } catch (...) {
    dirty_ = std::max(dirty_, layout.used());
    throw;
  }
  const std::span<const capnp::word> segment(scratch_.begin(), layout.used());
  dirty_ = std::max(dirty_, segment.size());
  if (outcome == BatchLayout::Outcome::kDone) {
    if (!records.empty()) {
      const size_t beyond = segment.size() - kHeadWords - records.size() * kElementWords;
      extraPerRecord_ = (beyond + records.size() - 1) / records.size();
    }
    if (is_agent) {
      out.append(kBatchPrefixLen - 1, '\0');
      out.push_back('1');
    }
    zyflow::AppendPackedSegment(segment, out);
  }
  switch (outcome) {
    case BatchLayout::Outcome::kDone:
      return Laid::kDone;
    case BatchLayout::Outcome::kNoRoom:
      return Laid::kNoRoom;
    default:
      return Laid::kUnsupported;
  }
}

platform::Status BatchSerializer::Serialize(bool is_agent, std::span<const zyflow::BVF> records,
                                            std::string& out) {
  out.clear();
  try {
    // Sized from the last batch, with room to spare; a batch whose records point to more than
    // that is sized exactly and laid out again.
    const size_t per = kElementWords + extraPerRecord_ + extraPerRecord_ / 4 + 1;
    Reserve(kHeadWords + records.size() * per);
    Laid laid = TryLayout(is_agent, records, out);
    if (laid == Laid::kNoRoom) {
      Reserve(BatchWords(records));
      laid = TryLayout(is_agent, records, out);
    }
    if (laid == Laid::kDone) return platform::Ok();
    // What the layout does not copy itself goes through the message builder.
    if (laid == Laid::kUnsupported && TryBuild(is_agent, records, out)) return platform::Ok();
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
