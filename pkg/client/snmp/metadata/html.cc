// HTML character references: "&amp;", "&#38;", "&#x26;" and the legacy names that may stand
// without their ";" ("&amp" before a character that cannot continue a name).
#include <algorithm>
#include <string>
#include <string_view>

#include "pkg/client/snmp/metadata/poll.h"

namespace client::snmp::metadata {
namespace {

struct Entity {
  std::string_view name;
  std::string_view value;
};

constexpr Entity kEntities[] = {
#define HTML_ENTITY(name, value) {name, std::string_view(value, sizeof(value) - 1)},
#include "pkg/client/snmp/metadata/html_entities.inc"
#undef HTML_ENTITY
};

constexpr char32_t kC1[] = {
#define HTML_C1(cp) cp,
#include "pkg/client/snmp/metadata/html_entities.inc"
#undef HTML_C1
};

// The longest legacy name that may go without ";".
constexpr size_t kLongestWithoutSemicolon = 6;

const std::string_view* Lookup(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return nullptr;
  return &it->value;
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Unescapes the reference at the start of `s` (which begins with '&') into `out`; returns how
// many bytes of `s` it used (1 when it is no reference: the '&' is kept).
size_t UnescapeOne(std::string_view s, std::string& out) {
  if (s.size() <= 1) {
    out += '&';
    return 1;
  }
  size_t i = 1;
  if (s[i] == '#') {
    if (s.size() <= 3) {  // at least "&#." is needed
      out += '&';
      return 1;
    }
    ++i;
    bool hex = false;
    if (s[i] == 'x' || s[i] == 'X') {
      hex = true;
      ++i;
    }
    const size_t digitsFrom = i;
    uint32_t x = 0;
    while (i < s.size()) {
      const char c = s[i];
      int d = -1;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (hex && c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (hex && c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      }
      if (d < 0) break;
      // Saturate past the last code point: such a reference becomes U+FFFD anyway.
      x = std::min<uint32_t>(x * (hex ? 16 : 10) + static_cast<uint32_t>(d), 0x110000);
      ++i;
    }
    if (i == digitsFrom) {  // no digits
      out += '&';
      return 1;
    }
    if (i < s.size() && s[i] == ';') ++i;
    char32_t cp = x;
    if (x >= 0x80 && x <= 0x9F) {
      cp = kC1[x - 0x80];
    } else if (x == 0 || (x >= 0xD800 && x <= 0xDFFF) || x > 0x10FFFF) {
      cp = 0xFFFD;
    }
    AppendUtf8(out, cp);
    return i;
  }
  // The longest run of letters and digits, with a ";" that ends it.
  while (i < s.size() && IsAlnum(s[i])) ++i;
  if (i < s.size() && s[i] == ';') ++i;
  const std::string_view name = s.substr(1, i - 1);
  if (!name.empty()) {
    if (const auto* v = Lookup(name)) {
      out += *v;
      return i;
    }
    // A legacy name may be followed directly by more text: "&amplifier" is "&" + "lifier".
    size_t maxLen = std::min(name.size() - 1, kLongestWithoutSemicolon);
    for (size_t j = maxLen; j > 1; --j) {
      if (const auto* v = Lookup(name.substr(0, j))) {
        out += *v;
        return j + 1;
      }
    }
  }
  out += s.substr(0, i);
  return i;
}

}  // namespace

std::string HtmlUnescape(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  while (amp < s.size()) {
    amp += UnescapeOne(s.substr(amp), out);
    const size_t next = s.find('&', amp);
    const size_t end = next == std::string_view::npos ? s.size() : next;
    out += s.substr(amp, end - amp);
    amp = end;
  }
  return out;
}

}  // namespace client::snmp::metadata
