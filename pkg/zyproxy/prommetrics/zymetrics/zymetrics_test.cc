/*
 * Checks the metric sets from the outside, by moving counts and gauges and reading the text
 * exposition of a real manager. A shared fixture registers both sets and holds the clock still, so
 * that device records start at a known time and rates come out as exact numbers. The tests cover
 * the full output, the labels added by the manager, the life of device records and their rates,
 * and registering, unregistering and registering twice.
 */
#include "pkg/zyproxy/prommetrics/zymetrics/zymetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/zyproxy/prommetrics/prommetrics.h"
#include "platform/prometheus/exposition.h"
#include "test/promtool/promtool.h"

namespace zyproxy::prommetrics::zymetrics {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Clock = ProxyFlowMetrics::Clock;
using std::chrono::seconds;

// Only the distance from this point matters: records start here and the rate updates are given as
// offsets from it.
const Clock::time_point kT0 = Clock::time_point(seconds(1700000000));

// promtool's naming advice on the names the agent expects as they are.
const std::vector<std::string> kFixedNames = {
    "processed counter metrics should have \"_total\" suffix",
    "good counter metrics should have \"_total\" suffix",
    "failed counter metrics should have \"_total\" suffix",
    "in_count counter metrics should have \"_total\" suffix",
    "in_count non-histogram and non-summary metrics should not have \"_count\" suffix",
    "sampler_discards counter metrics should have \"_total\" suffix",
    "in_total non-counter metrics should not have \"_total\" suffix",
    "out_total non-counter metrics should not have \"_total\" suffix",
};

// The exposition without the process's own collectors.
std::string Families(const Manager& m) {
  auto f = m.Gatherer()->Gather();
  // The fatal assertions need a function that returns void, so a failure is noted here and the
  // empty text is returned by hand.
  EXPECT_TRUE(f) << f.error().What();
  if (!f) return "";
  // These families describe the running process, and their values change from run to run, which
  // would defeat an exact comparison.
  std::erase_if(*f, [](const auto& fam) {
    return fam.name.rfind("process_", 0) == 0 || fam.name.rfind("runtime_", 0) == 0;
  });
  return prom::TextFormat(std::move(*f));
}

// A test calls Build first, since the manager is null until then. The sets themselves exist from
// the start and could be counted on before they are registered.
class Sets : public ::testing::Test {
 protected:
  void Build(const std::string& capability, std::map<std::string, std::string> labels = {}) {
    manager_ = NewManager(capability, labels, kit::v1::logger::Logger());
    basic_.Register(*manager_);
    flows_.Register(*manager_);
  }

