/*
 * Creates one device's Prometheus collectors and registers or unregisters them as a group. The
 * constructor takes names and help texts by position from kProxyDevicePrometheusFamilies and gives
 * all of them the same constant labels. Collectors() fixes the order that both Register and
 * Unregister follow.
 */
#include "pkg/common/metrics/proxy_device_prometheus.h"

namespace common::metrics {
namespace prom = platform::prometheus;

namespace {

// The index is not checked and must be below 10. It ties a member to its family by position alone,
// so a reordered table needs the constructor's indexes changed with it.
prom::Opts FamilyOpts(size_t i, const prom::Labels& labels) {
  const auto& f = kProxyDevicePrometheusFamilies[i];
  return {std::string(f.name), std::string(f.help), labels};
}

}  // namespace

ProxyDevicePrometheus::ProxyDevicePrometheus(int64_t cid, int64_t did, uint64_t plan_id,
                                             std::string direct_transport)
    : directTransport(std::move(direct_transport)) {
  // These values keep devices apart within one registry: the same families with did 2002 and did
  // 2003 can be registered side by side.
  const prom::Labels labels = {{"cid", std::to_string(cid)},
                               {"did", std::to_string(did)},
                               {"planid", std::to_string(plan_id)}};
  const std::vector<std::string> ft = {"ft"};
  LimiterFlowsIn = std::make_shared<prom::CounterVec>(FamilyOpts(0, labels), ft);
  LimiterFlowsOut = std::make_shared<prom::CounterVec>(FamilyOpts(1, labels), ft);
  LimiterFlowsDiscarded = std::make_shared<prom::CounterVec>(FamilyOpts(2, labels), ft);
  ForwarderBacklog = std::make_shared<prom::Gauge>(FamilyOpts(3, labels));
  LimiterInBacklog = std::make_shared<prom::Gauge>(FamilyOpts(4, labels));
  LimiterOutBacklog = std::make_shared<prom::Gauge>(FamilyOpts(5, labels));
  SamplingMinQuota = std::make_shared<prom::Gauge>(FamilyOpts(6, labels));
  SamplingActualQuota = std::make_shared<prom::Gauge>(FamilyOpts(7, labels));
  SamplingUnusedQuota = std::make_shared<prom::Gauge>(FamilyOpts(8, labels));
  SamplingMaxUnusedQuota = std::make_shared<prom::Gauge>(FamilyOpts(9, labels));
}

std::vector<prom::CollectorPtr> ProxyDevicePrometheus::Collectors() const {
  // Keep this in step with the family table, since it decides which collectors are already in when
  // a registration fails.
  return {LimiterFlowsIn,      LimiterFlowsOut,       LimiterFlowsDiscarded, ForwarderBacklog,
          LimiterInBacklog,    LimiterOutBacklog,     SamplingMinQuota,      SamplingActualQuota,
          SamplingUnusedQuota, SamplingMaxUnusedQuota};
}

platform::Status ProxyDevicePrometheus::Register(prom::Registerer& registerer) {
  for (const auto& c : Collectors()) {
    if (auto st = registerer.Register(c); !st) {
      // There is no rollback: if the fourth collector is refused, the first three remain
      // registered and the last six are not tried.
      return platform::Wrap("failed to register collector", st.error().error);
    }
  }
  return platform::Ok();
}

void ProxyDevicePrometheus::Unregister(prom::Registerer& registerer) {
  // Results are dropped so that one collector that cannot be removed does not keep the rest from
  // being tried.
  for (const auto& c : Collectors()) registerer.Unregister(c);
}

std::shared_ptr<ProxyDevicePrometheus> NewProxyDevicePrometheus(int64_t cid, int64_t did,
                                                                uint64_t plan_id,
                                                                std::string direct_transport) {
  return std::make_shared<ProxyDevicePrometheus>(cid, did, plan_id, std::move(direct_transport));
}

}  // namespace common::metrics
