#include "pkg/zyproxy_client/upload_batch.h"

#include <capnp/any.h>
#include <kj/exception.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <exception>
#include <limits>
#include <stdexcept>

#include "zyflow/batch.h"

namespace zyproxy_client {
namespace {

// Words of a batch element: the record's data and pointer sections at their full size.
constexpr size_t kElementWords = 30 + 14;
// Root pointer, the PackedBVF struct (one pointer) and the composite list's tag.
constexpr size_t kHeadWords = 3;
// Pointer words of a batch element.
constexpr size_t kPointerWords = 14;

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

// Lays a batch message out exactly as building it with the message builder does (root,
// PackedBVF, the list of records, then each record's objects in pointer order, depth first, as
// the builder's deep copy allocates them), without the builder's per-pointer bookkeeping, and
// without ever holding the whole list of records: the list is most of a batch, so it is packed
// from where the records lie and the serializer's buffers hold only what they point to (memory
// touched is CPU spent). So it works in two passes:
// - Place: where each object goes is known from the record count alone (after the list), so each
//   record's objects are copied into `objects` and its pointer words, aimed at the copies, into
//   `pointers` (kPointers a record). Nothing is packed yet: the segment table, packed first,
//   needs the segment's size.
// - Emit: the segment goes to the packer in order: the head, each record's data section (read
//   where the record lives) with its new pointer words, then the objects.
// Every word it takes is written, so the buffers need not be zero. The records must have been
// built in this process: their pointers are trusted.
class BatchLayout {
 public:
  enum class Outcome { kDone, kNoRoom, kUnsupported };

  BatchLayout(kj::ArrayPtr<capnp::word> objects, uint64_t* pointers, size_t records)
      : objects_(reinterpret_cast<uint64_t*>(objects.begin())),
        cap_(objects.size()),
        pointers_(pointers),
        base_(kHeadWords + records * kElementWords) {}

  static bool Fits(size_t records) { return records <= kMaxListWords / kElementWords; }

  Outcome Place(std::span<const zyflow::BVF> records) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (i + kPrefetchAhead < records.size()) Prefetch(records[i + kPrefetchAhead]);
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
      uint64_t* slots = pointers_ + i * kPointers;
      std::memset(slots, 0, kPointers * 8);
      const size_t at = kHeadWords + i * kElementWords + kDataWords;
      for (size_t j = 0; j < shared; ++j) {
        if (raw != nullptr && raw[j] == 0) continue;
        const Outcome o = raw != nullptr && (raw[j] & 3) == kListKind
                              ? CopyNearList(at + j, slots + j, raw + j, pointers[j], 0)
                              : Copy(at + j, slots + j, pointers[j], 0,
                                     raw != nullptr ? raw[j] & 3 : kUnknownKind);
        if (o != Outcome::kDone) return o;
      }
    }
    return Outcome::kDone;
  }

  // The segment's words: the head, the list and the objects.
  size_t words() const { return base_ + used_; }
  // Words of objects placed.
  size_t objects_used() const { return used_; }

  // Packs the segment of the placed `records` (the same ones, in the same order).
  void Emit(std::span<const zyflow::BVF> records, zyflow::PackedWordWriter& packer) const {
    static_assert(std::endian::native == std::endian::little, "words are written as they lie");
    const size_t n = records.size();
    const uint64_t head[kHeadWords] = {StructPointer(0, 0, 1),  // root: PackedBVF right after it
                                       ListPointer(0, kInlineComposite, n * kElementWords),
                                       Tag(n, kDataWords, kPointers)};
    packer.Add(head, kHeadWords);
    for (size_t i = 0; i < n; ++i) {
      if (i + kPrefetchAhead < n) Prefetch(records[i + kPrefetchAhead]);
      // Each element's data section is packed where the record lives, then its new pointers.
      const auto data = capnp::AnyStruct::Reader(records[i].reader()).getDataSection();
      if (data.size() == kDataWords * 8) {
        packer.Add(reinterpret_cast<const uint64_t*>(data.begin()), kDataWords);
      } else {
        uint64_t e[kDataWords] = {};
        std::memcpy(e, data.begin(), std::min(data.size(), kDataWords * 8));
        packer.Add(e, kDataWords);
      }
      packer.Add(pointers_ + i * kPointers, kPointers);
    }
    packer.Add(objects_, used_);
  }

