// NetFlow version 6 export packets: the header of version 5 and up to 32 flow records of 52
// bytes, the 48 of version 5 followed by 4 bytes of padding.
#pragma once

#include <cstdint>
#include <vector>

#include "netflow/netflow5/netflow5.h"

namespace netflow::netflow6 {

inline constexpr uint16_t kVersion = 6;

// Laid out, read and printed as version 5's.
using PacketHeader = netflow5::PacketHeader;

struct FlowRecord : netflow5::FlowRecord {
  uint32_t pad3 = 0;

  platform::Status Unmarshal(read::Buffer& b);
};

struct Packet {
  PacketHeader header;
  std::vector<FlowRecord> records;  // as in version 5

  platform::Status Unmarshal(read::Buffer& b);
};

}  // namespace netflow::netflow6
