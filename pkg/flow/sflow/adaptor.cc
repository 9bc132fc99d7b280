/*
 * Turns sFlow datagrams into flow records. Decode hands the bytes to the parser, which calls back
 * into the same object: a sample callback appends a record and maps it, a bad-packet or mispad
 * callback marks the datagram as failed, and Decode then keeps or cuts off what was appended.
 * Mapping gathers custom values in a table that is reused from sample to sample, and writes them
 * to the record as its last step. Columns, slots and meters are set up in the constructor, so the
 * per-sample path works with indexes instead of names.
 */
#include "pkg/flow/sflow/adaptor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>

#include "pkg/common/common.h"
#include "pkg/flow/sflow/sflow.h"

namespace flow::sflow {
namespace {

using common::flowadaptor::RecordGroup;
using common::metrics::LogLevel;

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The first `bits` bits of `bytes`, the rest cleared.
std::vector<uint8_t> PrefixBytes(zyflow::Bytes bytes, uint32_t bits) {
  // Works on a copy, so the full address in the record stays as it is.
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  for (size_t i = 0; i < out.size(); ++i) {
    const uint32_t first = static_cast<uint32_t>(i) * 8;
    if (first >= bits) {
      out[i] = 0;
    } else if (bits - first < 8) {
      // The byte in which the prefix ends keeps only its top bits. With 20 bits, byte 2 starts at
      // bit 16 and keeps 4: 0xFF00 >> 4 is 0xFF0, cut to 0xF0. Bytes 0 and 1 match neither branch
      // and stay whole.
      out[i] &= static_cast<uint8_t>(0xFF00 >> (bits - first));
    }
  }
  return out;
}

}  // namespace

uint32_t get_sflow_ipv4_address(const SFLAddress& a) {
  if (a.type != SFLADDRESSTYPE_UNDEFINED && a.type != SFLADDRESSTYPE_IP_V4) return 0;
  const uint8_t* b = a.address.ip_v4;
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

std::optional<std::array<uint8_t, 16>> get_sflow_ipv6_address(const SFLAddress& a) {
  if (a.type != SFLADDRESSTYPE_IP_V6) return std::nullopt;
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), a.address.ip_v6, 16);
  return out;
}

uint64_t get_mac_address(const uint8_t* mac) {
  uint64_t v = 0;
  // 02:00:00:00:00:01 becomes 0x020000000001; the top 16 bits of the result stay 0.
  for (int i = 0; i < 6; ++i) v = v << 8 | mac[i];
  return v;
}

std::vector<uint8_t> getIPFromSFLAddress(const SFLAddress& a) {
  if (a.type == SFLADDRESSTYPE_IP_V6) return {a.address.ip_v6, a.address.ip_v6 + 16};
  if (get_sflow_ipv4_address(a) != 0) return {a.address.ip_v4, a.address.ip_v4 + 4};
  return {};
}

uint32_t ExtractBitRange(uint32_t v, uint8_t low, uint8_t high) {
  // Shifting a 32-bit value by 32 or more is undefined in C++, so both helpers give 0 for such
  // counts.
  auto shl = [](uint32_t x, unsigned n) { return n >= 32 ? 0u : x << n; };
  auto shr = [](uint32_t x, unsigned n) { return n >= 32 ? 0u : x >> n; };
  const auto right = static_cast<uint8_t>(32 - high);
  // Shifting left and back right clears the bits before `low`; the last shift drops those from
  // `high` on. For 0x12345678 with low 8 and high 24: 0x34567800, then 0x00345678, then 0x3456. A
  // `high` of 33 makes `right` wrap to 255, which the helper turns into 0.
  return shr(shr(shl(v, low), low), right);
}

std::shared_ptr<Sflow> NewSflow(Config config) {
  return std::make_shared<Sflow>(std::move(config));
}

