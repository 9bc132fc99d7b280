/*
 * Tests the device set in two surroundings: through a metrics manager, comparing the exported text
 * of two devices, and against a bare registry that already holds a conflicting collector. The
 * first checks values, labels and removal of a single device. The second finds out how far a
 * failed Register got by registering the collectors once more and reading the outcome of each
 * attempt.
 */
#include "pkg/common/metrics/proxy_device_prometheus.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/v1/metrics/manager.h"
#include "platform/prometheus/exposition.h"

namespace common::metrics {
namespace {

namespace prom = platform::prometheus;
using ::testing::HasSubstr;

// Gathers what the manager exports and renders it as text, without the families about the process
// and runtime, whose values would not be the same on each run.
std::string Families(const kit::v1::metrics::Manager& m) {
  auto f = m.Gatherer()->Gather();
  EXPECT_TRUE(f) << f.error().What();
  // EXPECT_TRUE records a failure but does not stop, so this return keeps the failed result from
  // being dereferenced below.
  if (!f) return "";
  std::erase_if(*f, [](const auto& fam) {
    // rfind with position 0 can match only at the start of the name, which makes it a prefix test.
    return fam.name.rfind("process_", 0) == 0 || fam.name.rfind("runtime_", 0) == 0;
  });
  return prom::TextFormat(std::move(*f));
}

TEST(ProxyDevicePrometheus, GaugesInTheServiceView) {
  auto m =
      kit::v1::metrics::Manager::New({kit::v1::metrics::WithServiceName("flow-relay"),
                                      kit::v1::metrics::WithLogger(kit::v1::logger::Logger())});
  auto a = NewProxyDevicePrometheus(1001, 2002, 7, "UDP");
  // Differs from the first set in the device id only, so did alone has to keep the two sets from
  // colliding in the same manager.
  auto b = NewProxyDevicePrometheus(1001, 2003, 7, "UDP");
  ASSERT_TRUE(a->Register(*m));
  ASSERT_TRUE(b->Register(*m));
  // Seven different values, so a setter wired to the wrong gauge would show up in the text below.
  a->SetForwarderBacklog(1);
  a->SetLimiterInBacklog(2);
  a->SetLimiterOutBacklog(3);
  a->SetSamplingMinQuota(4);
  a->SetSamplingActualQuota(5);
  a->SetSamplingUnusedQuota(6);
  a->SetSamplingMaxUnusedQuota(7);
  // The service label comes from the manager, not from the set. The service name also prefixes the
  // families, with its hyphen turned into an underscore. The space at the end separates the labels
  // from the value.
  const std::string la = "{cid=\"1001\",did=\"2002\",planid=\"7\",service=\"flow-relay\"} ";
  const std::string lb = "{cid=\"1001\",did=\"2003\",planid=\"7\",service=\"flow-relay\"} ";
  std::string text = Families(*m);
  // Families come out sorted by name, not in registration order: the actual quota precedes the
  // minimum quota. The three counter families are absent because they have no children yet, while
  // the untouched gauges of the second device do appear, as 0.
  EXPECT_EQ(
      text,
      "# HELP flow_relay_device_forwarder_backlog Number of flows in forwarder backlog\n"
      "# TYPE flow_relay_device_forwarder_backlog gauge\n"
      "flow_relay_device_forwarder_backlog" +
          la +
          "1\n"
          "flow_relay_device_forwarder_backlog" +
          lb +
          "0\n"
          "# HELP flow_relay_device_limiter_in_backlog Number of flows in limiter input backlog\n"
          "# TYPE flow_relay_device_limiter_in_backlog gauge\n"
          "flow_relay_device_limiter_in_backlog" +
          la +
          "2\n"
          "flow_relay_device_limiter_in_backlog" +
          lb +
          "0\n"
          "# HELP flow_relay_device_limiter_out_backlog Number of flows in limiter output "
          "backlog\n"
          "# TYPE flow_relay_device_limiter_out_backlog gauge\n"
          "flow_relay_device_limiter_out_backlog" +
          la +
          "3\n"
          "flow_relay_device_limiter_out_backlog" +
          lb +
          "0\n"
          "# HELP flow_relay_device_sampling_actual_quota Current sampling quota used by the "
          "sampler for the device, in flows per sampling interval\n"
          "# TYPE flow_relay_device_sampling_actual_quota gauge\n"
          "flow_relay_device_sampling_actual_quota" +
          la +
          "5\n"
          "flow_relay_device_sampling_actual_quota" +
          lb +
          "0\n"
          "# HELP flow_relay_device_sampling_min_quota Minimum sampling quota for the device, "
          "in flows per sampling interval\n"
          "# TYPE flow_relay_device_sampling_min_quota gauge\n"
          "flow_relay_device_sampling_min_quota" +
          la +
          "4\n"
          "flow_relay_device_sampling_min_quota" +
          lb +
          "0\n"
          "# HELP flow_relay_device_sampling_unused_quota Unused or deferred sampling quota "
          "currently accumulated for the device, in flows per sampling interval\n"
          "# TYPE flow_relay_device_sampling_unused_quota gauge\n"
          "flow_relay_device_sampling_unused_quota" +
          la +
          "6\n"
          "flow_relay_device_sampling_unused_quota" +
          lb +
          "0\n"
          "# HELP flow_relay_device_sampling_unused_quota_max Maximum unused sampling quota "
          "that can be accumulated for the device, in flows per sampling interval\n"
          "# TYPE flow_relay_device_sampling_unused_quota_max gauge\n"
          "flow_relay_device_sampling_unused_quota_max" +
          la +
          "7\n"
          "flow_relay_device_sampling_unused_quota_max" +
          lb + "0\n");

  // Unregistering one device leaves the other's series.
  a->Unregister(*m);
  text = Families(*m);
  EXPECT_THAT(text, ::testing::Not(HasSubstr("did=\"2002\"")));
  // The other device's last gauge is still exported with its labels and value unchanged.
  EXPECT_THAT(text, HasSubstr("flow_relay_device_sampling_unused_quota_max" + lb + "0\n"));
  // Gone means gone: the set registers again.
  EXPECT_TRUE(a->Register(*m));
}

TEST(ProxyDevicePrometheus, FailureStopsAtTheFirstCollector) {
  // Per collector of the set, in registration order, what registering it once more gives:
  // R already registered, F accepted (it was not registered), X refused for another reason.
  struct Case {
    // Names the case in the failure trace.
    const char* what;
    prom::CollectorPtr already;  // what the registerer holds before
    const char* error;
    // One letter per collector, ten in all, in the order the set registers them.
    const char* after;
  };
  // A separate object with the same ids as the set under test, so the clash in the first case
  // comes from equal descriptors and not from a shared pointer.
  auto same = NewProxyDevicePrometheus(1, 2, 3, "UDP");
  // In the first case the very first collector is refused, so the other nine are still free: one R
  // and nine F. In the second the three counters get in before the backlog gauge meets a family of
  // the same name without its labels: three R, one X and six F.
  const Case cases[] = {
      {"same device twice", same->LimiterFlowsIn,
       "failed to register collector: duplicate metrics collector registration attempted",
       "RFFFFFFFFF"},
      {"backlog family of other labels",
       std::make_shared<prom::Gauge>(
           prom::Opts{"device_forwarder_backlog", "Number of flows in forwarder backlog", {}}),
       "failed to register collector: a previously registered descriptor with the same "
       "fully-qualified name",
       "RRRXFFFFFF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh registry for each case, holding nothing but the conflicting collector.
    prom::Registry reg;
    ASSERT_TRUE(reg.Register(c.already));
    auto set = NewProxyDevicePrometheus(1, 2, 3, "UDP");
    auto st = set->Register(reg);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().What(), HasSubstr(c.error));
    std::string after;
    for (const prom::CollectorPtr& x :
         {prom::CollectorPtr(set->LimiterFlowsIn), prom::CollectorPtr(set->LimiterFlowsOut),
          prom::CollectorPtr(set->LimiterFlowsDiscarded), prom::CollectorPtr(set->ForwarderBacklog),
          prom::CollectorPtr(set->LimiterInBacklog), prom::CollectorPtr(set->LimiterOutBacklog),
          prom::CollectorPtr(set->SamplingMinQuota), prom::CollectorPtr(set->SamplingActualQuota),
          prom::CollectorPtr(set->SamplingUnusedQuota),
          prom::CollectorPtr(set->SamplingMaxUnusedQuota)}) {
      // The probe changes the registry, since an accepted collector stays in. That does not
      // disturb later probes, as the ten families have different names.
      auto again = reg.Register(x);
      // Only kAlreadyRegistered counts as R; a clash over labels is a different error and gives X.
      after += again ? 'F' : again.error().error.Is(prom::kAlreadyRegistered) ? 'R' : 'X';
    }
    EXPECT_EQ(after, c.after);
  }
}

}  // namespace
}  // namespace common::metrics
