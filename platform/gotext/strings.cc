#include "platform/gotext/strings.h"

#include <algorithm>

#include "platform/gotext/quote.h"
#include "platform/gotext/unicode.h"

namespace platform::gotext {
namespace {

bool IsASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

template <typename Map>
std::string MapRunes(std::string_view s, Map map) {
  std::string out;
  if (IsASCII(s)) {
    out.assign(s);
    for (char& c : out) c = static_cast<char>(map(static_cast<unsigned char>(c)));
    return out;
  }
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    AppendRune(out, map(d.rune));
    s.remove_prefix(d.width);
  }
  return out;
}

}  // namespace

std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t at = s.find(sep, start);
    out.emplace_back(s.substr(start, at == std::string_view::npos ? s.npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

std::string ToLower(std::string_view s) { return MapRunes(s, ToLowerRune); }

std::string ToUpper(std::string_view s) { return MapRunes(s, ToUpperRune); }

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const DecodedRune da = DecodeRune(a);
    const DecodedRune db = DecodeRune(b);
    a.remove_prefix(da.width);
    b.remove_prefix(db.width);
    char32_t r = da.rune;
    char32_t t = db.rune;
    if (r == t) continue;
    if (t < r) std::swap(r, t);
    if (t < 0x80) {
      // ASCII: only letters fold, and only onto each other.
      if (r >= 'A' && r <= 'Z' && t == r + ('a' - 'A')) continue;
      return false;
    }
    // Walk the orbit of the smaller one up to the larger.
    char32_t f = SimpleFold(r);
    while (f != r && f < t) f = SimpleFold(f);
    if (f == t) continue;
    return false;
  }
  return a.empty() && b.empty();
}

std::string_view TrimSpace(std::string_view s) {
  // Leading white space.
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    if (d.width == 1 && d.rune == 0xFFFD) break;  // an invalid byte is not space
    if (!IsSpace(d.rune)) break;
    s.remove_prefix(d.width);
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 &&
           (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    DecodedRune d = DecodeRune(s.substr(start));
    if (start + d.width != s.size()) {
      // The last byte does not end the sequence found: it stands alone.
      d = DecodeRune(s.substr(s.size() - 1));
      start = s.size() - 1;
    }
    if ((d.width == 1 && d.rune == 0xFFFD) || !IsSpace(d.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace platform::gotext
