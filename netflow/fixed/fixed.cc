/*
 * Reads and formats the small fields that fixed-format packets share. The readers take bytes from
 * the buffer in call order, and a failing one leaves its output unchanged, though bytes may
 * already have been consumed.
 */
#include "netflow/fixed/fixed.h"

#include <fmt/format.h>

#include "netflow/translate/value.h"
#include "platform/gotext/duration.h"

namespace netflow::fixed {

std::string Ipv4::String() const {
  return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
}

platform::Status CheckCount(uint16_t count) {
  if (count == 0 || count > kMaxFlows) {
    return platform::Fail(fmt::format("protocol error: {} flows out of bounds", count));
  }
  return platform::Ok();
}

platform::Status ReadAddr(Ipv4& addr, read::Buffer& b) {
  if (b.Empty()) return platform::Fail(read::kEof);
  auto got = b.Next(addr.bytes.size());
  // Clearing first makes a short read end in zeros whatever the address held before: with only the
  // bytes 10 and 1 left, the result is 10.1.0.0.
  addr.bytes = {};
  std::copy(got.begin(), got.end(), addr.bytes.begin());
  return platform::Ok();
}

platform::Status ReadUptime(Uptime& uptime, read::Buffer& b) {
  uint32_t ms = 0;
  if (auto st = read::Uint32(ms, b); !st) return st;
  uptime = Uptime(ms);
  return platform::Ok();
}

platform::Status ReadTime(Time& time, read::Buffer& b) {
  uint32_t secs = 0;
  uint32_t nsecs = 0;
  if (auto st = read::Uint32(secs, b); !st) return st;
  if (auto st = read::Uint32(nsecs, b); !st) return st;
  // The sum is in 64-bit nanoseconds, so 5 s and 1500000000 ns become 6.5 s, and the largest
  // 32-bit inputs still fit.
  time = Time(std::chrono::seconds(secs) + std::chrono::nanoseconds(nsecs));
  return platform::Ok();
}

std::string UptimeText(Uptime uptime) { return platform::gotext::FormatDuration(uptime); }

std::string TimeText(Time time) { return translate::TimeString(time); }

std::string FlowText(const Ipv4& src, uint16_t src_port, const Ipv4& dst, uint16_t dst_port) {
  return fmt::format("{}:{} -> {}:{}", src.String(), src_port, dst.String(), dst_port);
}

}  // namespace netflow::fixed
