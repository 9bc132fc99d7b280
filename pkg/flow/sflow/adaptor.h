// The sFlow decoder of the client type "sflow": every flow sample that the datagram parser passes
// on becomes one BVF record with its custom and extensible columns.
//
// A datagram yields all of its kept records, or nothing when the parser reported an error
// anywhere in it. Faults and warnings are logged once per process and counted on meters named
// "client_" + base name + the device's metric tag text; a few MPLS and drop counts go to meters
// named by a prefix and the dotted client id.
//
// The decoder's state lives in the object: one Decode runs at a time per object (the client calls
// it from one task). The mapping of one sample onto a record (setSFlowToBVF) only needs the
// record's setters, so it serves records wherever they live.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/flowadaptor/flow_adaptor.h"
#include "pkg/common/metrics/named.h"
#include "pkg/common/util/extensible_columns.h"
#include "pkg/flow/sflow/callbacks.h"
#include "pkg/flow/sflow/sflow_types.h"
#include "zyflow/zyflow.h"

namespace flow::sflow {

// The maker's private enterprise number, under which the tunnel, RoCEv2 and virtual-circuit
// values are offered to extensible columns (Config::enterprise_id overrides it).
inline constexpr uint32_t TARVEX_IANA_ENTERPRISE_ID = 54321;

// Elements of that enterprise (the others: 1 the VLL VC id, 6-15 and 17-27 the inner packets).
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VNI_0 = 5;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VNI_0_SRC_ADDR = 8;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VNI_1 = 16;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_0_SRC_ADDR = 29;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_0_DST_ADDR = 30;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_1_SRC_ADDR = 31;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_VXLAN_VTEP_1_DST_ADDR = 32;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_OPCODE = 33;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_SRC_QP = 34;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_DST_QP = 35;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_PKEY = 36;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_PSN = 37;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_AETH_SYN = 38;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_AETH_MSN = 39;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_RETH_VA = 40;
inline constexpr uint16_t TARVEX_IANA_ENTERPRISE_ROCEV2_RETH_LEN = 41;
// The highest element of that enterprise that the decoder offers.
inline constexpr uint16_t kMaxTarvexElement = 41;

// IANA elements (enterprise 0) offered: the first two MPLS label stack entries and the IP TTL.
inline constexpr uint16_t kMplsTopLabelStackSection = 70;
inline constexpr uint16_t kMplsLabelStackSection2 = 71;
inline constexpr uint16_t kIpTTL = 192;

// Meter base names of the log-once loggers, each followed by the metric tags.
inline constexpr std::string_view kMeterMispad = "SflowMispaddedMessage";
inline constexpr std::string_view kMeterUnknownElement = "SflowUnknownElements";
inline constexpr std::string_view kMeterBadPacket = "SflowBadPacket";
inline constexpr std::string_view kMeterNonIP = "SflowNonIP";
inline constexpr std::string_view kMeterMplsTunnel = "SflowMplsTunnel";
inline constexpr std::string_view kMeterMplsVC = "SflowMplsVC";
inline constexpr std::string_view kMeterMplsFTN = "SflowMplsFTN";
inline constexpr std::string_view kMeterMplsLDPFEC = "SflowMplsLDPFEC";
inline constexpr std::string_view kMeterNonIfDataSource = "SflowNonIfDataSource";
inline constexpr std::string_view kMeterEgressFlows = "SflowEgressFlows";
inline constexpr std::string_view kMeterNeitherIngressNorEgress = "SflowNeitherIngressNorEgress";
inline constexpr std::string_view kMeterUnknownCustom = "SflowUnknownCustoms";
// A tunnel or RoCEv2 packet whose outer UDP length is below the 16 bytes of the UDP and VXLAN
// headers: its packet size is taken as 0.
inline constexpr std::string_view kMeterShortUdpLength = "SflowShortUdpLength";

// Prefixes of the plain meters, each followed by the client id with ":" replaced by ".".
inline constexpr std::string_view kMeterMplsNoHeader = "client_SflowMplsMatchesNoHeader.";
inline constexpr std::string_view kMeterMplsNoExtended = "client_SflowMplsMatchesNoExtended.";
inline constexpr std::string_view kMeterMplsMatchesBoth = "client_SflowMplsMatchesBoth.";
inline constexpr std::string_view kMeterMplsMatchesIn = "client_SflowMplsMatchesIn.";
inline constexpr std::string_view kMeterMplsMatchesOut = "client_SflowMplsMatchesOut.";
inline constexpr std::string_view kMeterMplsMatchesNeither = "client_SflowMplsMatchesNeither.";
inline constexpr std::string_view kMeterDroppedEgressFlows = "client_SflowDroppedEgressFlows.";

// Unix time in nanoseconds.
using NowFunc = std::function<int64_t()>;

struct Config {
  kit::v1::logger::Logger log;
  // The device's client id ("company:device name:device id").
  std::string client_id;
  // The device's metric tag text ("^key=value..."), appended to the log-once meters' names.
  std::string metric_tags;
  // The device's custom-column catalogue; null: records get an empty custom list, and no
  // column is reported missing.
  std::shared_ptr<const customs::CustomColumn> custom_cols;
  // The device's extensible columns; null: none.
  std::shared_ptr<const common::util::ExtensibleColumnSet> extensible_cols;
  // Drop samples whose data source is their output port.
  bool drop_egress = false;
  uint32_t enterprise_id = TARVEX_IANA_ENTERPRISE_ID;
  // The clock of the records' timestamps and flow times, read once per datagram; null: the
  // system clock.
  NowFunc now;
};

// One custom value of the sample being mapped.
enum class customType : uint8_t {
  customStr = 0,
  customUint64 = 1,
  customUint32 = 2,
  customUint16 = 3,
  customUint8 = 4,
  customAddr = 5,
};
struct custom {
  customType cType = customType::customUint32;
  std::string StrVal;
  uint64_t Uint64Val = 0;
  uint32_t Uint32Val = 0;
  uint16_t Uint16Val = 0;
  uint8_t Uint8Val = 0;
  // Byte 0 the family (4 or 6), then the address (an IPv4 address in bytes 1-4, zeros after).
  std::array<uint8_t, 17> AddrVal{};
};

// Readers of sample-layer fields.
// The first four address bytes, first byte most significant, for types 0 and 1; else 0.
uint32_t get_sflow_ipv4_address(const SFLAddress& a);
// The sixteen bytes of a type-2 address; else nothing.
std::optional<std::array<uint8_t, 16>> get_sflow_ipv6_address(const SFLAddress& a);
// Six MAC bytes as a 48-bit number, first byte most significant.
uint64_t get_mac_address(const uint8_t* mac);
// The address as bytes: 16 for type 2; else 4 when get_sflow_ipv4_address is not 0; else none.
std::vector<uint8_t> getIPFromSFLAddress(const SFLAddress& a);
// Bits Low to High - 1 of v, counted from the most significant bit, moved to the low end; 0 for
// High 0 or above 32.
uint32_t ExtractBitRange(uint32_t v, uint8_t low, uint8_t high);

class Sflow final : public common::flowadaptor::FlowAdaptor, private Callbacks {
 public:
  explicit Sflow(Config config);
  ~Sflow() override;