// enterprise_ is read from config_, not from the moved-from parameter; this works because config_
// is declared first and so is initialized first.
Sflow::Sflow(Config config) : config_(std::move(config)), enterprise_(config_.enterprise_id) {
  if (!config_.now) config_.now = SystemNow;
  mispad_ = NewLogOnce(kMeterMispad, LogLevel::kError);
  unknown_element_ = NewLogOnce(kMeterUnknownElement, LogLevel::kInfo);
  bad_packet_ = NewLogOnce(kMeterBadPacket, LogLevel::kInfo);
  non_ip_ = NewLogOnce(kMeterNonIP, LogLevel::kInfo);
  mpls_tunnel_ = NewLogOnce(kMeterMplsTunnel, LogLevel::kInfo);
  mpls_vc_ = NewLogOnce(kMeterMplsVC, LogLevel::kInfo);
  mpls_ftn_ = NewLogOnce(kMeterMplsFTN, LogLevel::kInfo);
  mpls_ldp_fec_ = NewLogOnce(kMeterMplsLDPFEC, LogLevel::kInfo);
  non_if_data_source_ = NewLogOnce(kMeterNonIfDataSource, LogLevel::kInfo);
  egress_flows_ = NewLogOnce(kMeterEgressFlows, LogLevel::kInfo);
  neither_ingress_nor_egress_ = NewLogOnce(kMeterNeitherIngressNorEgress, LogLevel::kInfo);
  unknown_custom_ = NewLogOnce(kMeterUnknownCustom, LogLevel::kInfo);
  short_udp_length_ = NewLogOnce(kMeterShortUdpLength, LogLevel::kWarn);

  mpls_no_header_ = NewMeter(kMeterMplsNoHeader);
  mpls_no_extended_ = NewMeter(kMeterMplsNoExtended);
  mpls_matches_both_ = NewMeter(kMeterMplsMatchesBoth);
  mpls_matches_in_ = NewMeter(kMeterMplsMatchesIn);
  mpls_matches_out_ = NewMeter(kMeterMplsMatchesOut);
  mpls_matches_neither_ = NewMeter(kMeterMplsMatchesNeither);
  dropped_egress_ = NewMeter(kMeterDroppedEgressFlows);

  // Gives a name its catalogue id and its slot. The slot is the name's position in slot_names_, so
  // "dscp" gets 0 and "ecn" 1, and an extensible column also called "dscp" gets 0 again and shares
  // the value. A name without an id still gets a slot; its value is collected but not written. The
  // linear search runs only during construction.
  auto resolve = [this](std::string_view name) {
    Column c{name, std::nullopt};
    if (config_.custom_cols != nullptr) c.id = config_.custom_cols->LookupColumn(name);
    const auto known = std::find(slot_names_.begin(), slot_names_.end(), name);
    c.slot = static_cast<uint16_t>(known - slot_names_.begin());
    // Only a view of the name is stored, so the text behind it must live as long as this object;
    // config_ keeps its hold on the column set for that reason too.
    if (known == slot_names_.end()) slot_names_.push_back(name);
    return c;
  };
  dscp_ = resolve("dscp");
  ecn_ = resolve("ecn");
  flow_start_ = resolve("flow_start_timestamp");
  flow_end_ = resolve("flow_end_timestamp");
  flow_duration_ = resolve("flow_duration");
  device_sample_rate_ = resolve("device_sample_rate");
  retransmitted_ = resolve("RETRANSMITTED_OUT_PKTS");
  latency_ = resolve("CLIENT_NW_LATENCY_MS");

  // Collects the extensible columns set for one enterprise and element. Both vectors are filled in
  // step, so index i names the same column in each; without a column set the pair stays empty.
  auto pair = [&](uint32_t enterprise, uint16_t element) {
    ExtensiblePair p;
    if (config_.extensible_cols == nullptr) return p;
    for (const auto& c : config_.extensible_cols->ColumnsByField(enterprise, element)) {
      p.columns.push_back(resolve(c.ColumnName));
      p.specs.push_back(&c);
    }
    return p;
  };
  // Element numbers index the array directly, which leaves entry 0 unused.
  for (uint16_t e = 1; e <= kMaxTarvexElement; ++e) tarvex_[e] = pair(enterprise_, e);
  top_label_ = pair(0, kMplsTopLabelStackSection);
  label2_ = pair(0, kMplsLabelStackSection2);
  ttl_ = pair(0, kIpTTL);
  // Must follow the last resolve, since both tables are sized by the number of distinct names. One
  // entry per slot is enough because a sample holds at most one value for a name, so customs_
  // never has to grow while samples are mapped.
  slot_entry_.assign(slot_names_.size(), -1);
  customs_.resize(slot_names_.size());

  if (config_.drop_egress) config_.log.Info().Msg("sflow dropping egress packets");
}

