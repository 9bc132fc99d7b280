/*
 * Turns a byte string into one double-quoted text by repeatedly decoding a UTF-8 sequence at the
 * front, appending it either unchanged or as an escape, and removing it. DecodeRune decides how
 * many bytes belong together and IsPrint whether they may stay as they are. Input that does not
 * decode is escaped byte by byte, so no input makes Quote fail.
 */
#include "pkg/common/proxyclient/quote.h"

#include <cstdint>
#include <cstdio>

namespace common::proxyclient {
namespace {

// Decodes one UTF-8 sequence at the start of `s`; returns its length, or 0 when it is not valid
// (over-long forms, surrogates and values above U+10FFFF included).
size_t DecodeRune(std::string_view s, char32_t* rune) {
  // `s` must not be empty. The cast matters where char is signed, since bytes from 0x80 up would
  // otherwise be negative.
  const auto b0 = static_cast<uint8_t>(s[0]);
  size_t len;
  char32_t r;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    r = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    r = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    r = b0 & 0x07;
  } else {
    return 0;
  }
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<uint8_t>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  // Smallest value that needs each length, indexed by `len`. The bytes C0 80 decode to 0, below
  // the 0x80 required for two bytes, so they are rejected; ED A0 80 gives 0xD800, a surrogate.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < kMin[len] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return len;
}

// Works by exclusion: a code point outside these ranges counts as printable, even an unassigned
// one.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;  // C1 controls, soft hyphen
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators and bidi controls
  if (r >= 0x2060 && r <= 0x206F) return false;  // invisible format characters
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xF0000) return false;                 // supplementary private use
  return true;
}

void AppendHex(std::string& out, const char* fmt, uint32_t v) {
  // The longest result, \U with eight digits, needs 11 bytes with its terminator.
  char buf[16];
  std::snprintf(buf, sizeof buf, fmt, v);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    char32_t r;
    const size_t len = DecodeRune(s, &r);
    if (len == 0) {
      // Skips just one byte, so a valid character after a broken lead byte survives: C3 followed
      // by 'A' becomes \xc3A.
      AppendHex(out, "\\x%02x", static_cast<uint8_t>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrint(r)) {
          out.append(s.substr(0, len));
        } else if (r < 0x80) {
          AppendHex(out, "\\x%02x", r);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u%04x", r);
        } else {
          AppendHex(out, "\\U%08x", r);
        }
    }
    s.remove_prefix(len);
  }
  out += '"';
  return out;
}

}  // namespace common::proxyclient
