// Information elements onto the record: the element table, named and extensible columns.
#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "pkg/flow/ipfix2/internal.h"

namespace flow::ipfix2 {

namespace tr = netflow::translate;
using common::util::ExtensibleColumn;

namespace {

// The field's bytes as a big-endian number, for the integer kinds (1 to 8 bytes; 0 for a longer
// field, which no step reads as a number). One load of the eight bytes that end with the field,
// and a mask, instead of a loop over its bytes: the loop ran a different number of rounds field
// after field, and its exit was a branch the processor kept guessing wrong. A field's datagram
// always holds eight bytes before the field's end (the headers come first); the check keeps the
// load inside it all the same.
uint64_t FieldNumber(std::span<const uint8_t> datagram, std::span<const uint8_t> bytes) {
  const size_t n = bytes.size();
  // An empty field has to leave here as well: for n = 0 the mask below would shift a 64-bit word
  // by 64, which C++ leaves undefined.
  if (n == 0 || n > 8) return 0;
  const uint8_t* first = datagram.data();
  // The load needs the field inside the datagram and at least eight bytes up to the field's end.
  // If either fails, BeN works from the field's own bytes instead.
  if (bytes.data() < first || bytes.data() + n > first + datagram.size() ||
      bytes.data() + n - first < 8) {
    return BeN(bytes.data(), n);
  }
  const size_t end = static_cast<size_t>(bytes.data() + n - first);
  uint64_t word;
  std::memcpy(&word, datagram.data() + end - 8, 8);
  // The swap puts the field's last byte lowest in the word, so the field fills the low 8 * n bits
  // and the bytes before it lie above. For the two bytes 01 BB the mask is all ones shifted right
  // by 48, that is 0xFFFF, and the result is 443.
  if constexpr (std::endian::native == std::endian::little) word = __builtin_bswap64(word);
  return word & (~uint64_t{0} >> (64 - 8 * n));
}

uint32_t ApplyIPv4MaskNoAlloc(uint32_t addr, uint8_t n) {
  if (n == 0) return 0;
  return addr & (~uint32_t{0} << (32 - n));
}

// Starts from zeros, copies the whole bytes of the prefix and masks the last one. For n = 20 bytes
// 0 and 1 are copied, 4 bits are left, and byte 2 is masked with 0xF0. The result is as long as
// the input, so an empty address gives an empty prefix.
std::vector<uint8_t> ApplyIPv6MaskLessAlloc(std::span<const uint8_t> addr, uint8_t n) {
  std::vector<uint8_t> out(addr.size(), 0);
  size_t i = 0;
  int left = n;
  // The test is "more than 8", so a prefix that ends on a byte boundary leaves exactly 8 for the
  // last step, where the mask is 0xFF.
  while (left > 8 && i < addr.size()) {
    out[i] = addr[i];
    ++i;
    left -= 8;
  }
  if (left > 0 && i < addr.size()) out[i] = addr[i] & static_cast<uint8_t>(0xFF << (8 - left));
  return out;
}

// Takes bits low up to but not including high, counted from the top bit of the first byte. For
// bytes AB CD with low 4 and high 12, the left and right shifts clear the A, and the shift by 52
// leaves 0xBC.
uint32_t ExtractBytesToUint32(std::span<const uint8_t> bytes, uint8_t low, uint8_t high) {
  // The limits keep both shifts below 64 and the result within 32 bits; a range outside them gives
  // 0.
  if (!(low < high && high - low <= 32 && high <= 64)) return 0;
  uint64_t w = 0;
  // Fields shorter than eight bytes are padded with zeros on the right, so bit positions still
  // count from the field's first byte. Bytes after the eighth are not looked at.
  for (size_t i = 0; i < 8; ++i) w = (w << 8) | (i < bytes.size() ? bytes[i] : 0);
  w = (w << low) >> low;
  return static_cast<uint32_t>(w >> (64 - high));
}

// Widens 8-bit and 16-bit numbers to 32 bits for the extensible columns; other kinds pass through
// as they are. UpdateCustoms does not call this, so the named columns it fills keep the narrow
// kinds.
Custom MakeExtensible(Custom c) {
  if (c.type == CustomType::kUint16) {
    c.type = CustomType::kUint32;
    c.u32 = c.u16;
  } else if (c.type == CustomType::kUint8) {
    c.type = CustomType::kUint32;
    c.u32 = c.u8;
  }
  return c;
}

}  // namespace

// Null stands both for no extensible columns at all and for none on this field.
// UpdateExtensibleColumns relies on null, not an empty list, to turn to the options data.
const std::vector<ExtensibleColumn>* IPFix::Columns(uint32_t enterprise, uint16_t element) const {
  if (extensibleCols_ == nullptr) return nullptr;
  const auto& columns = extensibleCols_->ColumnsByField(enterprise, element);
  return columns.empty() ? nullptr : &columns;
}

bool IPFix::SetBVFField(zyflow::BVF& record, uint16_t element, const tr::Value* value,
                        RecordState& state, std::span<const uint8_t> datagram,
                        uint32_t enterprise) {
  // MapField reads only these three members of a step, so the ones that RunPlan uses to choose a
  // path can keep their defaults.
  Step s;
  s.enterprise = enterprise;
  s.element = element;
  s.columns = Columns(enterprise, element);
  return MapField(record, s, value, state, datagram);
}

// Puts one decoded value onto the record, into the state or into the customs. A null value means
// the field had no known type: the cases that demand a kind then refuse it, while the column cases
// carry on. False means that the field was refused.
bool IPFix::MapField(zyflow::BVF& r, const Step& s, const tr::Value* v, RecordState& st,
                     std::span<const uint8_t> datagram) {
  // This comes before the switch because its case numbers hold for enterprise 0 only; element 1 of
  // another enterprise must not be taken for a byte count.
  if (s.enterprise != 0) {
    return UpdateExtensibleColumns(s.columns, st.customs, v, datagram, s.element, s.enterprise,
                                   st.customFieldSet);
  }
  auto bad = [&](std::string_view name, std::string_view kind) {
    badFieldType_->LogOnceAndUpdateMetric(
        "ipfix parser returned unexpected type for field {}: expected {}, but got {} ({}): {}",
        name, kind, KindText{v}, ValueText{v}, ByteList{datagram});
    return false;
  };
  // The value as kind T, or null.
  auto as = [&]<typename T>() -> const T* { return v == nullptr ? nullptr : std::get_if<T>(v); };
  // Fills a named column and returns true even if the value does not convert, so these fields
  // never cause a refusal. With a null value ValToCustom is called just for the log line it
  // writes.
  auto custom = [&](const std::optional<uint32_t>& column, std::string_view name) {
    if (v != nullptr)
      UpdateCustoms(st.customs, column, name, *v, datagram);
    else if (customCols_ != nullptr && column) {
      (void)ValToCustom(v, name, 0, s.element, datagram);
    }
    return true;
  };

// Demands exactly kind T, with no widening: a uint32 where a uint64 is expected is refused. The
// macro declares x and may return from MapField, so each case that uses it needs its own braces.
#define ZY_EXPECT(T, name, word)            \
  const T* x = as.template operator()<T>(); \
  if (x == nullptr) return bad(name, word)

  switch (s.element) {
    case 1: {
      ZY_EXPECT(uint64_t, "octetDeltaCountID", "uint64");
      r.SetInBytes(*x);
      st.inBytesSet = true;
      return true;
    }
    case 2: {
      ZY_EXPECT(uint64_t, "packetDeltaCountID", "uint64");
      r.SetInPkts(*x);
      return true;
    }
    case 4: {
      ZY_EXPECT(uint8_t, "protocolIdentifierID", "uint8");
      r.SetProtocol(*x);
      return true;
    }
    case 5: {
      ZY_EXPECT(uint8_t, "ipClassOfServiceID", "uint8");
      r.SetTos(*x);
      // Every TOS byte has a DSCP: its upper six bits.
      if (named_.dscp) st.customs.PutUint32(*named_.dscp, *x >> 2);
      return true;
    }
    case 6: {
      ZY_EXPECT(uint16_t, "tcpControlBitsID", "uint16");
      r.SetTcpFlags(*x);
      return true;
    }
    case 7: {
      ZY_EXPECT(uint16_t, "sourceTransportPortID", "uint16");
      r.SetL4SrcPort(*x);
      return true;
    }
    case 8: {
      ZY_EXPECT(tr::IpAddr, "sourceIPv4AddressID", "ip");
      // The address kind does not fix a length, and the read below takes four bytes.
      if (x->bytes.size() < 4) return bad("sourceIPv4AddressID", "ip");
      r.SetIpv4SrcAddr(Be32(x->bytes.data()));
      st.srcAddrSet = true;
      return true;
    }
    case 9:
    case 13: {
      const bool src = s.element == 9;
      const char* name = src ? "sourceIPv4PrefixLengthID" : "destinationIPv4PrefixLengthID";
      ZY_EXPECT(uint8_t, name, "uint8");
      // Tested before anything is written, so a refused length leaves the record unchanged. It
      // also keeps the shift count in ApplyIPv4MaskNoAlloc from going negative.
      if (*x > 32) {
        badMask_->LogOnceAndUpdateMetric(
            "ipfix parser returned unexpected value for field {}: must be [0-32], but got {}: {}",
            name, *x, ByteList{datagram});
        return false;
      }
      // The prefix is computed from the address the record holds at this moment, so an address
      // field that is applied later has no part in it. The order of the fields matters here.
      if (src) {
        r.SetSrcRouteLength(*x);
        r.SetSrcRoutePrefix(ApplyIPv4MaskNoAlloc(r.Ipv4SrcAddr(), *x));
      } else {
        r.SetDstRouteLength(*x);
        r.SetDstRoutePrefix(ApplyIPv4MaskNoAlloc(r.Ipv4DstAddr(), *x));
      }
      return true;
    }
    case 10: {
      ZY_EXPECT(uint32_t, "ingressInterfaceID", "uint32");
      r.SetInputPort(*x);
      st.inputPortSet = true;
      return true;
    }
    case 11: {
      ZY_EXPECT(uint16_t, "destinationTransportPortID", "uint16");
      r.SetL4DstPort(*x);
      return true;
    }
    case 12: {
      ZY_EXPECT(tr::IpAddr, "destinationIPv4AddressID", "ip");
      if (x->bytes.size() < 4) return bad("destinationIPv4AddressID", "ip");
      r.SetIpv4DstAddr(Be32(x->bytes.data()));
      st.dstAddrSet = true;
      return true;
    }
    case 14: {
      ZY_EXPECT(uint32_t, "egressInterfaceID", "uint32");
      r.SetOutputPort(*x);
      st.outputPortSet = true;
      return true;
    }
    case 15: {
      ZY_EXPECT(tr::IpAddr, "ipNextHopIPv4AddressID", "ip");
      if (x->bytes.size() < 4) return bad("ipNextHopIPv4AddressID", "ip");
      r.SetIpv4NextHop(Be32(x->bytes.data()));
      return true;
    }
    case 16: {
      ZY_EXPECT(uint32_t, "bgpSourceAsNumberID", "uint32");
      r.SetSrcAs(*x);
      return true;
    }
    case 17: {
      ZY_EXPECT(uint32_t, "bgpDestinationAsNumberID", "uint32");
      r.SetDstAs(*x);
      return true;
    }
    case 27:
    case 28: {
      const bool src = s.element == 27;
      const char* name = src ? "sourceIPv6AddressID" : "destinationIPv6AddressID";
      ZY_EXPECT(tr::IpAddr, name, "ip");
      // An IPv6 address is 16 bytes; anything else would pass for one downstream.
      if (x->bytes.size() != 16) return bad(name, "ip");
      if (src) {
        r.SetIpv6SrcAddr(x->bytes);
        st.srcAddrSet = true;
      } else {
        r.SetIpv6DstAddr(x->bytes);
        st.dstAddrSet = true;
      }
      return true;
    }
    case 29:
    case 30: {
      const bool src = s.element == 29;
      const char* name = src ? "sourceIPv6PrefixLengthID" : "destinationIPv6PrefixLengthID";
      ZY_EXPECT(uint8_t, name, "uint8");
      // The same scheme as for IPv4, with 128 as the limit, and again the prefix comes from the
      // address already on the record.
      if (*x > 128) {
        badMask_->LogOnceAndUpdateMetric(
            "ipfix parser returned unexpected value for field {}: must be [0-128], but got {}: {}",
            name, *x, ByteList{datagram});
        return false;
      }
      if (src) {
        r.SetSrcRouteLength(*x);
        r.SetIpv6SrcRoutePrefix(ApplyIPv6MaskLessAlloc(r.Ipv6SrcAddr(), *x));
      } else {
        r.SetDstRouteLength(*x);
        r.SetIpv6DstRoutePrefix(ApplyIPv6MaskLessAlloc(r.Ipv6DstAddr(), *x));
      }
      return true;
    }
    case 31: {
      ZY_EXPECT(uint32_t, "flowLabelIPv6", "uint32");
      // The kind is checked even if no column is set up for the flow label, so a field of the
      // wrong kind is refused either way.
      if (named_.flowLabel) st.customs.PutUint32(*named_.flowLabel, *x);
      return true;
    }
    case 32:
    case 139: {
      ZY_EXPECT(uint16_t, s.element == 32 ? "icmpTypeCodeIPv4ID" : "icmpTypeCodeIPv6ID", "uint16");
      // Both ICMP elements end up in this one state member; nothing is written to the record here.
      st.icmpTypeCode = *x;
      return true;
    }
    case 56:
    case 80: {
      const bool src = s.element == 56;
      const char* name = src ? "sourceMacAddressID" : "destinationMacAddressID";
      ZY_EXPECT(tr::HardwareAddr, name, "mac");
      if (x->bytes.size() < 6) return bad(name, "mac");
      if (src) {
        r.SetSrcEthMac(Be48(x->bytes.data()));
      } else {
        r.SetDstEthMac(Be48(x->bytes.data()));
      }
      return true;
    }
    case 58: {
      ZY_EXPECT(uint16_t, "vlanIdID", "uint16");
      r.SetVlanIn(*x);
      return true;
    }
    case 59: {
      ZY_EXPECT(uint16_t, "postVlanIdID", "uint16");
      r.SetVlanOut(*x);
      return true;
    }
    case 61: {
      ZY_EXPECT(uint8_t, "flowDirectionID", "uint8");
      st.flowDir = *x;
      return true;
    }
    // Each of these elements carries one label stack entry. It is added to the path column, and
    // the same value then also goes to the extensible columns or the options data, like a field
    // without a case of its own.
    case 70:
    case 71:
    case 72:
    case 73:
    case 74:
    case 75:
    case 76:
    case 77:
    case 78:
    case 79:
      UpdateSrSidPath(st.customs, v);
      return UpdateExtensibleColumns(s.columns, st.customs, v, datagram, s.element, 0,
                                     st.customFieldSet);
    // These share the column that case 5 fills, but the value is taken as it stands, without the
    // shift by two.
    case 98:
    case 195:
      return custom(named_.dscp, "dscp");
    // Both sizes go into the same byte count as element 1, but arrive as uint16.
    case 312:
    case 410: {
      ZY_EXPECT(uint16_t, s.element == 312 ? "dataLinkFrameSizeID" : "sectionExportedOctetsID",
                "uint16");
      r.SetInBytes(*x);
      st.inBytesSet = true;
      return true;
    }
    case 315:
      return ProcessDataLinkFrameSection(r, v, st, datagram);
    case 57552:
      return custom(named_.fragments, "FRAGMENTS");
    case 57581:
      return custom(named_.retransmittedIn, "RETRANSMITTED_IN_PKTS");
    case 57582:
      return custom(named_.retransmittedOut, "RETRANSMITTED_OUT_PKTS");
    case 57583:
      return custom(named_.outOfOrderIn, "OOORDER_IN_PKTS");
    case 57584:
      return custom(named_.outOfOrderOut, "OOORDER_OUT_PKTS");
    case 57595:
      return custom(named_.clientLatency, "CLIENT_NW_LATENCY_MS");
    case 57596:
      return custom(named_.serverLatency, "SERVER_NW_LATENCY_MS");
    case 57597:
      return custom(named_.appLatency, "APPL_LATENCY_MS");
    // Elements without a case are no error: they go to their extensible columns, or to the options
    // data if they have none.
    default:
      return UpdateExtensibleColumns(s.columns, st.customs, v, datagram, s.element, 0,
                                     st.customFieldSet);
  }
#undef ZY_EXPECT
}

// Inlined into RunPlan, its one caller, which runs it for most fields of every record.
[[gnu::always_inline]] inline bool IPFix::ApplyDirect(Assembly& a, Direct direct,
                                                      std::span<const uint8_t> bytes) {
  // Works straight from the field's bytes, without building a value. False means "not handled
  // here", and RunPlan then takes the general way; it does not mean a refused record. Lengths are
  // not checked in the cases, so a plan may give a direct kind only to fields that suit it: one
  // byte for p[0], four for Be32, six for Be48.
  zyflow::BVF& r = a.record;
  RecordState& st = a.state;
  const uint8_t* p = bytes.data();
  // Computed ahead of the switch for every kind. A 16-byte address gives 0 here, and its case does
  // not use the number.
  const uint64_t number = FieldNumber(a.datagram, bytes);  // integer kinds only
  switch (direct) {
    case Direct::kNone:
      return false;
    case Direct::kInBytes:
      r.SetInBytes(number);
      st.inBytesSet = true;
      return true;
    case Direct::kInPkts:
      r.SetInPkts(number);
      return true;
    case Direct::kProtocol:
      r.SetProtocol(p[0]);
      return true;
    case Direct::kTos:
      r.SetTos(p[0]);
      // The upper six bits, as in MapField: a TOS byte of 184 (0xB8) gives 46. The two paths have
      // to stay alike.
      if (named_.dscp) st.customs.PutUint32(*named_.dscp, p[0] >> 2);
      return true;
    case Direct::kTcpFlags:
      r.SetTcpFlags(static_cast<uint16_t>(number));
      return true;
    case Direct::kSrcPort:
      r.SetL4SrcPort(static_cast<uint16_t>(number));
      return true;
    case Direct::kDstPort:
      r.SetL4DstPort(static_cast<uint16_t>(number));
      return true;
    case Direct::kSrcAddr4:
      r.SetIpv4SrcAddr(Be32(p));
      st.srcAddrSet = true;
      return true;
    case Direct::kDstAddr4:
      r.SetIpv4DstAddr(Be32(p));
      st.dstAddrSet = true;
      return true;
    case Direct::kNextHop4:
      r.SetIpv4NextHop(Be32(p));
      return true;
    case Direct::kSrcMask4:
      // Leaves before the record is touched, so the general way starts from the same state.
      if (p[0] > 32) return false;  // logged and dropped the general way
      r.SetSrcRouteLength(p[0]);
      r.SetSrcRoutePrefix(ApplyIPv4MaskNoAlloc(r.Ipv4SrcAddr(), p[0]));
      return true;
    case Direct::kDstMask4:
      if (p[0] > 32) return false;
      r.SetDstRouteLength(p[0]);
      r.SetDstRoutePrefix(ApplyIPv4MaskNoAlloc(r.Ipv4DstAddr(), p[0]));
      return true;
    case Direct::kInputPort:
      r.SetInputPort(static_cast<uint32_t>(number));
      st.inputPortSet = true;
      return true;
    case Direct::kOutputPort:
      r.SetOutputPort(static_cast<uint32_t>(number));
      st.outputPortSet = true;
      return true;
    case Direct::kSrcAs:
      r.SetSrcAs(static_cast<uint32_t>(number));
      return true;
    case Direct::kDstAs:
      r.SetDstAs(static_cast<uint32_t>(number));
      return true;
    case Direct::kUpTimeEnd:
      st.timers.flowEndSysUpTimeMilliseconds = static_cast<uint32_t>(number);
      return true;
    case Direct::kUpTimeStart:
      st.timers.flowStartSysUpTimeMilliseconds = static_cast<uint32_t>(number);
      // The flag tells a start time of 0 from one that was never sent.
      st.timers.flowStartSysUpTimeSet = true;
      return true;
    case Direct::kSrcAddr6:
      r.SetIpv6SrcAddr(bytes);
      st.srcAddrSet = true;
      return true;
    case Direct::kDstAddr6:
      r.SetIpv6DstAddr(bytes);
      st.dstAddrSet = true;
      return true;
    case Direct::kIcmpTypeCode:
      st.icmpTypeCode = static_cast<uint16_t>(number);
      return true;
    case Direct::kSrcMac:
      r.SetSrcEthMac(Be48(p));
      return true;
    case Direct::kDstMac:
      r.SetDstEthMac(Be48(p));
      return true;
    case Direct::kVlanIn:
      r.SetVlanIn(static_cast<uint16_t>(number));
      return true;
    case Direct::kVlanOut:
      r.SetVlanOut(static_cast<uint16_t>(number));
      return true;
    case Direct::kFlowDir:
      st.flowDir = p[0];
      return true;
  }
  // Reached only by a value that matches none of the cases; the general way then takes the field.
  return false;
}

// Step i describes fields[i], so both must hold at least n entries in the same order. Fields are
// applied in that order, which the prefix lengths depend on.
bool IPFix::RunPlan(Assembly& a, const Plan& plan, std::span<const std::span<const uint8_t>> fields,
                    size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Step& s = plan.steps[i];
    if (s.direct != Direct::kNone && ApplyDirect(a, s.direct, fields[i])) continue;
    if (s.known) {
      // The value lives for this one turn of the loop, and ApplyField gets only a pointer to it.
      const tr::Value v = tr::Bytes(fields[i], s.type);
      // A refused field ends the record at once: later fields are not applied and FinishRecord
      // does not run.
      if (!ApplyField(a, s, &v)) return false;
    } else if (!ApplyField(a, s, nullptr)) {
      return false;
    }
  }
  // Runs after the last field because the flags, timers and ICMP code gathered in the state are
  // complete only then.
  return FinishRecord(a);
}

