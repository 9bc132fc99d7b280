// Per-record enrichment of a device client: FlowEnrichment completes every record before the
// packer batches it, by steps chosen from the record's app protocol.
//
//   auto fe = client::enrichment::NewFlowEnrichment({
//       .device_subtype = "router",
//       .custom_columns = columns,
//       .ifc_resolver = std::make_shared<client::interfaces::NullLookup>(),
//       .sample_rate = 100,
//       .logger = device_logger,
//       .metrics = device_metrics,
//       .metrics_tags = common::metrics::MkCidDidTags(cid, did),
//       .is_agent = true,
//   });
//   // on each worker, for each record of the device:
//   if (ProcessParsedRecord(**fe, device_id, record, device_logger)) { /* on to the packer */ }
//   // when the client stops:
//   (*fe)->Unregister();
//
// Enrich is safe to call from many threads at once, each with its own record. Everything a
// step needs is fixed at construction; the steps keep their per-record findings in a State of
// the call and the custom values they collect are written into the record once, at the end.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kit/v1/logger/logger.h"
#include "pkg/client/datastore/datastore.h"
#include "pkg/client/interfaces/interfaces.h"
#include "pkg/common/common.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/util/extensible_columns.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace client::enrichment {

using Logger = kit::v1::logger::Logger;

// Returned by Enrich for a record whose sample rate no exporter can mean; the record is dropped.
inline constexpr platform::ErrorKind ErrorBadRate{"Bad sampling rate"};

// Highest sample rate accepted on a record of a flow client: above it the packer's scaling of
// the rate by 100 would leave 32 bits.
inline constexpr uint32_t MAX_VALID_SAMPLE_RATE = 21474836;
// The same for a "zyflow" client, whose records come already scaled.
inline constexpr uint32_t MAX_VALID_ZYFLOW_SAMPLE_RATE = 2147483600;

// The two characters "--" as a 16-bit country code: no country known.
inline constexpr uint32_t NotLoadedCountry = 11565;

// What the interface step found out about a record's interfaces.
struct InterfaceEnrichmentResult {
  uint32_t SrcNetClass = 0;  // network boundary of the input interface
  uint32_t DstNetClass = 0;
  uint32_t SrcConnType = 0;  // connectivity type of the input interface
  uint32_t DstConnType = 0;
  uint64_t InputVRFRD = 0;  // route distinguisher of the input interface's VRF
  uint64_t OutputVRFRD = 0;
  bool OkIC = false;       // metadata was found for at least one side
  uint32_t SpeedMbps = 0;  // speed of the input interface
};

class MeterTally;

// The per-record value every step reads and extends.
struct State {
  customs::Updates Customs;  // custom values to write into the record at the end
  uint32_t SiteMarketID = 0;
  InterfaceEnrichmentResult InterfaceResult;
  MeterTally* Tally = nullptr;  // set: the per-record meters are counted there
};

// A step of the pipeline provided from outside this package (routes, ultimate exit, transport
// addresses). It changes the record in place and adds to the State; an error ends Enrich for
// the record, which is then dropped. Implementations are safe for concurrent use.
class Step {
 public:
  virtual ~Step() = default;
  virtual platform::Status Enrich(zyflow::BVF record, State& state) const = 0;
};

// The route step, which also reports on itself in the status text.
class BGPStep : public Step {
 public:
  // One or more lines, each ending in "\n".
  virtual std::string GetStatus() const = 0;
};

// Country, region and city of an address.
struct GeoResult {
  uint32_t country = NotLoadedCountry;
  uint32_t region = 0;
  uint32_t city = 0;
};

// A geography source: the best match for a 16-byte address (IPv4 in its IPv4-mapped form);
// no match gives country "--", region 0, city 0. Safe for concurrent use.
class GeoLookup {
 public:
  virtual ~GeoLookup() = default;
  virtual GeoResult SearchBestFromHostGeo(std::span<const uint8_t> address) const = 0;
};

// Everything a device's FlowEnrichment is built from. Optional sources may be left empty.
struct FlowEnrichmentOptions {
  std::string device_subtype;
  // Geography; without it unknown countries become "--".
  std::shared_ptr<const GeoLookup> geo;
  // The route step; without it records keep their route fields, and the status shows the
  // device's BGPEnrichment meters.
  std::shared_ptr<const BGPStep> bgp;
  std::shared_ptr<const common::util::ExtensibleColumnSet> extensible_cols;
  // The device's custom columns; empty when absent.
  std::shared_ptr<const customs::CustomColumn> custom_columns;
  // Interface metadata; without it the interface step logs a warning for every flow record.
  std::shared_ptr<const interfaces::InterfaceLookup> ifc_resolver;
  uint32_t sample_rate = 1;  // the device's configured rate, for records that carry 0
  bool is_zyflow = false;    // the client's flow type is "zyflow"
  Logger logger;
  // Physical interface and VLAN to logical interface; absent or empty: no remap.
  std::shared_ptr<const datastore::VlanMap> vlan_map;
  // Required: the device's meter set.
  std::shared_ptr<const common::metrics::ClientDeviceMetrics> metrics;
  // The device's tag text, behind the names of the log-once meters.
  std::string metrics_tags;
  // Records of interface counters and streaming telemetry are left as they are.
  bool is_agent = true;
  // The ultimate-exit step, run last for flow records; skipped when absent.
  std::shared_ptr<const Step> ultimate_exit;
  // The transport-address step for metric records; skipped when absent.
  std::shared_ptr<const Step> transport_address;
};

