/*
 * Converts SNMP values to 64-bit integers and clock readings to nanoseconds or UTC text, as used
 * by the pollers and their log lines.
 */
#include "pkg/client/snmp/metrics/session.h"

#include <fmt/format.h>

#include <ctime>
#include <variant>

namespace client::snmp::metrics {

int64_t IntValue(const mibwire::Value& v) {
  if (const auto* i = std::get_if<mibwire::Int>(&v)) return i->v;
  if (const auto* u = std::get_if<mibwire::Uint>(&v)) return static_cast<int64_t>(u->v);
  if (const auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (const auto* u = std::get_if<uint32_t>(&v)) return *u;
  if (const auto* u = std::get_if<uint8_t>(&v)) return *u;
  return 0;
}

uint64_t RawUint64(const mibwire::Value& v) {
  // Going through an unsigned type makes negative values wrap: -1 becomes 2^64 - 1.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(mibwire::ToBigInt(v)));
}

int64_t UnixNano(kit::legacy::tick::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string TimeText(kit::legacy::tick::Clock::time_point t) {
  const int64_t ns = UnixNano(t);
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. For -1 ns,
  // borrowing a second gives secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 70000000 ns becomes "070000000", then "07";
    // unpadded it would read as .7.
    std::string f = fmt::format("{:09}", frac);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + " +0000 UTC";
}

}  // namespace client::snmp::metrics
