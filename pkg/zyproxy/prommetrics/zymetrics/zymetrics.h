// The families the proxy reports to the supervising agent, all in the manager's global view:
// device counts and datagram outcomes (BasicZyAgentMetrics), and flow counts, flow rates and
// per-device flow rates (ProxyFlowMetrics).
//
// The per-datagram and per-flow paths (MarkGood, MarkFail, IncFlowsIn, IncSampledDiscards) take
// no lock: they are atomic additions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kit/v1/metrics/customer_metrics/int_counter.h"
#include "kit/v1/metrics/manager.h"
#include "platform/prometheus/metrics.h"

namespace zyproxy::prommetrics::zymetrics {

namespace prom = platform::prometheus;
using kit::v1::metrics::Manager;
using kit::v1::metrics::customer_metrics::IntCounter;

// "destination" = "zymetrics" and "measurement" = "/tarvex/agent/flow_relay/<suffix>".
prom::Labels universalAgentLabels(const std::string& suffix);

class BasicZyAgentMetrics {
 public:
  BasicZyAgentMetrics();

  // All five in the global view at once; a failure (registered twice) ends the process.
  void Register(Manager& m);
  void Unregister(Manager& m);

  // "good" (or "failed") +n, then "processed" +n.
  void MarkGood(int64_t n = 1);
  void MarkFail(int64_t n = 1);
  void UpdateDeviceCounts(int64_t connected, int64_t unregistered);

  std::shared_ptr<prom::Gauge> Connected;
  std::shared_ptr<prom::Gauge> Unregistered;
  std::shared_ptr<prom::Counter> ProcessedMessages;
  std::shared_ptr<prom::Counter> GoodMessages;
  std::shared_ptr<prom::Counter> FailedMessages;
};

// One device's flow counts and its children of the three per-device rate families.
class ZyproxyClientFlowMetrics {
 public:
  // Flows taken in from the device: its own count and the process-wide "in_count".
  void IncFlowsIn(uint64_t n);
  // Flows the sampler discarded for the device: its own count and the process-wide
  // "sampler_discards".
  void IncSampledDiscards(uint64_t n);

  const int64_t DeviceID;
  const prom::Labels& labels() const { return labels_; }

 private:
  friend class ProxyFlowMetrics;
  ZyproxyClientFlowMetrics(int64_t device_id, prom::Labels labels,
                           IntCounter::Clock::time_point now,
                           std::shared_ptr<prom::Counter> in_flows,
                           std::shared_ptr<prom::Counter> sampler_discards);

  prom::Labels labels_;
  IntCounter flowsIn_;
  IntCounter flowsOut_;
  IntCounter samplerDiscards_;
  // Children of the rate vectors; only touched under the owner's lock while the record is known.
  ::prometheus::Gauge* flowsInRate_ = nullptr;
  ::prometheus::Gauge* flowsOutRate_ = nullptr;
  ::prometheus::Gauge* flowsDiscardRate_ = nullptr;
  std::shared_ptr<prom::Counter> inFlows_;
  std::shared_ptr<prom::Counter> samplerDiscardsTotal_;
};

class ProxyFlowMetrics {
 public:
  using Clock = IntCounter::Clock;
  explicit ProxyFlowMetrics(std::function<Clock::time_point()> now = Clock::now);

  void Register(Manager& m);
  void Unregister(Manager& m);

  // The device's record, made on first use; a later plan id for a known device is ignored.
  std::shared_ptr<ZyproxyClientFlowMetrics> GetClientMetrics(int64_t device_id, uint32_t plan_id);
  // Forgets the device and removes its children; an unknown device changes nothing.
  void DeleteClientMetrics(int64_t device_id);
  // Sets every known device's "in", "out" and "discarded" to its rate since the previous call;
  // `flows_out` holds per device the flows its client sent since then (unknown devices ignored).
  void UpdateClientRates(const std::map<int64_t, uint64_t>& flows_out, Clock::time_point now);
  // The value of "in_count".
  double TotalFlowCount() const;

  std::shared_ptr<prom::Counter> InFlows;
  std::shared_ptr<prom::Counter> SamplerDiscards;
  std::shared_ptr<prom::Gauge> FPSIn;
  std::shared_ptr<prom::Gauge> FPSOut;

 private:
  std::function<Clock::time_point()> now_;
  std::mutex clientMu_;
  std::map<int64_t, std::shared_ptr<ZyproxyClientFlowMetrics>> clientMetrics_;
  std::shared_ptr<prom::GaugeVec> clientFPSIn_;
  std::shared_ptr<prom::GaugeVec> clientFPSOut_;
  std::shared_ptr<prom::GaugeVec> clientFPSDiscard_;
};

}  // namespace zyproxy::prommetrics::zymetrics
