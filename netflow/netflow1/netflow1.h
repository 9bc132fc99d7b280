// NetFlow version 1 export packets: a 16-byte header and up to 32 flow records of 48 bytes.
//
// Every decoded header is reported to the process's header log (see HeaderLog): the first one
// as a line on the log, all of them on a meter. A client that receives version 1 packets (or
// stray datagrams that begin with 0, 1) thus logs one line, not one a packet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "netflow/fixed/fixed.h"
#include "netflow/read/read.h"
#include "pkg/common/metrics/named.h"
#include "platform/result/result.h"

namespace netflow::netflow1 {

inline constexpr uint16_t kVersion = 1;

struct PacketHeader {
  uint16_t version = 0;
  uint16_t count = 0;
  fixed::Uptime sys_uptime{};  // held in milliseconds, as in the later versions
  fixed::Time unix{};

  platform::Status Unmarshal(read::Buffer& b);
  std::string String() const;  // "v=1, count=2, uptime=1m0s, time=..."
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
  uint16_t pad1 = 0;
  uint8_t protocol = 0;
  uint8_t tos = 0;
  uint8_t flags = 0;
  uint8_t pad2 = 0;
  uint16_t pad3 = 0;
  uint32_t reserved = 0;

  platform::Status Unmarshal(read::Buffer& b);
  uint32_t SampleInterval() const { return 1; }
  std::string String() const;
};

struct Packet {
  PacketHeader header;
  std::vector<FlowRecord> records;

  // Decodes the header, reports it to the header log, then decodes the records.
  platform::Status Unmarshal(read::Buffer& b);
};

// The base name of the meter that counts decoded headers.
inline constexpr std::string_view kHeaderMeter = "Netflow1Headers";

// The process's header log: the first header goes to the log as one line whose message is the
// header's text (without a level, as a plain default-log line), every one marks the meter. By
// default it writes to the default logger and counts on "client_Netflow1Headers", made on the
// first packet; a client installs its own (device tags on the meter, its own logger) with
// SetHeaderLog, null going back to the default.
std::shared_ptr<common::metrics::LogOnceLogger> HeaderLog();
void SetHeaderLog(std::shared_ptr<common::metrics::LogOnceLogger> log);

}  // namespace netflow::netflow1
