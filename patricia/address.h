// Addresses and prefixes as the prefix tries take them, and the parser of an address-or-prefix
// text.
//
//   auto parsed = patricia::ParseIPFromString("10.1.2.3/8");   // v4 10.0.0.0, Length 8
//   if (parsed && parsed->v4) tree4.Add(*parsed->v4, tag);
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/result/result.h"

namespace patricia {

// An IPv4 address or prefix: the first bit of the address is the most significant bit of
// Address; Length is the prefix length, 0 to 32.
struct IPv4Address {
  uint32_t Address = 0;
  unsigned Length = 0;

  bool IsLeftBitSet() const { return (Address & 0x80000000u) != 0; }
  // Drops the first n bits (zero fill) and shortens the length by n.
  void ShiftLeft(unsigned n) {
    Address = n >= 32 ? 0 : Address << n;
    Length -= n;
  }
  friend bool operator==(const IPv4Address&, const IPv4Address&) = default;
};

// An IPv6 address or prefix: Left holds bytes 0 to 7 and Right bytes 8 to 15, each read
// big-endian; Length 0 to 128.
struct IPv6Address {
  uint64_t Left = 0;
  uint64_t Right = 0;
  unsigned Length = 0;

  bool IsLeftBitSet() const { return (Left & (uint64_t{1} << 63)) != 0; }
  void ShiftLeft(unsigned n) {
    ShiftBits(n);
    Length -= n;
  }
  // Shifts the 128-bit pair left by n bits, leaving the length alone.
  void ShiftBits(unsigned n) {
    if (n == 0) return;
    if (n >= 128) {
      Left = Right = 0;
    } else if (n >= 64) {
      Left = Right << (n - 64);
      Right = 0;
    } else {
      Left = (Left << n) | (Right >> (64 - n));
      Right <<= n;
    }
  }
  friend bool operator==(const IPv6Address&, const IPv6Address&) = default;
};

inline IPv4Address NewIPv4Address(uint32_t address, unsigned length) { return {address, length}; }

// Four bytes, or sixteen in IPv4-mapped form (ten zero bytes, 0xFF 0xFF, the four bytes), give
// that address with `length`; any other input gives the zero address of length 0.
IPv4Address NewIPv4AddressFromBytes(std::span<const uint8_t> bytes, unsigned length);
// The first sixteen bytes with `length`; fewer bytes give the zero address of length 0.
IPv6Address NewIPv6Address(std::span<const uint8_t> bytes, unsigned length);

// True for 4 bytes, or 16 bytes in IPv4-mapped form; `out` gets the four address bytes.
bool IPv4Form(std::span<const uint8_t> bytes, std::array<uint8_t, 4>* out = nullptr);

// What a text names: exactly one of the two is set.
struct ParsedIP {
  std::optional<IPv4Address> v4;
  std::optional<IPv6Address> v6;
};

// An IPv4 or IPv6 address with or without "/length"; the host bits of a prefix are cleared.
// Errors: "couldn't parse CIDR to int: <cause>", "Invalid CIDR: <n>" for a length above 128,
// "couldn't parse either v4 or v6 address".
platform::Result<ParsedIP> ParseIPFromString(std::string_view text);

// Entry i has the i most significant bits set.
extern const std::array<uint32_t, 33> _leftMasks32;
extern const std::array<uint64_t, 65> _leftMasks64;

}  // namespace patricia
