#include "netflow/translate/value.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <ctime>
#include <type_traits>

namespace netflow::translate {
namespace {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string_view KindName(const Value& v) {
  static constexpr std::string_view kNames[] = {
      "bytes", "uint8",   "uint16",  "uint32", "uint64", "int8", "int16", "int32",
      "int64", "float32", "float64", "bool",   "string", "mac",  "ip",    "time"};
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
    static constexpr uint8_t kV4Mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kV4Mapped), std::end(kV4Mapped), bytes.begin())) {
      bytes = bytes.subspan(12);
    } else {
      char text[INET6_ADDRSTRLEN];
      inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
      return text;
    }
  }
  if (bytes.size() == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
  std::string out = "?";
  for (uint8_t b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

std::string TimeString(std::chrono::sys_time<std::chrono::nanoseconds> t) {
  using namespace std::chrono;
  // Whole seconds and the nanoseconds past them, in integers: going through floor<seconds> and
  // back overflows at the ends of the nanosecond range.
  int64_t count = t.time_since_epoch().count();
  int64_t secs = count / 1'000'000'000;
  int64_t nanos = count % 1'000'000'000;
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
                          if constexpr (std::is_floating_point_v<decltype(number)>) {
                            return fmt::format("{}", number);
                          } else {
                            return std::to_string(+number);
                          }
                        },
                    },
                    v);
}

}  // namespace netflow::translate
