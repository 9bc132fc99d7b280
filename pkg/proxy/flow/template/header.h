// Writers of the message headers of NetFlow v9 packets and IPFIX messages, for messages that are
// put together from the sets of received ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string_view>

#include "platform/result/result.h"

namespace proxy::flow::template_ {

// Appends into caller-owned memory of fixed room; an append that does not fit fails and writes
// nothing.
class FixedBuffer {
 public:
  explicit FixedBuffer(std::span<uint8_t> room) : room_(room) {}

  platform::Status Append(std::span<const uint8_t> bytes);
  size_t Len() const { return len_; }
  std::span<const uint8_t> Bytes() const { return room_.first(len_); }

 private:
  std::span<uint8_t> room_;
  size_t len_ = 0;
};

// One header field: its value and its width in bytes (2 or 4).
struct Field {
  uint32_t value;
  uint8_t width;
  static Field U16(uint16_t v) { return {v, 2}; }
  static Field U32(uint32_t v) { return {v, 4}; }
};

// Appends the fields in order, big-endian. When one does not fit: "error for tag (<tag>) at
// index <i>: <cause>" with the 0-based index of the failing field; the fields before it stay.
platform::Status Write(std::string_view tag, FixedBuffer& buffer,
                       std::initializer_list<Field> fields);

inline constexpr size_t kIpfixHeaderLen = 16;
inline constexpr size_t kNetflow9HeaderLen = 20;

// The 16-byte IPFIX message header (RFC 7011), tag "IPFIX Message Header".
platform::Status WriteIpfixHeader(FixedBuffer& buffer, uint16_t version, uint16_t messageLength,
                                  uint32_t exportTime, uint32_t sequenceNumber,
                                  uint32_t observationDomainID);

// The 20-byte NetFlow v9 packet header (RFC 3954), tag "Netflow9 Message Header"; the count
// field carries the number of flow sets in the packet.
platform::Status WriteNetflow9Header(FixedBuffer& buffer, uint16_t version, uint16_t flowSetCount,
                                     uint32_t sysUpTime, uint32_t unixSecs, uint32_t sequenceNumber,
                                     uint32_t observationDomainId);

}  // namespace proxy::flow::template_
