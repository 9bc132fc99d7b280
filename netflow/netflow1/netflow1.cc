#include "netflow/netflow1/netflow1.h"

#include <fmt/format.h>

#include "platform/zlog/zlog.h"

namespace netflow::netflow1 {
namespace {

HeaderLog& DefaultHeaderLog() {
  static HeaderLog log([](std::string_view line) { platform::zlog::stdlog::Print(line); });
  return log;
}

std::atomic<HeaderLog*> current_header_log{nullptr};

}  // namespace

void HeaderLog::Report(const std::function<std::string()>& text) {
  count_.fetch_add(1, std::memory_order_relaxed);
  bool expected = false;
  if (logged_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
    writer_(text());
  }
}

HeaderLog& CurrentHeaderLog() {
  HeaderLog* log = current_header_log.load(std::memory_order_acquire);
  return log != nullptr ? *log : DefaultHeaderLog();
}

void SetHeaderLog(HeaderLog* log) { current_header_log.store(log, std::memory_order_release); }

platform::Status PacketHeader::Unmarshal(read::Buffer& b) {
  if (auto st = read::Uint16(version, b); !st) return st;
  if (auto st = read::Uint16(count, b); !st) return st;
  if (auto st = fixed::CheckCount(count); !st) return st;
  if (auto st = fixed::ReadUptime(sys_uptime, b); !st) return st;
  return fixed::ReadTime(unix, b);
}

std::string PacketHeader::String() const {
  return fmt::format("v={}, count={}, uptime={}, time={}", version, count,
                     fixed::UptimeText(sys_uptime), fixed::TimeText(unix));
}

platform::Status FlowRecord::Unmarshal(read::Buffer& b) {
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
  CurrentHeaderLog().Report([this] { return header.String(); });
  return fixed::UnmarshalRecords(records, header.count, b);
}

}  // namespace netflow::netflow1