Sflow::~Sflow() = default;

std::shared_ptr<Sflow::LogOnce> Sflow::NewLogOnce(std::string_view base, LogLevel level) const {
  return common::metrics::NewLogOnceLogger("client_", std::string(base) + config_.metric_tags,
                                           config_.log, level);
}

std::unique_ptr<common::metrics::DeferredMeter> Sflow::NewMeter(std::string_view prefix) const {
  std::string id = config_.client_id;
  // A client id such as "7:edge:12" ends the meter name as "7.edge.12".
  std::replace(id.begin(), id.end(), ':', '.');
  return std::make_unique<common::metrics::DeferredMeter>(std::string(prefix) + id);
}

common::metrics::LogOnceLogger& Sflow::meter(std::string_view base) const {
  const std::pair<std::string_view, LogOnce*> all[] = {
      {kMeterMispad, mispad_.get()},
      {kMeterUnknownElement, unknown_element_.get()},
      {kMeterBadPacket, bad_packet_.get()},
      {kMeterNonIP, non_ip_.get()},
      {kMeterMplsTunnel, mpls_tunnel_.get()},
      {kMeterMplsVC, mpls_vc_.get()},
      {kMeterMplsFTN, mpls_ftn_.get()},
      {kMeterMplsLDPFEC, mpls_ldp_fec_.get()},
      {kMeterNonIfDataSource, non_if_data_source_.get()},
      {kMeterEgressFlows, egress_flows_.get()},
      {kMeterNeitherIngressNorEgress, neither_ingress_nor_egress_.get()},
      {kMeterUnknownCustom, unknown_custom_.get()},
  };
  // Names are compared by content. A name outside the table, kMeterShortUdpLength included, gets
  // the short-length logger below.
  for (const auto& [name, logger] : all) {
    if (name == base) return *logger;
  }
  return *short_udp_length_;
}

common::metrics::DeferredMeter& Sflow::mplsMeter(std::string_view prefix) const {
  const std::pair<std::string_view, common::metrics::DeferredMeter*> all[] = {
      {kMeterMplsNoHeader, mpls_no_header_.get()},
      {kMeterMplsNoExtended, mpls_no_extended_.get()},
      {kMeterMplsMatchesBoth, mpls_matches_both_.get()},
      {kMeterMplsMatchesIn, mpls_matches_in_.get()},
      {kMeterMplsMatchesOut, mpls_matches_out_.get()},
  };
  for (const auto& [name, m] : all) {
    if (name == prefix) return *m;
  }
  // The answer for kMeterMplsMatchesNeither, and for a prefix that the table does not list.
  return *mpls_matches_neither_;
}

bool Sflow::Decode(std::span<const uint8_t> datagram, RecordGroup& out) {
  if (datagram.empty()) return false;
  // Records already in the group belong to the caller; a failure cuts back to this size, not to
  // zero.
  const size_t start = out.size();
  // The callbacks take no group argument and reach it through this pointer, which is set only
  // while the parser runs.
  out_ = &out;
  // Must be reset before parsing, as the callbacks only ever clear it; otherwise one bad datagram
  // would fail those after it.
  decode_ok_ = true;
  datagram_now_ns_ = config_.now();
  sflow_decode(datagram, *this);
  out_ = nullptr;
  // All or nothing: a datagram that failed anywhere gives none of its samples.
  if (!decode_ok_) out.Truncate(start);
  return decode_ok_;
}

