// Types shared by the adaptor's source files.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "netflow/translate/field_type.h"
#include "netflow/translate/value.h"
#include "pkg/flow/ipfix2/ipfix2.h"

namespace flow::ipfix2 {

// What a field means to the record assembly before the element mapping.
enum class Pre : uint8_t {
  kNone,
  kUpTimeEnd,    // 21: flowEndSysUpTime / NetFlow v9 last switched
  kUpTimeStart,  // 22: flowStartSysUpTime / NetFlow v9 first switched
  kAbsStart,     // 150, 152, 154, 156
  kAbsEnd,       // 151, 153, 155, 157
  kDeltaStart,   // 158
  kDeltaEnd,     // 159
  kSysInit,      // 160
  kSampler,      // 48
};

// What a plan step writes straight from its bytes, for the common elements at a length whose
// typed value is of the kind the element table wants. Such a step skips making the typed value
// and the table's dispatch; any case it does not take (a mask out of range, say) goes the general
// way, which logs and drops as usual.
enum class Direct : uint8_t {
  kNone,
  kInBytes,       // 1
  kInPkts,        // 2
  kProtocol,      // 4
  kTos,           // 5, with the DSCP column
  kTcpFlags,      // 6
  kSrcPort,       // 7
  kSrcAddr4,      // 8
  kSrcMask4,      // 9
  kInputPort,     // 10
  kDstPort,       // 11
  kDstAddr4,      // 12
  kDstMask4,      // 13
  kOutputPort,    // 14
  kNextHop4,      // 15
  kSrcAs,         // 16
  kDstAs,         // 17
  kUpTimeEnd,     // 21
  kUpTimeStart,   // 22
  kSrcAddr6,      // 27
  kDstAddr6,      // 28
  kIcmpTypeCode,  // 32, 139
  kSrcMac,        // 56
  kVlanIn,        // 58
  kVlanOut,       // 59
  kFlowDir,       // 61
  kDstMac,        // 80
};

// One field of a template, as the assembly uses it.
struct IPFix::Step {
  uint32_t enterprise = 0;
  uint16_t element = 0;
  uint16_t length = 0;    // as the template states it
  bool variable = false;  // IPFIX variable-length field
  bool known = false;     // the dictionary has the element
  netflow::translate::FieldType type = netflow::translate::FieldType::kUnknown;
  Pre pre = Pre::kNone;
  // The extensible columns of (enterprise, element); null when there are none.
  const std::vector<common::util::ExtensibleColumn>* columns = nullptr;
  Direct direct = Direct::kNone;  // set by the plan, which knows the length
};

// A template's decode plan.
struct IPFix::Plan {
  netflow::session::TemplatePtr tmpl;  // keeps the template (the plan's key) alive
  std::vector<Step> steps;
  std::vector<uint32_t> offsets;  // of each step within a record, when `fixed`
  bool fixed = true;              // no variable-length field
  size_t record_size = 0;         // the sum of the fixed lengths
  bool usable = true;             // false: a field only the library decodes

  // NetFlow v9: the number of fields the decoding library makes of a record piece of `bytes`
  // bytes (at most record_size): one per step until the bytes are used up, the step that finds
  // too few included. Zero-length steps after the last byte make no field; a whole record thus
  // has no trailing zero-length fields.
  size_t V9FieldsIn(size_t bytes) const;
  size_t v9_whole_fields = 0;  // V9FieldsIn(record_size)
};

// One record being assembled.
class IPFix::Assembly {
 public:
  Assembly(zyflow::BVF& record, RecordState& state, std::span<const uint8_t> datagram, bool v9)
      : record(record), state(state), datagram(datagram), v9(v9) {}

  zyflow::BVF& record;
  RecordState& state;
  std::span<const uint8_t> datagram;
  bool v9;
  uint32_t export_time = 0;  // IPFIX
  uint32_t sys_uptime = 0;   // NetFlow v9
  uint32_t unix_secs = 0;    // NetFlow v9
  int64_t now = 0;           // the arrival time of the datagram's records
};

// The datagram (or any bytes) as a bracketed list of decimal byte values, rendered only when a
// log line is written.
struct ByteList {
  std::span<const uint8_t> bytes;
};
// A typed value in its plain text form, or <nil>.
struct ValueText {
  const netflow::translate::Value* value;
};
// The kind name of a value, or <nil>.
struct KindText {
  const netflow::translate::Value* value;
};

inline uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
// A big-endian number of 1 to 8 bytes.
inline uint64_t BeN(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}
inline uint64_t Be48(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 6; ++i) v = (v << 8) | p[i];
  return v;
}

// Text with trailing NUL bytes removed and every byte of 128 or more dropped.
std::string AsciiOnly(std::string_view text);

}  // namespace flow::ipfix2

template <>
struct fmt::formatter<flow::ipfix2::ByteList> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const flow::ipfix2::ByteList& b, Ctx& ctx) const {
    auto out = ctx.out();
    *out++ = '[';
    for (size_t i = 0; i < b.bytes.size(); ++i) {
      if (i > 0) *out++ = ' ';
      out = fmt::format_to(out, "{}", b.bytes[i]);
    }
    *out++ = ']';
    return out;
  }
};

template <>
struct fmt::formatter<flow::ipfix2::ValueText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const flow::ipfix2::ValueText& v, Ctx& ctx) const {
    if (v.value == nullptr) return fmt::format_to(ctx.out(), "<nil>");
    return fmt::format_to(ctx.out(), "{}", netflow::translate::ToString(*v.value));
  }
};

template <>
struct fmt::formatter<flow::ipfix2::KindText> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const flow::ipfix2::KindText& v, Ctx& ctx) const {
    if (v.value == nullptr) return fmt::format_to(ctx.out(), "<nil>");
    return fmt::format_to(ctx.out(), "{}", netflow::translate::KindName(*v.value));
  }
};
