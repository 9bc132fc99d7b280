// NetFlow version 5 export packets: a 24-byte header and up to 32 flow records of 48 bytes.
//
//   netflow5::Packet p;
//   read::Buffer b(datagram);
//   if (auto st = p.Unmarshal(b); !st) ...  // p holds what was read before the error
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netflow/fixed/fixed.h"
#include "netflow/read/read.h"
#include "platform/result/result.h"

namespace netflow::netflow5 {

inline constexpr uint16_t kVersion = 5;

struct PacketHeader {
  uint16_t version = 0;
  uint16_t count = 0;
  fixed::Uptime sys_uptime{};
  fixed::Time unix{};
  uint32_t flow_sequence = 0;
  uint8_t engine_type = 0;
  uint8_t engine_id = 0;
  uint16_t sampling_interval = 0;  // all sixteen bits as sent

  // Reads the header; a count of 0 or above 32 fails with "protocol error: N flows out of
  // bounds" before anything after it is read. Read errors are returned unchanged.
  platform::Status Unmarshal(read::Buffer& b);
  // "v=5, count=2, uptime=25h1m1s, time=..., seq=7, type=0, id=1, interval=0"
  std::string String() const;
};

struct FlowRecord {
  fixed::Ipv4 src_addr;
  fixed::Ipv4 dst_addr;
  fixed::Ipv4 next_hop;
  uint16_t input = 0;
  uint16_t output = 0;
  uint32_t packets = 0;
  uint32_t bytes = 0;
  uint32_t first = 0;  // uptime stamps, as sent
  uint32_t last = 0;
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t pad1 = 0;
  uint8_t tcp_flags = 0;
  uint8_t protocol = 0;
  uint8_t tos = 0;
  uint16_t src_as = 0;
  uint16_t dst_as = 0;
  uint8_t src_mask = 0;
  uint8_t dst_mask = 0;
  uint16_t pad2 = 0;

  // The fields in wire order; an address cut short keeps the bytes present (see fixed::ReadAddr).
  platform::Status Unmarshal(read::Buffer& b);
  // Always 1: the header's sampling interval is not consulted.
  uint32_t SampleInterval() const { return 1; }
  std::string String() const;  // "10.0.0.1:1024 -> 10.0.0.2:80"
};

struct Packet {
  PacketHeader header;
  // After a header with a valid count, `count` entries; on a record error the entries from the
  // failing one on stay zero.
  std::vector<FlowRecord> records;

  platform::Status Unmarshal(read::Buffer& b);
};

}  // namespace netflow::netflow5