  std::shared_ptr<Manager> manager_;
  BasicZyAgentMetrics basic_;
  // Declared before the flow metrics, whose clock reads it through the captured fixture pointer.
  Clock::time_point now_ = kT0;
  ProxyFlowMetrics flows_{[this] { return now_; }};
};

// Compares the complete text, so a family that is missing, added or renamed, or a changed help
// text or label, fails the test.
TEST_F(Sets, ExpositionOfEveryFamily) {
  Build("");
  basic_.UpdateDeviceCounts(3, 1);
  // Three failures and two successes give failed 3, good 2 and processed 5.
  for (int i = 0; i < 3; ++i) basic_.MarkFail();
  for (int i = 0; i < 2; ++i) basic_.MarkGood();
  auto dev = flows_.GetClientMetrics(2002, 7);
  for (int i = 0; i < 600; ++i) dev->IncFlowsIn(1);
  dev->IncSampledDiscards(120);
  // Set by hand, because UpdateClientRates handles the per-device gauges and leaves these two
  // totals alone.
  flows_.FPSIn->Set(10);
  flows_.FPSOut->Set(8);
  // Sixty seconds after the record was made: 600 / 60 gives in 10, 480 / 60 gives out 8 and 120 /
  // 60 gives discarded 2. Device 9999 was never asked for, so its five flows must leave no series.
  flows_.UpdateClientRates({{2002, 480}, {9999, 5}}, kT0 + seconds(60));

  // Families stand in name order and labels are sorted within a line. With an empty capability and
  // no labels, no service label appears.
  const std::string want =
      "# HELP connected ZYMETRICS: number of connected devices\n"
      "# TYPE connected gauge\n"
      "connected{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/devices\"} 3\n"
      "# HELP discarded ZYMETRICS: rate-in-gauge: per-second rate of flows discarded by sampler "
      "from device\n"
      "# TYPE discarded gauge\n"
      "discarded{destination=\"zymetrics\",device_id=\"2002\",did=\"2002\",measurement=\"/tarvex/"
      "licensing/flow/flowrelay\",plan_id=\"7\"} 2\n"
      "# HELP failed ZYMETRICS: dropped UDP packets or HTTP posts counter\n"
      "# TYPE failed counter\n"
      "failed{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/messages\"} 3\n"
      "# HELP good ZYMETRICS: forwarded UDP packets or HTTP posts counter\n"
      "# TYPE good counter\n"
      "good{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/messages\"} 2\n"
      "# HELP in ZYMETRICS: rate-in-gauge: per-second rate of flows received from device\n"
      "# TYPE in gauge\n"
      "in{destination=\"zymetrics\",device_id=\"2002\",did=\"2002\",measurement=\"/tarvex/"
      "licensing/flow/flowrelay\",plan_id=\"7\"} 10\n"
      "# HELP in_count ZYMETRICS: counter: flows received from devices\n"
      "# TYPE in_count counter\n"
      "in_count{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/flows\"} 600\n"
      "# HELP in_total ZYMETRICS: rate-in-gauge: per-second rate of total flows received\n"
      "# TYPE in_total gauge\n"
      "in_total{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/fps\"} 10\n"
      "# HELP out ZYMETRICS: rate-in-gauge: per-second rate of flows sent to processing from "
      "device\n"
      "# TYPE out gauge\n"
      "out{destination=\"zymetrics\",device_id=\"2002\",did=\"2002\",measurement=\"/tarvex/"
      "licensing/flow/flowrelay\",plan_id=\"7\"} 8\n"
      "# HELP out_total ZYMETRICS: rate-in-gauge: per-second rate of total flows sent\n"
      "# TYPE out_total gauge\n"
      "out_total{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/fps\"} 8\n"
      "# HELP processed ZYMETRICS: processed UDP packets or HTTP posts counter\n"
      "# TYPE processed counter\n"
      "processed{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/messages\"} 5\n"
      "# HELP sampler_discards ZYMETRICS: counter: flows discarded by sampler\n"
      "# TYPE sampler_discards counter\n"
      "sampler_discards{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/flows\"} "
      "120\n"
      "# HELP unregistered ZYMETRICS: number of unregistered devices in last 30 minutes\n"
      "# TYPE unregistered gauge\n"
      "unregistered{destination=\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/devices\"} "
      "1\n";
  EXPECT_EQ(Families(*manager_), want);
  EXPECT_EQ(flows_.TotalFlowCount(), 600);

  // The whole exposition, the process's own families included, as Prometheus reads it. The
  // counters that carry no "_total" suffix are named so on purpose.
  auto check = test::promtool::CheckMetrics(manager_->Handler()().body);
  std::vector<std::string> accepted = kFixedNames;
  accepted.push_back("a_b_c_x metric names should not contain abbreviated units");
  EXPECT_TRUE(test::promtool::Passes(check, accepted))
      << check.exit_code << ::testing::PrintToString(check.problems);
}

// Shows the two views side by side. A global family keeps its bare name, while one in the service
// view gets the capability as a prefix with dashes turned into underscores; both carry the
// manager's labels and a service label with the dashes kept.
TEST_F(Sets, CapabilityNameAndAgentLabels) {
  Build("a-b-c", {{"agent_id", "ag1"}, {"company_id", "1001"}});
  basic_.UpdateDeviceCounts(4, 0);
  // Has no labels of its own, so those in the output are the ones the manager adds.
  auto svc = std::make_shared<prom::Gauge>(prom::Opts{"x", "X", {}});
  ASSERT_TRUE(manager_->Register(svc));  // the service view, as the per-device families use
  std::string text = Families(*manager_);
  EXPECT_THAT(text, HasSubstr("\nconnected{agent_id=\"ag1\",company_id=\"1001\",destination="
                              "\"zymetrics\",measurement=\"/tarvex/agent/flow_relay/devices\","
                              "service=\"a-b-c\"} 4\n"));
  EXPECT_THAT(text, HasSubstr("\na_b_c_x{agent_id=\"ag1\",company_id=\"1001\",service=\"a-b-c\"} "
                              "0\n"));
  auto check = test::promtool::CheckMetrics(manager_->Handler()().body);
  std::vector<std::string> accepted = kFixedNames;
  accepted.push_back("a_b_c_x metric names should not contain abbreviated units");
  EXPECT_TRUE(test::promtool::Passes(check, accepted))
      << check.exit_code << ::testing::PrintToString(check.problems);
}

// Follows two devices through two rate windows, then deletes one and makes it again.
TEST_F(Sets, DeviceRecordsAndRates) {
  Build("");
  auto a = flows_.GetClientMetrics(1, 7);
  auto b = flows_.GetClientMetrics(2, 8);
  EXPECT_EQ(flows_.GetClientMetrics(1, 99), a);  // the first plan id stays
  for (int i = 0; i < 600; ++i) a->IncFlowsIn(1);
  // One call with 30 must count like 30 calls with 1; over the first minute that is a rate of 0.5,
  // and the 60 discards give 1.
  b->IncFlowsIn(30);
  b->IncSampledDiscards(60);

  // One call of UpdateClientRates: the flows sent per device, the time as an offset from the
  // start, and lines that must then be in the exposition.
  struct Step {
    const char* what;
    std::map<int64_t, uint64_t> out;
    seconds at;
    std::vector<std::string> want;
  };
  const std::string m = "measurement=\"/tarvex/licensing/flow/flowrelay\"";
  const Step steps[] = {
      {"first minute",
       {{1, 120}},
       seconds(60),
       {"in{destination=\"zymetrics\",device_id=\"1\",did=\"1\"," + m + ",plan_id=\"7\"} 10\n",
        "out{destination=\"zymetrics\",device_id=\"1\",did=\"1\"," + m + ",plan_id=\"7\"} 2\n",
        "in{destination=\"zymetrics\",device_id=\"2\",did=\"2\"," + m + ",plan_id=\"8\"} 0.5\n",
        "discarded{destination=\"zymetrics\",device_id=\"2\",did=\"2\"," + m +
            ",plan_id=\"8\"} 1\n"}},
      {"an empty map still sets every gauge",
       {},
       seconds(120),
       {"in{destination=\"zymetrics\",device_id=\"1\",did=\"1\"," + m + ",plan_id=\"7\"} 0\n",
        "out{destination=\"zymetrics\",device_id=\"1\",did=\"1\"," + m + ",plan_id=\"7\"} 0\n",
        "discarded{destination=\"zymetrics\",device_id=\"2\",did=\"2\"," + m +
            ",plan_id=\"8\"} 0\n"}},
  };
  // The order matters, as each window begins where the previous one ended. Device 1 sent 120 flows
  // in the first 60 s, a rate of 2; nothing was counted in the second minute, so its rates fall to
  // 0 instead of keeping the old value.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    flows_.UpdateClientRates(s.out, kT0 + s.at);
    std::string text = Families(*manager_);
    // The leading line break ties the match to the start of a line, so a short name such as "in"
    // cannot match the tail of a longer one.
    for (const auto& line : s.want) EXPECT_THAT(text, HasSubstr("\n" + line));
  }
  // Taking rates does not use up the process-wide counter, which still holds all 60 discards after
  // two updates.
  EXPECT_THAT(Families(*manager_), HasSubstr("\nsampler_discards{destination=\"zymetrics\","
                                             "measurement=\"/tarvex/agent/flow_relay/flows\"} "
                                             "60\n"));

