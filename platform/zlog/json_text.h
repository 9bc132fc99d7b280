// JSON text primitives of the event core: string escaping, number forms and a small scanner.
//
// String escaping: bytes 0x20..0x7E other than '"' and '\\' are copied; '"' and '\\' get a
// backslash; \b \t \n \f \r are written as such; other bytes below 0x20 and 0x7F become \u00xx;
// well-formed multi-byte UTF-8 is copied; every byte that does not begin a well-formed UTF-8
// sequence becomes \ufffd. No HTML escaping.
#pragma once

#include <deque>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform::zlog {

// Length (2..4) of the well-formed multi-byte UTF-8 sequence at s[i], or 0 when s[i] does not
// begin one (overlong forms, surrogates and values above U+10FFFF are not well-formed).
size_t Utf8SequenceLength(std::string_view s, size_t i);

// Appends `s` as a quoted JSON string.
void AppendJsonString(std::string& out, std::string_view s);

// The most bytes a string value of a line takes as written (escaped), and the most a whole line
// takes. A value written longer than kMaxValueBytes is cut; with it every line stays within
// about kMaxLineBytes, however many fields it has (see zlog.h).
inline constexpr size_t kMaxValueBytes = 8 * 1024;
inline constexpr size_t kMaxLineBytes = 64 * 1024;

// One character of input: its length in the input and the bytes it takes as written.
struct WrittenUnit {
  size_t in = 1;
  size_t out = 1;
};

// The character at s[i] as AppendJsonString writes it.
WrittenUnit JsonWrittenUnit(std::string_view s, size_t i);

// The length of the longest prefix of `s` made of whole characters that takes at most `max`
// bytes as written, `unit(s, i)` telling what the character at s[i] takes. Stops reading at the
// cut, so it costs O(max) however long `s` is.
template <class Unit>
size_t FitWritten(std::string_view s, size_t max, Unit unit) {
  size_t i = 0, written = 0;
  while (i < s.size()) {
    const WrittenUnit u = unit(s, i);
    if (written + u.out > max) break;
    written += u.out;
    i += u.in;
  }
  return i;
}

// Appends the mark that ends a cut value: "... [N bytes]", N being the whole value's length.
void AppendCutMark(std::string& out, size_t whole);

// Appends `s` as a quoted JSON string whose escaped text takes at most `max` bytes: when it
// would take more, the longest prefix of whole characters that fits, then the cut mark, within
// the quotes.
void AppendJsonStringCut(std::string& out, std::string_view s, size_t max = kMaxValueBytes);

// Appends a double the way JSON numbers are written: shortest text that reads back to the same
// value, plain for magnitudes in [1e-6, 1e21), exponent form otherwise ("1e+21", "1e-7").
// NaN and infinities are written as the strings "NaN", "+Inf" and "-Inf".
void AppendJsonFloat(std::string& out, double v);

// Appends the number without quotes even for NaN/Inf ("NaN", "+Inf", "-Inf").
void AppendFloatText(std::string& out, double v);

// Kinds of JSON values seen by the scanner.
enum class JsonKind { kNull, kBool, kNumber, kString, kArray, kObject };

// Returns the kind of the JSON value starting at `v[0]` (`v` is a span found by the scanner).
JsonKind KindOf(std::string_view v);

// One member of a scanned object: its key (unescaped) and the raw text of its value. A key
// without escapes points into the scanned text; one with escapes points into the scan's
// key store.
struct JsonMember {
  std::string_view key;
  std::string_view value;
};

// Checks that `text` is exactly one JSON object (surrounding white space allowed) and lists its
// members in order, duplicates included. Returns false on any syntax error. Unescaped keys
// are kept in `keys`, which must outlive the members.
bool ScanJsonObject(std::string_view text, std::vector<JsonMember>& members,
                    std::deque<std::string>& keys);

// Appends the unescaped contents of the JSON string literal `literal` (quotes included).
// Escaped lone surrogates and invalid UTF-8 bytes become U+FFFD.
void AppendUnescaped(std::string& out, std::string_view literal);

}  // namespace platform::zlog
