/*
 * Converts times and durations between their C++ values and quoted JSON text. Decoding strips the
 * quotes first, then hands the bare text to ParseRFC3339 or to the duration parser, and assigns
 * the result only on success, so a failed decode leaves the old value. A time is held as a UTC
 * instant plus its zone offset; parsing subtracts the offset and printing adds it back through
 * InOwnZone. Both directions take care at the ends of the 64-bit nanosecond range, where plain
 * arithmetic would overflow.
 */
#include "pkg/common/dto/dto.h"

#include <cstdio>
#include <limits>
#include <utility>

#include "platform/gotext/duration.h"
#include "platform/gotext/quote.h"

namespace common::dto {
namespace {

using namespace std::chrono;

using platform::gotext::Quote;
using platform::gotext::QuoteExcerpt;

platform::Error InvalidFormat(std::string_view input, std::string_view layout) {
  return platform::Error("parsing time " + QuoteExcerpt(input) + " as " + Quote(layout) +
                         ": invalid format");
}

// The text between the double quotes of a JSON string, if it is one.
bool Unquote(std::string_view json, std::string_view* inner) {
  // The length check matters for a lone quote character, which is both the front and the back of
  // its text.
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  *inner = json.substr(1, json.size() - 2);
  return true;
}

// Reads exactly n decimal digits at pos and fails if the text ends early. `out` is written only on
// success; the callers ask for at most 4 digits, so the int cannot overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

platform::Result<JSONTime> ParseRFC3339(std::string_view s) {
  auto fail = [&](const char* why) {
    return platform::Fail("parsing time " + QuoteExcerpt(s) + " as " + Quote(kRFC3339Layout) +
                          ": " + why);
  };
  int y, mo, d, h, mi, sec;
  // The date and time part takes 19 characters, and the size test comes before the fixed positions
  // are indexed, so short text fails here instead of being read past its end.
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return fail("cannot parse date and time");
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // Catches months outside 1 to 12 as well as days the month lacks, such as February 29 in 2025.
  if (!ymd.ok()) return fail("day out of range");
  // A seconds value of 60, as in a leap second, is refused.
  if (h > 23 || mi > 59 || sec > 59) return fail("time out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits after the ninth are consumed but dropped, so finer fractions are cut off, not
      // rounded.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return fail("missing fraction digits");
    // Scales a short fraction to nanoseconds: ".25" gives 25 with 2 digits, and seven more factors
    // of ten make 250000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // The first Digits call only proves that the text reaches pos + 2, so pos + 3 needs its own
    // bounds test before it is read.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, &om)) {
      return fail("cannot parse zone offset");
    }
    if (oh > 23 || om > 59) return fail("zone offset out of range");
    offset = hours(oh) + minutes(om);
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return fail("missing zone");
  }
  if (pos != s.size()) return fail("extra text after the time");
  // Years 0000 to 9999 span about +-2.5e11 seconds; as nanoseconds they need 128 bits.
  const sys_seconds utc = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - offset;
  // The fraction is added forwards, also before 1970: 23:59:59.5 on 1969-12-31 is second -1 plus
  // 500000000, which gives -500000000.
  const __int128 total =
      static_cast<__int128>(utc.time_since_epoch().count()) * 1'000'000'000 + nanos;
  using Rep = nanoseconds::rep;
  const Rep held = total > std::numeric_limits<Rep>::max()   ? std::numeric_limits<Rep>::max()
                   : total < std::numeric_limits<Rep>::min() ? std::numeric_limits<Rep>::min()
                                                             : static_cast<Rep>(total);
  return JSONTime{sys_time<nanoseconds>(nanoseconds(held)), offset};
}

namespace {

// The whole seconds of `t` in its own zone, and the nanoseconds past them. Worked out apart so
// that times at the ends of the range do not overflow when the offset is added.
std::pair<sys_seconds, nanoseconds> InOwnZone(const JSONTime& t) {
  constexpr int64_t kNanosPerSecond = 1'000'000'000;
  int64_t sub = t.time.time_since_epoch().count() % kNanosPerSecond;
  // The remainder takes the sign of the count, while floor rounds down. For -500000000 the floor
  // is second -1, so the part past it must become +500000000.
  if (sub < 0) sub += kNanosPerSecond;
  return {floor<seconds>(t.time) + t.offset, nanoseconds(sub)};
}

}  // namespace

std::string JSONTime::MarshalJSON() const {
  const auto local = InOwnZone(*this).first;
  const auto dp = floor<days>(local);
  const year_month_day ymd(dp);
  const hh_mm_ss hms(local - dp);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "\"%04d-%02u-%02uT%02ld:%02ld:%02ld", int(ymd.year()),
                        unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                        long(hms.minutes().count()), long(hms.seconds().count()));
  std::string out(buf, n);
  if (offset.count() == 0) return out + "Z\"";
  const long off = offset.count();
  // Sign and size are split so that the minus survives when the hours are 0. An offset of -34200
  // seconds gives 570 minutes, printed as -09:30.
  const long abs_min = (off < 0 ? -off : off) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld\"", off < 0 ? '-' : '+', abs_min / 60,
                abs_min % 60);
  return out + buf;
}

platform::Status JSONTime::UnmarshalJSON(std::string_view json) {
  std::string_view inner;
  if (!Unquote(json, &inner)) return platform::Fail(InvalidFormat(json, kRFC3339Layout));
  auto t = ParseRFC3339(inner);
  // This error quotes the text without its outer quotes, whereas the one above quotes the whole
  // input.
  if (!t) return platform::Fail(t.error());
  *this = *t;
  return platform::Ok();
}

std::string JSONTime::String() const {
  const auto [local, sub] = InOwnZone(*this);
  const auto dp = floor<days>(local);
  const year_month_day ymd(dp);
  const hh_mm_ss hms(local - dp);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(duration_cast<microseconds>(sub).count()));
  return buf;
}

std::string JSONDuration::MarshalJSON() const { return "\"" + String() + "\""; }

std::string JSONDuration::String() const { return platform::gotext::FormatDuration(d); }

platform::Status JSONDuration::UnmarshalJSON(std::string_view json) {
  std::string_view inner;
  if (!Unquote(json, &inner)) return platform::Fail(InvalidFormat(json, "duration"));
  auto parsed = platform::gotext::ParseDuration(inner);
  // The parser's own error is replaced, so every refused duration gives the same form of message,
  // with "duration" in the place of the layout.
  if (!parsed) return platform::Fail(InvalidFormat(json, "duration"));
  d = *parsed;
  return platform::Ok();
}

}  // namespace common::dto
