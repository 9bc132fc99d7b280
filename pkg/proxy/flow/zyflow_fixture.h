// Test fixtures of upload-batch messages: hand-laid segments in the packed encoding, and real
// batches written by the Cap'n Proto library. Not part of the library.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "zyflow/batch.h"
#include "zyflow/zyflow.h"

namespace proxy::flow::testing {

// Pointer words of the Cap'n Proto encoding.
inline uint64_t StructPtr(uint32_t offset, uint16_t data_words, uint16_t pointers) {
  return (uint64_t{offset} << 2) | (uint64_t{data_words} << 32) | (uint64_t{pointers} << 48);
}
inline uint64_t ListPtr(uint32_t offset, uint32_t elem_size, uint32_t length) {
  return 1 | (uint64_t{offset} << 2) | (uint64_t{elem_size} << 32) | (uint64_t{length} << 35);
}

// A message of the given segments (words) with its segment table, unpacked.
inline std::vector<uint64_t> Framed(const std::vector<std::vector<uint64_t>>& segments) {
  std::vector<uint32_t> table{static_cast<uint32_t>(segments.size() - 1)};
  for (const auto& s : segments) table.push_back(static_cast<uint32_t>(s.size()));
  if (table.size() % 2 != 0) table.push_back(0);
  std::vector<uint64_t> words;
  for (size_t i = 0; i < table.size(); i += 2) {
    words.push_back(uint64_t{table[i]} | (uint64_t{table[i + 1]} << 32));
  }
  for (const auto& s : segments) words.insert(words.end(), s.begin(), s.end());
  return words;
}

// The packed encoding of little-endian words, one tag per word with no run compression beyond
// the (empty) runs that tags 0x00 and 0xff require.
inline std::vector<uint8_t> Pack(const std::vector<uint64_t>& words) {
  std::vector<uint8_t> out;
  for (uint64_t w : words) {
    uint8_t tag = 0;
    for (int i = 0; i < 8; ++i) {
      if ((w >> (8 * i)) & 0xff) tag |= static_cast<uint8_t>(1u << i);
    }
    out.push_back(tag);
    for (int i = 0; i < 8; ++i) {
      if (tag & (1u << i)) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
    }
    if (tag == 0x00 || tag == 0xff) out.push_back(0);
  }
  return out;
}

// A single-segment PackedBVF of `n` zeroed records in the standard layout: root pointer, root
// struct (no data, one pointer), tag word, elements of 30 data words and 14 pointers.
inline std::vector<uint64_t> StandardSegment(uint32_t n) {
  std::vector<uint64_t> s{StructPtr(0, 0, 1), ListPtr(0, 7, n * 44), StructPtr(n, 30, 14)};
  s.resize(s.size() + size_t{n} * 44, 0);
  return s;
}

// A batch of `n` default records written by the Cap'n Proto library, in a message whose first
// segment has the given size: a list that does not fit goes to a second segment, as it does not
// in the client's batches, whose first segment holds the whole batch.
inline std::vector<uint8_t> LibraryBatch(int n, unsigned first_segment_words = 1024) {
  zyflow::Message message(first_segment_words);
  auto root = zyflow::NewRootPackedBVF(message);
  auto list = zyflow::NewBVFList(message, n);
  root.SetMsgs(list);
  std::string packed = zyflow::MarshalPacked(message);
  return {packed.begin(), packed.end()};
}

}  // namespace proxy::flow::testing
