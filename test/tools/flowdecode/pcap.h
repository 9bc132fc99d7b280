// UDP datagrams from packet capture files, for the input commands of flowdecode.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/result/result.h"

namespace flowdecode {

struct UdpDatagram {
  std::string source;  // "192.0.2.1:2055" or "[2001:db8::1]:2055"
  std::string destination;
  uint16_t source_port = 0;
  uint16_t destination_port = 0;
  std::vector<uint8_t> payload;  // as far as the capture holds it
};

// Calls `fn` with every UDP datagram of the capture file at `path`, in file order. Reads
// Ethernet (with 802.1Q tags), Linux cooked (v1 and v2), raw IP and BSD loopback captures, IPv4
// and IPv6; fragments after the first and packets that are not UDP are passed over. Fails when the
// file cannot be read or its link type is none of those.
platform::Status ForEachUdpDatagram(const std::string& path,
                                    const std::function<void(const UdpDatagram&)>& fn);

// True when the file at `path` begins like a pcap or pcapng capture.
bool LooksLikeCapture(const std::string& path);

}  // namespace flowdecode
