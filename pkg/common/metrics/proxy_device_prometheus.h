// The per-device Prometheus set of the proxy: three limiter flow counters (variable label "ft")
// and seven backlog and quota gauges, each with the constant labels cid, did and planid. The
// proxy registers it in the service view of its metrics manager.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/prometheus/metrics.h"
#include "platform/prometheus/registry.h"
#include "platform/result/result.h"

namespace common::metrics {

struct PrometheusFamily {
  std::string_view name;
  std::string_view help;
};

// In registration order: the three counter vectors, then the seven gauges.
inline constexpr std::array<PrometheusFamily, 10> kProxyDevicePrometheusFamilies = {{
    {"device_limiter_flows_in_total",
     "Total number of flows received at the limiter for the device"},
    {"device_limiter_flows_out_total",
     "Total number of flows allowed through the limiter for the device"},
    {"device_limiter_flows_discarded_total",
     "Total number of flows discarded by the limiter for the device"},
    {"device_forwarder_backlog", "Number of flows in forwarder backlog"},
    {"device_limiter_in_backlog", "Number of flows in limiter input backlog"},
    {"device_limiter_out_backlog", "Number of flows in limiter output backlog"},
    {"device_sampling_min_quota",
     "Minimum sampling quota for the device, in flows per sampling interval"},
    {"device_sampling_actual_quota",
     "Current sampling quota used by the sampler for the device, in flows per sampling interval"},
    {"device_sampling_unused_quota",
     "Unused or deferred sampling quota currently accumulated for the device, in flows per "
     "sampling interval"},
    {"device_sampling_unused_quota_max",
     "Maximum unused sampling quota that can be accumulated for the device, in flows per "
     "sampling interval"},
}};

// The device's set: its families carry the constant labels cid, did and planid (decimal). The
// three counter vectors are never added to, so they export nothing; the seven gauges are set by
// the device's sender.
class ProxyDevicePrometheus {
 public:
  ProxyDevicePrometheus(int64_t cid, int64_t did, uint64_t plan_id, std::string direct_transport);

  // Registers the ten collectors in the order of kProxyDevicePrometheusFamilies, stopping at the
  // first failure with "failed to register collector: <cause>"; earlier ones stay registered.
  platform::Status Register(platform::prometheus::Registerer& registerer);
  // Unregisters all ten collectors, ignoring the results.
  void Unregister(platform::prometheus::Registerer& registerer);

  void SetForwarderBacklog(double v) { ForwarderBacklog->Set(v); }
  void SetLimiterInBacklog(double v) { LimiterInBacklog->Set(v); }
  void SetLimiterOutBacklog(double v) { LimiterOutBacklog->Set(v); }
  void SetSamplingMinQuota(double v) { SamplingMinQuota->Set(v); }
  void SetSamplingActualQuota(double v) { SamplingActualQuota->Set(v); }
  void SetSamplingUnusedQuota(double v) { SamplingUnusedQuota->Set(v); }
  void SetSamplingMaxUnusedQuota(double v) { SamplingMaxUnusedQuota->Set(v); }

  const std::string directTransport;
  std::shared_ptr<platform::prometheus::CounterVec> LimiterFlowsIn;
  std::shared_ptr<platform::prometheus::CounterVec> LimiterFlowsOut;
  std::shared_ptr<platform::prometheus::CounterVec> LimiterFlowsDiscarded;
  std::shared_ptr<platform::prometheus::Gauge> ForwarderBacklog;
  std::shared_ptr<platform::prometheus::Gauge> LimiterInBacklog;
  std::shared_ptr<platform::prometheus::Gauge> LimiterOutBacklog;
  std::shared_ptr<platform::prometheus::Gauge> SamplingMinQuota;
  std::shared_ptr<platform::prometheus::Gauge> SamplingActualQuota;
  std::shared_ptr<platform::prometheus::Gauge> SamplingUnusedQuota;
  std::shared_ptr<platform::prometheus::Gauge> SamplingMaxUnusedQuota;

 private:
  std::vector<platform::prometheus::CollectorPtr> Collectors() const;
};

std::shared_ptr<ProxyDevicePrometheus> NewProxyDevicePrometheus(int64_t cid, int64_t did,
                                                                uint64_t plan_id,
                                                                std::string direct_transport);

}  // namespace common::metrics
