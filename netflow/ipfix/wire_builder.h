// Builds IPFIX messages byte by byte, for tests, fuzz seeds and benchmarks.
//
//   WireBuilder m(/*odid=*/7);
//   m.TemplateSet({{256, {{8, 4}, {12, 4}}}});
//   m.DataSet(256, {192, 0, 2, 1, 198, 51, 100, 2});
//   std::vector<uint8_t> datagram = m.Finish();   // Length filled in
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace netflow::ipfix {

struct SpecifierSpec {
  SpecifierSpec() = default;
  // Not explicit, so that nested braces such as {{8, 4}, {1, 2, 12345}} convert to a list of
  // specifiers.
  SpecifierSpec(uint16_t id, uint16_t length, uint32_t enterprise = 0, bool enterprise_bit = false)
      : id(id), length(length), enterprise(enterprise), enterprise_bit(enterprise_bit) {}

  uint16_t id = 0;
  uint16_t length = 0;
  uint32_t enterprise = 0;  // non-zero sets the enterprise bit
  // Forces the bit while the enterprise number is 0, a form that the number alone can't express.
  bool enterprise_bit = false;
};

struct TemplateSpec {
  // Ordinary fields come first here because most templates have no scope; on the wire the scope
  // fields go first.
  TemplateSpec(uint16_t id, std::vector<SpecifierSpec> fields,
               std::vector<SpecifierSpec> scope_fields = {})
      : id(id), fields(std::move(fields)), scope_fields(std::move(scope_fields)) {}

  uint16_t id = 0;
  std::vector<SpecifierSpec> fields;
  std::vector<SpecifierSpec> scope_fields;  // options templates only
};

inline void PutU8(std::vector<uint8_t>& out, uint8_t v) { out.push_back(v); }
// Network byte order, high byte first: 443 is written as 1, 187.
inline void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
inline void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  PutU16(out, static_cast<uint16_t>(v >> 16));
  PutU16(out, static_cast<uint16_t>(v));
}
inline void PutSpecifier(std::vector<uint8_t>& out, const SpecifierSpec& s) {
  // With the bit set, the specifier grows from 4 to 8 bytes: {1, 2, 12345} is written as 0x8001, 2
  // and then 12345 in four bytes. Ids must stay below 0x8000, as the top bit tells a reader that
  // an enterprise number follows.
  bool e = s.enterprise_bit || s.enterprise != 0;
  PutU16(out, static_cast<uint16_t>(s.id | (e ? 0x8000 : 0)));
  PutU16(out, s.length);
  if (e) PutU32(out, s.enterprise);
}
// The variable-length size prefix of `n`.
inline void PutVariableSize(std::vector<uint8_t>& out, size_t n) {
  // 255 is the marker of the long form, so the short form ends at 254. Size 254 is the single byte
  // 254, size 255 is 255, 0, 255 and size 300 is 255, 1, 44. `n` must fit 16 bits, since the cast
  // drops the rest.
  if (n < 255) {
    PutU8(out, static_cast<uint8_t>(n));
  } else {
    PutU8(out, 255);
    PutU16(out, static_cast<uint16_t>(n));
  }
}

// Collects one message by appending sets in call order; the setters return the builder so that
// calls can be chained. Contents are not checked, which lets tests produce malformed messages as
// well.
class WireBuilder {
 public:
  // Writes the 16-byte message header with version 10. The second value is a placeholder for the
  // length, which is known only in Finish.
  explicit WireBuilder(uint32_t odid = 0, uint32_t export_time = 0, uint32_t sequence = 0) {
    PutU16(bytes_, 10);
    PutU16(bytes_, 0);
    PutU32(bytes_, export_time);
    PutU32(bytes_, sequence);
    PutU32(bytes_, odid);
  }

  // A set with the given id and body; the length is the body's plus 4.
  WireBuilder& Set(uint16_t id, const std::vector<uint8_t>& body) {
    PutU16(bytes_, id);
    // Body and header together must stay within 65535, or the 16-bit length wraps.
    PutU16(bytes_, static_cast<uint16_t>(body.size() + 4));
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
  }
  // A set header announcing `length`, followed by exactly `body`.
  WireBuilder& RawSet(uint16_t id, uint16_t length, const std::vector<uint8_t>& body = {}) {
    PutU16(bytes_, id);
    PutU16(bytes_, length);
    bytes_.insert(bytes_.end(), body.begin(), body.end());
    return *this;
  }
  // Appends bytes without a set header, such as a tail too short to be a set.
  WireBuilder& Raw(const std::vector<uint8_t>& raw) {
    bytes_.insert(bytes_.end(), raw.begin(), raw.end());
    return *this;
  }
  WireBuilder& TemplateSet(const std::vector<TemplateSpec>& templates,
                           const std::vector<uint8_t>& padding = {}) {
    // Padding goes inside the set, after the last template, and is counted in the set's length.
    return Set(2, TemplateBody(templates, padding));
  }
  WireBuilder& OptionsTemplateSet(const std::vector<TemplateSpec>& templates,
                                  const std::vector<uint8_t>& padding = {}) {
    std::vector<uint8_t> body;
    for (const auto& t : templates) {
      PutU16(body, t.id);
      // The first count covers both groups and the second just the scope fields. Template 301 with
      // field {7, 2} and scope {10, 4} gives 2, 1, then 10/4, then 7/2; a reader tells the groups
      // apart by this order alone.
      PutU16(body, static_cast<uint16_t>(t.fields.size() + t.scope_fields.size()));
      PutU16(body, static_cast<uint16_t>(t.scope_fields.size()));
      for (const auto& s : t.scope_fields) PutSpecifier(body, s);
      for (const auto& s : t.fields) PutSpecifier(body, s);
    }
    body.insert(body.end(), padding.begin(), padding.end());
    return Set(3, body);
  }
  WireBuilder& DataSet(uint16_t template_id, const std::vector<uint8_t>& records) {
    return Set(template_id, records);
  }

  // The message with its Length set to its size (or to `length` when given).
  std::vector<uint8_t> Finish(int length = -1) const {
    // Patches a copy, so the builder keeps its zero placeholder and can take more sets and be
    // finished again. A `length` of 0 or more is written as given, even if it is wrong for the
    // message.
    std::vector<uint8_t> out = bytes_;
    auto n = static_cast<uint16_t>(length < 0 ? out.size() : static_cast<size_t>(length));
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    return out;
  }

  // The body of a template set without its set header, for callers that frame it themselves. Scope
  // fields are ignored here.
  static std::vector<uint8_t> TemplateBody(const std::vector<TemplateSpec>& templates,
                                           const std::vector<uint8_t>& padding = {}) {
    std::vector<uint8_t> body;
    for (const auto& t : templates) {
      PutU16(body, t.id);
      PutU16(body, static_cast<uint16_t>(t.fields.size()));
      for (const auto& s : t.fields) PutSpecifier(body, s);
    }
    body.insert(body.end(), padding.begin(), padding.end());
    return body;
  }

 private:
  // Holds at least the 16 header bytes from construction on, which is why Finish can index bytes 2
  // and 3 without a check.
  std::vector<uint8_t> bytes_;
};

}  // namespace netflow::ipfix