  flows_.DeleteClientMetrics(42);  // unknown: nothing changes
  std::string before = Families(*manager_);
  flows_.DeleteClientMetrics(42);
  EXPECT_EQ(Families(*manager_), before);
  // Removes the device's series from all three rate families; the check on device 2 shows that the
  // other children stay.
  flows_.DeleteClientMetrics(1);
  std::string after = Families(*manager_);
  EXPECT_THAT(after, Not(HasSubstr("device_id=\"1\"")));
  EXPECT_THAT(after, HasSubstr("in{destination=\"zymetrics\",device_id=\"2\""));
  // A record still held by its sender keeps counting without harm.
  a->IncFlowsIn(5);
  // 600 and 30 from before plus the 5 just added through the deleted record.
  EXPECT_EQ(flows_.TotalFlowCount(), 635);
  // A new record for the same device starts afresh.
  flows_.GetClientMetrics(1, 9);
  flows_.UpdateClientRates({}, kT0 + seconds(180));
  EXPECT_THAT(Families(*manager_),
              HasSubstr("in{destination=\"zymetrics\",device_id=\"1\",did=\"1\"," + m +
                        ",plan_id=\"9\"} 0\n"));
}

TEST_F(Sets, UnregisterLeavesNothingAndAllowsAgain) {
  Build("");
  basic_.MarkGood();
  // Gives the per-device vectors a child, so that there are series which Unregister has to take
  // away.
  flows_.GetClientMetrics(1, 1)->IncFlowsIn(1);
  basic_.Unregister(*manager_);
  flows_.Unregister(*manager_);
  // Empty because Families leaves out the process's own collectors, which remain registered.
  EXPECT_EQ(Families(*manager_), "");
  // Would end the process if any of the five collectors were still in the global view.
  basic_.Register(*manager_);
  EXPECT_THAT(Families(*manager_), HasSubstr("\ngood{"));
}

// Uses its own manager and just one set, so the repeated set is the only possible cause of the
// failure.
TEST(SetsDeathTest, RegisteringTwiceEndsTheProcess) {
  auto m = NewManager("", {}, kit::v1::logger::Logger());
  BasicZyAgentMetrics basic;
  basic.Register(*m);
  // The second call runs in a child process, so the test program survives it; the text is matched
  // against what the child writes to standard error.
  EXPECT_DEATH(basic.Register(*m), "duplicate metrics collector registration");
}

}  // namespace
}  // namespace zyproxy::prommetrics::zymetrics