  // Parses the datagram and maps every flow sample it passes on; all or nothing per datagram.
  // An empty datagram is rejected without parsing.
  bool Decode(std::span<const uint8_t> datagram, common::flowadaptor::RecordGroup& out) override;

  // Fills `record` from one flow sample (`layers`: the three sample layers) and returns whether
  // it is kept. Only the record's setters are used.
  bool setSFlowToBVF(zyflow::BVF& record, const SFSample* layers);

  // Meters, for tests and status.
  common::metrics::LogOnceLogger& meter(std::string_view base) const;
  common::metrics::DeferredMeter& droppedEgressFlows() const { return *dropped_egress_; }
  common::metrics::DeferredMeter& mplsMeter(std::string_view prefix) const;

 private:
  // ---- Callbacks
  int callback_sflow_sample(const SFSample* layers) override;
  void callback_sflow_mpls_tunnel() override;
  void callback_sflow_mpls_vc() override;
  void callback_sflow_mpls_ftn() override;
  void callback_sflow_mpls_ldp_fec() override;
  void callback_sflow_unknown_warning(const char* format, const char* kind, const char* tag,
                                      uint32_t length) override;
  void callback_sflow_non_ip_warning(uint32_t ethertype, const char* dump) override;
  void callback_sflow_bad_packet_SS(const char* format, const char* text,
                                    const char* dump) override;
  void callback_sflow_bad_packet_SII(const char* format, const char* kind, uint32_t expected,
                                     uint32_t found) override;
  void callback_sflow_bad_packet_II(const char* format, uint32_t index, uint32_t count) override;
  void callback_sflow_bad_packet_IDump(const char* format, uint32_t offset,
                                       const char* dump) override;
  void callback_sflow_bad_packet_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                         uint32_t length, const char* dump) override;
  void callback_sflow_mispad_IIIDump(const char* format, uint64_t n, uint32_t offset,
                                     uint32_t length, const char* dump) override;
  void callback_sflow_mispad_SIIDump(const char* format, const char* tag, uint32_t offset,
                                     uint32_t index, const char* dump) override;