// ---- callbacks

int Sflow::callback_sflow_sample(const SFSample* layers) {
  // The record is made in the group first and filled in place. When the mapping declines the
  // sample, this record is still the last one, so shrinking by one removes exactly it.
  zyflow::BVF record = out_->Add();
  if (!MapSample(record, layers, datagram_now_ns_)) out_->Truncate(out_->size() - 1);
  return 0;
}

void Sflow::callback_sflow_mpls_tunnel() {
  mpls_tunnel_->LogOnceAndUpdateMetric("Received an extended mpls tunnel struct");
}
void Sflow::callback_sflow_mpls_vc() {
  mpls_vc_->LogOnceAndUpdateMetric("Received an extended mpls vc struct");
}
void Sflow::callback_sflow_mpls_ftn() {
  mpls_ftn_->LogOnceAndUpdateMetric("Received an extended mpls ftn struct");
}
void Sflow::callback_sflow_mpls_ldp_fec() {
  mpls_ldp_fec_->LogOnceAndUpdateMetric("Received an extended mpls ldp fec struct");
}

void Sflow::callback_sflow_unknown_warning(const char* format, const char* kind, const char* tag,
                                           uint32_t length) {
  // A warning only: decode_ok_ is left alone, so an unrecognized element does not cost the
  // datagram its samples. The non-IP and MPLS struct callbacks behave the same way.
  unknown_element_->LogOnceAndUpdateMetric("unrecognized sflow element: {}",
                                           FormatMessage(format, {kind, tag, uint64_t{length}}));
}

void Sflow::callback_sflow_non_ip_warning(uint32_t ethertype, const char* dump) {
  non_ip_->LogOnceAndUpdateMetric("Received an ether frame with non-IP content, ethtype {}: {} ",
                                  ethertype, dump);
}

void Sflow::callback_sflow_bad_packet_SS(const char* format, const char* text, const char* dump) {
  bad_packet_->LogOnceAndUpdateMetric("{}", FormatMessage(format, {text, dump}));
  // Condemns the whole datagram, including samples already mapped. The log line may appear once,
  // but this flag has to be set at each fault.
  decode_ok_ = false;
}

void Sflow::callback_sflow_bad_packet_SII(const char* format, const char* kind, uint32_t expected,
                                          uint32_t found) {
  bad_packet_->LogOnceAndUpdateMetric(
      "{}", FormatMessage(format, {kind, uint64_t{expected}, uint64_t{found}}));
  decode_ok_ = false;
}

void Sflow::callback_sflow_bad_packet_II(const char* format, uint32_t index, uint32_t count) {
  bad_packet_->LogOnceAndUpdateMetric("{}",
                                      FormatMessage(format, {uint64_t{index}, uint64_t{count}}));
  decode_ok_ = false;
}

void Sflow::callback_sflow_bad_packet_IDump(const char* format, uint32_t offset, const char* dump) {
  bad_packet_->LogOnceAndUpdateMetric("{}: {}", FormatMessage(format, {uint64_t{offset}}), dump);
  decode_ok_ = false;
}

void Sflow::callback_sflow_bad_packet_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                              uint32_t length, const char* dump) {
  bad_packet_->LogOnceAndUpdateMetric(
      "{}: {}", FormatMessage(format, {n, uint64_t{offset}, uint64_t{length}}), dump);
  decode_ok_ = false;
}

void Sflow::callback_sflow_mispad_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                          uint32_t length, const char* dump) {
  mispad_->LogOnceAndUpdateMetric(
      "{}: {}", FormatMessage(format, {n, uint64_t{offset}, uint64_t{length}}), dump);
  decode_ok_ = false;
}

