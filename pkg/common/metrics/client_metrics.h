// The meter sets of a flow client: one ClientDeviceMetrics per device (with its BGP, enrichment
// and SNMP sub-sets) and the leader set of parent meters.
//
// Names are the base name, then the flow-type tag or a fixed tag where there is one, then the
// device's tag text T (for example client_Pkts^ft=sflow^cid=1^device_subtype=x^did=2).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/metrics/named.h"
#include "pkg/common/metrics/pairs.h"
#include "platform/prometheus/collector.h"

namespace common::metrics {

using MeterPtr = std::shared_ptr<lm::Meter>;
using GaugePtr = std::shared_ptr<NamedGauge>;
using HistogramPtr = std::shared_ptr<NamedHistogram>;

// Marks one event on a meter that may be unset.
inline void MarkOne(const MeterPtr& meter) {
  if (meter != nullptr) meter->Mark(1);
}

// Parent meters that the per-transport meters of a device set also mark. Members left unset
// make those meters plain named meters.
struct ClientLeaderMetrics : Unregisterer {
  MeterPtr UDPPkts, HTTPPkts, UDPTotal, HTTPTotal, InfluxTotal, OtherPkts, TotalFlowsOut;
  void Unregister() override;
};

struct BGPMetrics : Unregisterer {
  GaugePtr BGPTotal;
  MeterPtr BGPUpdates, BGPWithdrawals;
  GaugePtr BGPVrfTotal;
  MeterPtr BGPVrfUpdates, BGPVrfWithdrawals, BGPVrfRDUpdates, BGPVrfRDCollisions;
  GaugePtr BGPLuTotal;
  MeterPtr BGPLuUpdates, BGPLuWithdrawals, BGPErrors;
  std::shared_ptr<LogOnceLogger> BGPBadAdverts;
  void Unregister() override;
};

struct BGPEnrichment : Unregisterer {
  MeterPtr Lookups, Lookups6, NoRoute, NoRoute6, VrfMatches, LuMatches, UnicastMatches, VrfMatches6,
      LuMatches6, UnicastMatches6, Errors;
  void Unregister() override;
};

struct UEEnrichment : Unregisterer {
  MeterPtr EnrichedFlows;
  void Unregister() override;
};

struct InterfaceEnrichment : Unregisterer {
  MeterPtr TotalFlows, ValidFlows, MissingMetadataFlows;
  void Unregister() override;
};

struct TransportAddressEnrichment : Unregisterer {
  MeterPtr LocalAttempts, LocalHits, RemoteAttempts, RemoteHits;
  void Unregister() override;
};

struct ClientSnmpMetrics : Unregisterer {
  MeterPtr SnmpErrors, SnmpBulkErrors;
  GaugePtr SnmpSeen, SnmpIntTotal, SnmpIntChanged, SnmpIntDeleted, SnmpIntChurn;
  std::shared_ptr<NamedTimer> SnmpCounterTime;
  void Unregister() override;
};

// Metric families the "/expo" receiver dropped, one meter per reason: the queue held as many
// families as it takes (client_ExpoDrops^reason=queue_full + T), or their decoded size did not fit
// in its byte budget (client_ExpoDrops^reason=over_budget + T). Each enters the registry with its
// first drop.
struct ExpoDropMetrics : Unregisterer {
  std::shared_ptr<DeferredMeter> QueueFull, OverBudget;
  void Unregister() override;
};

struct ClientDeviceMetrics : Unregisterer {
  MeterPtr UDPPkts, HTTPPkts, UDPTotal, HTTPTotal, InfluxTotal, OtherPkts;
  std::shared_ptr<ProtocolMeter> TotalFlowsOut;
  MeterPtr UserCPUTime, SysCPUTime;
  GaugePtr RawBacklog, ParsedBacklog, PackerBacklog, FastDataBacklog, HTTPBacklog;
  HistogramPtr OrigSampleRate, NewSampleRate, SampleRateAdjustment;
  MeterPtr STErrors;
  GaugePtr STSeen, STIntTotal, STIntChanged;
  // Rows the telemetry subscriber's interface tables pushed out to stay within their bounds
  // (client_STInterfaceEvictions + T); enters the registry with its first eviction.
  std::shared_ptr<DeferredMeter> STIntEvictions;
  BGPMetrics BGP4, BGP6;
  struct BGPEnrichment BGPEnrichment;
  struct InterfaceEnrichment InterfaceEnrichment;
  struct UEEnrichment UEEnrichment;
  struct TransportAddressEnrichment TransportAddressEnrichment;
  struct ClientSnmpMetrics ClientSnmpMetrics;
  MeterPtr Sampled, Unsampled;
  HistogramPtr ZyFlowTimestampOffset;
  struct ExpoDropMetrics ExpoDrops;

  // Removes every name of the set and its sub-sets, per-protocol and deferred meters included,
  // and takes their meters off the arbiter.
  void Unregister() override;
};

// Registers every member (the protocol meter registers per app protocol on first use).
// `device_tags` is T; the flow type "zyflow" gets the tag ^ft=null.
std::unique_ptr<ClientDeviceMetrics> NewClientDeviceMetrics(const Logger& logger,
                                                            std::string_view device_tags,
                                                            std::string_view flow_type,
                                                            const ClientLeaderMetrics& leader);
BGPMetrics NewBGPMetrics(const Logger& logger, std::string_view device_tags, bool ipv6);
BGPEnrichment NewBGPEnrichment(std::string_view device_tags);
UEEnrichment NewUEEnrichment(std::string_view device_tags);
InterfaceEnrichment NewInterfaceEnrichment(std::string_view device_tags);
TransportAddressEnrichment NewTransportAddressEnrichment(std::string_view device_tags);
ClientSnmpMetrics NewClientSnmpMetrics(std::string_view device_tags);
ExpoDropMetrics NewExpoDropMetrics(std::string_view device_tags);

// The "/expo" drops on a Prometheus page: the family client_ExpoDrops, a counter with the variable
// label "reason" (queue_full, over_budget), whose series read the meters' counts when gathered.
// Unset meters are left out.
platform::prometheus::CollectorPtr NewExpoDropsFamily(const ExpoDropMetrics& drops);

}  // namespace common::metrics
