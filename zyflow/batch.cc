#include "zyflow/batch.h"

#include <capnp/serialize-packed.h>
#include <immintrin.h>
#include <kj/exception.h>
#include <kj/io.h>

#include <algorithm>
#include <cstring>

namespace zyflow {
namespace {

// Appends everything written to it to a string.
class StringOutputStream final : public kj::OutputStream {
 public:
  explicit StringOutputStream(std::string& out) : out_(out) {}
  void write(const void* buffer, size_t size) override {
    out_.append(static_cast<const char*>(buffer), size);
  }

 private:
  std::string& out_;
};

// Undoes the packed encoding: each word is a tag byte whose bits say which of its 8 bytes follow
// (the rest are zero); tag 0x00 is followed by a count of further zero words, tag 0xFF by its 8
// bytes and a count of words copied verbatim. Refuses to grow past `max_words`.
platform::Result<std::vector<uint64_t>> Unpack(std::span<const uint8_t> packed,
                                               uint64_t max_words) {
  std::vector<uint64_t> words;
  const uint8_t* in = packed.data();
  const uint8_t* const end = in + packed.size();
  auto too_large = [&] {
    return platform::Fail("batch is larger than " + std::to_string(max_words) + " words unpacked");
  };
  auto cut = [] { return platform::Fail("batch is malformed: packed input ends inside a word"); };
  while (in != end) {
    if (words.size() >= max_words) return too_large();
    const uint8_t tag = *in++;
    uint8_t bytes[8] = {};
    for (int i = 0; i < 8; ++i) {
      if ((tag >> i) & 1) {
        if (in == end) return cut();
        bytes[i] = *in++;
      }
    }
    uint64_t word;
    std::memcpy(&word, bytes, sizeof(word));
    words.push_back(word);
    if (tag != 0x00 && tag != 0xFF) continue;
    if (in == end) return cut();
    const size_t run = *in++;
    if (words.size() + run > max_words) return too_large();
    if (tag == 0x00) {
      words.resize(words.size() + run, 0);
    } else {
      if (static_cast<size_t>(end - in) < run * 8) return cut();
      size_t old = words.size();
      words.resize(old + run);
      std::memcpy(words.data() + old, in, run * 8);
      in += run * 8;
    }
  }
  return words;
}

}  // namespace

namespace {

uint64_t Load64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The high bit of each zero byte of `x` set, nothing else.
uint64_t ZeroBytes(uint64_t x) {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// A word with some zero bytes, packed at `o`: a tag with a bit per non-zero byte, then those
// bytes in order. Writes 9 bytes whatever the tag (the caller leaves room) and returns how many
// count. Byte i goes after the non-zero bytes below it, so the eight stores are independent of
// each other; a zero byte is overwritten by the next non-zero one or lies past the end.
inline size_t SparseWordPortable(uint64_t w, uint8_t* o) {
  const uint64_t ones = (~ZeroBytes(w) & 0x8080808080808080ULL) >> 7;
  const uint64_t counts = ones * 0x0101010101010101ULL;  // byte i: non-zero bytes 0..i
  const uint64_t below = counts << 8;
  o[0] = static_cast<uint8_t>((ones * 0x0102040810204080ULL) >> 56);
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) {
    o[1 + ((below >> (8 * i)) & 0xFF)] = static_cast<uint8_t>(w >> (8 * i));
  }
  return 1 + (counts >> 56);
}

// For each tag, the byte shuffle that gathers the non-zero bytes it marks to the front.
struct GatherTable {
  uint64_t order[256];
  constexpr GatherTable() : order() {
    for (int tag = 0; tag < 256; ++tag) {
      uint64_t v = 0;
      int k = 0;
      for (int b = 0; b < 8; ++b) {
        if ((tag >> b) & 1) v |= uint64_t(b) << (8 * k++);
      }
      order[tag] = v;
    }
  }
};
constexpr GatherTable kGather;

// The same as SparseWordPortable with one byte shuffle: the tag comes from a byte compare, the
// bytes are gathered by the tag's entry of kGather.
__attribute__((target("ssse3,popcnt"))) inline size_t SparseWordSsse3(uint64_t w, uint8_t* o) {
  const __m128i v = _mm_cvtsi64_si128(static_cast<long long>(w));
  const unsigned zero =
      static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())));
  const unsigned tag = ~zero & 0xFF;
  const __m128i order = _mm_cvtsi64_si128(static_cast<long long>(kGather.order[tag]));
  o[0] = static_cast<uint8_t>(tag);
  _mm_storel_epi64(reinterpret_cast<__m128i*>(o + 1), _mm_shuffle_epi8(v, order));
  return 1 + static_cast<size_t>(__builtin_popcount(tag));
}

