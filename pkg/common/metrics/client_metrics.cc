/*
 * Creates the named metrics of a client device and takes them out again. Each New function builds
 * its names by joining a prefix, a metric part and the caller's suffix t, and returns a filled
 * struct whose Unregister passes the same members on. NewClientDeviceMetrics puts the smaller sets
 * together and ties some of its meters to those of a leader. NewExpoDropsFamily shows the drop
 * meters a second way, as one labelled Prometheus counter family that reads them when gathered.
 */
#include "pkg/common/metrics/client_metrics.h"

#include <prometheus/client_metric.h>
#include <prometheus/metric_type.h>

#include <utility>
#include <vector>

namespace common::metrics {
namespace {

// Joins up to three pieces into one string with a single reservation. The views need to live only
// for the call, as the result owns its characters.
std::string Cat(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string s;
  s.reserve(a.size() + b.size() + c.size());
  s += a;
  s += b;
  s += c;
  return s;
}

}  // namespace

void ClientLeaderMetrics::Unregister() {
  // The qualifier is needed: inside this member function a plain Unregister would find the member
  // itself, which takes no arguments.
  metrics::Unregister(UDPPkts, HTTPPkts, UDPTotal, HTTPTotal, InfluxTotal, OtherPkts,
                      TotalFlowsOut);
}

void BGPMetrics::Unregister() {
  // These are the 13 members NewBGPMetrics fills in, the log-once BGPBadAdverts among them; a
  // metric added there has to be added here too, or it is left out when the set is taken down.
  metrics::Unregister(BGPTotal, BGPUpdates, BGPWithdrawals, BGPVrfTotal, BGPVrfUpdates,
                      BGPVrfWithdrawals, BGPVrfRDUpdates, BGPVrfRDCollisions, BGPLuTotal,
                      BGPLuUpdates, BGPLuWithdrawals, BGPErrors, BGPBadAdverts);
}

void BGPEnrichment::Unregister() {
  metrics::Unregister(Lookups, Lookups6, NoRoute, NoRoute6, VrfMatches, LuMatches, UnicastMatches,
                      VrfMatches6, LuMatches6, UnicastMatches6, Errors);
}

void UEEnrichment::Unregister() { metrics::Unregister(EnrichedFlows); }

void InterfaceEnrichment::Unregister() {
  metrics::Unregister(TotalFlows, ValidFlows, MissingMetadataFlows);
}

void TransportAddressEnrichment::Unregister() {
  metrics::Unregister(LocalAttempts, LocalHits, RemoteAttempts, RemoteHits);
}

void ClientSnmpMetrics::Unregister() {
  metrics::Unregister(SnmpErrors, SnmpBulkErrors, SnmpSeen, SnmpIntTotal, SnmpIntChanged,
                      SnmpIntDeleted, SnmpIntChurn, SnmpCounterTime);
}

void ExpoDropMetrics::Unregister() { metrics::Unregister(QueueFull, OverBudget); }

void ClientDeviceMetrics::Unregister() {
  // The nested sets, such as BGP4 and ClientSnmpMetrics, go into the same call as the single
  // metrics. The list covers each field that NewClientDeviceMetrics sets, and the two must be kept
  // in step.
  metrics::Unregister(UDPPkts, HTTPPkts, UDPTotal, HTTPTotal, InfluxTotal, OtherPkts, TotalFlowsOut,
                      UserCPUTime, SysCPUTime, RawBacklog, ParsedBacklog, PackerBacklog,
                      FastDataBacklog, HTTPBacklog, OrigSampleRate, NewSampleRate,
                      SampleRateAdjustment, STErrors, STSeen, STIntTotal, STIntChanged,
                      STIntEvictions, BGP4, BGP6, BGPEnrichment, InterfaceEnrichment, UEEnrichment,
                      TransportAddressEnrichment, ClientSnmpMetrics, Sampled, Unsampled,
                      ZyFlowTimestampOffset, ExpoDrops);
}

// Builds the full set for one device. The suffix t follows straight after each name, so a
// non-empty one has to bring its own leading ^, as in "^key=value". The caller owns the result and
// calls Unregister on it when the metrics should go.
std::unique_ptr<ClientDeviceMetrics> NewClientDeviceMetrics(const Logger& logger,
                                                            std::string_view t,
                                                            std::string_view flow_type,
                                                            const ClientLeaderMetrics& leader) {
  // The HTTP meters below always carry ft=zyflow. A device whose own flow type is zyflow gets
  // ft=null for its UDP meters, since otherwise both would be called "client_Pkts^ft=zyflow" plus
  // t. With flow type sflow the UDP name is "client_Pkts^ft=sflow" plus t.
  const std::string f = flow_type == "zyflow" ? std::string("^ft=null") : Cat("^ft=", flow_type);
  auto m = std::make_unique<ClientDeviceMetrics>();
  // This and the next five meters are each registered together with the leader's meter of the same
  // field name.
  m->UDPPkts = RegisterMultiMeter(Cat("client_Pkts", f, t), leader.UDPPkts);
  m->HTTPPkts = RegisterMultiMeter(Cat("client_Pkts^ft=zyflow", t), leader.HTTPPkts);
  m->OtherPkts = RegisterMultiMeter(Cat("client_Pkts^ft=other", t), leader.OtherPkts);
  m->UDPTotal = RegisterMultiMeter(Cat("client_Total", f, t), leader.UDPTotal);
  m->HTTPTotal = RegisterMultiMeter(Cat("client_Total^ft=zyflow", t), leader.HTTPTotal);
  m->InfluxTotal = RegisterMultiMeter(Cat("client_Total^ft=influx", t), leader.InfluxTotal);
  // The total here is a new meter of the device's own, not leader.TotalFlowsOut.
  m->TotalFlowsOut = RegisterProtocolMeterWithTotal(Cat("client_DownsampleFPS", t), lm::NewMeter());
  m->UserCPUTime = RegisterMeter(Cat("client_UserCpu", t));
  m->SysCPUTime = RegisterMeter(Cat("client_SysCpu", t));
  m->RawBacklog = RegisterGauge(Cat("client_RawBacklog", t));
  m->ParsedBacklog = RegisterGauge(Cat("client_ParsedBacklog", t));
  m->PackerBacklog = RegisterGauge(Cat("client_PackerBacklog", t));
  m->FastDataBacklog = RegisterGauge(Cat("client_FastDataBacklog", t));
  m->HTTPBacklog = RegisterGauge(Cat("client_HTTPBacklog", t));
  m->OrigSampleRate = RegisterHistogram(Cat("client_OrigSampleRate", t));
  m->NewSampleRate = RegisterHistogram(Cat("client_NewSampleRate", t));
  m->SampleRateAdjustment = RegisterHistogram(Cat("client_SampleRateAdjustment", t));
  // The two address families share one builder; the flag only changes the name prefix, which keeps
  // their series apart.
  m->BGP4 = NewBGPMetrics(logger, t, false);
  m->BGP6 = NewBGPMetrics(logger, t, true);
  m->BGPEnrichment = NewBGPEnrichment(t);
  m->InterfaceEnrichment = NewInterfaceEnrichment(t);
  m->UEEnrichment = NewUEEnrichment(t);
  m->TransportAddressEnrichment = NewTransportAddressEnrichment(t);
  m->STErrors = RegisterMeter(Cat("client_STErrors", t));
  m->STSeen = RegisterGauge(Cat("client_STSeen", t));
  m->STIntTotal = RegisterGauge(Cat("client_STInterfaceTotal", t));
  m->STIntChanged = RegisterGauge(Cat("client_STInterfaceChanged", t));
  // Constructed directly with its full name, not through a Register function like its neighbours;
  // the two meters of NewExpoDropMetrics are made the same way.
  m->STIntEvictions = std::make_shared<DeferredMeter>(Cat("client_STInterfaceEvictions", t));
  m->ClientSnmpMetrics = NewClientSnmpMetrics(t);
  m->Sampled = RegisterMeter(Cat("client_Sampled", t));
  m->Unsampled = RegisterMeter(Cat("client_Unsampled", t));
  m->ZyFlowTimestampOffset = RegisterHistogram(Cat("client_ZyFlowTimestampOffset", t));
  m->ExpoDrops = NewExpoDropMetrics(t);
  return m;
}

BGPMetrics NewBGPMetrics(const Logger& logger, std::string_view t, bool ipv6) {
  // The 6 belongs to the prefix, so the same field gives "client_BGPUpdates" for IPv4 and
  // "client_BGP6Updates" for IPv6, each followed by t.
  const std::string p = ipv6 ? "client_BGP6" : "client_BGP";
  BGPMetrics m;
  m.BGPTotal = RegisterGauge(Cat(p, "Total", t));
  m.BGPUpdates = RegisterMeter(Cat(p, "Updates", t));
  m.BGPWithdrawals = RegisterMeter(Cat(p, "Withdrawals", t));
  m.BGPVrfTotal = RegisterGauge(Cat(p, "VrfTotal", t));
  m.BGPVrfUpdates = RegisterMeter(Cat(p, "VrfUpdates", t));
  m.BGPVrfWithdrawals = RegisterMeter(Cat(p, "VrfWithdrawals", t));
  m.BGPVrfRDUpdates = RegisterMeter(Cat(p, "VrfRDUpdates", t));
  m.BGPVrfRDCollisions = RegisterMeter(Cat(p, "VrfRDCollisions", t));
  m.BGPLuTotal = RegisterGauge(Cat(p, "LuTotal", t));
  m.BGPLuUpdates = RegisterMeter(Cat(p, "LuUpdates", t));
  m.BGPLuWithdrawals = RegisterMeter(Cat(p, "LuWithdrawals", t));
  m.BGPErrors = RegisterMeter(Cat(p, "Errors", t));
  // The prefix and the rest of the name are passed separately here, unlike the meters above, which
  // take one joined name.
  m.BGPBadAdverts = NewLogOnceLogger(p, Cat("BadAdverts", t), logger, LogLevel::kError);
  return m;
}

BGPEnrichment NewBGPEnrichment(std::string_view t) {
  const std::string_view p = "client_BGPEnrichment";
  BGPEnrichment m;
  m.Lookups = RegisterMeter(Cat(p, "Lookups", t));
  // Both address families live in one struct here. The 6 stands after the prefix in the name but
  // at the end of the field: Lookups6 is "client_BGPEnrichment6Lookups" plus t.
  m.Lookups6 = RegisterMeter(Cat(p, "6Lookups", t));
  m.NoRoute = RegisterMeter(Cat(p, "NoRoute", t));
  m.NoRoute6 = RegisterMeter(Cat(p, "6NoRoute", t));
  m.VrfMatches = RegisterMeter(Cat(p, "VrfMatches", t));
  m.LuMatches = RegisterMeter(Cat(p, "LuMatches", t));
  m.UnicastMatches = RegisterMeter(Cat(p, "UnicastMatches", t));
  m.VrfMatches6 = RegisterMeter(Cat(p, "6VrfMatches", t));
  m.LuMatches6 = RegisterMeter(Cat(p, "6LuMatches", t));
  m.UnicastMatches6 = RegisterMeter(Cat(p, "6UnicastMatches", t));
  m.Errors = RegisterMeter(Cat(p, "Errors", t));
  return m;
}

UEEnrichment NewUEEnrichment(std::string_view t) {
  UEEnrichment m;
  m.EnrichedFlows = RegisterMeter(Cat("client_UEEnrichment", "EnrichedFlows", t));
  return m;
}

InterfaceEnrichment NewInterfaceEnrichment(std::string_view t) {
  const std::string_view p = "client_InterfaceEnrichment";
  InterfaceEnrichment m;
  m.TotalFlows = RegisterMeter(Cat(p, "TotalFlows", t));
  m.ValidFlows = RegisterMeter(Cat(p, "ValidFlows", t));
  m.MissingMetadataFlows = RegisterMeter(Cat(p, "MissingMetadataFlows", t));
  return m;
}

TransportAddressEnrichment NewTransportAddressEnrichment(std::string_view t) {
  const std::string_view p = "client_TransportAddressEnrichment";
  TransportAddressEnrichment m;
  m.LocalAttempts = RegisterMeter(Cat(p, "LocalAttempts", t));
  m.LocalHits = RegisterMeter(Cat(p, "LocalHits", t));
  m.RemoteAttempts = RegisterMeter(Cat(p, "RemoteAttempts", t));
  m.RemoteHits = RegisterMeter(Cat(p, "RemoteHits", t));
  return m;
}

ClientSnmpMetrics NewClientSnmpMetrics(std::string_view t) {
  ClientSnmpMetrics m;
  m.SnmpErrors = RegisterMeter(Cat("client_SNMPErrors", t));
  m.SnmpBulkErrors = RegisterMeter(Cat("client_SNMPBulkErrors", t));
  // The series names differ from the field names in spelling: SnmpIntTotal is published as
  // "client_SNMPInterfaceTotal", so a search for the field name will not find the series.
  m.SnmpSeen = RegisterGauge(Cat("client_SNMPSeen", t));
  m.SnmpIntTotal = RegisterGauge(Cat("client_SNMPInterfaceTotal", t));
  m.SnmpIntChanged = RegisterGauge(Cat("client_SNMPInterfaceChanged", t));
  m.SnmpIntDeleted = RegisterGauge(Cat("client_SNMPInterfaceDeleted", t));
  m.SnmpIntChurn = RegisterGauge(Cat("client_SNMPInterfaceChurn", t));
  m.SnmpCounterTime = RegisterTimer(Cat("client_SNMPCounterTime", t));
  return m;
}

ExpoDropMetrics NewExpoDropMetrics(std::string_view t) {
  ExpoDropMetrics m;
  // Both meters have the same base name and differ only in the reason tag. NewExpoDropsFamily
  // repeats the two reason values as label values, so a change to one belongs in both places.
  m.QueueFull = std::make_shared<DeferredMeter>(Cat("client_ExpoDrops", "^reason=queue_full", t));
  m.OverBudget = std::make_shared<DeferredMeter>(Cat("client_ExpoDrops", "^reason=over_budget", t));
  return m;
}

namespace {

// A counter family whose series are the counts of meters, read when the family is gathered, told
// apart by one variable label: the meters stay the one count, the page only shows it.
class MeterCounterFamily final : public platform::prometheus::Collector {
 public:
  // The shared pointer keeps a meter alive for as long as the collector holds it, even after the
  // metrics struct it came from is gone. It must not be null, because Collect reads it unchecked.
  struct Series {
    std::string label_value;
    std::shared_ptr<lm::Meter> meter;
  };

