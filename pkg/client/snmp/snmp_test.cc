// Polling start-up: the settings that cannot start, the priming poll, and the test mode: its JSON
// and its deadline.
#include "pkg/client/snmp/snmp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/client/snmp/metrics/testing.h"

namespace client::snmp {
namespace {

using namespace std::chrono_literals;
using metrics::testing::Log;
using ::testing::HasSubstr;

// With neither a community nor v3 credentials the first session cannot be set up, so the start
// fails before a task exists.
TEST(StartSNMPPollsTest, SettingsThatCannotStart) {
  Log log;
  metrics::RecordQueue records(10);
  api::APIQueue uploads(10);
  auto meters = common::metrics::NewClientSnmpMetrics("^cid=1^did=2");
  // A value other than 0, so that the check below proves the start itself reset the gauge.
  meters.SnmpSeen->Update(5);
  PollDeps deps;
  deps.snmpBVF = &records;
  deps.apiChan = &uploads;
  deps.metrics = meters;
  auto p = StartSNMPPolls({}, log.l, false, PollingConfig{"127.0.0.1", "", "", 50, 5, 0}, 500,
                          false, false, deps);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().What(),
            "failed to initialize SNMP Polling: SNMP credentials (community/v3) and server IP "
            "must be set");
  // Setup gives up at the metadata session, the first of the two, so its warning appears once and
  // the counter session is not tried.
  EXPECT_EQ(log.Count("Init Issue starting SNMP interface component: metadata server"), 1);
  EXPECT_EQ(log.Count("Client SNMP: Running SNMP interface polling"), 1);
  EXPECT_EQ(meters.SnmpSeen->Value(), 0);
  meters.Unregister();
}

TEST(RunPollersTest, FailedPrimingPollStillStartsTheLoops) {
  // The priming poll's failure is written once (a poll stopped at its deadline writes its own
  // line) and marked once.
  for (const auto& c : metrics::testing::PollFailures("Init Issue polling SNMP counters")) {
    SCOPED_TRACE(c.name);
    Log log;
    auto meters = common::metrics::NewClientSnmpMetrics("^cid=1^did=3");
    metrics::testing::FakeSession counterSession;
    // The interface poll cannot read ifOperStatus.
    counterSession.Fail("1.3.6.1.2.1.2.2.1.8", c.error);
    // The test does not advance this clock: it waits for the loops' start lines, not for a timed
    // poll.
    kit::legacy::tick::FakeClock clock(kit::legacy::tick::Clock::time_point{std::chrono::hours(1)});
    metrics::RecordQueue records(10);
    interface_limiter::InterfaceTracker tracker(10, log.l);
    metrics::PollerSeams cs;
    cs.clock = &clock;
    cs.random = [](int64_t) { return int64_t{0}; };
    auto counters = metrics::NewPoller(log.l, counterSession, &tracker, 1,
                                       customs::NewCustomColumn(metrics::testing::AllColumns()),
                                       records, meters, {}, cs);
    std::atomic<int> downloads{0};
    // This poller has a null session and an interface source that fails, which is enough to see
    // its loop start.
    auto md = metadata::NewPoller(1, false, false, nullptr, "", nullptr, &tracker,
                                  [&](std::stop_token) -> platform::Result<api::DeviceData> {
                                    ++downloads;
                                    return platform::Fail("down");
                                  },
                                  log.l, nullptr, false, meters, {},
                                  {&clock, [](int64_t n) { return n / 2; }});
    std::stop_source stop;
    // RunPollers blocks until its loops end, so it needs a thread of its own here. The stop source
    // and both pollers are declared earlier and so outlive that thread.
    std::jthread run([&] { RunPollers(stop.get_token(), log.l, *md, *counters, true, meters); });
    // Waits at most 2000 times 5 ms, about 10 s, then leaves it to the checks below to report a
    // missing line. The loops start after the priming poll, so once this line is there, that
    // poll's lines and meters are settled.
    for (int i = 0; i < 2000 && log.Count("starting SNMP poll with initial") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // With the request timeout, RunPollers writes the line and no deadline line may appear. With
    // the deadline, the poll writes it and RunPollers must stay silent.
    EXPECT_EQ(log.Count(c.line), 1);
    EXPECT_EQ(log.Count(c.absent), 0);
    // The error is marked in both cases, even where RunPollers writes nothing.
    EXPECT_EQ(meters.SnmpErrors->Count(), 1);
    EXPECT_EQ(meters.SnmpSeen->Value(), 1);
    EXPECT_EQ(log.Count("starting SNMP poll with initial"), 1);
    // A second wait, because the loops run on separate threads and their start lines may come in
    // either order.
    for (int i = 0; i < 2000 && log.Count("snmpCounterPoll: First poll will be at") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(log.Count("snmpCounterPoll: First poll will be at"), 1);
    // Without this stop the join would not return, since the loops run until their token is
    // stopped.
    stop.request_stop();
    run.join();  // both loops end on the stop
    meters.Unregister();
  }
}

TEST(CheckSNMPTest, FailuresAreLoggedAsJSON) {
  Log log;
  auto meters = common::metrics::NewClientSnmpMetrics("");
  auto st = CheckSNMP({}, "", "", "127.0.0.1", 50, 5, 0, 500, 1, log.l, false, meters, {});
  ASSERT_FALSE(st);
  const std::string text =
      "Init Issue starting SNMP server -- SNMP credentials (community/v3) and server IP must be "
      "set";
  EXPECT_EQ(st.error().What(), text);
  auto lines = log.Matching("JSON: ");
  ASSERT_EQ(lines.size(), 1u);
  // The log line is itself JSON with the message under "m". That message starts with "JSON: ", six
  // characters, which substr(6) drops before the inner record is parsed.
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["l"], "info");
  EXPECT_EQ(nlohmann::json::parse(j["m"].get<std::string>().substr(6)),
            nlohmann::json({{"error", text}}));
  EXPECT_EQ(MarshalCheckError({"a<b"}), R"({"error":"a\u003cb"})");
  meters.Unregister();
}

TEST(CheckSNMPTest, PollEndsAtItsDeadline) {
  // Every answer 4.8 s late, within the 5 s time-out, and a walk without end: only the check's
  // deadline ends the poll, the request in flight included (its answer would come after it).
  struct Case {
    std::string name;
    std::chrono::nanoseconds deadline;
    std::string error;
    int requests;  // the answered ones and the one cut short
  };
  // Answers come 4.8 s apart. In 300 s, 62 are read by 297.6 s and the 63rd request is cut short.
  // In 30 s, 6 are read by 28.8 s and the 7th, due at 33.6 s, is cut short.
  const Case cases[] = {
      {"the test mode's deadline", kTestPollDeadline,
       "Init Issue polling SNMP Interface: SNMP test poll stopped at its deadline of 5m0s", 63},
      {"a shorter one", 30s,
       "Init Issue polling SNMP Interface: SNMP test poll stopped at its deadline of 30s", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Log log;
    auto meters = common::metrics::NewClientSnmpMetrics("");
    // At ten rows a request, 63 requests get no further than row 630, so INT_MAX rows cannot run
    // out.
    metrics::testing::LateAgent agent(INT_MAX, 4800ms, 5s);
    ASSERT_TRUE(agent.connected);
    // These names refer to the agent's own members, so now is the very clock the session reads,
    // while start below is a copy of its first value.
    auto& [now, s, conn, connected] = agent;
    // The poller's pauses go to this clock and not to the agent's, so a pause would show up in
    // Sleeps.
    kit::legacy::tick::JumpClock ladder;
    metadata::PollerSeams seams;
    seams.clock = &ladder;

    const auto start = now;
    auto st = CheckSession({}, s, c.deadline, 500, 1, log.l, meters, {}, seams);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
    // Exact equality: the last read ends at the deadline itself, neither at its 5 s time-out nor
    // when its answer is due.
    EXPECT_EQ(now - start, c.deadline);
    EXPECT_EQ(conn->requests, c.requests);
    EXPECT_TRUE(ladder.Sleeps().empty());  // no pause of the walk ladder
    // The deadline is cleared on the failure path too, so the session does not keep one that has
    // passed.
    EXPECT_FALSE(s.Context.deadline.has_value());
    auto lines = log.Matching("JSON: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(
        nlohmann::json::parse(nlohmann::json::parse(lines[0])["m"].get<std::string>().substr(6)),
        nlohmann::json({{"error", c.error}}));
    // The metadata poll's own deadline, and its line, play no part.
    EXPECT_EQ(log.Count("SNMP metadata poll stopped"), 0);
    meters.Unregister();
  }
}

}  // namespace
}  // namespace client::snmp
