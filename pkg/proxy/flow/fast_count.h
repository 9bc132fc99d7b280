// The record count of an upload batch's packed PackedBVF message, read from the first bytes of
// the message: the segment table and at most the first 128 bytes of the first segment are
// unpacked, the root pointer is followed to the msgs list pointer, and the count comes from that
// pointer (and the tag word of a composite list). Nothing is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/result/result.h"

namespace proxy::flow {

inline constexpr int64_t capnpWordSize = 8;
inline constexpr uint32_t capnpListTypeComposite = 7;
inline constexpr size_t truncatedSegmentSize = 128;
// Largest segment count the fast count reads the table of.
inline constexpr uint64_t kMaxFastCountSegments = 31;

struct capnpStructPointer {
  int64_t Addr = 0;
  uint32_t PointerType = 0;
  int32_t Offset = 0;  // words from the end of the pointer; for a tag word, the element count
  uint32_t DataSize = 0;
  uint32_t PointerCount = 0;

  // Byte position of pointer `index` of the struct.
  int64_t Pointer(int64_t index) const {
    return Addr + capnpWordSize + capnpWordSize * Offset + capnpWordSize * DataSize +
           capnpWordSize * index;
  }
  int64_t Size() const { return capnpWordSize * (int64_t{DataSize} + PointerCount); }
};

struct capnpListPointer {
  int64_t Addr = 0;
  uint32_t PointerType = 0;
  int32_t Offset = 0;
  uint32_t ElemSize = 0;  // element-size code
  uint32_t Length = 0;    // elements, or words of all elements for a composite list
};

struct RecordCount {
  uint64_t count = 0;
  int64_t element_size = 0;  // bytes of one element of a composite list; 0 for other lists
};

// The first segment's leading bytes (at most 128) of a packed message, unpacked into `out`;
// returns how many were written.
platform::Result<size_t> GetTruncatedFirstSegment(std::span<const uint8_t> packed,
                                                  std::span<uint8_t, truncatedSegmentSize> out);

platform::Result<capnpStructPointer> ReadCapnpStructPointer(int64_t addr,
                                                            std::span<const uint8_t> segment);
platform::Result<capnpListPointer> ReadCapnListPointer(int64_t addr,
                                                       std::span<const uint8_t> segment);

// The number of elements of list `p`. With an assumed element size that divides the list's
// length in bytes, a composite list is counted without reading its tag word.
platform::Result<RecordCount> ElementCount(const capnpListPointer& p,
                                           std::span<const uint8_t> segment,
                                           int64_t assumed_element_size);

// Follows the root pointer at the start of `segment` to the msgs list of the PackedBVF.
platform::Result<RecordCount> GetZyFlowRecordCountFromSegment(std::span<const uint8_t> segment,
                                                              int64_t assumed_element_size);

// The record count of the packed batch message `packed` (without the 80-byte batch prefix).
platform::Result<RecordCount> ZyFlowFastCount(std::span<const uint8_t> packed,
                                              int64_t assumed_element_size);

}  // namespace proxy::flow
