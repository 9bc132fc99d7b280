/*
 * Decodes version 5 packets field by field in wire order and formats headers and flows as text.
 * Packet reads the header first, because its checked count sets how many records follow; the first
 * failed read ends the decoding and its status goes back to the caller.
 */
#include "netflow/netflow5/netflow5.h"

#include <fmt/format.h>

namespace netflow::netflow5 {

platform::Status PacketHeader::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(version, b); !st) return st;
  if (auto st = read::Uint16(count, b); !st) return st;
  if (auto st = fixed::CheckCount(count); !st) return st;
  if (auto st = fixed::ReadUptime(sys_uptime, b); !st) return st;
  if (auto st = fixed::ReadTime(unix, b); !st) return st;
  if (auto st = read::Uint32(flow_sequence, b); !st) return st;
  if (auto st = read::Uint8(engine_type, b); !st) return st;
  if (auto st = read::Uint8(engine_id, b); !st) return st;
  return read::Uint16(sampling_interval, b);
}

std::string PacketHeader::String() const {
  return fmt::format("v={}, count={}, uptime={}, time={}, seq={}, type={}, id={}, interval={}",
                     version, count, fixed::UptimeText(sys_uptime), fixed::TimeText(unix),
                     flow_sequence, engine_type, engine_id, sampling_interval);
}

platform::Status FlowRecord::Unmarshal(read::Buffer& b) {
  // The shared body ends after the masks, 46 bytes in; version 7 uses it too but has flags where
  // this record has padding.
  if (auto st = fixed::UnmarshalV5Body(*this, b); !st) return st;
  return read::Uint16(pad2, b);
}

std::string FlowRecord::String() const {
  return fixed::FlowText(src_addr, src_port, dst_addr, dst_port);
}

platform::Status Packet::Unmarshal(read::Buffer& b) {
  if (auto st = header.Unmarshal(b); !st) return st;
  // The header has already limited the count to 1 to 32, which also bounds the size of the vector.
  return fixed::UnmarshalRecords(records, header.count, b);
}

}  // namespace netflow::netflow5
