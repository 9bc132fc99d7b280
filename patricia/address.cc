/*
 * Converts address text and raw bytes into the integer form the prefix tries use.
 * ParseIPFromString checks the length, then tries the text as IPv4 and after that as IPv6. Both
 * attempts go through ParseCidr, which yields 16 bytes with the host bits cleared, and the byte
 * constructors pack those into integers.
 */
#include "patricia/address.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

#include "platform/gotext/strconv.h"

namespace patricia {
namespace {

template <class T, size_t N>
std::array<T, N> BuildLeftMasks() {
  std::array<T, N> masks{};
  // Each entry adds the next lower bit: 0x80000000, then 0xC0000000. Starting at 1 also avoids a
  // shift by the full width of T, which is undefined.
  for (size_t i = 1; i < N; ++i) masks[i] = masks[i - 1] | (T{1} << (sizeof(T) * 8 - i));
  return masks;
}

uint64_t BigEndian64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
  return v;
}

// An address block in the manner of a CIDR parser: "address/length", where the length must fit
// the address family. `bits` is the width of the family the address text has (32 or 128).
struct Cidr {
  std::array<uint8_t, 16> ip{};  // IPv4 in its IPv4-mapped form
  unsigned length = 0;
  unsigned bits = 0;
};

std::optional<Cidr> ParseCidr(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string addr(text.substr(0, slash));
  const std::string_view len_text = text.substr(slash + 1);
  Cidr c;
  // IPv4 bytes go to offset 12 so that both families share one 16-byte layout, with IPv4 prefix
  // bits starting at bit 96.
  if (inet_pton(AF_INET, addr.c_str(), c.ip.data() + 12) == 1) {
    c.ip[10] = c.ip[11] = 0xFF;
    c.bits = 32;
  } else if (inet_pton(AF_INET6, addr.c_str(), c.ip.data()) == 1) {
    c.bits = 128;
  } else {
    return std::nullopt;
  }
  // Nine digits at most keep the sum below within 32 bits.
  if (len_text.empty() || len_text.size() > 9) return std::nullopt;
  unsigned n = 0;
  for (char ch : len_text) {
    if (ch < '0' || ch > '9') return std::nullopt;
    n = n * 10 + static_cast<unsigned>(ch - '0');
  }
  if (n > c.bits) return std::nullopt;
  c.length = n;
  // Clear the host bits.
  const unsigned first = c.bits == 32 ? 96 : 0;
  for (unsigned bit = first + n; bit < 128; ++bit) {
    c.ip[bit / 8] &= static_cast<uint8_t>(~(0x80u >> (bit % 8)));
  }
  return c;
}

}  // namespace

const std::array<uint32_t, 33> _leftMasks32 = BuildLeftMasks<uint32_t, 33>();
const std::array<uint64_t, 65> _leftMasks64 = BuildLeftMasks<uint64_t, 65>();

bool IPv4Form(std::span<const uint8_t> bytes, std::array<uint8_t, 4>* out) {
  const uint8_t* four = nullptr;
  if (bytes.size() == 4) {
    four = bytes.data();
  } else if (bytes.size() == 16) {
    for (int i = 0; i < 10; ++i) {
      if (bytes[i] != 0) return false;
    }
    if (bytes[10] != 0xFF || bytes[11] != 0xFF) return false;
    four = bytes.data() + 12;
  } else {
    return false;
  }
  if (out != nullptr) std::copy(four, four + 4, out->begin());
  return true;
}

IPv4Address NewIPv4AddressFromBytes(std::span<const uint8_t> bytes, unsigned length) {
  std::array<uint8_t, 4> b;
  // Must return before the bytes are read, since a failed IPv4Form leaves them unset.
  if (!IPv4Form(bytes, &b)) return {};
  return {uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3], length};
}

IPv6Address NewIPv6Address(std::span<const uint8_t> bytes, unsigned length) {
  if (bytes.size() < 16) return {};
  return {BigEndian64(bytes.data()), BigEndian64(bytes.data() + 8), length};
}

platform::Result<ParsedIP> ParseIPFromString(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t slash = text.find('/', start);
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const bool has_length = parts.size() == 2;
  if (has_length) {
    auto n = platform::gotext::ParseUint(parts[1], 8);
    if (!n) return platform::Fail("couldn't parse CIDR to int: " + n.error().What());
    // Catches 129 to 255; larger numbers have already failed the 8-bit parse.
    if (*n > 128) return platform::Fail("Invalid CIDR: " + std::to_string(*n));
  }
  const std::string whole(text);
  // The width test matters for a bare "::1": with "/32" appended it parses as an IPv6 prefix,
  // which must be passed over here and retried below with "/128".
  if (auto c = ParseCidr(has_length ? whole : whole + "/32"); c && c->bits == 32) {
    ParsedIP out;
    out.v4 = NewIPv4AddressFromBytes(c->ip, c->length);
    return out;
  }
  if (auto c = ParseCidr(has_length ? whole : whole + "/128"); c && c->bits == 128) {
    ParsedIP out;
    out.v6 = NewIPv6Address(c->ip, c->length);
    return out;
  }
  return platform::Fail("couldn't parse either v4 or v6 address");
}

}  // namespace patricia
