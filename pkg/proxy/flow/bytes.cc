/*
 * Builds the text forms of a byte view in one pass, into a string reserved up front.
 */
#include "pkg/proxy/flow/bytes.h"

#include <fmt/format.h>

namespace proxy::flow {

std::string FormatBytes(std::span<const uint8_t> bytes) {
  std::string out;
  // Three digits and a separator per byte are the most needed: {0, 255} reserves 10 for "[0 255]".
  out.reserve(2 + bytes.size() * 4);
  out += '[';
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    fmt::format_to(std::back_inserter(out), "{}", bytes[i]);
  }
  out += ']';
  return out;
}

std::string HexBytes(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

}  // namespace proxy::flow
