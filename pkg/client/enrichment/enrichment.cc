/*
 * Takes a parsed record through the enrichment steps of its device. ProcessParsedRecord turns away
 * records of other devices; Enrich then sets sample rate, site market and packet size, and
 * Dispatch chooses further steps by app protocol. Steps write record fields directly but gather
 * custom columns in State, which Enrich puts into the message once the steps have succeeded. Names
 * and columns are resolved in the constructor. A MeterTally can hold counts back until Flush, and
 * the set of reported unknown protocols is shared by the whole process under its mutex.
 */
#include "pkg/client/enrichment/enrichment.h"

#include <fmt/format.h>

#include <mutex>
#include <unordered_set>
#include <utility>

namespace client::enrichment {
namespace {

using common::metrics::LogLevel;

// App protocols seen without a known set of steps, over the whole process: each is reported
// once, whichever device brings it.
std::mutex unknownProtocolsMu;
// Callers must hold unknownProtocolsMu. The set is allocated once and never freed, so it stays
// usable while static objects are destroyed at exit.
std::unordered_set<uint32_t>& UnknownProtocols() {
  static auto* set = new std::unordered_set<uint32_t>();
  return *set;
}

// Device subtypes that set ignore_interfaces_, compared exactly. Keep the array size equal to the
// number of names: a spare slot would be an empty string and match a device whose subtype is
// empty.
constexpr std::array<std::string_view, 8> kIgnoreICEnrichment = {
    "aws_subnet",   "gcp_subnet", "azure_subnet", "ibm_subnet",
    "oci_flow_log", "oci_subnet", "zyproxy",      "zysynth"};

// Enterprise number and element ids of the VLAN remap's extensible columns.
constexpr uint32_t kVlanEnterprise = 57000;
constexpr uint16_t kVlanInputPortField = 70;
constexpr uint16_t kVlanOutputPortField = 71;
constexpr uint16_t kVlanRewritesField = 72;

// Gives a name only if exactly one column is registered for the field. None and several both give
// nullopt, so no column is picked arbitrarily.
std::optional<std::string> SoleColumn(const common::util::ExtensibleColumnSet* cols,
                                      uint16_t field) {
  if (cols == nullptr) return std::nullopt;
  const auto& found = cols->ColumnsByField(kVlanEnterprise, field);
  if (found.size() != 1) return std::nullopt;
  return found.front().ColumnName;
}

// Runs steps in order until one fails. Each status is returned as it is made, never assigned:
// a status assignment costs more than most steps.
template <class First, class... Rest>
platform::Status RunSteps(First&& first, Rest&&... rest) {
  platform::Status status = first();
  // Ends the recursion: the last step has nothing after it, and its own status becomes the result.
  if constexpr (sizeof...(rest) > 0) {
    if (status) return RunSteps(std::forward<Rest>(rest)...);
  }
  return status;
}

}  // namespace

// The sample-rate limit is read from o_ because options has already been moved from, so o_ has to
// be initialised before max_sample_rate_.
FlowEnrichment::FlowEnrichment(FlowEnrichmentOptions options)
    : o_(std::move(options)),
      max_sample_rate_(o_.is_zyflow ? MAX_VALID_ZYFLOW_SAMPLE_RATE : MAX_VALID_SAMPLE_RATE) {
  if (o_.custom_columns == nullptr) o_.custom_columns = customs::NewCustomColumn({});
  // An empty map is treated like no map, so a null check alone tells whether there is anything to
  // remap.
  if (o_.vlan_map != nullptr && o_.vlan_map->empty()) o_.vlan_map = nullptr;
  // The cast gives null for a null resolver, so this flag means a NullLookup is present, not that
  // the resolver is missing.
  null_ifc_resolver_ =
      dynamic_cast<const interfaces::NullLookup*>(o_.ifc_resolver.get()) != nullptr;
  ignore_interfaces_ = false;
  for (std::string_view subtype : kIgnoreICEnrichment) {
    if (subtype == o_.device_subtype) ignore_interfaces_ = true;
  }
  sample_rate_overflows_ = common::metrics::NewLogOnceLogger(
      "client_", "SampleRateOverflows" + o_.metrics_tags, o_.logger, LogLevel::kError);
  missing_member_id_ = common::metrics::NewLogOnceLogger(
      "client_", "MissingMemberId" + o_.metrics_tags, o_.logger, LogLevel::kError);
  missing_market_id_ = common::metrics::NewLogOnceLogger(
      "client_", "MissingMarketId" + o_.metrics_tags, o_.logger, LogLevel::kError);
  foreign_records_ = std::make_unique<common::metrics::DeferredMeter>(
      "client_ForeignDeviceRecords" + o_.metrics_tags);

  const customs::CustomColumn& cols = *o_.custom_columns;
  site_market_col_ = cols.LookupColumn("site_market_id");
  // Filled by position, so the order here has to follow the member order of ifc_cols_.
  ifc_cols_ = {cols.LookupColumn("src_network_bndry"), cols.LookupColumn("dst_network_bndry"),
               cols.LookupColumn("src_connect_type"),  cols.LookupColumn("dst_connect_type"),
               cols.LookupColumn("INPUT_VRF"),         cols.LookupColumn("OUTPUT_VRF")};

  const common::util::ExtensibleColumnSet* ext = o_.extensible_cols.get();
  vlan_in_col_ = SoleColumn(ext, kVlanInputPortField);
  vlan_out_col_ = SoleColumn(ext, kVlanOutputPortField);
  vlan_count_col_ = SoleColumn(ext, kVlanRewritesField);

  // Speed and the two utilisations are written, the octets and any utilisation already on the
  // record are read; a name missing from the catalogue is reported on every counter record.
  const std::pair<std::string_view, uint32_t*> snmp[] = {{"ifHighSpeed", &snmp_cols_.speed},
                                                         {"ifInUtilization", &snmp_cols_.in_util},
                                                         {"ifOutUtilization", &snmp_cols_.out_util},
                                                         {"ifHCInOctets", &snmp_cols_.in_octets},
                                                         {"ifHCOutOctets", &snmp_cols_.out_octets}};
  for (const auto& [metric, id] : snmp) {
    // Uses the column the metric is mapped to, or the metric's own name when there is no mapping.
    const std::string column(common::AppColumn(metric).value_or(metric));
    if (auto found = cols.LookupColumn(column)) {
      *id = *found;
    } else if (!snmp_missing_col_) {
      // Keeps the first missing name only; ids of missing columns retain their initial value.
      snmp_missing_col_ = column;
    }
  }
}

platform::Result<std::unique_ptr<FlowEnrichment>> NewFlowEnrichment(FlowEnrichmentOptions options) {
  // GetStatus and MeterTally::Flush dereference the meter set without a check, so its presence is
  // enforced here, before an object exists.
  if (options.metrics == nullptr) {
    return platform::Fail("flow enrichment needs the device's meter set");
  }
  return std::unique_ptr<FlowEnrichment>(new FlowEnrichment(std::move(options)));
}

// The order matters: a bad sample rate ends the work before any other step, and the site market is
// stored in State ahead of the steps run by Dispatch. tally may be null, in which case
// EnrichSiteMarketID reports directly.
platform::Status FlowEnrichment::Enrich(zyflow::BVF record, zyflow::Message& message,
                                        MeterTally* tally) const {
  State state;
  state.Tally = tally;
  platform::Status status =
      RunSteps([&] { return EnrichSampleRate(record, state); },
               [&] { return EnrichSiteMarketID(record, state); },
               [&] { return EnrichMisc(record, state); }, [&] { return Dispatch(record, state); });
  if (!status) return status;
  // Reached only on success. After a failed step the gathered custom columns are dropped, but
  // fields already set on the record keep their new values.
  state.Customs.Set(*o_.custom_columns, record, message);
  return {};
}

platform::Status FlowEnrichment::Dispatch(zyflow::BVF record, State& state) const {
  const common::AppProtocolID app = common::AppProtocolFromFlowWithoutCustoms(&record);
  // A step that is not configured counts as success, so the steps after it still run.
  const auto optional = [&](const auto& step) -> platform::Status {
    return step == nullptr ? platform::Status{} : step->Enrich(record, state);
  };
  switch (app) {
    case common::APP_PROTO_FLOW:
    case common::APP_PROTO_DNS:
    case common::APP_PROTO_HTTP:
    case common::APP_PROTO_TLS:
    case common::APP_PROTO_DHCP:
    case common::APP_PROTO_DNS_ANALYTICS:
      // The VLAN remap comes ahead of the BGP step, which finds its VRFs by the record's input and
      // output ports.
      return RunSteps([&] { return EnrichVlanRemap(record, state); },
                      [&] { return optional(o_.bgp); }, [&] { return EnrichGeo(record, state); },
                      [&] { return EnrichInterfaces(record, state); },
                      [&] { return optional(o_.ultimate_exit); });
    case common::APP_PROTO_SNMP:
    case common::APP_PROTO_ST:
      // On an agent these records get none of the protocol-specific steps, yet still pass as
      // enriched.
      if (o_.is_agent) return {};
      return RunSteps([&] { return EnrichInterfaces(record, state); },
                      [&] { return EnrichSnmpUtilization(record, state); });
    case common::APP_PROTO_ZYMETRICS:
      return optional(o_.transport_address);
    default:
      // Accepts by numeric range, both ends included. A protocol added between the two values
      // passes silently; one outside the range is reported until it gets a case. Either way the
      // record is kept.
      if (app >= common::APP_PROTO_KV && app <= common::APP_PROTO_BGP_METRICS) return {};
      ReportUnknownProtocol(app);
      return {};
  }
}

void FlowEnrichment::ReportUnknownProtocol(uint32_t app_protocol) const {
  {
    // The lock covers just the insert, so no thread waits for another's logging. insert reports
    // whether the value was new, which makes check and registration a single step.
    std::lock_guard lock(unknownProtocolsMu);
    if (!UnknownProtocols().insert(app_protocol).second) return;
  }
  o_.logger.Error().Int("app_protocol", app_protocol).Msg("unknown app_protocol");
}

platform::Status FlowEnrichment::EnrichSampleRate(zyflow::BVF record, State&) const {
  // The configured rate replaces 0 before the limit is checked, so a configured rate above the
  // limit fails the record as well. A rate equal to the limit is accepted.
  if (record.SampleRate() == 0) record.SetSampleRate(o_.sample_rate);
  if (record.SampleRate() > max_sample_rate_) {
    sample_rate_overflows_->LogOnceAndUpdateMetric(
        "received flow with invalid sample rate {}; configured rate is {}", record.SampleRate(),
        o_.sample_rate);
    return platform::Fail(ErrorBadRate);
  }
  return {};
}

platform::Status FlowEnrichment::EnrichSiteMarketID(zyflow::BVF record, State& state) const {
  // A missing column does not fail the record. With a tally, the first such record goes through
  // the log-once logger and later ones are just counted: of five records before a Flush, one is
  // reported here and four are marked by Flush.
  if (!site_market_col_) {
    MeterTally* tally = state.Tally;
    if (tally != nullptr && tally->missing_market_seen_) {
      ++tally->missing_market_ids_;
      return {};
    }
    missing_market_id_->LogOnceAndUpdateMetric("{} not found in custom column lookup for {}",
                                               "site_market_id", record.DeviceId());
    if (tally != nullptr) tally->missing_market_seen_ = true;
    return {};
  }
  if (o_.ifc_resolver == nullptr) return {};
  auto [market, ok] = o_.ifc_resolver->LookupSiteMarketByDevice(record.DeviceId());
  // A device without a known market is left without the column. The value also goes into State,
  // where later steps can read it.
  if (ok) {
    state.Customs.AddId(*site_market_col_, market);
    state.SiteMarketID = market;
  }
  return {};
}

platform::Status FlowEnrichment::EnrichMisc(zyflow::BVF record, State&) const {
  if (record.SampledPacketSize() == 0) {
    // Counts no packets as one to avoid dividing by zero. 3000 bytes in 2 packets give 1500; 1000
    // bytes in 3 packets give 333, as the division drops the remainder.
    const uint64_t pkts = record.InPkts() == 0 ? 1 : record.InPkts();
    record.SetSampledPacketSize(static_cast<uint32_t>(record.InBytes() / pkts));
  }
  return {};
}

platform::Status FlowEnrichment::EnrichGeo(zyflow::BVF record, State&) const {
  // Without a geo database, unset countries are marked NotLoadedCountry; region and city are left
  // as they are.
  if (o_.geo == nullptr) {
    if (record.SrcGeo() == 0) record.SetSrcGeo(NotLoadedCountry);
    if (record.DstGeo() == 0) record.SetDstGeo(NotLoadedCountry);
    return {};
  }
  // The IPv4 address in its IPv4-mapped IPv6 form when there is one, else the IPv6 bytes.
  const auto lookup = [&](uint32_t ipv4, zyflow::Bytes ipv6) {
    if (ipv4 == 0) return o_.geo->SearchBestFromHostGeo(ipv6);
    std::array<uint8_t, 16> key{};
    key[10] = key[11] = 0xFF;
    key[12] = static_cast<uint8_t>(ipv4 >> 24);
    key[13] = static_cast<uint8_t>(ipv4 >> 16);
    key[14] = static_cast<uint8_t>(ipv4 >> 8);
    key[15] = static_cast<uint8_t>(ipv4);
    return o_.geo->SearchBestFromHostGeo(key);
  };
  // NotLoadedCountry counts as unset, so a record marked earlier without a database is looked up
  // now. Any other country is kept, together with its region and city.
  if (record.SrcGeo() == 0 || record.SrcGeo() == NotLoadedCountry) {
    const GeoResult g = lookup(record.Ipv4SrcAddr(), record.Ipv6SrcAddr());
    record.SetSrcGeo(g.country);
    record.SetSrcGeoRegion(g.region);
    record.SetSrcGeoCity(g.city);
  }
  if (record.DstGeo() == 0 || record.DstGeo() == NotLoadedCountry) {
    const GeoResult g = lookup(record.Ipv4DstAddr(), record.Ipv6DstAddr());
    record.SetDstGeo(g.country);
    record.SetDstGeoRegion(g.region);
    record.SetDstGeoCity(g.city);
  }
  return {};
}

std::string FlowEnrichment::GetStatus() const {
  const common::metrics::ClientDeviceMetrics& m = *o_.metrics;
  std::string out = "Enrichment: \n";
  // Both branches give the same line format: the step prints its own meters, and without a step
  // the device's meters are used.
  if (o_.bgp != nullptr) {
    out += o_.bgp->GetStatus();
  } else {
    const auto whole = [](const common::metrics::MeterPtr& meter) {
      return meter == nullptr ? int64_t{0} : static_cast<int64_t>(meter->Rate1());
    };
    const auto& bgp = m.BGPEnrichment;
    fmt::format_to(std::back_inserter(out), " - BGP: Lookups: {}, NoRoute: {}, Errors: {}\n",
                   whole(bgp.Lookups), whole(bgp.NoRoute), whole(bgp.Errors));
  }
  const auto line = [&](std::string_view name, const common::metrics::MeterPtr& meter) {
    // A null meter prints as 0.00 instead of dropping its line.
    const double r1 = meter == nullptr ? 0 : meter->Rate1();
    const double r15 = meter == nullptr ? 0 : meter->Rate15();
    fmt::format_to(std::back_inserter(out), "* {} Rate1: {:.2f}. Rate15: {:.2f}\n", name, r1, r15);
  };
  line("InterfaceEnrichmentTotalFlows", m.InterfaceEnrichment.TotalFlows);
  line("InterfaceEnrichmentValidFlows", m.InterfaceEnrichment.ValidFlows);
  line("InterfaceEnrichmentMissingMetadataFlows", m.InterfaceEnrichment.MissingMetadataFlows);
  line("InterfaceEnrichmentUEInterfaceEnrichedFlows", m.UEEnrichment.EnrichedFlows);
  return out;
}

// Covers the meters created in the constructor. The BGP step's own logger is not among them; its
// destructor unregisters that one.
void FlowEnrichment::Unregister() {
  common::metrics::Unregister(sample_rate_overflows_, missing_member_id_, missing_market_id_,
                              foreign_records_);
}

// Counts every foreign record but returns true for the first call only, also when several threads
// arrive together, so that the caller logs once per FlowEnrichment.
bool FlowEnrichment::CountForeignRecord() const {
  foreign_records_->Mark(1);
  bool expected = false;
  // The strong form cannot fail spuriously; the weak form could, and would then lose the only log
  // message.
  return foreign_logged_.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

// Moves the held-back counts to the shared meters and sets them to zero, so a second call in a row
// adds nothing. A count whose meter is null is discarded.
void MeterTally::Flush() {
  const common::metrics::InterfaceEnrichment& m = e_.o_.metrics->InterfaceEnrichment;
  const auto mark = [](const common::metrics::MeterPtr& meter, int64_t& n) {
    if (n > 0 && meter != nullptr) meter->Mark(n);
    n = 0;
  };
  mark(m.TotalFlows, total_flows_);
  mark(m.ValidFlows, valid_flows_);
  mark(m.MissingMetadataFlows, missing_metadata_flows_);
  if (missing_market_ids_ > 0) e_.missing_market_id_->GetDeferredMeter().Mark(missing_market_ids_);
  missing_market_ids_ = 0;
  // Makes the next record without the market column go through the log-once logger again before
  // counting resumes.
  missing_market_seen_ = false;
}

// False means the record was not fully enriched: it belongs to another device or a step failed.
// The reason for a failed step is not passed on.
bool ProcessParsedRecord(const FlowEnrichment& enrichment, common::DeviceID device_id,
                         zyflow::BVF record, zyflow::Message& message, const Logger& log,
                         MeterTally* tally) {
  // Widened to 64 bits so that the unsigned record id and the device's value are compared as
  // signed numbers without losing bits.
  if (int64_t{record.DeviceId()} != device_id.value) {
    if (!enrichment.CountForeignRecord()) return false;
    log.Error()
        .Int("mismatched_device_id", record.DeviceId())
        .Msg("Received traffic for a device that does not match the current device");
    return false;
  }
  return enrichment.Enrich(record, message, tally).has_value();
}

// Splits the owning record into its view and its message for the overload above and leaves the
// tally at its default.
bool ProcessParsedRecord(const FlowEnrichment& enrichment, common::DeviceID device_id,
                         zyflow::Record& record, const Logger& log) {
  return ProcessParsedRecord(enrichment, device_id, *record, record.message(), log);
}

}  // namespace client::enrichment
