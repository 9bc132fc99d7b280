// Raw frames: non-flow payloads (streaming telemetry) carried over a client's flow port.
//
// A frame is the 5-byte magic, a 4-byte big-endian length that counts the type byte and the
// payload, the type byte and the payload. A frame longer than one datagram travels as
// consecutive datagrams of kMaxDatagram bytes, the last one holding the rest.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace common::raw {

inline constexpr std::array<uint8_t, 5> HEADER = {0x88, 0x89, 0x90, 0x91, 0x92};
inline constexpr size_t SizeLen = 4;
inline constexpr size_t HeaderLen = HEADER.size() + SizeLen;
// Type of a frame that holds one streaming-telemetry message.
inline constexpr uint8_t TYPE_DATA = 0;

// Largest datagram on a client's flow port, and so the size of every piece of a split frame but
// the last.
inline constexpr size_t kMaxDatagram = 4096;
// Largest payload the proxy puts in a frame (one dial-out telemetry message).
inline constexpr size_t kMaxPayload = 66560;
// Largest length field a receiver accepts: the type byte plus the largest payload.
inline constexpr uint32_t kMaxLength = 1 + kMaxPayload;

// The frame of `type` and `payload`.
std::vector<uint8_t> MakeRawPacket(uint8_t type, std::span<const uint8_t> payload);

// True when `bytes` are exactly one whole frame.
bool IsRawPacket(std::span<const uint8_t> bytes);

// True when `datagram` opens a frame: at least HeaderLen bytes beginning with HEADER.
bool StartsRawPacket(std::span<const uint8_t> datagram);

// Size of the whole frame that `first` opens: HeaderLen plus its length field. `first` must
// satisfy StartsRawPacket.
uint64_t RawPacketLen(std::span<const uint8_t> first);

struct RawData {
  uint8_t type = 0;
  std::span<const uint8_t> payload;
};

// Type and payload of a whole frame; nothing when the frame is shorter than its header or its
// length field is 0 (no type byte). Bytes past the declared length are not part of the payload.
std::optional<RawData> ExtractRawData(std::span<const uint8_t> frame);

// The datagrams in which `bytes` travel: consecutive pieces of `max_datagram` bytes (the last
// holding the rest) when they are exactly one whole frame longer than `max_datagram`, otherwise
// `bytes` as one datagram. The pieces point into `bytes`.
std::vector<std::span<const uint8_t>> SplitDatagrams(std::span<const uint8_t> bytes,
                                                     size_t max_datagram = kMaxDatagram);

}  // namespace common::raw