  MeterCounterFamily(std::string name, std::string help, std::string label,
                     std::vector<Series> series)
      : desc_{.fq_name = std::move(name), .help = std::move(help), .variable_labels = {label}},
        label_(std::move(label)),
        series_(std::move(series)) {}

  std::vector<platform::prometheus::Desc> Describe() const override { return {desc_}; }

  // Builds a fresh family at each gathering and keeps no counts of its own, so the values are the
  // meters' counts at that moment. Without series it still returns the family, with its name and
  // help but no metrics.
  std::vector<platform::prometheus::MetricFamily> Collect() const override {
    platform::prometheus::MetricFamily f;
    f.name = desc_.fq_name;
    f.help = desc_.help;
    f.type = ::prometheus::MetricType::Counter;
    for (const Series& s : series_) {
      ::prometheus::ClientMetric m;
      m.label.push_back({label_, s.label_value});
      // A double holds whole numbers exactly up to 2^53; beyond that the shown count is rounded.
      m.counter.value = static_cast<double>(s.meter->Count());
      f.metric.push_back(std::move(m));
    }
    return {std::move(f)};
  }

 private:
  // Has to stay declared before label_. Members are initialised in declaration order, and the
  // constructor copies the label into this description before moving it into label_; the other way
  // round the description would get a moved-from string.
  platform::prometheus::Desc desc_;
  std::string label_;
  std::vector<Series> series_;
};

}  // namespace

platform::prometheus::CollectorPtr NewExpoDropsFamily(const ExpoDropMetrics& drops) {
  std::vector<MeterCounterFamily::Series> series;
  // An unset meter is skipped, which keeps null pointers away from Collect; its reason is then
  // absent from the page instead of shown as 0. The pointers are copied, so the collector does not
  // depend on the lifetime of drops.
  if (drops.QueueFull) series.push_back({"queue_full", drops.QueueFull});
  if (drops.OverBudget) series.push_back({"over_budget", drops.OverBudget});
  return std::make_shared<MeterCounterFamily>(
      "client_ExpoDrops", "Metric families the /expo receiver dropped, by reason", "reason",
      std::move(series));
}

}  // namespace common::metrics