struct PortableWords {
  static size_t Sparse(uint64_t w, uint8_t* o) { return SparseWordPortable(w, o); }
};
struct Ssse3Words {
  __attribute__((target("ssse3,popcnt"))) static size_t Sparse(uint64_t w, uint8_t* o) {
    return SparseWordSsse3(w, o);
  }
};

}  // namespace

// The packing loop keeps its cursor in a local: byte stores may alias any member, so a member
// cursor would be reloaded after every byte. The stage stays in cache and is appended to the
// output when full.
PackedWordWriter::PackedWordWriter(std::string& out, bool portable)
    : out_(out), ssse3_(!portable && [] {
        static const bool supported = [] {
          __builtin_cpu_init();  // in case the first batch is packed before the runtime's own init
          return __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
        }();
        return supported;
      }()) {}

PackedWordWriter::~PackedWordWriter() {
  CloseRun();
  Flush(stage_ + used_);
}

void PackedWordWriter::Add(const uint64_t* words, size_t n) {
  const auto* in = reinterpret_cast<const uint8_t*>(words);
  if (ssse3_) {
    AddSsse3(in, in + n * 8);
  } else {
    Loop<PortableWords>(in, in + n * 8);
  }
}

void PackedWordWriter::EndPiece() { CloseRun(); }

// The loop compiled for processors with byte shuffles; flattened, so that the word encoder is
// inlined into it.
__attribute__((target("ssse3,popcnt"), flatten)) void PackedWordWriter::AddSsse3(
    const uint8_t* in, const uint8_t* end) {
  Loop<Ssse3Words>(in, end);
}

namespace {

// Where a run of words copied as they are ends, from `in`: at the first word with two zero bytes
// or more (packing it costs less than copying it), or at `limit`.
const uint8_t* LiteralRunEnd(const uint8_t* in, const uint8_t* const limit) {
  while (in < limit) {
    const uint64_t zeros = ZeroBytes(Load64(in));
    if ((zeros & (zeros - 1)) != 0) break;
    in += 8;
  }
  return in;
}

}  // namespace

void PackedWordWriter::CloseRun() {
  if (run_ == Run::kNone) return;
  if (count_ != nullptr) {
    *count_ = run_words_;
  } else {
    out_[count_at_] = static_cast<char>(run_words_);
  }
  run_ = Run::kNone;
  count_ = nullptr;
}

uint8_t* PackedWordWriter::Literal(const uint8_t*& in, const uint8_t* const end, uint8_t* o) {
  const size_t room = size_t{255} - run_words_;
  const uint8_t* limit = static_cast<size_t>(end - in) > room * 8 ? in + room * 8 : end;
  const uint8_t* run = in;
  in = LiteralRunEnd(in, limit);
  const size_t bytes = static_cast<size_t>(in - run);
  run_words_ = static_cast<uint8_t>(run_words_ + bytes / 8);
  return CopyLiteral(run, bytes, o);
}

uint8_t* PackedWordWriter::CopyLiteral(const uint8_t* run, size_t bytes, uint8_t* o) {
  if (static_cast<size_t>(stage_ + kStage - o) < bytes) {
    o = Flush(o);
    out_.append(reinterpret_cast<const char*>(run), bytes);
    return o;
  }
  std::memcpy(o, run, bytes);
  return o + bytes;
}

template <typename Words>
void PackedWordWriter::Loop(const uint8_t* in, const uint8_t* const end) {
  uint8_t* o = stage_ + used_;
  // Room for a tag, eight bytes and a count.
  uint8_t* const last = stage_ + kStage - 10;
  // A run left open by the last part goes on while its words come; a word that does not fit it
  // (or a full count) ends it.
  if (run_ == Run::kZeros) {
    while (in < end && run_words_ < 255 && Load64(in) == 0) {
      in += 8;
      ++run_words_;
    }
  } else if (run_ == Run::kLiteral) {
    o = Literal(in, end, o);
  }
  if (in < end) CloseRun();
  while (in < end) {
    if (o > last) o = Flush(o);
    const uint64_t w = Load64(in);
    in += 8;
    if (w == 0) {
      // A zero word, then how many zero words follow it (at most 255).
      const uint8_t* limit = end - in > 255 * 8 ? in + 255 * 8 : end;
      const uint8_t* run = in;
      while (in < limit && Load64(in) == 0) in += 8;
      o[0] = 0;
      o[1] = static_cast<uint8_t>((in - run) / 8);
      if (in == end) {
        // The run may go on in the next part.
        run_ = Run::kZeros;
        run_words_ = o[1];
        count_ = o + 1;
      }
      o += 2;
      continue;
    }
    const size_t n = Words::Sparse(w, o);
    o += n;
    if (n != 9) continue;
    // A full word, then a count of words copied as they are: those that follow with at most one
    // zero byte each (at most 255).
    uint8_t* const count = o++;
    const uint8_t* limit = end - in > 255 * 8 ? in + 255 * 8 : end;
    const uint8_t* run = in;
    in = LiteralRunEnd(in, limit);
    const size_t bytes = static_cast<size_t>(in - run);
    *count = static_cast<uint8_t>(bytes / 8);
    if (in == end) {
      // The run may go on in the next part.
      run_ = Run::kLiteral;
      run_words_ = *count;
      count_ = count;
    }
    o = CopyLiteral(run, bytes, o);
  }
  used_ = static_cast<size_t>(o - stage_);
}

