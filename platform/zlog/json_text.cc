/*
 * Writes strings and doubles as JSON text, and checks JSON text without building a tree. The
 * writing side copies runs of plain bytes and escapes the rest; JsonWrittenUnit repeats the
 * escaper's choices as sizes, so the two must change together or long values are cut in the wrong
 * place. The scanning side is a set of Skip functions that take a position and return the one
 * after the value, or kNpos, which callers pass up at once. Members are listed for the outermost
 * object alone; nested values are checked and kept as raw text.
 */
#include "platform/zlog/json_text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace platform::zlog {
namespace {

// Marks the bytes that may stand in a JSON string as they are. The table is built at compile time,
// so the loops below pay one lookup a byte.
constexpr std::array<bool, 256> MakeSafeTable() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7E; ++c) t[c] = c != '"' && c != '\\';
  return t;
}
constexpr std::array<bool, 256> kSafe = MakeSafeTable();
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  const auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return k < s.size() && b(k) >= lo && b(k) <= hi;
  };
  // Lead bytes 0xC0 and 0xC1 could start nothing but overlong forms, so the range begins at 0xC2.
  // They end at the final return 0, as do stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The second byte settles the special cases: after 0xE0 a value below 0xA0 is overlong, and
    // after 0xED one above 0x9F encodes a surrogate (ED A0 80 would be U+D800).
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return left >= 3 && cont(i + 1, lo, hi) && cont(i + 2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    // After 0xF0 a second byte below 0x90 is overlong; after 0xF4 one above 0x8F passes U+10FFFF.
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return left >= 4 && cont(i + 1, lo, hi) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  }
  return 0;
}

namespace {

// Goes on from the first byte that AppendJsonString could not copy. Each turn takes a run of plain
// bytes, one ASCII escape or one multi-byte character.
void AppendEscapedSlow(std::string& out, std::string_view s, size_t start) {
  size_t i = start;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kSafe[c]) {
      size_t j = i + 1;
      while (j < s.size() && kSafe[static_cast<unsigned char>(s[j])]) ++j;
      out.append(s.data() + i, j - i);
      i = j;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          // For 0x1F the two digits are 1 (c >> 4) and f (c & 0xF).
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    if (size_t n = Utf8SequenceLength(s, i); n != 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\\ufffd";
      // Moves on by one byte, not by the length the lead byte promised, so that good text right
      // after a bad byte is still read from its own start.
      ++i;
    }
  }
}

// Splits the code point into groups of six bits: U+20AC gives E2 82 AC. It checks nothing, so the
// caller must have replaced surrogates before.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 4 hex digits at s[i..i+4); -1 when malformed.
int32_t Hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  // Four digits reach 0xFFFF at most, so -1 stays free to mean an error.
  int32_t v = 0;
  for (size_t k = i; k < i + 4; ++k) {
    int h = HexVal(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A recursive-descent validator. Each Skip* returns the position after the value, or npos.
constexpr size_t kNpos = std::string_view::npos;
// Bounds the recursion, and with it the stack, on deeply nested text. The outermost object has
// depth 0, so 1001 containers may be nested and one more is refused.
constexpr int kMaxDepth = 1000;

size_t SkipWs(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// Checks escapes without decoding them. Bytes of 0x80 and above pass even when they are not valid
// UTF-8; AppendUnescaped replaces those.
size_t SkipString(std::string_view s, size_t i) {
  if (i >= s.size() || s[i] != '"') return kNpos;
  ++i;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c < 0x20) return kNpos;
    if (c == '\\') {
      if (i + 1 >= s.size()) return kNpos;
      // strchr also matches the terminator of its own string, so a zero byte in `e` has to be
      // ruled out separately below.
      const char e = s[i + 1];
      if (e == 'u') {
        if (Hex4(s, i + 2) < 0) return kNpos;
        i += 6;
      } else if (std::strchr("\"\\/bfnrt", e) != nullptr && e != '\0') {
        i += 2;
      } else {
        return kNpos;
      }
      continue;
    }
    ++i;
  }
  return kNpos;
}

size_t SkipNumber(std::string_view s, size_t i) {
  const auto digit = [&](size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
  if (i < s.size() && s[i] == '-') ++i;
  if (!digit(i)) return kNpos;
  // Nothing more is read after a leading zero: 01 stops at the 1, where the container finds
  // neither a comma nor its closing bracket and fails.
  if (s[i] == '0') {
    ++i;
  } else {
    while (digit(i)) ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digit(i)) return kNpos;
    while (digit(i)) ++i;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digit(i)) return kNpos;
    while (digit(i)) ++i;
  }
  return i;
}