void Sflow::callback_sflow_mispad_SIIDump(const char* format, const char* tag, uint32_t offset,
                                          uint32_t index, const char* dump) {
  mispad_->LogOnceAndUpdateMetric(
      "{}: {}", FormatMessage(format, {tag, uint64_t{offset}, uint64_t{index}}), dump);
  decode_ok_ = false;
}

// ---- custom values

custom& Sflow::Slot(const Column& column) {
  // Taken by reference so that a new entry's index is stored back in the slot table. A repeated
  // name finds its old entry and keeps its place in the order.
  int& at = slot_entry_[column.slot];
  if (at < 0) at = static_cast<int>(customs_used_++);
  Entry& e = customs_[at];
  e.column = &column;
  return e.value;
}

void Sflow::Put(const Column& column, const custom& value) { Slot(column) = value; }

void Sflow::PutUint32(const Column& column, uint32_t v) {
  // Only the kind and its matching field are set. Other fields may hold leftovers from an earlier
  // sample, which does no harm because the writer reads just the field that the kind selects.
  custom& c = Slot(column);
  c.cType = customType::customUint32;
  c.Uint32Val = v;
}

void Sflow::PutUint64(const Column& column, uint64_t v) {
  custom& c = Slot(column);
  c.cType = customType::customUint64;
  c.Uint64Val = v;
}

void Sflow::ClearCustoms() {
  // Resets only the slots in use, so the cost follows the sample's values and not the number of
  // configured columns. It needs the entries' column pointers, hence the count is zeroed
  // afterwards.
  for (size_t i = 0; i < customs_used_; ++i) slot_entry_[customs_[i].column->slot] = -1;
  customs_used_ = 0;
}

void Sflow::WriteCustomList(zyflow::BVF& record) {
  const std::span<const Entry> entries(customs_.data(), customs_used_);
  // The list is created with its final length, so the values that have an id are counted first.
  // The second loop must skip by the same test, or positions and length would disagree.
  int n = 0;
  for (const Entry& e : entries) {
    if (e.column->id) {
      ++n;
    } else if (config_.custom_cols != nullptr) {  // without a catalogue no column is wanted
      unknown_custom_->LogOnceAndUpdateMetric("missing custom column {}", e.column->name);
    }
  }
  zyflow::Custom_List list = record.InitCustom(n);
  int i = 0;
  for (const Entry& e : entries) {
    if (!e.column->id) continue;
    const uint32_t id = *e.column->id;
    const int at = i++;
    // Numbers, nearly every value, go straight into the list element; a Custom view costs more
    // than the write.
    switch (e.value.cType) {
      // `continue` moves on to the next entry, while the `break` of the string and address kinds
      // leaves the switch for the code after it.
      case customType::customUint64:
        list.SetUint64At(at, id, e.value.Uint64Val);
        continue;
      case customType::customUint32:
        list.SetUint32At(at, id, e.value.Uint32Val);
        continue;
      case customType::customUint16:
        list.SetUint16At(at, id, e.value.Uint16Val);
        continue;
      case customType::customUint8:
        list.SetUint8At(at, id, e.value.Uint8Val);
        continue;
      case customType::customStr:
      case customType::customAddr:
        break;
    }
    zyflow::Custom c = list.At(at);
    c.SetId(id);
    if (e.value.cType == customType::customStr) {
      c.Value().SetStrVal(e.value.StrVal);
    } else {
      c.Value().SetAddrVal(e.value.AddrVal);
    }
  }
}

// ---- the mapping

bool Sflow::setSFlowToBVF(zyflow::BVF& record, const SFSample* layers) {
  // Reads the clock on each call, whereas samples that come through Decode share the datagram's
  // single reading.
  return MapSample(record, layers, config_.now());
}

