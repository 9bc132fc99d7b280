// Wire helpers of the generated records (scripts/protoc-gen-records): varints written from the
// end of a buffer toward its start, varints and lengths read with the records' limits, the skip
// routine of unknown fields, and the error texts the decoders report.
#pragma once

#include <any>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace schema::wire {

// The shared unexpected-end error of every record decoder.
inline constexpr platform::ErrorKind kUnexpectedEof{"unexpected EOF"};

// The three error values of one schema file, told apart by identity.
struct FileErrors {
  const platform::ErrorKind* invalid_length;  // "proto: negative length found during unmarshaling"
  const platform::ErrorKind* overflow;        // "proto: integer overflow"
  const platform::ErrorKind* group;           // "proto: unexpected end of group"
};

enum class Code : uint8_t { kOk = 0, kEof, kOverflow, kInvalidLength, kGroup, kIllegalWireType };

// The error of a code (not kOk); `wire_type` fills "proto: illegal wireType %d".
platform::Error ErrorOf(Code code, const FileErrors& errors, int wire_type = 0);
platform::Error WrongWireType(int wire_type, std::string_view field);
platform::Error EndGroupForNonGroup(std::string_view record);
platform::Error IllegalTag(std::string_view record, int32_t field, int wire_type);

// Bytes of the varint of `v`: 1 to 10.
inline size_t SizeVarint(uint64_t v) {
  return static_cast<size_t>((64 - __builtin_clzll(v | 1) + 6) / 7);
}

// Writes the varint of `v` so that it ends at `end`; returns its first position.
inline size_t PutVarintBack(uint8_t* buf, size_t end, uint64_t v) {
  size_t start = end - SizeVarint(v);
  uint8_t* p = buf + start;
  while (v >= 0x80) {
    *p++ = static_cast<uint8_t>(v) | 0x80;
    v >>= 7;
  }
  *p = static_cast<uint8_t>(v);
  return start;
}

inline size_t PutBytesBack(uint8_t* buf, size_t end, const void* data, size_t n) {
  size_t start = end - n;
  if (n != 0) std::memcpy(buf + start, data, n);
  return start;
}

// Reads one varint at `p` of data[0, end). A tenth byte with its high bit set is an overflow,
// whether or not more bytes follow; bits beyond the 64th are dropped.
inline Code ReadVarint(const uint8_t* data, size_t end, size_t& p, uint64_t& v) {
  if (p < end && data[p] < 0x80) {
    v = data[p++];
    return Code::kOk;
  }
  uint64_t out = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 64) return Code::kOverflow;
    if (p >= end) return Code::kEof;
    uint8_t b = data[p++];
    out |= static_cast<uint64_t>(b & 0x7f) << shift;
    if (b < 0x80) break;
  }
  v = out;
  return Code::kOk;
}

// Reads a length varint at `p` and the end of what it announces into `stop`: a length that is
// negative as a signed 64-bit number, or an end that overflows, is kInvalidLength; an end past
// `end` is kEof.
inline Code ReadLength(const uint8_t* data, size_t end, size_t& p, size_t& stop) {
  uint64_t v = 0;
  if (Code c = ReadVarint(data, end, p, v); c != Code::kOk) return c;
  int64_t len = static_cast<int64_t>(v);
  int64_t post = 0;
  if (len < 0 || __builtin_add_overflow(static_cast<int64_t>(p), len, &post)) {
    return Code::kInvalidLength;
  }
  if (static_cast<uint64_t>(post) > end) return Code::kEof;
  stop = static_cast<size_t>(post);
  return Code::kOk;
}

// The skip routine: the length of the field whose key starts data[0, n), key included, with
// nested groups passed over; at depth 0 the result may lie past `n` (the caller's end check
// reports that). On failure `wire_type` holds the offending wire type.
Code Skip(const uint8_t* data, size_t n, int64_t& length, int& wire_type);

// Passes over the unknown field whose key starts at `start` of data[0, end): on success `p`
// is the position after it.
inline Code SkipField(const uint8_t* data, size_t end, size_t start, size_t& p, int& wire_type) {
  int64_t len = 0;
  if (Code c = Skip(data + start, end - start, len, wire_type); c != Code::kOk) return c;
  int64_t post = 0;
  if (len < 0 || __builtin_add_overflow(static_cast<int64_t>(start), len, &post)) {
    return Code::kInvalidLength;
  }
  if (static_cast<uint64_t>(post) > end) return Code::kEof;
  p = static_cast<size_t>(post);
  return Code::kOk;
}