  // setSFlowToBVF with the time of the sample, Unix nanoseconds.
  bool MapSample(zyflow::BVF& record, const SFSample* layers, int64_t now_ns);

  // ---- custom values of the sample being mapped
  // A custom column name with its id in the catalogue, resolved once at construction. Columns of
  // one name share a slot, so the per-sample map from name to value is an array lookup.
  struct Column {
    std::string_view name;
    std::optional<uint32_t> id;
    uint16_t slot = 0;
  };
  struct Entry {
    const Column* column;
    custom value;
  };
  // The value under the column's name in this sample's map: the earlier one of that name, or a
  // new entry after the others. The caller sets its kind and value.
  custom& Slot(const Column& column);
  // Puts a value under a column, replacing an earlier value of the same name.
  void Put(const Column& column, const custom& value);
  void PutUint32(const Column& column, uint32_t v);
  void PutUint64(const Column& column, uint64_t v);
  void ClearCustoms();

  // The one extensible column of (enterprise, element), or null when none or several.
  const Column* OneColumn(uint32_t enterprise, uint16_t element) const;
  const Column* OneTarvex(uint16_t element) const { return OneColumn(enterprise_, element); }
  void populateUint32ExtColumn(uint32_t enterprise, uint16_t element, uint32_t value);
  void populateUint64ExtColumn(uint32_t enterprise, uint16_t element, uint64_t value);
  void populateNetIPExtColumn(uint32_t enterprise, uint16_t element,
                              std::span<const uint8_t> address);
  void populateAddress(uint16_t element, const SFLAddress& address);

  // The tunnel and RoCEv2 columns; returns the record layer. `scratch` receives a copy of an
  // inner layer whose size, rate or TTL the layout rewrites.
  const SFSample* TunnelColumns(const SFSample* layers, SFSample& scratch);
  // Layer 0's UDP length less the UDP and VXLAN headers, clamped at 0 (and counted).
  uint32_t InnerPacketSize(uint32_t udp_pdu_len);
  void MplsLabelColumns(const SFSample& layer);
  void MplsMeters(const SFSample& layer);
  void WriteCustomList(zyflow::BVF& record);

  using LogOnce = common::metrics::LogOnceLogger;
  std::shared_ptr<LogOnce> NewLogOnce(std::string_view base, common::metrics::LogLevel level) const;
  std::unique_ptr<common::metrics::DeferredMeter> NewMeter(std::string_view prefix) const;

  Config config_;
  uint32_t enterprise_;
  std::shared_ptr<LogOnce> mispad_, unknown_element_, bad_packet_, non_ip_, mpls_tunnel_, mpls_vc_,
      mpls_ftn_, mpls_ldp_fec_, non_if_data_source_, egress_flows_, neither_ingress_nor_egress_,
      unknown_custom_, short_udp_length_;
  std::unique_ptr<common::metrics::DeferredMeter> mpls_no_header_, mpls_no_extended_,
      mpls_matches_both_, mpls_matches_in_, mpls_matches_out_, mpls_matches_neither_,
      dropped_egress_;

  // Named columns and the extensible columns of every offered pair, resolved at construction.
  Column dscp_, ecn_, flow_start_, flow_end_, flow_duration_, device_sample_rate_, retransmitted_,
      latency_;
  struct ExtensiblePair {
    std::vector<Column> columns;
    std::vector<const common::util::ExtensibleColumn*> specs;  // same order
  };
  std::array<ExtensiblePair, kMaxTarvexElement + 1> tarvex_;
  ExtensiblePair top_label_, label2_, ttl_;

  // The datagram and the sample being decoded.
  common::flowadaptor::RecordGroup* out_ = nullptr;  // where the samples of this Decode go
  bool decode_ok_ = false;
  // The clock is read once per datagram: its samples arrived together, and a clock read costs
  // about a tenth of mapping a sample.
  int64_t datagram_now_ns_ = 0;
  // The sample's custom map: its first `customs_used_` entries in the order their names were
  // first put; the entries after them are kept for reuse, so mapping a sample allocates nothing.
  std::vector<Entry> customs_;
  size_t customs_used_ = 0;
  std::vector<std::string_view> slot_names_;  // the distinct column names, by slot
  std::vector<int> slot_entry_;               // per slot: its entry in customs_, or -1
};

// Makes the decoder; it cannot fail. Logs "sflow dropping egress packets" when asked to.
std::shared_ptr<Sflow> NewSflow(Config config);

}  // namespace flow::sflow
