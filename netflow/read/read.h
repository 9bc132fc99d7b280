// Bounded big-endian reading of flow-export datagrams.
//
// Every decoder of the library reads the wire through a Buffer: a view over bytes it does not own,
// with a cursor that never moves past the end. Reads that find no byte at all fail with the shared
// error kEof ("EOF"); reads that find some but not all of a value fail with kUnexpectedEof
// ("unexpected EOF"). Record loops tell the two apart with Error::Is, so both are single kinds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "platform/result/result.h"

namespace netflow::read {

inline constexpr platform::ErrorKind kEof{"EOF"};
inline constexpr platform::ErrorKind kUnexpectedEof{"unexpected EOF"};

// Loads of big-endian numbers from memory known to hold enough bytes.
inline uint16_t LoadBig16(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap16(v);
}
inline uint32_t LoadBig32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap32(v);
}
inline uint64_t LoadBig64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return __builtin_bswap64(v);
}

// A read cursor over bytes owned elsewhere; the bytes must outlive the buffer and every view
// taken from it.
class Buffer {
 public:
  Buffer() = default;
  explicit Buffer(std::span<const uint8_t> data) : data_(data) {}

  // Bytes not yet read.
  size_t Len() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  // Bytes read so far.
  size_t Offset() const { return pos_; }
  std::span<const uint8_t> Rest() const { return data_.subspan(pos_); }

  // Takes up to n bytes: fewer when the buffer ends first.
  std::span<const uint8_t> Next(size_t n) {
    size_t take = n < Len() ? n : Len();
    auto out = data_.subspan(pos_, take);
    pos_ += take;
    return out;
  }

  // Takes exactly n bytes. Fails with kEof when none is left (and n > 0), with kUnexpectedEof when
  // only some are; the cursor then stands at the end.
  platform::Result<std::span<const uint8_t>> Full(size_t n) {
    if (n <= Len()) return Next(n);
    bool none = Empty();
    pos_ = data_.size();
    return platform::Fail(none ? kEof : kUnexpectedEof);
  }

 private:
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// Each reads exactly 1, 2, 4 or 8 bytes as an unsigned big-endian number into `v`. On failure `v`
// is left unchanged and must not be used.
platform::Status Uint8(uint8_t& v, Buffer& b);
platform::Status Uint16(uint16_t& v, Buffer& b);
platform::Status Uint32(uint32_t& v, Buffer& b);
platform::Status Uint64(uint64_t& v, Buffer& b);

// Reads the variable-length size prefix of an IPFIX field: one byte below 255 is the size; 255 is
// followed by the size as a 16-bit number. The error is that of the failing read.
platform::Result<int> VariableLengthSize(Buffer& b);

// Reads a prefixed variable-length value into `out`, which is resized to exactly the announced
// size. When fewer bytes remain than announced, the bytes present are copied and the rest stay
// zero; the read fails with kEof only when nothing at all remains of a non-empty value.
platform::Status VariableLength(std::vector<uint8_t>& out, Buffer& b);

}  // namespace netflow::read