class FlowEnrichment {
 public:
  // Completes `record` in place by its app protocol and writes the collected custom values into
  // its custom list. Fails only with ErrorBadRate; the record then carries its filled-in rate but
  // none of the collected values. `message` is the one the record lives in. With a tally, the
  // meters marked for nearly every record are counted there and marked when it is flushed.
  platform::Status Enrich(zyflow::BVF record, zyflow::Message& message,
                          MeterTally* tally = nullptr) const;
  platform::Status Enrich(zyflow::Record& record) const {
    return Enrich(*record, record.message());
  }

  // "Enrichment: \n", the route step's lines, then the rates of the interface and
  // ultimate-exit meters.
  std::string GetStatus() const;

  // Takes the log-once meters out of the registry.
  void Unregister();

  // The steps, each (record, State) -> error; public so that each can be exercised alone.
  platform::Status EnrichSampleRate(zyflow::BVF record, State& state) const;
  platform::Status EnrichSiteMarketID(zyflow::BVF record, State& state) const;
  platform::Status EnrichMisc(zyflow::BVF record, State& state) const;
  platform::Status EnrichGeo(zyflow::BVF record, State& state) const;
  platform::Status EnrichVlanRemap(zyflow::BVF record, State& state) const;
  platform::Status EnrichInterfaces(zyflow::BVF record, State& state) const;
  platform::Status EnrichSnmpUtilization(zyflow::BVF record, State& state) const;

  uint32_t max_sample_rate() const { return max_sample_rate_; }

  // Counts a record of another device on client_ForeignDeviceRecords; true only for the first,
  // which the caller logs, so that a misrouted stream cannot flood the log.
  bool CountForeignRecord() const;

 private:
  friend platform::Result<std::unique_ptr<FlowEnrichment>> NewFlowEnrichment(
      FlowEnrichmentOptions options);
  explicit FlowEnrichment(FlowEnrichmentOptions options);

  friend class MeterTally;
  // Runs the steps of the record's app protocol after the common ones.
  platform::Status Dispatch(zyflow::BVF record, State& state) const;
  void ReportUnknownProtocol(uint32_t app_protocol) const;

  FlowEnrichmentOptions o_;
  uint32_t max_sample_rate_;
  bool ignore_interfaces_;  // the subtype is one whose interfaces are not looked up
  bool null_ifc_resolver_;  // the interface source is a NullLookup
  std::shared_ptr<common::metrics::LogOnceLogger> sample_rate_overflows_;
  std::shared_ptr<common::metrics::LogOnceLogger> missing_member_id_;
  std::shared_ptr<common::metrics::LogOnceLogger> missing_market_id_;
  std::unique_ptr<common::metrics::DeferredMeter> foreign_records_;
  mutable std::atomic<bool> foreign_logged_{false};

  // Column ids looked up once: the catalogue does not change after start.
  std::optional<uint32_t> site_market_col_;
  struct InterfaceColumns {
    std::optional<uint32_t> src_bndry, dst_bndry, src_conn, dst_conn, input_vrf, output_vrf;
  } ifc_cols_;
  // Names of the extensible columns of the VLAN remap (input port, output port, rewrites), each
  // set only when exactly one column is configured for it.
  std::optional<std::string> vlan_in_col_, vlan_out_col_, vlan_count_col_;
  // The SNMP utilisation columns, or the name of the first one the catalogue lacks.
  struct SnmpColumns {
    uint32_t speed = 0, in_util = 0, out_util = 0, in_octets = 0, out_octets = 0;
  } snmp_cols_;
  std::optional<std::string> snmp_missing_col_;
};

// The marks of the meters that Enrich updates for nearly every record (the interface step's
// flow counts, the missing site-market column), summed over the records that one task enriches
// in a row and marked once, by Flush or at the end of the tally's life: one atomic update per
// meter and batch instead of several per record. Log-once lines are written at the same record
// as without a tally. One task uses a tally at a time; it must not outlive its enrichment.
class MeterTally {
 public:
  explicit MeterTally(const FlowEnrichment& enrichment) : e_(enrichment) {}
  MeterTally(const MeterTally&) = delete;
  MeterTally& operator=(const MeterTally&) = delete;
  ~MeterTally() { Flush(); }

  void Flush();

 private:
  friend class FlowEnrichment;

  const FlowEnrichment& e_;
  int64_t total_flows_ = 0;
  int64_t valid_flows_ = 0;
  int64_t missing_metadata_flows_ = 0;
  int64_t missing_market_ids_ = 0;  // after the first of the batch, which went to the logger
  bool missing_market_seen_ = false;
};

// Builds a device's enrichment. Fails only when the meter set is missing.
platform::Result<std::unique_ptr<FlowEnrichment>> NewFlowEnrichment(FlowEnrichmentOptions options);

// Interface utilisation in percent, rounded half up, from the octets of one 300-second poll and
// the interface speed in Mbit/s; 0 for no octets (and for a speed of 0).
uint64_t IfUtilization(uint64_t octet_delta, uint64_t mbps_avail);

// What an enrichment worker does with one record taken from the parsed queue: a record of
// another device is dropped, counted, and logged at error level the first time; a record that
// Enrich refuses is dropped silently (Enrich counts it); true for a record that goes on to the
// packer.
bool ProcessParsedRecord(const FlowEnrichment& enrichment, common::DeviceID device_id,
                         zyflow::Record& record, const Logger& log);
// The same for a record that lives in `message` (a record group's arena), counting the
// per-record meters in `tally` when one is given.
bool ProcessParsedRecord(const FlowEnrichment& enrichment, common::DeviceID device_id,
                         zyflow::BVF record, zyflow::Message& message, const Logger& log,
                         MeterTally* tally = nullptr);

}  // namespace client::enrichment
