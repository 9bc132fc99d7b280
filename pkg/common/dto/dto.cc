#include "pkg/common/dto/dto.h"

#include <cstdio>
#include <limits>

namespace common::dto {
namespace {

using namespace std::chrono;

std::string QuoteText(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

platform::Error InvalidFormat(std::string_view input, std::string_view layout) {
  return platform::Error("parsing time " + QuoteText(input) + " as " + QuoteText(layout) +
                         ": invalid format");
}

// The text between the double quotes of a JSON string, if it is one.
bool Unquote(std::string_view json, std::string_view* inner) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
  *inner = json.substr(1, json.size() - 2);
  return true;
}

// Appends v / 10^prec with the trailing zeros of the fraction left out.
void AppendFrac(std::string& out, uint64_t v, int prec) {
  const uint64_t scale = [prec] {
    uint64_t s = 1;
    for (int i = 0; i < prec; ++i) s *= 10;
    return s;
  }();
  out += std::to_string(v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  std::string digits(prec, '0');
  for (int i = prec - 1; i >= 0; --i, frac /= 10) digits[i] = static_cast<char>('0' + frac % 10);
  while (digits.back() == '0') digits.pop_back();
  out += '.' + digits;
}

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

std::string FormatDuration(nanoseconds d) {
  const bool neg = d.count() < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d.count()) : static_cast<uint64_t>(d.count());
  std::string out;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1'000'000) {
      AppendFrac(out, u, 3);
      out += "\xc2\xb5s";
    } else {
      AppendFrac(out, u, 6);
      out += "ms";
    }
  } else {
    uint64_t secs = u / 1'000'000'000;
    std::string s;
    AppendFrac(s, (secs % 60) * 1'000'000'000 + u % 1'000'000'000, 9);
    const uint64_t mins = secs / 60;
    if (mins > 0) {
      const uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h";
      out += std::to_string(mins % 60) + "m";
    }
    out += s + "s";
  }
  return neg ? "-" + out : out;
}

platform::Result<nanoseconds> ParseDuration(std::string_view text) {
  const std::string original(text);
  auto invalid = [&] { return platform::Fail("time: invalid duration " + QuoteText(original)); };
  bool neg = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return nanoseconds(0);
  if (text.empty()) return invalid();
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!text.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool any = false;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (whole > kLimit / 10) return invalid();
      whole = whole * 10 + static_cast<uint64_t>(text[i] - '0');
      if (whole > kLimit) return invalid();
      any = true;
    }
    uint64_t frac = 0, scale = 1;
    if (i < text.size() && text[i] == '.') {
      ++i;
      for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        any = true;
        if (scale < 1'000'000'000'000'000'000ULL) {  // further digits cannot matter
          frac = frac * 10 + static_cast<uint64_t>(text[i] - '0');
          scale *= 10;
        }
      }
    }
    if (!any) return invalid();
    text.remove_prefix(i);
    size_t u = 0;
    while (u < text.size() && text[u] != '.' && (text[u] < '0' || text[u] > '9')) ++u;
    const std::string_view unit_text = text.substr(0, u);
    text.remove_prefix(u);
    uint64_t unit;
    if (unit_text == "ns") {
      unit = 1;
    } else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs") {
      unit = 1'000;
    } else if (unit_text == "ms") {
      unit = 1'000'000;
    } else if (unit_text == "s") {
      unit = 1'000'000'000;
    } else if (unit_text == "m") {
      unit = 60'000'000'000;
    } else if (unit_text == "h") {
      unit = 3'600'000'000'000;
    } else {
      return invalid();
    }
    if (whole > kLimit / unit) return invalid();
    uint64_t v = whole * unit;
    if (frac > 0) {
      // frac/scale of a unit, computed without overflow: unit and scale are powers of ten times
      // small factors, so long double holds the product exactly enough for nanoseconds.
      v += static_cast<uint64_t>(static_cast<long double>(frac) *
                                 (static_cast<long double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (!neg && total == kLimit) return invalid();
  const int64_t signed_total =
      neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total);
  return nanoseconds(signed_total);
}

platform::Result<JSONTime> ParseRFC3339(std::string_view s) {
  auto fail = [&](const char* why) {
    return platform::Fail("parsing time " + QuoteText(s) + " as " + QuoteText(kRFC3339Layout) +
                          ": " + why);
  };
  int y, mo, d, h, mi, sec;
  if (!Digits(s, 0, 4, &y) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, &mo) ||
      s[7] != '-' || !Digits(s, 8, 2, &d) || s[10] != 'T' || !Digits(s, 11, 2, &h) ||
      s[13] != ':' || !Digits(s, 14, 2, &mi) || s[16] != ':' || !Digits(s, 17, 2, &sec)) {
    return fail("cannot parse date and time");
  }
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  if (!ymd.ok()) return fail("day out of range");
  if (h > 23 || mi > 59 || sec > 59) return fail("time out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    if (digits == 0) return fail("missing fraction digits");
    for (int i = digits; i < 9; ++i) nanos *= 10;
  }
  seconds offset{0};
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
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
  const auto local = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) + nanoseconds(nanos);
  return JSONTime{local - offset, offset};
}

std::string JSONTime::MarshalJSON() const {
  const auto local = floor<seconds>(time + offset);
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
  const long abs_min = (off < 0 ? -off : off) / 60;
  std::snprintf(buf, sizeof buf, "%c%02ld:%02ld\"", off < 0 ? '-' : '+', abs_min / 60,
                abs_min % 60);
  return out + buf;
}

platform::Status JSONTime::UnmarshalJSON(std::string_view json) {
  std::string_view inner;
  if (!Unquote(json, &inner)) return platform::Fail(InvalidFormat(json, kRFC3339Layout));
  auto t = ParseRFC3339(inner);
  if (!t) return platform::Fail(t.error());
  *this = *t;
  return platform::Ok();
}

std::string JSONTime::String() const {
  const auto local = time + offset;
  const auto dp = floor<days>(local);
  const year_month_day ymd(dp);
  const hh_mm_ss hms(local - dp);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02ld:%02ld:%02ld.%06ld", int(ymd.year()),
                unsigned(ymd.month()), unsigned(ymd.day()), long(hms.hours().count()),
                long(hms.minutes().count()), long(hms.seconds().count()),
                long(duration_cast<microseconds>(hms.subseconds()).count()));
  return buf;
}

std::string JSONDuration::MarshalJSON() const { return "\"" + String() + "\""; }

std::string JSONDuration::String() const { return FormatDuration(d); }

platform::Status JSONDuration::UnmarshalJSON(std::string_view json) {
  std::string_view inner;
  if (!Unquote(json, &inner)) return platform::Fail(InvalidFormat(json, "duration"));
  auto parsed = ParseDuration(inner);
  if (!parsed) return platform::Fail(InvalidFormat(json, "duration"));
  d = *parsed;
  return platform::Ok();
}

}  // namespace common::dto