void IPFix::UpdateCustoms(Customs& customs, const std::optional<uint32_t>& column,
                          std::string_view name, const tr::Value& value,
                          std::span<const uint8_t> datagram) {
  if (!column) return;
  // Enterprise and element can be 0 because the log line names the field by its name when there is
  // one. If the value does not convert, the column is left as it was.
  if (auto c = ValToCustom(&value, name, 0, 0, datagram)) customs.Put(*column, std::move(*c));
}

// Turns a value into the form a custom column stores. A null value, or a kind not covered below,
// is logged and gives nullopt, so callers must test the result before they store it.
std::optional<Custom> IPFix::ValToCustom(const tr::Value* v, std::string_view name,
                                         uint32_t enterprise, uint16_t element,
                                         std::span<const uint8_t> datagram) {
  Custom c;
  if (v != nullptr) {
    if (const auto* x = std::get_if<uint16_t>(v)) {
      c.type = CustomType::kUint16;
      c.u16 = *x;
      return c;
    }
    if (const auto* x = std::get_if<uint8_t>(v)) {
      c.type = CustomType::kUint8;
      c.u8 = *x;
      return c;
    }
    if (const auto* x = std::get_if<uint64_t>(v)) return Custom::Uint64(*x);
    if (const auto* x = std::get_if<uint32_t>(v)) return Custom::Uint32(*x);
    if (const auto* x = std::get_if<tr::IpAddr>(v)) {
      c.type = CustomType::kAddr;
      const auto b = x->bytes;
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
      if (b.size() == 4) {
        c.addr[0] = 4;
        std::copy(b.begin(), b.end(), c.addr.begin() + 1);
      } else if (b.size() == 16 && std::equal(b.begin(), b.begin() + 12, kMapped)) {
        c.addr[0] = 4;
        std::copy(b.begin() + 12, b.end(), c.addr.begin() + 1);
      } else {
        // The first byte tells the address family and the address follows it. The copy stops at 16
        // bytes, so a longer value cannot run past the address part.
        c.addr[0] = 6;
        const size_t n = std::min<size_t>(b.size(), 16);
        std::copy(b.begin(), b.begin() + static_cast<ptrdiff_t>(n), c.addr.begin() + 1);
      }
      return c;
    }
    if (const auto* x = std::get_if<std::string>(v)) return Custom::Str(AsciiOnly(*x));
    if (const auto* x = std::get_if<tr::RawBytes>(v)) {
      // Raw bytes become lower-case hex text: 0A FF gives "0x0aff", and an empty field gives just
      // "0x".
      std::string text = "0x";
      text.reserve(2 + 2 * x->bytes.size());
      for (uint8_t b : x->bytes) fmt::format_to(std::back_inserter(text), "{:02x}", b);
      return Custom::Str(std::move(text));
    }
  }
  // Extensible columns pass an empty name, so their fields are logged as enterprise and element,
  // such as "0:70".
  const std::string field =
      name.empty() ? fmt::format("{}:{}", enterprise, element) : std::string(name);
  badFieldType_->LogOnceAndUpdateMetric(
      "ipfix parser returned unexpected type for field {}: {} ({}): {}", field, KindText{v},
      ValueText{v}, ByteList{datagram});
  return std::nullopt;
}

