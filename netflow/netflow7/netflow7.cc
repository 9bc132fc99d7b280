/*
 * Decodes version 7 packets and formats their headers and flows as text. The header's checked
 * count sets how many records are read, and the first failed read ends the decoding with its
 * status.
 */
#include "netflow/netflow7/netflow7.h"

#include <fmt/format.h>

namespace netflow::netflow7 {

platform::Status PacketHeader::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(version, b); !st) return st;
  if (auto st = read::Uint16(count, b); !st) return st;
  if (auto st = fixed::CheckCount(count); !st) return st;
  if (auto st = fixed::ReadUptime(sys_uptime, b); !st) return st;
  if (auto st = fixed::ReadTime(unix, b); !st) return st;
  if (auto st = read::Uint32(flow_sequence, b); !st) return st;
  return read::Uint32(reserved, b);
}

std::string PacketHeader::String() const {
  // The reserved word is decoded but left out of the text.
  return fmt::format("v={}, count={}, uptime={}, time={}, seq={}", version, count,
                     fixed::UptimeText(sys_uptime), fixed::TimeText(unix), flow_sequence);
}

platform::Status FlowRecord::Unmarshal(read::Buffer& b) {
  if (auto st = fixed::UnmarshalV5Body(*this, b); !st) return st;
  // The shared body covers the first 46 bytes; flags fill bytes 46 and 47, and the router address
  // the last 4.
  if (auto st = read::Uint16(flags, b); !st) return st;
  return fixed::ReadAddr(router_sc, b);
}

std::string FlowRecord::String() const {
  return fixed::FlowText(src_addr, src_port, dst_addr, dst_port);
}

platform::Status Packet::Unmarshal(read::Buffer& b) {
  if (auto st = header.Unmarshal(b); !st) return st;
  return fixed::UnmarshalRecords(records, header.count, b);
}

}  // namespace netflow::netflow7
