/*
 * Turns the raw bytes of one NetFlow v5 datagram into host-order structs. Decode is the entry
 * point: it checks size, version, count and length on the raw bytes, reports the first failure
 * through Bad and returns. Only then do ReadHeader and ReadRecord pick out fields at fixed
 * offsets, relying on the length having been matched to the count. No state is kept between calls.
 */
#include "pkg/flow/netflowv5/netflowv5/netflowv5.h"

#include <fmt/format.h>

namespace flow::netflowv5::netflowv5 {
namespace {

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  // Bytes are widened to uint32_t before the shift, since a top byte of 0x80 or more moved up by
  // 24 would not fit a signed int.
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace

std::string BadPacket::Message() const {
  switch (kind) {
    case Kind::kShort:
      return fmt::format("datagram of {} bytes is too short for a NetFlow v5 header", a);
    case Kind::kVersion:
      return fmt::format("invalid version field: {}", a);
    case Kind::kCount:
      return fmt::format("INVALID # flows: {}", a);
    case Kind::kLength:
      return fmt::format(
          "flow count does not match packet length:  {} flows should occupy {} bytes, but packet "
          "has {}",
          a, b, c);
  }
  return {};
}

bool ReadHeader(std::span<const uint8_t> datagram, FlowHead& head) {
  if (datagram.size() < kHeaderLen) return false;
  const uint8_t* p = datagram.data();
  head.version = Be16(p);
  head.numflows = Be16(p + 2);
  head.sys_uptime = Be32(p + 4);
  head.unix_secs = Be32(p + 8);
  head.unix_nsecs = Be32(p + 12);
  head.flow_sequence = Be32(p + 16);
  head.engine_type = p[20];
  head.engine_id = p[21];
  head.samp = Be16(p + 22);
  return true;
}

FtrecV5 ReadRecord(const uint8_t* p) {
  FtrecV5 r;
  r.srcaddr = Be32(p);
  r.dstaddr = Be32(p + 4);
  r.nexthop = Be32(p + 8);
  r.input = Be16(p + 12);
  r.output = Be16(p + 14);
  r.pkts = Be32(p + 16);
  r.octets = Be32(p + 20);
  r.first = Be32(p + 24);
  r.last = Be32(p + 28);
  r.srcport = Be16(p + 32);
  r.dstport = Be16(p + 34);
  r.tcp_flags = p[37];
  r.prot = p[38];
  r.tos = p[39];
  r.srcas = Be16(p + 40);
  r.dstas = Be16(p + 42);
  r.src_mask = p[44];
  r.dst_mask = p[45];
  return r;
}

void Decode(std::span<const uint8_t> datagram, Callbacks& callbacks) {
  const auto length = static_cast<int64_t>(datagram.size());
  // Four bytes cover version and count, the fields read before the length check. Sizes 4 to 23
  // pass here and fail later, at the latest on length.
  if (datagram.size() < 4) {
    callbacks.Bad({BadPacket::Kind::kShort, length});
    return;
  }
  const uint16_t version = Be16(datagram.data());
  if (version != kVersion) {
    callbacks.Bad({BadPacket::Kind::kVersion, version});
    return;
  }
  const uint16_t count = Be16(datagram.data() + 2);
  if (count < 1 || count > kMaxFlows) {
    callbacks.Bad({BadPacket::Kind::kCount, count});
    return;
  }
  const auto want = static_cast<int64_t>(kHeaderLen + kRecordLen * count);
  if (length != want) {
    callbacks.Bad({BadPacket::Kind::kLength, count, want, length});
    return;
  }
  FlowHead head;
  // The result needs no check: length equals want, which is at least 24 + 48 = 72.
  ReadHeader(datagram, head);
  for (size_t i = 0; i < count; ++i) {
    callbacks.Sample(ReadRecord(datagram.data() + kHeaderLen + kRecordLen * i), head.samp,
                     head.sys_uptime, head.unix_secs);
  }
}

}  // namespace flow::netflowv5::netflowv5