bool Sflow::MapSample(zyflow::BVF& record, const SFSample* layers, int64_t now_ns) {
  const SFSample& l0 = layers[0];
  record.SetTimestampNano(now_ns);
  record.SetAppProtocol(common::AppProtocolNone);

  // 1. The data source.
  if (l0.ds_class != 0) {
    // The index of another source class is not compared with the ports, so such a sample is kept
    // even when egress flows are dropped.
    non_if_data_source_->LogOnceAndUpdateMetric(
        "Received a packet sample from a non-interface datasource {}:{}", l0.ds_class, l0.ds_index);
  } else if (l0.ds_index == l0.outputPort) {
    // Output is tested before input: with source, input and output all 7, the sample counts as
    // egress and drop_egress discards it.
    egress_flows_->LogOnceAndUpdateMetric("Received an egress flow on interface {}:{} ",
                                          l0.ds_class, l0.ds_index);
    if (config_.drop_egress) {
      dropped_egress_->Mark(1);
      // Leaves the record partly filled and the previous sample's custom values in place; the
      // caller discards the record, and the next mapped sample clears the values.
      return false;
    }
  } else if (l0.ds_index != l0.inputPort) {
    neither_ingress_nor_egress_->LogOnceAndUpdateMetric(
        "Received an interface flow on neither ingress nor egress: source {}:{}, inputPort {}, "
        "outputPort {} ",
        l0.ds_class, l0.ds_index, l0.inputPort, l0.outputPort);
  }

  // 2. Interfaces, always of the outer sample.
  record.SetInputPort(l0.inputPort);
  record.SetOutputPort(l0.outputPort);

  // 3. Tunnel and RoCEv2 columns; the layer that feeds the record.
  ClearCustoms();
  // `l` may refer to this local copy, so it has to live until the end of the mapping.
  SFSample scratch;
  // Runs after ClearCustoms because it adds values itself. Values put later under the same name
  // replace those from here.
  const SFSample& l = *TunnelColumns(layers, scratch);

  // 4. Main fields.
  record.SetProtocol(l.dcd_ipProtocol);
  record.SetTos(l.dcd_ipTos);
  record.SetTcpFlags(l.dcd_tcpFlags);
  const uint32_t src4 = get_sflow_ipv4_address(l.ipsrc);
  const uint32_t dst4 = get_sflow_ipv4_address(l.ipdst);
  record.SetIpv4SrcAddr(src4);
  record.SetIpv4DstAddr(dst4);
  bool ipv6 = false;
  // IPv6 is tried only when the IPv4 reading is 0. One IPv6 address on either side is enough to
  // choose the IPv6 prefix rules below.
  if (src4 == 0) {
    if (auto a = get_sflow_ipv6_address(l.ipsrc)) {
      record.SetIpv6SrcAddr(*a);
      ipv6 = true;
    }
  }
  if (dst4 == 0) {
    if (auto a = get_sflow_ipv6_address(l.ipdst)) {
      record.SetIpv6DstAddr(*a);
      ipv6 = true;
    }
  }
  record.SetL4SrcPort(l.dcd_sport);
  record.SetL4DstPort(l.dcd_dport);
  // Counts the one sampled packet, not scaled up by the sampling rate, which is stored in its own
  // field.
  record.SetInBytes(uint64_t{l.sampledPacketSize});
  record.SetInPkts(1);
  record.SetVlanIn(l.in_vlan);
  record.SetVlanOut(l.out_vlan);
  record.SetSampledPacketSize(l.sampledPacketSize);
  record.SetHeaderLen(static_cast<uint32_t>(l.headerLen));
  record.SetIpSize(l.sampledPacketSize);

  // 5. Route prefixes.
  if (ipv6) {
    // A longer mask is no valid IPv6 prefix length; both the prefix and its length are then left
    // unset.
    if (l.srcMask <= 128) {
      // With mixed address types this side may have no IPv6 address. The prefix is then skipped,
      // but the mask length is still recorded.
      if (!record.Ipv6SrcAddr().empty()) {
        record.SetIpv6SrcRoutePrefix(PrefixBytes(record.Ipv6SrcAddr(), l.srcMask));
      }
      record.SetSrcRouteLength(static_cast<uint8_t>(l.srcMask));
    }
    if (l.dstMask <= 128) {
      if (!record.Ipv6DstAddr().empty()) {
        record.SetIpv6DstRoutePrefix(PrefixBytes(record.Ipv6DstAddr(), l.dstMask));
      }
      record.SetDstRouteLength(static_cast<uint8_t>(l.dstMask));
    }
  } else {
    auto top = [](uint32_t mask) { return mask == 0 ? 0u : ~uint32_t{0} << (32 - mask); };
    if (l.srcMask <= 32) {
      record.SetSrcRoutePrefix(src4 & top(l.srcMask));
      record.SetSrcRouteLength(static_cast<uint8_t>(l.srcMask));
    }
    if (l.dstMask <= 32) {
      record.SetDstRoutePrefix(dst4 & top(l.dstMask));
      record.SetDstRouteLength(static_cast<uint8_t>(l.dstMask));
    }
  }

  // 6. MACs and the sample rate.
  record.SetSrcEthMac(get_mac_address(l.eth_src));
  record.SetDstEthMac(get_mac_address(l.eth_dst));
  record.SetSampleRate(l.meanSkipCount);

  // 7. TTL and the VLL virtual-circuit id.
  populateUint32ExtColumn(0, kIpTTL, l.dcd_ipTTL);
  populateUint32ExtColumn(enterprise_, 1, l.vll_vc_id);

  // 8, 9. DSCP and ECN.
  const uint32_t tos = record.Tos();
  // The upper six bits are the DSCP and the lower two the ECN: a TOS of 0xB9 gives 46 and 1. A
  // zero part adds no value at all.
  if ((tos >> 2) != 0) PutUint32(dscp_, tos >> 2);
  if ((tos & 3) != 0) PutUint32(ecn_, tos & 3);

  // 10, 11. Flow times (the sample's moment) and the device's sample rate.
  const uint64_t now_us = static_cast<uint64_t>(now_ns / 1000);
  // A sample is a single moment, so start and end are equal, in microseconds, and the duration is
  // put as an explicit 0.
  PutUint64(flow_start_, now_us);
  PutUint64(flow_end_, now_us);
  PutUint64(flow_duration_, 0);
  PutUint32(device_sample_rate_, l.meanSkipCount);

  // 12, 13. MPLS label columns and meters.
  MplsLabelColumns(l);
  MplsMeters(l);

  // 14. TCP information.
  if ((l.extended_data_tag & SASAMPLE_EXTENDED_DATA_TCP_INFO) != 0) {
    PutUint32(retransmitted_, l.retrans);
    // Adding 500 before dividing rounds to the nearest whole number: 1499 gives 1, 1500 gives 2.
    PutUint32(latency_, static_cast<uint32_t>(l.rtt + 500u) / 1000u);
  }

  // 15. The custom list.
  WriteCustomList(record);
  return true;
}

// Marks at most one meter per sample, and none when it has neither the extended MPLS data nor a
// label in its header.
void Sflow::MplsMeters(const SFSample& l) {
  if (l.mpls_ext_exists != 0) {
    if (l.mpls_labels[0] == 0) {
      mpls_no_header_->Mark(1);
      return;
    }
    // Compares all three positions, so unused ones must match as well. Header labels {100, 200, 0}
    // with in_stack {100, 200, 0} and out_stack {300, 200, 0} mark the "in" meter.
    const bool in = std::equal(l.mpls_labels, l.mpls_labels + 3, l.in_stack);
    const bool out = std::equal(l.mpls_labels, l.mpls_labels + 3, l.out_stack);
    if (in && out) {
      mpls_matches_both_->Mark(1);
    } else if (in) {
      mpls_matches_in_->Mark(1);
    } else if (out) {
      mpls_matches_out_->Mark(1);
    } else {
      mpls_matches_neither_->Mark(1);
    }
  } else if (l.mpls_labels[0] != 0) {
    // The header carries a label, but there is no extended data to compare it with.
    mpls_no_extended_->Mark(1);
  }
}

}  // namespace flow::sflow
