/*
 * Turns a Stamp into the text of a status line. RealNow reads both clocks, FormatStamp prints the
 * wall time and then the steady reading relative to ProcessStart, and GetClientInfo adds the
 * source in front.
 */
#include "pkg/common/failer/failer.h"

#include <ctime>

#include "platform/gotext/duration.h"

namespace common::failer {
namespace {

// The steady clock's reading when the process first asked for one.
std::chrono::steady_clock::time_point ProcessStart() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace

Stamp RealNow() {
  // Fixes the start before the steady clock is read, so the first stamp cannot come before it and
  // print a negative m=.
  ProcessStart();
  return Stamp{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

std::string FailerDurationText(std::chrono::nanoseconds d) {
  return platform::gotext::FormatDuration(d);
}

std::string FormatStamp(const Stamp& s) {
  using namespace std::chrono;
  auto since_epoch = s.wall.time_since_epoch();
  auto secs = duration_cast<seconds>(since_epoch);
  auto nanos = duration_cast<nanoseconds>(since_epoch - secs).count();
  // duration_cast truncates toward zero, so 0.25 s before the epoch gives 0 s and -250000000 ns;
  // borrowing a second makes it -1 s and 750000000 ns.
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= seconds(1);
  }
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = date;
  // A zero fraction would be stripped down to a lone dot.
  if (nanos != 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  char zone[64];
  std::strftime(zone, sizeof zone, " %z %Z", &tm);
  out += zone;
  auto mono = duration_cast<nanoseconds>(s.mono - ProcessStart()).count();
  char m[64];
  // The sign is printed apart because -0.5 s has a quotient of 0, which would lose it.
  std::snprintf(m, sizeof m, " m=%c%lld.%09lld", mono < 0 ? '-' : '+',
                static_cast<long long>((mono < 0 ? -mono : mono) / 1000000000),
                static_cast<long long>((mono < 0 ? -mono : mono) % 1000000000));
  out += m;
  return out;
}

std::string Fail::GetClientInfo() const {
  return "* Unregistered: " + Source + ". Added " + FormatStamp(Added);
}

}  // namespace common::failer
