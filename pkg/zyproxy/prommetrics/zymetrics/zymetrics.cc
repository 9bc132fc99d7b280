/*
 * Defines the metric families and the per-device bookkeeping behind them. Flow events go at once
 * into a device's own counters and the process-wide totals, while the per-device rate gauges move
 * when UpdateClientRates is called. ProxyFlowMetrics keeps the device records in a map under one
 * lock, and each record points at its own children in three gauge vectors, attached by
 * GetClientMetrics and detached by DeleteClientMetrics. Both metric sets are built unregistered;
 * FPSIn and FPSOut are left for the owner to set.
 */
#include "pkg/zyproxy/prommetrics/zymetrics/zymetrics.h"

namespace zyproxy::prommetrics::zymetrics {
namespace {

constexpr const char* kLicensing = "/tarvex/licensing/flow/flowrelay";
// Must name exactly the labels that GetClientMetrics fills in, or its look-ups in the vectors
// fail. The destination and measurement labels are fixed in LicensingOpts and do not belong here.
const std::vector<std::string> kDeviceLabels = {"device_id", "did", "plan_id"};

prom::Opts AgentOpts(const char* name, const char* help, const char* suffix) {
  return {name, help, universalAgentLabels(suffix)};
}

prom::Opts LicensingOpts(const char* name, const char* help) {
  return {name, help, {{"destination", "zymetrics"}, {"measurement", kLicensing}}};
}

}  // namespace

prom::Labels universalAgentLabels(const std::string& suffix) {
  return {{"destination", "zymetrics"}, {"measurement", "/tarvex/agent/flow_relay/" + suffix}};
}

BasicZyAgentMetrics::BasicZyAgentMetrics()
    : Connected(std::make_shared<prom::Gauge>(
          AgentOpts("connected", "ZYMETRICS: number of connected devices", "devices"))),
      Unregistered(std::make_shared<prom::Gauge>(
          AgentOpts("unregistered", "ZYMETRICS: number of unregistered devices in last 30 minutes",
                    "devices"))),
      ProcessedMessages(std::make_shared<prom::Counter>(AgentOpts(
          "processed", "ZYMETRICS: processed UDP packets or HTTP posts counter", "messages"))),
      GoodMessages(std::make_shared<prom::Counter>(
          AgentOpts("good", "ZYMETRICS: forwarded UDP packets or HTTP posts counter", "messages"))),
      FailedMessages(std::make_shared<prom::Counter>(AgentOpts(
          "failed", "ZYMETRICS: dropped UDP packets or HTTP posts counter", "messages"))) {}

void BasicZyAgentMetrics::Register(Manager& m) {
  m.MustRegisterGlobal({Connected, Unregistered, ProcessedMessages, GoodMessages, FailedMessages});
}

void BasicZyAgentMetrics::Unregister(Manager& m) {
  // Keep this list equal to the one in Register: a collector left out here stays in the global
  // view, and registering the set again would then end the process.
  for (const prom::CollectorPtr& c : std::initializer_list<prom::CollectorPtr>{
           Connected, Unregistered, ProcessedMessages, GoodMessages, FailedMessages}) {
    m.UnregisterGlobal(c);
  }
}

// Every message is counted twice, by outcome and in the sum: MarkGood(3) and MarkFail(1) leave
// good 3, failed 1, processed 4. The two additions are separate, so a scrape between them can
// briefly see the outcomes ahead of the sum.
void BasicZyAgentMetrics::MarkGood(int64_t n) {
  GoodMessages->Add(static_cast<double>(n));
  ProcessedMessages->Add(static_cast<double>(n));
}

void BasicZyAgentMetrics::MarkFail(int64_t n) {
  FailedMessages->Add(static_cast<double>(n));
  ProcessedMessages->Add(static_cast<double>(n));
}

void BasicZyAgentMetrics::UpdateDeviceCounts(int64_t connected, int64_t unregistered) {
  Connected->Set(static_cast<double>(connected));
  Unregistered->Set(static_cast<double>(unregistered));
}

// The given time opens the first rate window of all three counters. The record shares ownership of
// the process-wide counters, so a holder can go on counting after the device is forgotten.
ZyproxyClientFlowMetrics::ZyproxyClientFlowMetrics(int64_t device_id, prom::Labels labels,
                                                   IntCounter::Clock::time_point now,
                                                   std::shared_ptr<prom::Counter> in_flows,
                                                   std::shared_ptr<prom::Counter> sampler_discards)
    : DeviceID(device_id),
      labels_(std::move(labels)),
      flowsIn_(now),
      flowsOut_(now),
      samplerDiscards_(now),
      inFlows_(std::move(in_flows)),
      samplerDiscardsTotal_(std::move(sampler_discards)) {}

// Touches only counters, not the rate gauges, and so stays valid after DeleteClientMetrics has
// cleared the gauge pointers.
void ZyproxyClientFlowMetrics::IncFlowsIn(uint64_t n) {
  flowsIn_.Add(n);
  inFlows_->Add(static_cast<double>(n));
}

void ZyproxyClientFlowMetrics::IncSampledDiscards(uint64_t n) {
  samplerDiscards_.Add(n);
  samplerDiscardsTotal_->Add(static_cast<double>(n));
}

// The injected clock is read only when a device record is made; UpdateClientRates gets its time as
// an argument, and both must come from the same clock for the rates to be right. The three vectors
// start without children, so they show no series until a device is known.
ProxyFlowMetrics::ProxyFlowMetrics(std::function<Clock::time_point()> now)
    : InFlows(std::make_shared<prom::Counter>(
          AgentOpts("in_count", "ZYMETRICS: counter: flows received from devices", "flows"))),
      SamplerDiscards(std::make_shared<prom::Counter>(AgentOpts(
          "sampler_discards", "ZYMETRICS: counter: flows discarded by sampler", "flows"))),
      FPSIn(std::make_shared<prom::Gauge>(AgentOpts(
          "in_total", "ZYMETRICS: rate-in-gauge: per-second rate of total flows received", "fps"))),
      FPSOut(std::make_shared<prom::Gauge>(AgentOpts(
          "out_total", "ZYMETRICS: rate-in-gauge: per-second rate of total flows sent", "fps"))),
      now_(std::move(now)),
      clientFPSIn_(std::make_shared<prom::GaugeVec>(
          LicensingOpts("in",
                        "ZYMETRICS: rate-in-gauge: per-second rate of flows received from "
                        "device"),
          kDeviceLabels)),
      clientFPSOut_(std::make_shared<prom::GaugeVec>(
          LicensingOpts("out",
                        "ZYMETRICS: rate-in-gauge: per-second rate of flows sent to "
                        "processing from device"),
          kDeviceLabels)),
      clientFPSDiscard_(std::make_shared<prom::GaugeVec>(
          LicensingOpts("discarded",
                        "ZYMETRICS: rate-in-gauge: per-second rate of flows "
                        "discarded by sampler from device"),
          kDeviceLabels)) {}

void ProxyFlowMetrics::Register(Manager& m) {
  // The vectors are registered once as a whole, so devices that appear later need no registration
  // of their own.
  m.MustRegisterGlobal(
      {InFlows, SamplerDiscards, FPSIn, FPSOut, clientFPSIn_, clientFPSOut_, clientFPSDiscard_});
}

void ProxyFlowMetrics::Unregister(Manager& m) {
  for (const prom::CollectorPtr& c :
       std::initializer_list<prom::CollectorPtr>{InFlows, SamplerDiscards, FPSIn, FPSOut,
                                                 clientFPSIn_, clientFPSOut_, clientFPSDiscard_}) {
    m.UnregisterGlobal(c);
  }
}

std::shared_ptr<ZyproxyClientFlowMetrics> ProxyFlowMetrics::GetClientMetrics(int64_t device_id,
                                                                             uint32_t plan_id) {
  // Held from the search to the insertion, so two threads asking for the same new device get one
  // record.
  std::lock_guard lock(clientMu_);
  if (auto it = clientMetrics_.find(device_id); it != clientMetrics_.end()) return it->second;
  const std::string did = std::to_string(device_id);
  prom::Labels labels = {{"device_id", did}, {"did", did}, {"plan_id", std::to_string(plan_id)}};
  // The constructor is private and open to this class as a friend, which make_shared could not
  // use.
  std::shared_ptr<ZyproxyClientFlowMetrics> rec(
      new ZyproxyClientFlowMetrics(device_id, labels, now_(), InFlows, SamplerDiscards));
  // The label names are the vectors' own, so the look-ups cannot fail.
  rec->flowsInRate_ = *clientFPSIn_->GetMetricWith(labels);
  rec->flowsOutRate_ = *clientFPSOut_->GetMetricWith(labels);
  rec->flowsDiscardRate_ = *clientFPSDiscard_->GetMetricWith(labels);
  // Inserted only once all three gauge pointers are set, since UpdateClientRates uses them without
  // a check.
  clientMetrics_.emplace(device_id, rec);
  return rec;
}

void ProxyFlowMetrics::DeleteClientMetrics(int64_t device_id) {
  std::lock_guard lock(clientMu_);
  auto it = clientMetrics_.find(device_id);
  if (it == clientMetrics_.end()) return;
  // A reference into the record, so the record must stay in the map until the three deletions are
  // done.
  const prom::Labels& labels = it->second->labels_;
  clientFPSIn_->Delete(labels);
  clientFPSOut_->Delete(labels);
  clientFPSDiscard_->Delete(labels);
  // The gauges these pointed to have been removed from their vectors. The record itself may live
  // on with a caller that still holds it.
  it->second->flowsInRate_ = it->second->flowsOutRate_ = it->second->flowsDiscardRate_ = nullptr;
  clientMetrics_.erase(it);
}

// Walks the known devices, not the map passed in: a device missing from it is still set, and an
// entry for an unknown device is skipped. With 600 flows in, 480 out and 120 discarded over 60 s
// the gauges become 10, 8 and 2.
void ProxyFlowMetrics::UpdateClientRates(const std::map<int64_t, uint64_t>& flows_out,
                                         Clock::time_point now) {
  std::lock_guard lock(clientMu_);
  for (auto& [id, rec] : clientMetrics_) {
    rec->flowsInRate_->Set(rec->flowsIn_.Rate(now));
    // Added before the rate is taken, so these flows count in the window that ends now.
    if (auto it = flows_out.find(id); it != flows_out.end()) rec->flowsOut_.Add(it->second);
    rec->flowsOutRate_->Set(rec->flowsOut_.Rate(now));
    rec->flowsDiscardRate_->Set(rec->samplerDiscards_.Rate(now));
  }
}

// Covers the flows of deleted devices too, as forgetting a device leaves the process-wide counter
// alone.
double ProxyFlowMetrics::TotalFlowCount() const { return InFlows->Value(); }

}  // namespace zyproxy::prommetrics::zymetrics
