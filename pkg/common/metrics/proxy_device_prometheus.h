// The per-device Prometheus set of the proxy: three limiter flow counters (variable label "ft")
// and seven backlog and quota gauges, each with the constant labels cid, did and planid.
//
// Only the contract lives here. The set is built on the Prometheus registry layer, which does
// not exist yet; until it does, nothing implements this interface and the proxy makes no
// per-device Prometheus set.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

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

// Where a set registers its collectors (the service view of the proxy's Prometheus manager).
class PrometheusRegisterer;

// What the proxy's device sender uses of its device's Prometheus set.
class ProxyDevicePrometheus {
 public:
  virtual ~ProxyDevicePrometheus() = default;

  // Registers the ten collectors in the order of kProxyDevicePrometheusFamilies, stopping at the
  // first failure with "failed to register collector: <cause>"; earlier ones stay registered.
  virtual platform::Status Register(PrometheusRegisterer& registerer) = 0;
  // Unregisters all ten collectors, ignoring the results.
  virtual void Unregister(PrometheusRegisterer& registerer) = 0;

  virtual void SetForwarderBacklog(double v) = 0;
  virtual void SetLimiterInBacklog(double v) = 0;
  virtual void SetLimiterOutBacklog(double v) = 0;
  virtual void SetSamplingMinQuota(double v) = 0;
  virtual void SetSamplingActualQuota(double v) = 0;
  virtual void SetSamplingUnusedQuota(double v) = 0;
  virtual void SetSamplingMaxUnusedQuota(double v) = 0;
};

}  // namespace common::metrics
