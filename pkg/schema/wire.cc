/*
 * Holds the larger wire helpers: building decoder errors, measuring an unknown field so that a
 * decoder can step over it, and writing values as text. Skip reports a failure as a bare code,
 * with the wire type in a reference argument, and ErrorOf turns the two into an error using the
 * caller's error kinds. The Append functions only add to the end of `out`, so calls can be chained
 * into one text.
 */
#include "pkg/schema/wire.h"

#include <string>

#include "platform/gotext/quote.h"

namespace schema::wire {

// Dereferences only the member of `errors` that matches `code`, so that one must not be null;
// `wire_type` matters for kIllegalWireType alone.
platform::Error ErrorOf(Code code, const FileErrors& errors, int wire_type) {
  switch (code) {
    case Code::kEof:
      return platform::Error(kUnexpectedEof);
    case Code::kOverflow:
      return platform::Error(*errors.overflow);
    case Code::kInvalidLength:
      return platform::Error(*errors.invalid_length);
    case Code::kGroup:
      return platform::Error(*errors.group);
    case Code::kIllegalWireType:
      return platform::Error("proto: illegal wireType " + std::to_string(wire_type));
    case Code::kOk:
      break;
  }
  return platform::Error("proto: internal error: no error to report");
}

platform::Error WrongWireType(int wire_type, std::string_view field) {
  std::string text = "proto: wrong wireType = " + std::to_string(wire_type) + " for field ";
  text += field;
  return platform::Error(std::move(text));
}

platform::Error EndGroupForNonGroup(std::string_view record) {
  std::string text = "proto: ";
  text += record;
  text += ": wiretype end group for non-group";
  return platform::Error(std::move(text));
}

platform::Error IllegalTag(std::string_view record, int32_t field, int wire_type) {
  std::string text = "proto: ";
  text += record;
  text +=
      ": illegal tag " + std::to_string(field) + " (wire type " + std::to_string(wire_type) + ")";
  return platform::Error(std::move(text));
}

// A plain field takes one pass of the loop; a group start raises `depth` and the loop goes on
// until the matching end. For 33 30 01 34 the depth goes 1, 1, 0 and `length` becomes 4. `length`
// is written only on success.
Code Skip(const uint8_t* data, size_t n, int64_t& length, int& wire_type) {
  size_t p = 0;
  int depth = 0;
  while (p < n) {
    uint64_t key = 0;
    if (Code c = ReadVarint(data, n, p, key); c != Code::kOk) return c;
    // The low three bits are the wire type. The field number above them is not looked at, so an
    // end marker closes the innermost group whatever its number.
    wire_type = static_cast<int>(key & 7);
    // Positions past the end are allowed here (fixed-size values are not checked against
    // it); they stay far from overflowing, since n and every skipped length are bounded.
    int64_t pos = static_cast<int64_t>(p);
    switch (wire_type) {
      case 0: {
        uint64_t ignored = 0;
        if (Code c = ReadVarint(data, n, p, ignored); c != Code::kOk) return c;
        pos = static_cast<int64_t>(p);
        break;
      }
      case 1:
        pos += 8;
        break;
      case 2: {
        uint64_t v = 0;
        if (Code c = ReadVarint(data, n, p, v); c != Code::kOk) return c;
        int64_t len = static_cast<int64_t>(v);
        // A length of 2^63 or more turns negative in the cast.
        if (len < 0) return Code::kInvalidLength;
        if (__builtin_add_overflow(static_cast<int64_t>(p), len, &pos)) {
          return Code::kInvalidLength;
        }
        break;
      }
      case 3:
        ++depth;
        break;
      case 4:
        if (depth == 0) return Code::kGroup;
        --depth;
        break;
      case 5:
        pos += 4;
        break;
      default:
        return Code::kIllegalWireType;
    }
    if (pos < 0) return Code::kInvalidLength;
    // True after a plain field and after the end marker of the outermost group.
    if (depth == 0) {
      length = pos;
      return Code::kOk;
    }
    // Inside a group: go on from the new position (past the end ends the loop).
    if (static_cast<uint64_t>(pos) >= n) break;
    p = static_cast<size_t>(pos);
  }
  // Reached on empty input, or when the data ends with a group still open.
  return Code::kEof;
}

void AppendUint(std::string& out, uint64_t v) {
  // The largest value, 18446744073709551615, has 20 digits.
  char buf[20];
  char* e = buf + sizeof buf;
  char* s = e;
  // Digits come out lowest first, hence the filling from the end; the body runs once even for 0,
  // which gives "0".
  do {
    *--s = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(s, e);
}

void AppendInt(std::string& out, int64_t v) {
  if (v < 0) {
    out += '-';
    // Negating as unsigned also works for INT64_MIN, whose magnitude 2^63 does not fit in int64_t.
    AppendUint(out, 0 - static_cast<uint64_t>(v));
  } else {
    AppendUint(out, static_cast<uint64_t>(v));
  }
}

void AppendHex(std::string& out, uint64_t v) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // 64 bits make at most 16 hex digits.
  char buf[16];
  char* e = buf + sizeof buf;
  char* s = e;
  do {
    *--s = kDigits[v & 15];
    v >>= 4;
  } while (v != 0);
  out += "0x";
  out.append(s, e);
}

void AppendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

void AppendQuoted(std::string& out, std::string_view s) { platform::gotext::AppendQuoted(out, s); }

void AppendBytesCompact(std::string& out, const uint8_t* data, size_t n) {
  out += '[';
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    // The byte widens to an integer, so 0x61 is written as 97 and not as the letter.
    AppendUint(out, data[i]);
  }
  out += ']';
}

void AppendBytesLiteral(std::string& out, const uint8_t* data, size_t n, bool present) {
  if (!present) {
    out += "[]byte(nil)";
    return;
  }
  out += "[]byte{";
  for (size_t i = 0; i < n; ++i) {
    if (i != 0) out += ", ";
    AppendHex(out, data[i]);
  }
  out += '}';
}

}  // namespace schema::wire

namespace schema::wire {

platform::Error ShortBuffer() {
  return platform::Error("proto: buffer shorter than the record's size");
}

}  // namespace schema::wire
