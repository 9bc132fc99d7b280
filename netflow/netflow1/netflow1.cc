/*
 * Decodes a packet from a read buffer in wire order: the header first, then as many flow records
 * as it announces, stopping at the first read that fails. Each decoded header is also passed to a
 * log-once logger that updates a metric. That logger is shared by the whole process and can be
 * swapped at run time, with a default used while none is installed.
 */
#include "netflow/netflow1/netflow1.h"

#include <fmt/format.h>

#include <atomic>

namespace netflow::netflow1 {
namespace {

// Atomic, so it can be replaced while other threads decode; a caller that has loaded the old
// logger keeps it alive through its own reference.
std::atomic<std::shared_ptr<common::metrics::LogOnceLogger>> installed;

// Formats the header's text only when the line is written.
struct HeaderText {
  // Not owned: the header must live until the log call has formatted it.
  const PacketHeader* header;
};

}  // namespace
}  // namespace netflow::netflow1

template <>
struct fmt::formatter<netflow::netflow1::HeaderText> : fmt::formatter<std::string_view> {
  auto format(const netflow::netflow1::HeaderText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.header->String(), ctx);
  }
};

namespace netflow::netflow1 {

std::shared_ptr<common::metrics::LogOnceLogger> HeaderLog() {
  // The acquire pairs with the release in SetHeaderLog, so a logger seen here is fully built. An
  // empty pointer falls through to the fallback, which is created once, on first need; installing
  // null therefore brings the fallback back.
  if (auto log = installed.load(std::memory_order_acquire)) return log;
  static const auto fallback = common::metrics::NewLogOnceLogger(
      "client_", kHeaderMeter, *kit::v1::logger::Default(), kit::v1::logger::Level::kNoLevel);
  return fallback;
}

void SetHeaderLog(std::shared_ptr<common::metrics::LogOnceLogger> log) {
  installed.store(std::move(log), std::memory_order_release);
}

platform::Status PacketHeader::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(version, b); !st) return st;
  if (auto st = read::Uint16(count, b); !st) return st;
  // Checked before the rest of the header is read, so a refused count never reaches the record
  // loop in Packet::Unmarshal.
  if (auto st = fixed::CheckCount(count); !st) return st;
  if (auto st = fixed::ReadUptime(sys_uptime, b); !st) return st;
  return fixed::ReadTime(unix, b);
}

std::string PacketHeader::String() const {
  return fmt::format("v={}, count={}, uptime={}, time={}", version, count,
                     fixed::UptimeText(sys_uptime), fixed::TimeText(unix));
}

platform::Status FlowRecord::Unmarshal(read::Buffer& b) {
  // The order of the reads is the record layout, so moving one shifts every field after it.
  // Padding and reserved fields are read as well, to leave the buffer at the start of the next
  // record. On failure the fields read so far keep their new values.
  if (auto st = fixed::ReadAddr(src_addr, b); !st) return st;
  if (auto st = fixed::ReadAddr(dst_addr, b); !st) return st;
  if (auto st = fixed::ReadAddr(next_hop, b); !st) return st;
  if (auto st = read::Uint16(input, b); !st) return st;
  if (auto st = read::Uint16(output, b); !st) return st;
  if (auto st = read::Uint32(packets, b); !st) return st;
  if (auto st = read::Uint32(bytes, b); !st) return st;
  if (auto st = read::Uint32(first, b); !st) return st;
  if (auto st = read::Uint32(last, b); !st) return st;
  if (auto st = read::Uint16(src_port, b); !st) return st;
  if (auto st = read::Uint16(dst_port, b); !st) return st;
  if (auto st = read::Uint16(pad1, b); !st) return st;
  if (auto st = read::Uint8(protocol, b); !st) return st;
  if (auto st = read::Uint8(tos, b); !st) return st;
  if (auto st = read::Uint8(flags, b); !st) return st;
  if (auto st = read::Uint8(pad2, b); !st) return st;
  if (auto st = read::Uint16(pad3, b); !st) return st;
  return read::Uint32(reserved, b);
}

std::string FlowRecord::String() const {
  return fixed::FlowText(src_addr, src_port, dst_addr, dst_port);
}

platform::Status Packet::Unmarshal(read::Buffer& b) {
  if (auto st = header.Unmarshal(b); !st) return st;
  // Placed between header and records: a packet whose header fails is not logged, while one whose
  // records are cut short still is.
  HeaderLog()->LogOnceAndUpdateMetric("{}", HeaderText{&header});
  return fixed::UnmarshalRecords(records, header.count, b);
}

}  // namespace netflow::netflow1