uint8_t* PackedWordWriter::Flush(uint8_t* o) {
  if (count_ != nullptr) {
    // The open run's count byte moves to the output with the rest.
    count_at_ = out_.size() + static_cast<size_t>(count_ - stage_);
    count_ = nullptr;
  }
  out_.append(reinterpret_cast<const char*>(stage_), static_cast<size_t>(o - stage_));
  used_ = 0;
  return stage_;
}

void AppendPackedWords(std::span<const capnp::word> words, std::string& out) {
  PackedWordWriter(out).Add(words);
}

void AppendPackedWordsPortable(std::span<const capnp::word> words, std::string& out) {
  PackedWordWriter(out, /*portable=*/true).Add(words);
}

void AppendPackedSegment(std::span<const capnp::word> segment, std::string& out) {
  // Room for the worst case (a tag byte per word, a count byte per run) up front: growing a large
  // string copies it and touches fresh pages each time, which costs more than the packing.
  // A reused buffer grows with room to spare, so that batches a little larger than the last do
  // not each move to fresh memory.
  const size_t need = out.size() + (segment.size() + 1) * 10 + 16;
  if (out.capacity() < need) out.reserve(need + need / 4);
  // The stream form of a one-segment message: a word holding the segment count less one (0) and
  // the segment's size in words, then the segment; each is a piece of its own.
  const uint32_t table[2] = {0, static_cast<uint32_t>(segment.size())};
  uint64_t head;
  std::memcpy(&head, table, sizeof head);
  PackedWordWriter packer(out);
  packer.Add(&head, 1);
  packer.EndPiece();
  packer.Add(segment);
}

void AppendPacked(Message& message, std::string& out) {
  const auto segments = message.Builder().getSegmentsForOutput();
  if (segments.size() == 1) {
    AppendPackedSegment({segments[0].begin(), segments[0].size()}, out);
    return;
  }
  const size_t words = capnp::computeSerializedSizeInWords(message.Builder());
  const size_t need = out.size() + words * 10 + 16;
  if (out.capacity() < need) out.reserve(need + need / 4);
  StringOutputStream stream(out);
  capnp::writePackedMessage(stream, message.Builder());
}

std::string MarshalPacked(Message& message) {
  std::string out;
  AppendPacked(message, out);
  return out;
}

platform::Result<Batch> ReadPackedBatch(std::span<const uint8_t> packed, const ReadLimits& limits) {
  try {
    auto words = Unpack(packed, limits.max_message_words);
    if (!words) return tl::unexpected(words.error());
    if (words->empty()) return platform::Fail("batch is empty");

    capnp::ReaderOptions options;
    options.traversalLimitInWords =
        std::max<uint64_t>(words->size() * limits.traversal_factor, 1024);
    options.nestingLimit = limits.nesting_limit;

    auto state = std::make_unique<Batch::State>();
    state->words = std::move(*words);
    kj::ArrayPtr<const capnp::word> flat(reinterpret_cast<const capnp::word*>(state->words.data()),
                                         state->words.size());
    state->reader = std::make_unique<capnp::FlatArrayMessageReader>(flat, options);
    if (state->reader->getEnd() != flat.end()) {
      return platform::Fail("batch has " +
                            std::to_string((flat.end() - state->reader->getEnd()) * 8) +
                            " bytes after its message");
    }
    state->root = ReadRootPackedBVF(*state->reader);
    state->msgs = state->root.Msgs();
    Batch batch;
    batch.state_ = std::move(state);
    return batch;
  } catch (const kj::Exception& e) {
    return platform::Fail("batch is malformed: " + std::string(e.getDescription().cStr()));
  }
}

}  // namespace zyflow
