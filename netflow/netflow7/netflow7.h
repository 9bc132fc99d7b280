// NetFlow version 7 export packets (Catalyst switches): a 24-byte header and up to 32 flow
// records of 52 bytes, which carry flags and the address of the router that shortcut the flow.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "netflow/fixed/fixed.h"
#include "netflow/read/read.h"
#include "platform/result/result.h"

namespace netflow::netflow7 {

inline constexpr uint16_t kVersion = 7;

struct PacketHeader {
  uint16_t version = 0;
  uint16_t count = 0;
  fixed::Uptime sys_uptime{};
  fixed::Time unix{};
  uint32_t flow_sequence = 0;
  uint32_t reserved = 0;

  // As version 5's header, with 4 reserved bytes after the sequence.
  platform::Status Unmarshal(read::Buffer& b);
  std::string String() const;  // "v=7, count=1, uptime=..., time=..., seq=9"
};

struct FlowRecord {
  fixed::Ipv4 src_addr;
  fixed::Ipv4 dst_addr;
  fixed::Ipv4 next_hop;
  uint16_t input = 0;
  uint16_t output = 0;
  uint32_t packets = 0;
  uint32_t bytes = 0;
  uint32_t first = 0;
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
  uint16_t flags = 0;
  fixed::Ipv4 router_sc;

  platform::Status Unmarshal(read::Buffer& b);
  uint32_t SampleInterval() const { return 1; }
  std::string String() const;
};

struct Packet {
  PacketHeader header;
  std::vector<FlowRecord> records;

  platform::Status Unmarshal(read::Buffer& b);
};

}  // namespace netflow::netflow7