size_t SkipValue(std::string_view s, size_t i, int depth);

// Expects `i` at the opening bracket. When `members` is given, `keys` must be given too; nested
// containers get null for both.
size_t SkipContainer(std::string_view s, size_t i, int depth, bool object,
                     std::vector<JsonMember>* members, std::deque<std::string>* keys) {
  if (depth > kMaxDepth) return kNpos;
  const char close = object ? '}' : ']';
  i = SkipWs(s, i + 1);
  // The one place where an empty container may close. After a comma a value or key is required, so
  // [1,] fails.
  if (i < s.size() && s[i] == close) return i + 1;
  while (true) {
    size_t key_start = i;
    if (object) {
      size_t key_end = SkipString(s, i);
      if (key_end == kNpos) return kNpos;
      i = SkipWs(s, key_end);
      if (i >= s.size() || s[i] != ':') return kNpos;
      i = SkipWs(s, i + 1);
      size_t value_end = SkipValue(s, i, depth + 1);
      if (value_end == kNpos) return kNpos;
      if (members != nullptr) {
        std::string_view literal = s.substr(key_start, key_end - key_start);
        std::string_view key = literal.substr(1, literal.size() - 2);
        // A plain ASCII key can point into the text. One with an escape must be decoded, and one
        // with high bytes may hold invalid UTF-8 to replace, so both are rebuilt.
        if (key.find('\\') != std::string_view::npos ||
            std::any_of(key.begin(), key.end(), [](char c) { return (c & 0x80) != 0; })) {
          // A deque does not move its elements when it grows at the end, so the views of earlier
          // keys stay valid. A vector could break them, since short strings may hold their text
          // inside the object.
          std::string& owned = keys->emplace_back();
          AppendUnescaped(owned, literal);
          key = owned;
        }
        members->push_back(JsonMember{key, s.substr(i, value_end - i)});
      }
      i = value_end;
    } else {
      i = SkipValue(s, i, depth + 1);
      if (i == kNpos) return kNpos;
    }
    i = SkipWs(s, i);
    if (i >= s.size()) return kNpos;
    if (s[i] == close) return i + 1;
    if (s[i] != ',') return kNpos;
    i = SkipWs(s, i + 1);
  }
}

size_t SkipLiteral(std::string_view s, size_t i, std::string_view lit) {
  // substr throws for a start past the end, which SkipValue has ruled out. A text cut short, such
  // as `tru`, gives a shorter piece that does not match.
  return s.substr(i, lit.size()) == lit ? i + lit.size() : kNpos;
}

