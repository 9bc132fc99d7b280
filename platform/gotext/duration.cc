#include "platform/gotext/duration.h"

#include <cstdint>
#include <string>

namespace platform::gotext {
namespace {

constexpr std::uint64_t kOverflow = std::uint64_t{1} << 63;  // largest magnitude (of -2^63)

// Writes the `prec` low decimal digits of `v` as a fraction, without trailing zeros and without
// the point when they are all zero, in front of `tail`; returns v / 10^prec.
std::uint64_t PrependFraction(std::string& tail, std::uint64_t v, int prec) {
  std::string digits;
  bool nonzero = false;
  for (int i = 0; i < prec; ++i) {
    const char digit = static_cast<char>('0' + v % 10);
    nonzero = nonzero || digit != '0';
    if (nonzero) digits.insert(digits.begin(), digit);
    v /= 10;
  }
  if (nonzero) tail.insert(0, "." + digits);
  return v;
}

// The quoting used in this family of error texts: bytes outside printable ASCII as \x escapes.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += ch;
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Nanoseconds per unit, or 0 for an unknown unit.
std::uint64_t UnitScale(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  const std::int64_t n = d.count();
  // The magnitude as unsigned, which also holds that of the most negative value.
  std::uint64_t u = n < 0 ? ~static_cast<std::uint64_t>(n) + 1 : static_cast<std::uint64_t>(n);
  std::string text;
  if (u < 1'000'000'000) {
    if (u == 0) return "0s";
    if (u < 1'000) {
      text = std::to_string(u) + "ns";
    } else {
      const bool micro = u < 1'000'000;
      std::string tail = micro ? "\u00b5s" : "ms";
      u = PrependFraction(tail, u, micro ? 3 : 6);
      text = std::to_string(u) + tail;
    }
  } else {
    std::string tail = "s";
    u = PrependFraction(tail, u, 9);
    text = std::to_string(u % 60) + tail;
    u /= 60;
    if (u > 0) {
      text = std::to_string(u % 60) + "m" + text;
      u /= 60;
      if (u > 0) text = std::to_string(u) + "h" + text;
    }
  }
  if (n < 0) text.insert(0, "-");
  return text;
}

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [orig] { return Fail("time: invalid duration " + QuoteForError(orig)); };

  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text == "0") return std::chrono::nanoseconds(0);
  if (text.empty()) return invalid();

  std::uint64_t total = 0;
  while (!text.empty()) {
    if (text[0] != '.' && !IsDigit(text[0])) return invalid();

    // Whole part; it may be empty when a fraction follows (".5s").
    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < text.size() && IsDigit(text[i]); ++i) {
      if (whole > kOverflow / 10) return invalid();
      whole = whole * 10 + static_cast<std::uint64_t>(text[i] - '0');
      if (whole > kOverflow) return invalid();
    }
    const bool has_whole = i > 0;
    text.remove_prefix(i);

    // Fraction: digits beyond what fits in 63 bits are read and ignored.
    std::uint64_t fraction = 0;
    double scale = 1;
    bool has_fraction = false;
    if (!text.empty() && text[0] == '.') {
      text.remove_prefix(1);
      bool overflowed = false;
      for (i = 0; i < text.size() && IsDigit(text[i]); ++i) {
        if (overflowed) continue;
        if (fraction > (kOverflow - 1) / 10) {
          overflowed = true;
          continue;
        }
        const std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(text[i] - '0');
        if (next > kOverflow) {
          overflowed = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      has_fraction = i > 0;
      text.remove_prefix(i);
    }
    if (!has_whole && !has_fraction) return invalid();  // "." or ".s"

    // The unit runs up to the next number.
    for (i = 0; i < text.size() && text[i] != '.' && !IsDigit(text[i]); ++i) {
    }
    if (i == 0) return Fail("time: missing unit in duration " + QuoteForError(orig));
    const std::string_view unit = text.substr(0, i);
    text.remove_prefix(i);
    const std::uint64_t per_unit = UnitScale(unit);
    if (per_unit == 0) {
      return Fail("time: unknown unit " + QuoteForError(unit) + " in duration " +
                  QuoteForError(orig));
    }

    if (whole > kOverflow / per_unit) return invalid();
    std::uint64_t v = whole * per_unit;
    if (fraction > 0) {
      // Floating point keeps the fractional part from overflowing; its rounding is accepted.
      v += static_cast<std::uint64_t>(static_cast<double>(fraction) *
                                      (static_cast<double>(per_unit) / scale));
      if (v > kOverflow) return invalid();
    }
    if (v > kOverflow - total) return invalid();  // checked before adding: no wrap-around
    total += v;
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(~total + 1));
  if (total > kOverflow - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace platform::gotext
