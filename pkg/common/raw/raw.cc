/*
 * Builds raw frames, recognizes and measures them, takes them apart and cuts long ones into
 * datagrams. The checks build on each other: StartsRawPacket must hold before the length field is
 * read, and IsRawPacket also compares that length with the bytes at hand. Extracted payloads and
 * split pieces are views, so the caller's bytes must outlive them.
 */
#include "pkg/common/raw/raw.h"

#include <algorithm>

namespace common::raw {
namespace {

uint32_t ReadBE32(const uint8_t* p) {
  // Widening each byte first keeps a top byte of 0x80 or more from being shifted into the sign bit
  // of an int.
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

std::vector<uint8_t> MakeRawPacket(uint8_t type, std::span<const uint8_t> payload) {
  // Sized once and written in place (g++ 12 at -O2 misreads an insert after a reserve as an
  // overflow).
  std::vector<uint8_t> frame(HeaderLen + 1 + payload.size());
  uint8_t* p = std::copy(HEADER.begin(), HEADER.end(), frame.data());
  const uint32_t length = static_cast<uint32_t>(payload.size() + 1);
  *p++ = static_cast<uint8_t>(length >> 24);
  *p++ = static_cast<uint8_t>(length >> 16);
  *p++ = static_cast<uint8_t>(length >> 8);
  *p++ = static_cast<uint8_t>(length);
  *p++ = type;
  std::copy(payload.begin(), payload.end(), p);
  return frame;
}

bool StartsRawPacket(std::span<const uint8_t> datagram) {
  return datagram.size() >= HeaderLen && std::equal(HEADER.begin(), HEADER.end(), datagram.begin());
}

uint64_t RawPacketLen(std::span<const uint8_t> first) {
  // The sum is 64-bit, so a length field of 0xFFFFFFFF gives 4294967304 instead of wrapping to a
  // small size.
  return HeaderLen + uint64_t{ReadBE32(first.data() + HEADER.size())};
}

bool IsRawPacket(std::span<const uint8_t> bytes) {
  return StartsRawPacket(bytes) && RawPacketLen(bytes) == bytes.size();
}

std::optional<RawData> ExtractRawData(std::span<const uint8_t> frame) {
  if (!StartsRawPacket(frame)) return std::nullopt;
  const uint64_t length = ReadBE32(frame.data() + HEADER.size());
  // Zero is ruled out here because `length - 1` below would wrap.
  if (length == 0 || frame.size() < HeaderLen + length) return std::nullopt;
  return RawData{frame[HeaderLen], frame.subspan(HeaderLen + 1, length - 1)};
}

std::vector<std::span<const uint8_t>> SplitDatagrams(std::span<const uint8_t> bytes,
                                                     size_t max_datagram) {
  std::vector<std::span<const uint8_t>> out;
  // A `max_datagram` of 0 must leave here, as the code below divides by it and steps by it.
  if (bytes.size() <= max_datagram || max_datagram == 0 || !IsRawPacket(bytes)) {
    out.push_back(bytes);
    return out;
  }
  // Rounds up: 66570 bytes in pieces of 4096 give 17.
  out.reserve((bytes.size() + max_datagram - 1) / max_datagram);
  for (size_t off = 0; off < bytes.size(); off += max_datagram) {
    out.push_back(bytes.subspan(off, std::min(max_datagram, bytes.size() - off)));
  }
  return out;
}

}  // namespace common::raw
