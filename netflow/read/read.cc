/*
 * Decodes big-endian integers and length-prefixed byte strings from a Buffer. The fixed-width
 * readers take their exact width through Buffer::Full and assign the output only after that
 * succeeds. VariableLength gets its size from VariableLengthSize, which reads through Uint8 and
 * Uint16, so the error kind of a failing read reaches the caller unchanged.
 */
#include "netflow/read/read.h"

#include <algorithm>

namespace netflow::read {

platform::Status Uint8(uint8_t& v, Buffer& b) {
  auto bytes = b.Full(1);
  if (!bytes) return platform::Fail(std::move(bytes.error()));
  v = (*bytes)[0];
  return platform::Ok();
}

platform::Status Uint16(uint16_t& v, Buffer& b) {
  auto bytes = b.Full(2);
  if (!bytes) return platform::Fail(std::move(bytes.error()));
  v = LoadBig16(bytes->data());
  return platform::Ok();
}

platform::Status Uint32(uint32_t& v, Buffer& b) {
  auto bytes = b.Full(4);
  if (!bytes) return platform::Fail(std::move(bytes.error()));
  v = LoadBig32(bytes->data());
  return platform::Ok();
}

platform::Status Uint64(uint64_t& v, Buffer& b) {
  auto bytes = b.Full(8);
  if (!bytes) return platform::Fail(std::move(bytes.error()));
  v = LoadBig64(bytes->data());
  return platform::Ok();
}

platform::Result<int> VariableLengthSize(Buffer& b) {
  uint8_t first = 0;
  if (auto st = Uint8(first, b); !st) return platform::Fail(std::move(st.error()));
  // The bytes 255, 1, 0 give 256.
  if (first < 255) return static_cast<int>(first);
  uint16_t size = 0;
  if (auto st = Uint16(size, b); !st) return platform::Fail(std::move(st.error()));
  return static_cast<int>(size);
}

platform::Status VariableLength(std::vector<uint8_t>& out, Buffer& b) {
  auto size = VariableLengthSize(b);
  if (!size) {
    out.clear();
    return platform::Fail(std::move(size.error()));
  }
  // The prefix can announce at most 65535 bytes, which bounds this allocation.
  out.assign(static_cast<size_t>(*size), 0);
  if (out.empty()) return platform::Ok();
  // Next would return an empty span here, and the value would pass as all zeros.
  if (b.Empty()) return platform::Fail(kEof);
  auto bytes = b.Next(out.size());
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return platform::Ok();
}

}  // namespace netflow::read
