/*
 * Quotes text in Go's style by walking it one UTF-8 sequence at a time. DecodeRune gives a code
 * point and a width, and the quoting loop copies those bytes or writes an escape chosen by the
 * code point. A bad byte comes back as U+FFFD with width 1, which a real U+FFFD, three bytes long,
 * cannot produce; quoting and validation both rely on that difference.
 */
#include "platform/gotext/quote.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace platform::gotext {
namespace {

// Both ends are inclusive.
struct Range {
  std::uint32_t first;
  std::uint32_t last;
};

// The ranges must be in ascending order and must not overlap, because IsPrint searches them by
// bisection.
constexpr Range kPrintable[] = {
#include "platform/gotext/print_table.inc"
};

constexpr char kHex[] = "0123456789abcdef";
constexpr char32_t kRuneError = 0xFFFD;
// Control characters with a one-letter escape, and their letters.
constexpr std::string_view kShortEscaped = "\a\b\f\n\r\t\v";
// Matched by index with kShortEscaped: TAB is at 5 in both, giving 't'. Change the two together.
constexpr std::string_view kShortEscapeLetters = "abfnrtv";

void AppendHex(std::string& out, std::uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  // Finds the first range that starts after r, so the range before it is the one candidate that
  // could hold r.
  auto it = std::upper_bound(std::begin(kPrintable), std::end(kPrintable), r,
                             [](char32_t v, const Range& range) { return v < range.first; });
  return it != std::begin(kPrintable) && r <= std::prev(it)->last;
}

DecodedRune DecodeRune(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  int need;
  char32_t r;
  // Bounds of the second byte rule out overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    r = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kRuneError, 1};
  }
  // Keeps the loop below from reading past the end of a truncated sequence.
  if (s.size() < static_cast<std::size_t>(need) + 1) return {kRuneError, 1};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return {kRuneError, 1};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need + 1};
}

bool ValidUtf8(std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == kRuneError) return false;
    s.remove_prefix(static_cast<std::size_t>(d.width));
  }
  return true;
}

namespace {

void AppendQuotedWith(std::string& out, std::string_view s, bool ascii_only) {
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    const char32_t r = d.rune;
    // Must come before the IsPrint branch: U+FFFD is itself printable, so a bad byte would
    // otherwise be copied raw.
    if (d.width == 1 && r == kRuneError) {
      out += "\\x";
      AppendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r) && (!ascii_only || r < 0x80)) {
      out.append(s.data(), d.width);
    } else {
      // The bound on r matters because the cast to char keeps the low byte: U+010A would be
      // mistaken for a newline.
      const std::size_t short_escape =
          r < 0x20 ? kShortEscaped.find(static_cast<char>(r)) : std::string_view::npos;
      if (short_escape != std::string_view::npos) {
        out += '\\';
        out += kShortEscapeLetters[short_escape];
      } else if (r < 0x20 || r == 0x7F) {
        out += "\\x";
        AppendHex(out, r, 2);
      } else if (r < 0x10000) {
        out += "\\u";
        AppendHex(out, r, 4);
      } else {
        out += "\\U";
        AppendHex(out, r, 8);
      }
    }
    s.remove_prefix(d.width);
  }
  out += '"';
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) { AppendQuotedWith(out, s, false); }

void AppendQuotedASCII(std::string& out, std::string_view s) { AppendQuotedWith(out, s, true); }

std::string QuoteToASCII(std::string_view s) {
  std::string out;
  AppendQuotedASCII(out, s);
  return out;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

std::string QuoteExcerpt(std::string_view s, size_t limit) {
  if (s.size() <= limit) return Quote(s);
  // A cut inside a character would show its first bytes as escapes: cut before it instead.
  size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out = Quote(s.substr(0, cut));
  out += "... [";
  out += std::to_string(s.size());
  out += " bytes]";
  return out;
}

}  // namespace platform::gotext