// Adds one label to a text column that lists the labels in the order their fields are applied,
// split by spaces. A value that is not exactly three raw bytes is passed over without a log line.
void IPFix::UpdateSrSidPath(Customs& customs, const tr::Value* v) {
  if (!named_.srSidPath || v == nullptr) return;
  const auto* raw = std::get_if<tr::RawBytes>(v);
  if (raw == nullptr || raw->bytes.size() != 3) return;
  // The label is the upper 20 of the 24 bits; the shift drops the four bits below it. Bytes 03 E8
  // 10 give 0x03E810, and shifted by 4 that is 0x3E81, or 16001.
  const uint32_t label =
      ((uint32_t{raw->bytes[0]} << 16) | (uint32_t{raw->bytes[1]} << 8) | raw->bytes[2]) >> 4;
  if (label == 0) return;
  Custom* c = customs.Find(*named_.srSidPath);
  // The first label starts the text, replacing an empty string or a value of another kind. Later
  // ones are appended in place, so a second label 16002 gives "16001 16002".
  if (c == nullptr || c->type != CustomType::kStr || c->str.empty()) {
    customs.Put(*named_.srSidPath, Custom::Str(std::to_string(label)));
    return;
  }
  c->str += ' ';
  c->str += std::to_string(label);
}

bool IPFix::UpdateExtensibleColumns(const std::vector<ExtensibleColumn>* columns, Customs& customs,
                                    const tr::Value* v, std::span<const uint8_t> datagram,
                                    uint16_t element, uint32_t enterprise, bool& customFieldSet) {
  // True is returned on every path here: a field that fits no column, or does not convert, never
  // stops the record.
  if (extensibleCols_ == nullptr) return true;
  if (columns != nullptr) {
    // One field may feed several columns, for example different bit ranges of the same bytes. A
    // failed conversion skips that column alone.
    for (const ExtensibleColumn& col : *columns) {
      const tr::Value* use = v;
      // Declared outside the branch because use may point at it until ValToCustom has run.
      tr::Value bits;
      // Bits are cut only from raw bytes; a value of another kind goes into the column whole, even
      // if the column asks for a bit range.
      if (col.Bitfield && v != nullptr) {
        if (const auto* raw = std::get_if<tr::RawBytes>(v)) {
          bits = tr::Value(std::in_place_type<uint32_t>,
                           ExtractBytesToUint32(raw->bytes, col.Low, col.High));
          use = &bits;
        }
      }
      if (auto c = ValToCustom(use, "", enterprise, element, datagram)) {
        customs.Put(col.ColumnId, MakeExtensible(std::move(*c)));
        customFieldSet = true;
      }
    }
    return true;
  }
  // Only fields without columns of their own get here. A null value is passed over quietly,
  // whereas with columns it would be logged for each one.
  if (v != nullptr && RetrieveIpfixOptionsData(enterprise, element, *v, customs)) {
    customFieldSet = true;
  }
  return true;
}

}  // namespace flow::ipfix2