// The operand forms of a record's Equal: no value, a pointer to a T (null or not), a T by
// value. True with `*out` set for those (null for no value and null pointers); false for a
// value of any other type.
template <typename T>
bool OperandAs(const std::any& other, const T** out) {
  if (!other.has_value()) {
    *out = nullptr;
    return true;
  }
  if (const auto* p = std::any_cast<const T*>(&other)) {
    *out = *p;
    return true;
  }
  if (const auto* p = std::any_cast<T*>(&other)) {
    *out = *p;
    return true;
  }
  if (const auto* v = std::any_cast<T>(&other)) {
    *out = v;
    return true;
  }
  return false;
}

// Text pieces of the two text forms.
void AppendUint(std::string& out, uint64_t v);  // decimal
void AppendInt(std::string& out, int64_t v);    // decimal with "-"
void AppendHex(std::string& out, uint64_t v);   // "0x" and lower-case digits
void AppendBool(std::string& out, bool v);
void AppendQuoted(std::string& out, std::string_view s);  // Go's %q
// "[1 2]" (absent or empty: "[]").
void AppendBytesCompact(std::string& out, const uint8_t* data, size_t n);
// "[]byte{0x1, 0x2}", "[]byte{}" or, for an absent value, "[]byte(nil)".
void AppendBytesLiteral(std::string& out, const uint8_t* data, size_t n, bool present);

}  // namespace schema::wire

namespace schema::wire {

// The error of MarshalTo and MarshalToSizedBuffer for a buffer with less room than Size().
platform::Error ShortBuffer();

// Absent bytes equal empty ones.
inline bool BytesEqual(const std::optional<std::vector<uint8_t>>& a,
                       const std::optional<std::vector<uint8_t>>& b) {
  size_t na = a ? a->size() : 0;
  size_t nb = b ? b->size() : 0;
  return na == nb && (na == 0 || std::memcmp(a->data(), b->data(), na) == 0);
}

template <typename V>
bool ValueEqual(const V& a, const V& b) {
  if constexpr (requires { a.Equal(b); }) {
    return a.Equal(b);
  } else {
    return a == b;
  }
}

// By length, then element by element; an absent list equals an empty one.
template <typename V>
bool ListEqual(const std::optional<std::vector<V>>& a, const std::optional<std::vector<V>>& b) {
  size_t na = a ? a->size() : 0;
  size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  for (size_t i = 0; i < na; ++i) {
    if (!ValueEqual((*a)[i], (*b)[i])) return false;
  }
  return true;
}

// The same keys with equal values; an absent map equals an empty one.
template <typename K, typename V>
bool MapEqual(const std::optional<std::map<K, V>>& a, const std::optional<std::map<K, V>>& b) {
  size_t na = a ? a->size() : 0;
  size_t nb = b ? b->size() : 0;
  if (na != nb) return false;
  if (na == 0) return true;
  for (auto i = a->begin(), j = b->begin(); i != a->end(); ++i, ++j) {
    if (!(i->first == j->first) || !ValueEqual(i->second, j->second)) return false;
  }
  return true;
}

// Go's %#v of a list: "TYPE(nil)" when absent, else "TYPE{" elements joined by ", " "}".
template <typename V, typename F>
void AppendPlainList(std::string& out, std::string_view type,
                     const std::optional<std::vector<V>>& list, F&& element) {
  out += type;
  if (!list) {
    out += "(nil)";
    return;
  }
  out += '{';
  bool first = true;
  for (const V& e : *list) {
    if (!first) out += ", ";
    first = false;
    element(e);
  }
  out += '}';
}

// Go's %#v of a map, keys in ascending order: "TYPE(nil)" when absent, else
// "TYPE{" key ":" value joined by ", " "}".
template <typename K, typename V, typename FK, typename FV>
void AppendPlainMap(std::string& out, std::string_view type, const std::optional<std::map<K, V>>& m,
                    FK&& key, FV&& value) {
  out += type;
  if (!m) {
    out += "(nil)";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [k, v] : *m) {
    if (!first) out += ", ";
    first = false;
    key(k);
    out += ':';
    value(v);
  }
  out += '}';
}

}  // namespace schema::wire
