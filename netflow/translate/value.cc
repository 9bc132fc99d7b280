/*
 * Renders decoded field values as text. ToString visits the variant and passes addresses and times
 * to formatters that can also be called on their own. IpAddrString in turn chooses between dotted
 * decimal, the hex-group form and a fallback by length and content. KindName depends on the order
 * of the variant's alternatives, since it indexes an array with the active one.
 */
#include "netflow/translate/value.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <type_traits>

#include "platform/gotext/format_float.h"

namespace netflow::translate {
namespace {

// Merges the call operators of several lambdas into one object, so std::visit selects a lambda by
// ordinary overload resolution.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// RFC 5952 text of 16 bytes: lower-case hex groups without leading zeros, the longest run of two
// or more zero groups (the first of equal runs) written "::".
std::string Ipv6String(std::span<const uint8_t> bytes) {
  uint16_t groups[8];
  for (int i = 0; i < 8; ++i) {
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  }
  int run_start = -1;
  int run_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, and prints as 2001:db8::1:0:0:1.
    if (j - i > run_len) {
      run_start = i;
      run_len = j - i;
    }
    i = j;
  }
  // A lone zero group is written as "0", so the start is reset to a value the output loop cannot
  // reach.
  if (run_len < 2) run_start = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == run_start) {
      out += "::";
      // One less than the run, because the loop's own increment steps over the last group.
      i += run_len - 1;
      continue;
    }
    // After "::" no further colon is due, so ::1 comes out as "::" followed by "1".
    if (!out.empty() && out.back() != ':') out.push_back(':');
    out += fmt::format("{:x}", groups[i]);
  }
  return out;
}

}  // namespace

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "bytes", "uint8",   "uint16",  "uint32", "uint64", "int8", "int16", "int32",
      "int64", "float32", "float64", "bool",   "string", "mac",  "ip",    "time"};
  // Stops the build when an alternative is added without a name. It compares counts, not order.
  static_assert(std::size(kNames) == std::variant_size_v<Value>);
  return kNames[v.index()];
}

std::string HardwareAddrString(std::span<const uint8_t> bytes) {
  std::string out;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02x}", bytes[i]);
  }
  return out;
}

std::string IpAddrString(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return "<nil>";
  if (bytes.size() == 16) {
    // An IPv4-mapped address (::ffff:a.b.c.d) is an IPv4 address and prints as one; every other
    // 16-byte address is eight hex groups, IPv4-compatible ones (::a.b.c.d) included.
    static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (!std::equal(std::begin(kV4Mapped), std::end(kV4Mapped), bytes.begin())) {
      return Ipv6String(bytes);
    }
    // Leaves the four IPv4 bytes, which the dotted-decimal branch below then handles.
    bytes = bytes.subspan(12);
  }
  if (bytes.size() == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::string out = "?";
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string TimeString(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  // Whole seconds and the nanoseconds past them, in integers: going through floor<seconds> and
  // back overflows at the ends of the nanosecond range.
  int64_t count = t.time_since_epoch().count();
  int64_t secs = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
  // Integer division truncates toward zero, so a count of -1 gives 0 seconds and -1 nanoseconds.
  // The adjustment makes that second -1 plus 999999999 nanoseconds, which keeps the fraction
  // positive for times before 1970.
  if (nanos < 0) {
    nanos += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&tt, &local);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
  std::string out = date;
  if (nanos != 0) {
    // Padding to nine digits preserves leading zeros: 5000000 ns becomes "005000000" and, once
    // trimmed, ".005". A nonzero digit exists here, so the search succeeds.
    std::string frac = fmt::format("{:09}", nanos);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &local);
  return out + zone;
}

std::string ToString(const Value& v) {
  return std::visit(Overloaded{
                        [](const RawBytes& b) {
                          std::string out = "[";
                          for (size_t i = 0; i < b.bytes.size(); ++i) {
                            if (i > 0) out.push_back(' ');
                            out += std::to_string(b.bytes[i]);
                          }
                          return out + "]";
                        },
                        [](const std::string& s) { return s; },
                        [](const HardwareAddr& a) { return HardwareAddrString(a.bytes); },
                        [](const IpAddr& a) { return IpAddrString(a.bytes); },
                        [](const TimePoint& t) { return TimeString(t.time); },
                        [](bool b) { return std::string(b ? "true" : "false"); },
                        [](auto number) {
                          // Each float is formatted at its own width; a float widened to 64 bits
                          // would show extra digits for 0.1.
                          if constexpr (std::is_same_v<decltype(number), float>) {
                            return platform::gotext::FormatFloatV(number, 32);
                          } else if constexpr (std::is_same_v<decltype(number), double>) {
                            return platform::gotext::FormatFloatV(number, 64);
                          } else {
                            // The unary plus promotes 8-bit integers to int, so 65 prints as "65"
                            // and not as a character.
                            return std::to_string(+number);
                          }
                        },
                    },
                    v);
}

}  // namespace netflow::translate
