/*
 * Counts the records of a packed Cap'n Proto message from a short prefix instead of decoding it.
 * ZyFlowFastCount calls GetTruncatedFirstSegment, which pulls the segment table and then the data
 * through one PackedPrefixReader, so a run begun in the table carries over into the data.
 * GetZyFlowRecordCountFromSegment then follows the pointers and ElementCount derives the number. A
 * pointer outside the prefix, or a message pointer that is not a list, ends in an error rather
 * than a guess.
 */
#include "pkg/proxy/flow/fast_count.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace proxy::flow {
namespace {

inline constexpr platform::ErrorKind kUnexpectedEof{"unexpected EOF"};

// Reads the standard packed encoding word by word, from the front of the input only.
class PackedPrefixReader {
 public:
  explicit PackedPrefixReader(std::span<const uint8_t> in) : in_(in) {}

  // Fills `out` (a multiple of 8 bytes) as far as the input goes; returns the bytes written.
  // `truncated_` is set when the input ends inside a word.
  size_t Read(std::span<uint8_t> out) {
    size_t n = 0;
    while (n + 8 <= out.size()) {
      // A failed word is not counted, though some of its bytes may already be written.
      if (!NextWord(out.data() + n)) break;
      n += 8;
    }
    return n;
  }
  bool truncated() const { return truncated_; }

 private:
  bool Byte(uint8_t& b) {
    if (pos_ >= in_.size()) return false;
    b = in_[pos_++];
    return true;
  }

  // Produces one unpacked word. A pending run is served first; a new tag is read only when both
  // run counters are 0. Bit i of the tag says whether byte i is present in the input, and absent
  // bytes become 0: tag 0x11 followed by 00 01 gives 00 00 00 00 01 00 00 00.
  bool NextWord(uint8_t* word) {
    if (zero_words_ > 0) {
      --zero_words_;
      std::memset(word, 0, 8);
      return true;
    }
    if (raw_words_ > 0) {
      // pos_ never passes in_.size(), so the subtraction cannot wrap.
      if (in_.size() - pos_ < 8) return Truncate();
      std::memcpy(word, in_.data() + pos_, 8);
      pos_ += 8;
      --raw_words_;
      return true;
    }
    uint8_t tag;
    if (!Byte(tag)) return false;  // a clean end between words
    for (int i = 0; i < 8; ++i) {
      word[i] = 0;
      if (tag & (1u << i)) {
        if (!Byte(word[i])) return Truncate();
      }
    }
    // After these two tags comes a count of further words: 00 03 stands for four zero words in
    // all, and ff with its eight bytes and a 02 for three words, the last two copied raw.
    if (tag == 0x00 || tag == 0xff) {
      uint8_t run;
      if (!Byte(run)) return Truncate();
      (tag == 0x00 ? zero_words_ : raw_words_) = run;
    }
    return true;
  }

  // Discards the rest of the input and the pending runs, so later words fail too, while truncated_
  // still tells this from a clean end.
  bool Truncate() {
    truncated_ = true;
    pos_ = in_.size();
    zero_words_ = raw_words_ = 0;
    return false;
  }

  std::span<const uint8_t> in_;
  size_t pos_ = 0;
  size_t zero_words_ = 0;
  size_t raw_words_ = 0;
  bool truncated_ = false;
};

// Builds the value from the highest byte down, whatever the host's byte order. It checks no
// bounds, so callers run InBounds first.
uint64_t ReadLE64(std::span<const uint8_t> s, int64_t at) {
  uint64_t w = 0;
  for (int i = 7; i >= 0; --i) w = (w << 8) | s[static_cast<size_t>(at) + i];
  return w;
}

bool InBounds(int64_t addr, std::span<const uint8_t> segment) {
  return addr >= 0 && static_cast<uint64_t>(addr) + 8 <= segment.size();
}

}  // namespace

platform::Result<size_t> GetTruncatedFirstSegment(std::span<const uint8_t> packed,
                                                  std::span<uint8_t, truncatedSegmentSize> out) {
  static const platform::Error kInsufficient("zyflow: insufficient data for fast count");
  PackedPrefixReader reader(packed);
  std::array<uint8_t, 8> head{};
  if (reader.Read(head) < head.size()) return platform::Fail(kInsufficient);
  uint32_t first_word = 0;
  for (int i = 3; i >= 0; --i) first_word = (first_word << 8) | head[i];
  // Widened before the addition, so 0xffffffff becomes 4294967296 and is refused below instead of
  // wrapping to 0.
  const uint64_t segment_count = uint64_t{first_word} + 1;
  if (segment_count > kMaxFastCountSegments) {
    return platform::Fail(
        fmt::format("zyflow: too many segments for fast count: segmentCount: {}", segment_count));
  }
  // The rest of the segment table, padded to a whole word.
  std::array<uint8_t, kMaxFastCountSegments / 2 * 8> table{};
  // The table takes 4 * (1 + segment_count) bytes rounded up to 8, less the 8 already in head. One
  // segment leaves 0, two or three leave 8, and 31 leave 120, the size of the array.
  const size_t rest = segment_count / 2 * 8;
  // The contents go unused, but they must be read to bring the reader to the first segment.
  if (reader.Read(std::span(table).first(rest)) < rest) return platform::Fail(kInsufficient);
  const size_t n = reader.Read(out);
  // A clean end before 128 bytes is just a short message and returns fewer bytes.
  if (reader.truncated() && n < out.size()) {
    return platform::Wrap("zyflow: failed to read first segment data",
                          platform::Error(kUnexpectedEof));
  }
  return n;
}

