// NetFlow v5 datagram parser. It checks the header, converts every 48-byte flow record to host
// byte order and hands it to a callback; a datagram that fails a check produces no record and
// one fault callback.
//
//   24-byte header: version, count (1..30), sys_uptime (ms), unix_secs, unix_nsecs,
//                   flow_sequence, engine_type, engine_id, sampling field (mode:2, interval:14)
//   count records of 48 bytes each; the datagram holds nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace flow::netflowv5::netflowv5 {

inline constexpr size_t kHeaderLen = 24;
inline constexpr size_t kRecordLen = 48;
inline constexpr int kMaxFlows = 30;
inline constexpr uint16_t kVersion = 5;

// The datagram header, host order.
struct FlowHead {
  uint16_t version = 0;
  uint16_t numflows = 0;
  uint32_t sys_uptime = 0;  // exporter uptime, milliseconds
  uint32_t unix_secs = 0;   // export time
  uint32_t unix_nsecs = 0;
  uint32_t flow_sequence = 0;
  uint8_t engine_type = 0;
  uint8_t engine_id = 0;
  uint16_t samp = 0;  // top 2 bits sampling mode, low 14 bits sampling interval
};

// One flow record, host order. IPv4 addresses are numbers whose most significant byte is the
// first byte of the address. The pad byte and the drops field are not read.
struct FtrecV5 {
  uint32_t srcaddr = 0;
  uint32_t dstaddr = 0;
  uint32_t nexthop = 0;
  uint16_t input = 0;
  uint16_t output = 0;
  uint32_t pkts = 0;
  uint32_t octets = 0;
  uint32_t first = 0;  // exporter uptime at the first packet, milliseconds
  uint32_t last = 0;   // exporter uptime at the last packet, milliseconds
  uint16_t srcport = 0;
  uint16_t dstport = 0;  // ICMP: type << 8 | code
  uint8_t tcp_flags = 0;
  uint8_t prot = 0;
  uint8_t tos = 0;
  uint16_t srcas = 0;
  uint16_t dstas = 0;
  uint8_t src_mask = 0;
  uint8_t dst_mask = 0;
};

// Why a datagram was rejected, with the numbers its message prints.
struct BadPacket {
  enum class Kind {
    kShort,    // under 4 bytes: no version and count; a = the length
    kVersion,  // a = the version
    kCount,    // count outside 1..30; a = the count
    kLength,   // a = the count, b = the length it needs, c = the datagram's length
  };
  Kind kind;
  int64_t a = 0;
  int64_t b = 0;
  int64_t c = 0;

  std::string Message() const;
};

class Callbacks {
 public:
  virtual ~Callbacks() = default;
  // One record, with the header fields every record needs.
  virtual void Sample(const FtrecV5& record, uint16_t samp, uint32_t sys_uptime,
                      uint32_t unix_secs) = 0;
  // The datagram failed a check; no Sample call came or will come for it.
  virtual void Bad(const BadPacket& fault) = 0;
};

// Reads the header; false when the datagram is shorter than the header.
bool ReadHeader(std::span<const uint8_t> datagram, FlowHead& head);
// Converts the 48 bytes at `at` (which must hold them) to host order.
FtrecV5 ReadRecord(const uint8_t* at);

// Checks, in this order, version 5, count 1..30 and length 24 + 48 * count; the first failed
// check calls Bad and ends the parse. Otherwise calls Sample for every record in order.
void Decode(std::span<const uint8_t> datagram, Callbacks& callbacks);

}  // namespace flow::netflowv5::netflowv5