size_t SkipValue(std::string_view s, size_t i, int depth) {
  if (i >= s.size()) return kNpos;
  switch (s[i]) {
    case '{':
      return SkipContainer(s, i, depth, true, nullptr, nullptr);
    case '[':
      return SkipContainer(s, i, depth, false, nullptr, nullptr);
    case '"':
      return SkipString(s, i);
    case 't':
      return SkipLiteral(s, i, "true");
    case 'f':
      return SkipLiteral(s, i, "false");
    case 'n':
      return SkipLiteral(s, i, "null");
    default:
      // Any other character has to begin a number, so a stray letter or bracket fails there.
      return SkipNumber(s, i);
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  // Looks for the first byte that needs care; a string without one is appended in a single copy.
  out += '"';
  size_t i = 0;
  while (i < s.size() && kSafe[static_cast<unsigned char>(s[i])]) ++i;
  if (i == s.size()) {
    out.append(s);
  } else {
    out.append(s.data(), i);
    AppendEscapedSlow(out, s, i);
  }
  out += '"';
}

WrittenUnit JsonWrittenUnit(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (kSafe[c]) return {1, 1};
  if (c < 0x80) {
    switch (c) {
      case '"':
      case '\\':
      case '\b':
      case '\t':
      case '\n':
      case '\f':
      case '\r':
        return {1, 2};
      default:
        return {1, 6};  // \u00xx
    }
  }
  if (size_t n = Utf8SequenceLength(s, i); n != 0) return {n, n};
  return {1, 6};  // \ufffd
}

void AppendCutMark(std::string& out, size_t whole) {
  out += "... [";
  // A 64-bit count has at most 20 digits, so the buffer is large enough.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, whole);
  out.append(buf, r.ptr);
  out += " bytes]";
}

void AppendJsonStringCut(std::string& out, std::string_view s, size_t max) {
  // No character takes more than six bytes written: a short value needs no measuring.
  if (s.size() <= max / 6) {
    AppendJsonString(out, s);
    return;
  }
  // With max 10 and four bytes 0x01, each six bytes written, one fits and a second would make 12:
  // `fit` is 1 and the mark says 4 bytes. The quotes and the mark are not counted in `max`.
  const size_t fit = FitWritten(s, max, JsonWrittenUnit);
  if (fit == s.size()) {
    AppendJsonString(out, s);
    return;
  }
  AppendJsonString(out, s.substr(0, fit));
  out.pop_back();  // the closing quote goes after the mark
  AppendCutMark(out, s.size());
  out += '"';
}

void AppendFloatText(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // The fixed form serves just zero and magnitudes from 1e-6 to below 1e21, so the text stays far
  // shorter than this.
  char buf[400];
  const double a = std::fabs(v);
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "1e-07" is written "1e-7".
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    // In 1e-07 n is 5; the 7 moves over the 0 and n becomes 4. Exponents of two real digits, such
    // as 1e-12, do not match and stay.
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

void AppendJsonFloat(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    // JSON has no number form for these, so they need quotes.
    out += '"';
    AppendFloatText(out, v);
    out += '"';
    return;
  }
  AppendFloatText(out, v);
}

// Looks at the first byte alone, so the answer holds just for text that was already checked. An
// empty span counts as null.
JsonKind KindOf(std::string_view v) {
  if (v.empty()) return JsonKind::kNull;
  switch (v[0]) {
    case '{':
      return JsonKind::kObject;
    case '[':
      return JsonKind::kArray;
    case '"':
      return JsonKind::kString;
    case 't':
    case 'f':
      return JsonKind::kBool;
    case 'n':
      return JsonKind::kNull;
    default:
      return JsonKind::kNumber;
  }
}

bool ScanJsonObject(std::string_view text, std::vector<JsonMember>& members,
                    std::deque<std::string>& keys) {
  // `keys` is not cleared, so it grows when used for several scans. After a failure `members` may
  // still hold those read before the error.
  members.clear();
  size_t i = SkipWs(text, 0);
  if (i >= text.size() || text[i] != '{') return false;
  i = SkipContainer(text, i, 0, true, &members, &keys);
  if (i == kNpos) return false;
  return SkipWs(text, i) == text.size();
}

void AppendUnescaped(std::string& out, std::string_view lit) {
  std::string_view s = lit.substr(1, lit.size() >= 2 ? lit.size() - 2 : 0);
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // A backslash at the very end has nothing to escape and is copied as it is.
    if (c == '\\' && i + 1 < s.size()) {
      const char e = s[i + 1];
      i += 2;
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          int32_t cp = Hex4(s, i);
          i += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            int32_t lo =
                (i + 6 <= s.size() && s[i] == '\\' && s[i + 1] == 'u') ? Hex4(s, i + 2) : -1;
            if (lo >= 0xDC00 && lo < 0xE000) {
              // For d83d followed by de00 this is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              i += 6;
            } else {
              // `i` stays before whatever follows, so a next escape that is no low surrogate is
              // decoded on its own.
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUtf8(out, static_cast<uint32_t>(cp < 0 ? 0xFFFD : cp));
          break;
        }
        default:
          // The quote, the backslash and the slash stand for themselves.
          out += e;
      }
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
    } else if (size_t n = Utf8SequenceLength(s, i); n != 0) {
      out.append(s.data() + i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
}

}  // namespace platform::zlog