platform::Result<capnpStructPointer> ReadCapnpStructPointer(int64_t addr,
                                                            std::span<const uint8_t> segment) {
  if (!InBounds(addr, segment)) {
    return platform::Fail(fmt::format("zyflow: readCapnStructPointer out of bounds: addr={} len={}",
                                      addr, segment.size()));
  }
  const uint64_t w = ReadLE64(segment, addr);
  capnpStructPointer p;
  p.Addr = addr;
  p.PointerType = static_cast<uint32_t>(w & 3);
  p.Offset = static_cast<int32_t>((w >> 2) & 0x3fffffff);
  p.DataSize = static_cast<uint32_t>((w >> 32) & 0xffff);
  p.PointerCount = static_cast<uint32_t>(w >> 48);
  return p;
}

platform::Result<capnpListPointer> ReadCapnListPointer(int64_t addr,
                                                       std::span<const uint8_t> segment) {
  if (!InBounds(addr, segment)) {
    return platform::Fail(fmt::format("zyflow: readCapnListPointer out of bounds: addr={} len={}",
                                      addr, segment.size()));
  }
  const uint64_t w = ReadLE64(segment, addr);
  capnpListPointer p;
  p.Addr = addr;
  p.PointerType = static_cast<uint32_t>(w & 3);
  // A null pointer has type 0 and a far pointer type 2, so both stop here.
  if (p.PointerType != 1) {
    return platform::Fail(fmt::format(
        "zyflow: readCapnListPointer found unexpected pointer type: {}", p.PointerType));
  }
  p.Offset = static_cast<int32_t>((w >> 2) & 0x3fffffff);
  p.ElemSize = static_cast<uint32_t>((w >> 32) & 7);
  p.Length = static_cast<uint32_t>(w >> 35);
  return p;
}

platform::Result<RecordCount> ElementCount(const capnpListPointer& p,
                                           std::span<const uint8_t> segment,
                                           int64_t assumed_element_size) {
  if (p.ElemSize != capnpListTypeComposite) return RecordCount{p.Length, 0};
  const int64_t bytes = capnpWordSize * int64_t{p.Length};
  // Three records of 352 bytes have a Length of 132 words, so bytes is 1056 and the quotient 3.
  // The test for > 0 also keeps the remainder from dividing by zero.
  if (assumed_element_size > 0 && bytes % assumed_element_size == 0) {
    return RecordCount{static_cast<uint64_t>(bytes / assumed_element_size), assumed_element_size};
  }
  auto tag = ReadCapnpStructPointer(p.Addr + capnpWordSize + capnpWordSize * p.Offset, segment);
  if (!tag)
    return platform::Wrap("zyflow: elementsInList failed to read tag word pointer", tag.error());
  const int64_t n = tag->Offset;
  const int64_t e = tag->Size();
  // A tag claiming 5 elements of 352 bytes gives 1760 against 1056 and is refused.
  if (bytes != n * e) {
    return platform::Fail("zyflow: elementsInList found non-integer number of elements");
  }
  return RecordCount{static_cast<uint64_t>(n), e};
}

platform::Result<RecordCount> GetZyFlowRecordCountFromSegment(std::span<const uint8_t> segment,
                                                              int64_t assumed_element_size) {
  auto root = ReadCapnpStructPointer(0, segment);
  if (!root) return platform::Wrap("zyflow: fast count failed to read root pointer", root.error());
  auto msgs = ReadCapnListPointer(root->Pointer(0), segment);
  if (!msgs) {
    return platform::Wrap("zyflow: fast count failed to read msgs list pointer", msgs.error());
  }
  return ElementCount(*msgs, segment, assumed_element_size);
}

platform::Result<RecordCount> ZyFlowFastCount(std::span<const uint8_t> packed,
                                              int64_t assumed_element_size) {
  std::array<uint8_t, truncatedSegmentSize> first{};
  auto n = GetTruncatedFirstSegment(packed, first);
  if (!n) return platform::Wrap("zyflow: fast count failed to get first segment", n.error());
  // Cut to *n so that the zero-filled rest of the array is not read as message data.
  return GetZyFlowRecordCountFromSegment(std::span<const uint8_t>(first).first(*n),
                                         assumed_element_size);
}

}  // namespace proxy::flow