 private:
  static constexpr size_t kDataWords = zyflow::schema::BVF::_capnpPrivate::dataWordSize;
  static constexpr size_t kPointers = zyflow::schema::BVF::_capnpPrivate::pointerCount;
  static_assert(kDataWords + kPointers == kElementWords && kPointers == kPointerWords);
  static constexpr size_t kMaxListWords = (size_t{1} << 29) - 1;
  // List element size codes.
  static constexpr unsigned kByteList = 2, kEightByteList = 5, kPointerList = 6,
                            kInlineComposite = 7;
  static constexpr int kMaxDepth = 16;
  // Records were decoded on other cores and mostly miss in this one's caches; asking for the
  // record this many places on lets the misses of several records overlap.
  static constexpr size_t kPrefetchAhead = 4;

  static void Prefetch(const zyflow::BVF& record) {
    const auto data = capnp::AnyStruct::Reader(record.reader()).getDataSection();
    const char* p = reinterpret_cast<const char*>(data.begin());
    for (size_t at = 0; at < kElementWords * sizeof(capnp::word); at += 64) __builtin_prefetch(p + at);
  }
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

  // Takes `words` words of the objects; their position in the segment (where the next object
  // would go, for none), or 0 when there is no room.
  size_t Alloc(size_t words) {
    if (words > cap_ - used_) return 0;
    const size_t pos = base_ + used_;
    used_ += words;
    return pos;
  }
  // The word at segment position `pos` of the objects.
  uint64_t* At(size_t pos) const { return objects_ + (pos - base_); }

  // CopyList for a near list pointer, read from its word where the record lives rather than
  // through the reader (whose checked decoding of every pointer cost more than the copying):
  // lists of bytes and wider scalars, and lists of structs whose elements point to such lists
  // near them, which is all a record holds. Anything else goes through the reader `src`.
  Outcome CopyNearList(size_t at, uint64_t* slot, const uint64_t* word,
                       capnp::AnyPointer::Reader src, int depth) {
    if (depth > kMaxDepth) return Outcome::kUnsupported;
    const uint64_t p = *word;
    // The signed offset in words from the end of the pointer, in bits 2-31.
    const uint64_t* target = word + 1 + (static_cast<int32_t>(static_cast<uint32_t>(p)) >> 2);
    const unsigned code = static_cast<unsigned>(p >> 32) & 7;
    const size_t count = p >> 35;
    if (code >= kByteList && code <= kEightByteList) {
      const size_t bytes = count << (code - kByteList);
      const size_t words = (bytes + 7) / 8;
      const size_t pos = Alloc(words);
      if (pos == 0) return Outcome::kNoRoom;
      if (words != 0) {
        uint64_t* copy = At(pos);
        copy[words - 1] = 0;  // the padding of the last word
        std::memcpy(copy, target, bytes);
      }
      *slot = ListPointer(Offset(pos, at), code, count);
      return Outcome::kDone;
    }
    if (code != kInlineComposite) return Copy(at, slot, src, depth, kUnknownKind);
    // A tag word (element count, data words, pointers), then the elements one after the other.
    const uint64_t tag = target[0];
    const size_t n = (tag >> 2) & 0x3FFFFFFF, dw = (tag >> 32) & 0xFFFF, np = tag >> 48;
    return CopyStructList(
        at, slot, target + 1, n, dw, np,
        [&](size_t k, size_t j, size_t el_at, uint64_t* el_slot, const uint64_t* raw) {
          const unsigned child = static_cast<unsigned>(*raw >> 32) & 7;
          if ((*raw & 3) == kListKind && child >= kByteList && child <= kEightByteList) {
            return CopyNearList(el_at, el_slot, raw, {}, depth + 1);
          }
          const auto element = src.getAs<capnp::AnyList>().as<capnp::List<capnp::AnyStruct>>()[k];
          return Copy(el_at, el_slot, element.getPointerSection()[j], depth + 1, kUnknownKind);
        });
  }

