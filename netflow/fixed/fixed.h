// Pieces shared by the fixed-format NetFlow packets (versions 1, 5, 6 and 7): a header, then as
// many records of one fixed layout as the header's count says, at most kMaxFlows.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "netflow/read/read.h"
#include "platform/result/result.h"

namespace netflow::fixed {

// The most records a fixed-format packet may announce.
inline constexpr uint16_t kMaxFlows = 32;

// An IPv4 address in network order.
struct Ipv4 {
  std::array<uint8_t, 4> bytes{};

  uint32_t Uint32() const { return read::LoadBig32(bytes.data()); }
  std::string String() const;  // dotted decimal
  friend bool operator==(const Ipv4&, const Ipv4&) = default;
};

using Uptime = std::chrono::milliseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// "protocol error: N flows out of bounds" for a count of 0 or above kMaxFlows.
platform::Status CheckCount(uint16_t count);

// Reads an address with one read of up to four bytes: fewer than four fill the start of the
// address and leave the rest zero without an error; none at all is "EOF".
platform::Status ReadAddr(Ipv4& addr, read::Buffer& b);

// Reads the exporter uptime (milliseconds) and the export time (seconds and nanoseconds since
// 1970; nanoseconds of a second or more carry into the seconds).
platform::Status ReadUptime(Uptime& uptime, read::Buffer& b);
platform::Status ReadTime(Time& time, read::Buffer& b);

// The texts of header fields: the uptime as hours, minutes and seconds ("25h1m1s"), the time as
// "2006-01-02 15:04:05.5 -0700 MST" in local time.
std::string UptimeText(Uptime uptime);
std::string TimeText(Time time);

// The text of a record: "src:port -> dst:port".
std::string FlowText(const Ipv4& src, uint16_t src_port, const Ipv4& dst, uint16_t dst_port);

// Reads the first 46 bytes that the records of versions 5, 6 and 7 share: addresses,
// interfaces, counters, uptime stamps, ports, flags, protocol, ToS, AS numbers and masks. The
// versions differ only in what follows.
template <typename Record>
platform::Status UnmarshalV5Body(Record& r, read::Buffer& b) {
  if (auto st = ReadAddr(r.src_addr, b); !st) return st;
  if (auto st = ReadAddr(r.dst_addr, b); !st) return st;
  if (auto st = ReadAddr(r.next_hop, b); !st) return st;
  if (auto st = read::Uint16(r.input, b); !st) return st;
  if (auto st = read::Uint16(r.output, b); !st) return st;
  if (auto st = read::Uint32(r.packets, b); !st) return st;
  if (auto st = read::Uint32(r.bytes, b); !st) return st;
  if (auto st = read::Uint32(r.first, b); !st) return st;
  if (auto st = read::Uint32(r.last, b); !st) return st;
  if (auto st = read::Uint16(r.src_port, b); !st) return st;
  if (auto st = read::Uint16(r.dst_port, b); !st) return st;
  if (auto st = read::Uint8(r.pad1, b); !st) return st;
  if (auto st = read::Uint8(r.tcp_flags, b); !st) return st;
  if (auto st = read::Uint8(r.protocol, b); !st) return st;
  if (auto st = read::Uint8(r.tos, b); !st) return st;
  if (auto st = read::Uint16(r.src_as, b); !st) return st;
  if (auto st = read::Uint16(r.dst_as, b); !st) return st;
  if (auto st = read::Uint8(r.src_mask, b); !st) return st;
  return read::Uint8(r.dst_mask, b);
}

// Decodes `count` records into `records` (sized to count first, so that on an error the entries
// from the failing one on stay as they were made) and returns the first record error.
template <typename Record>
platform::Status UnmarshalRecords(std::vector<Record>& records, uint16_t count, read::Buffer& b) {
  records.assign(count, Record{});
  for (Record& r : records) {
    if (auto st = r.Unmarshal(b); !st) return st;
  }
  return platform::Ok();
}

}  // namespace netflow::fixed