  // Lays out a list of `n` structs of `dw` data and `np` pointer words each, lying one after the
  // other from `elements`, and points `slot` (the word at segment position `at`) to it. The
  // elements go in one copy; then each set pointer (most custom values hold none) is copied and
  // written again by `copy_pointer(k, j, at, slot, word)` for pointer j of element k, `word` being
  // the pointer where the element lives.
  template <typename CopyPointer>
  Outcome CopyStructList(size_t at, uint64_t* slot, const uint64_t* elements, size_t n, size_t dw,
                         size_t np, CopyPointer&& copy_pointer) {
    const size_t step = dw + np;
    if (step != 0 && n > kMaxListWords / step) return Outcome::kUnsupported;
    const size_t pos = Alloc(1 + n * step);
    if (pos == 0) return Outcome::kNoRoom;
    uint64_t* copy = At(pos);
    copy[0] = Tag(n, dw, np);
    *slot = ListPointer(Offset(pos, at), kInlineComposite, n * step);
    if (n * step != 0) std::memcpy(copy + 1, elements, n * step * 8);
    for (size_t k = 0; k < n && np != 0; ++k) {
      const uint64_t* raw = elements + k * step + dw;
      for (size_t j = 0; j < np; ++j) {
        if (raw[j] == 0) continue;
        const size_t el = 1 + k * step + dw + j;
        if (const Outcome o = copy_pointer(k, j, pos + el, copy + el, raw + j);
            o != Outcome::kDone) {
          return o;
        }
      }
    }
    return Outcome::kDone;
  }

  // Copies what `src` points to and writes the pointer to the copy into `slot`, the word at
  // segment position `at`. `kind` is the kind bits of the pointer's own word when known
  // (kUnknownKind otherwise): a near struct or list pointer is then read as such at once, without
  // asking the reader what it is.
  Outcome Copy(size_t at, uint64_t* slot, capnp::AnyPointer::Reader src, int depth, uint64_t kind) {
    if (depth > kMaxDepth) return Outcome::kUnsupported;
    if (kind == kStructKind) return CopyStruct(at, slot, src.getAs<capnp::AnyStruct>(), depth);
    if (kind == kListKind) return CopyList(at, slot, src.getAs<capnp::AnyList>(), depth);
    switch (src.getPointerType()) {
      case capnp::PointerType::NULL_:
        return Outcome::kDone;
      case capnp::PointerType::STRUCT:
        return CopyStruct(at, slot, src.getAs<capnp::AnyStruct>(), depth);
      case capnp::PointerType::LIST:
        return CopyList(at, slot, src.getAs<capnp::AnyList>(), depth);
      default:
        return Outcome::kUnsupported;
    }
  }

  Outcome CopyStruct(size_t at, uint64_t* slot, capnp::AnyStruct::Reader s, int depth) {
    const auto data = s.getDataSection();
    const auto pointers = s.getPointerSection();
    const size_t dw = (data.size() + 7) / 8, np = pointers.size();
    if (dw + np == 0) {
      *slot = 0xfffffffcULL;  // an empty struct points just before itself
      return Outcome::kDone;
    }
    const size_t pos = Alloc(dw + np);
    if (pos == 0) return Outcome::kNoRoom;
    uint64_t* copy = At(pos);
    std::memset(copy, 0, (dw + np) * 8);
    std::memcpy(copy, data.begin(), data.size());
    *slot = StructPointer(Offset(pos, at), dw, np);
    for (size_t j = 0; j < np; ++j) {
      if (Outcome o = Copy(pos + dw + j, copy + dw + j, pointers[j], depth + 1, kUnknownKind);
          o != Outcome::kDone) {
        return o;
      }
    }
    return Outcome::kDone;
  }

  Outcome CopyList(size_t at, uint64_t* slot, capnp::AnyList::Reader l, int depth) {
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
      // The elements in one copy, as the records' own elements are.
      return CopyStructList(
          at, slot, elements, n, dw, np,
          [&](size_t k, size_t j, size_t el_at, uint64_t* el_slot, const uint64_t* raw) {
            const auto pointers = structs[k].getPointerSection();
            return (*raw & 3) == kListKind
                       ? CopyNearList(el_at, el_slot, raw, pointers[j], depth + 1)
                       : Copy(el_at, el_slot, pointers[j], depth + 1, *raw & 3);
          });
    }
    if (size == capnp::ElementSize::POINTER) {
      const auto pointers = l.as<capnp::List<capnp::AnyPointer>>();
      const size_t pos = Alloc(n);
      if (pos == 0) return Outcome::kNoRoom;
      uint64_t* copy = At(pos);
      std::memset(copy, 0, n * 8);
      *slot = ListPointer(Offset(pos, at), kPointerList, n);
      for (size_t k = 0; k < n; ++k) {
        if (Outcome o = Copy(pos + k, copy + k, pointers[k], depth + 1, kUnknownKind);
            o != Outcome::kDone) {
          return o;
        }
      }
      return Outcome::kDone;
    }
    // Bit lists would need their spare bits cleared; records hold none.
    if (size == capnp::ElementSize::BIT) return Outcome::kUnsupported;
    const auto bytes = l.getRawBytes();
    const size_t words = (bytes.size() + 7) / 8;
    const size_t pos = Alloc(words);
    if (pos == 0) return Outcome::kNoRoom;
    if (words != 0) {
      uint64_t* copy = At(pos);
      copy[words - 1] = 0;  // the padding of the last word
      std::memcpy(copy, bytes.begin(), bytes.size());
    }
    *slot = ListPointer(Offset(pos, at), static_cast<unsigned>(size), n);
    return Outcome::kDone;
  }

  static constexpr size_t kCustomDataWords = zyflow::schema::Custom::_capnpPrivate::dataWordSize;
  static constexpr size_t kCustomPointers = zyflow::schema::Custom::_capnpPrivate::pointerCount;

  uint64_t* const objects_;
  const size_t cap_;
  uint64_t* const pointers_;
  // Segment position of the first object: just after the list.
  const size_t base_;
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
  const size_t n = records.size();
  if (!BatchLayout::Fits(n)) return Laid::kUnsupported;
  if (pointerWords_ < n * kPointerWords) {
    // Left as it comes, like scratch_: each record's pointer words are written before use.
    pointerWords_ = n * kPointerWords + n * kPointerWords / 4;
    pointers_.reset(new uint64_t[pointerWords_]);
  }
  BatchLayout layout(scratch_.asPtr(), pointers_.get(), n);
  BatchLayout::Outcome outcome;
  try {
    outcome = layout.Place(records);
  } catch (...) {
    dirty_ = std::max(dirty_, layout.objects_used());
    throw;
  }
  dirty_ = std::max(dirty_, layout.objects_used());
  if (outcome == BatchLayout::Outcome::kNoRoom) return Laid::kNoRoom;
  const size_t words = layout.words();
  if (outcome != BatchLayout::Outcome::kDone || words > std::numeric_limits<uint32_t>::max())
    return Laid::kUnsupported;
  if (n > 0) extraPerRecord_ = (layout.objects_used() + n - 1) / n;
  if (is_agent) {
    out.append(kBatchPrefixLen - 1, '\0');
    out.push_back('1');
  }
  // Room for the worst case (a tag byte per word, a count byte per run) up front, with some to
  // spare: growing a large string copies it and touches fresh pages each time.
  const size_t need = out.size() + (words + 1) * 10 + 16;
  if (out.capacity() < need) out.reserve(need + need / 4);
  // The stream form of a one-segment message: a word holding the segment count less one (0) and
  // the segment's size in words, then the segment; each is a piece of its own.
  zyflow::PackedWordWriter packer(out);
  const uint64_t table = uint64_t{words} << 32;
  packer.Add(&table, 1);
  packer.EndPiece();
  layout.Emit(records, packer);
  return Laid::kDone;
}

platform::Status BatchSerializer::Serialize(bool is_agent, std::span<const zyflow::BVF> records,
                                            std::string& out) {
  out.clear();
  try {
    // The objects the records point to, sized from the last batch with room to spare; a batch
    // whose records point to more than that is sized exactly and laid out again.
    const size_t n = records.size();
    Reserve(n * (extraPerRecord_ + extraPerRecord_ / 4 + 1));
    Laid laid = TryLayout(is_agent, records, out);
    if (laid == Laid::kNoRoom) {
      Reserve(BatchWords(records) - kHeadWords - n * kElementWords);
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
  chunk.Data.shrink_to_fit();  // the room for the worst case goes back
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
  // Each chunk is written into one buffer kept from batch to batch, which takes room for the worst
  // case up front, and copied from there into a buffer of its own size: a batch holds its bytes
  // and no more for as long as it waits for the senders, while the written buffer, its pages
  // already touched, serves the next chunk.
  std::string written = buffers ? buffers->Get() : std::string();
  const size_t step = static_cast<size_t>(chunk_size);
  for (size_t start = 0; start < records.size(); start += step) {
    const auto chunk = records.subspan(start, std::min(step, records.size() - start));
    status = serializer->Serialize(is_agent, chunk, written);
    if (!status) break;
    serializedFlows flows;
    flows.Data = std::string(written.data(), written.size());
    flows.Count = static_cast<int64_t>(chunk.size());
    out.total += flows.Count;
    out.chunks.push_back(std::move(flows));
  }
  if (serializers) serializers->Put(std::move(serializer));
  if (buffers) buffers->Put(std::move(written));
  if (!status) return platform::Fail(status.error());
  return out;
}

}  // namespace zyproxy_client
