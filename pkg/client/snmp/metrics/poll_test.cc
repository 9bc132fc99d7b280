#include "pkg/client/snmp/metrics/poll.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/client/snmp/metrics/testing.h"

namespace client::snmp::metrics {
namespace {

using namespace std::chrono_literals;
using kit::legacy::tick::Clock;
using testing::AllColumns;
using testing::EntryOf;
using testing::FakeSession;
using testing::Log;

constexpr char kInOctets1[] = "1.3.6.1.2.1.31.1.1.1.6.1";
constexpr char kOper[] = "1.3.6.1.2.1.2.2.1.8";
const Clock::time_point kBoundary{1'800'000'000s};  // 2027-01-15 08:00:00 UTC

// Waits (bounded) for a log line holding `text`.
bool AwaitLine(const Log& log, const std::string& text) {
  for (int i = 0; i < 1000; ++i) {
    if (log.Count(text) > 0) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

struct LoopFixture {
  Log log;
  kit::legacy::tick::FakeClock clock{kBoundary + 150s};
  FakeSession s;
  RecordQueue queue{100};
  common::metrics::ClientSnmpMetrics snmp = common::metrics::NewClientSnmpMetrics("^cid=1^did=2");
  std::shared_ptr<platform::trace::Recorder> spans = std::make_shared<platform::trace::Recorder>();
  std::unique_ptr<Poller> p;
  std::jthread loop;

  LoopFixture() {
    s.Text("1.3.6.1.2.1.1.1.0", "Linux gw 6.1.0 x86_64");
    s.Set("1.3.6.1.2.1.1.3.0", mibwire::Asn1BER::TimeTicks, uint32_t{100});
    s.Oid("1.3.6.1.2.1.25.2.3.1.2.1", ".1.3.6.1.2.1.25.2.1.2");
    s.Integer("1.3.6.1.2.1.25.2.3.1.4.1", 1024);
    s.Integer("1.3.6.1.2.1.25.2.3.1.5.1", 10);
    s.Counter64(kInOctets1, 1000);
    PollerSeams seams;
    seams.clock = &clock;
    seams.random = [](int64_t n) {
      EXPECT_EQ(n, 15'000'000'000);
      return int64_t{7'500'000'000};
    };
    p = NewPoller(log.l, s, nullptr, 1, customs::NewCustomColumn(AllColumns()), queue, snmp,
                  platform::trace::Tracer(spans), seams);
  }
  ~LoopFixture() {
    loop = {};
    snmp.Unregister();
  }
  void Start() {
    loop = std::jthread([this](std::stop_token st) { p->StartLoop(st); });
  }
  // The records of one period: interface record first, then the device-health record.
  std::vector<zyflow::Record> Take(size_t n) {
    std::vector<zyflow::Record> out;
    for (size_t i = 0; i < n; ++i) {
      auto r = queue.ReceiveFor(10s);
      if (!r) break;
      out.push_back(std::move(*r));
    }
    return out;
  }
};

TEST(PollerTest, FiveMinuteLoop) {
  LoopFixture f;
  ASSERT_TRUE(f.p->Poll().has_value());  // priming
  f.Start();
  EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 307500ms);
  EXPECT_EQ(f.log.Count("snmpCounterPoll: First poll will be at 2027-01-15 08:05:07.5 +0000 UTC"),
            1);

  // First tick: deltas since the priming poll.
  f.s.Counter64(kInOctets1, 1600);
  f.clock.Advance(157500ms);
  auto first = f.Take(2);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->AppProtocol(), 5u);
  EXPECT_EQ(EntryOf(*first[0], "INT64_00"), "u64:600");
  EXPECT_EQ(first[1]->AppProtocol(), 12u);
  EXPECT_EQ(EntryOf(*first[1], "INT64_01"), "u64:10240");

  // Second tick (08:10:07.5): the poll runs until 08:20:01, past its period, while the timer
  // fires at 08:15:07.5; that tick is taken up only at 08:20:01.
  EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 607500ms);
  bool once = true;
  f.s.onWalk = [&](const std::string& oid) {
    if (oid != kOper || !once) return;
    once = false;
    f.clock.Advance(5min);
    EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 1207500ms);
    f.clock.Advance(293500ms);
  };
  f.s.Counter64(kInOctets1, 2000);
  f.clock.Advance(5min);
  ASSERT_TRUE(AwaitLine(f.log, "Skipping a counter datapoint"));
  EXPECT_EQ(f.log.Count("Missed a counter datapoint for the period 2027-01-15 08:10:00 +0000 UTC "
                        "-- poll scheduled for 2027-01-15 08:10:07.5 +0000 UTC, started at "
                        "2027-01-15 08:10:07.5 +0000 UTC, ended at 2027-01-15 08:20:01 +0000 UTC"),
            1);
  EXPECT_EQ(f.log.Count("Skipping a counter datapoint for the period 2027-01-15 08:15:00 +0000 "
                        "UTC -- poll scheduled for 2027-01-15 08:15:07.5 +0000 UTC, but only "
                        "dequeued at 2027-01-15 08:20:01 +0000 UTC"),
            1);
  EXPECT_EQ(f.queue.Size(), 0u);

  // 08:20:07.5: the deltas start afresh.
  EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 1207500ms);
  f.s.Counter64(kInOctets1, 2500);
  f.clock.Advance(6500ms);
  auto third = f.Take(2);
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(EntryOf(*third[0], "INT64_00"), "u64:0");

  // 08:25:07.5: a walk fails; nothing is sent, the error is counted and the deltas restart.
  EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 1507500ms);
  f.s.Fail(kOper);
  f.s.Counter64(kInOctets1, 3000);
  f.clock.Advance(5min);
  ASSERT_TRUE(AwaitLine(f.log, "Issue polling SNMP Counter: request timeout (after 0 retries)"));
  EXPECT_EQ(f.snmp.SnmpErrors->Count(), 1);
  EXPECT_EQ(f.queue.Size(), 0u);
  f.s.Heal();
  EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 1807500ms);
  f.s.Counter64(kInOctets1, 3300);
  f.clock.Advance(5min);
  auto fifth = f.Take(2);
  ASSERT_EQ(fifth.size(), 2u);
  EXPECT_EQ(EntryOf(*fifth[0], "INT64_00"), "u64:0");
}

TEST(PollerTest, CombinedPollOrderAndSpans) {
  LoopFixture f;
  f.s.Text("1.3.6.1.2.1.1.1.0", "Cisco Adaptive Security Appliance Version 9.8");
  f.s.Counter32("1.3.6.1.4.1.9.9.392.1.3.6.0", 10);
  auto rs = f.p->Poll();
  ASSERT_TRUE(rs.has_value());
  std::vector<uint32_t> kinds;
  for (const auto& r : *rs) kinds.push_back(r->AppProtocol());
  // Interfaces, then device health (the Cisco getter finds no rows here), then remote access.
  EXPECT_EQ(kinds, (std::vector<uint32_t>{5, 19}));
  std::vector<std::string> names;
  for (const auto& span : f.spans->Spans()) {
    names.push_back(span.name);
    ASSERT_NE(span.Find("target"), nullptr);
    EXPECT_EQ(std::get<std::string>(*span.Find("target")), "192.0.2.7");
    EXPECT_EQ(std::get<int64_t>(*span.Find("port")), 161);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"DeviceMetrics.Poll", "InterfaceMetrics.Poll",
                                             "ciscoRasMetrics.Poll", "metrics.Poller.Poll"}));

  f.s.Fail("1.3.6.1.4.1.9.9.392.1.3.6");
  EXPECT_FALSE(f.p->Poll().has_value());
  const auto spans = f.spans->Spans();
  EXPECT_EQ(spans[spans.size() - 2].name, "ciscoRasMetrics.Poll");
  EXPECT_EQ(spans[spans.size() - 2].status, platform::trace::StatusCode::kError);
}

TEST(PollerTest, PollEndsAtItsDeadline) {
  // Two thousand rows a column at a second an answer of ten: each walk would take 200 s, the
  // whole poll far more than its five minutes.
  LoopFixture f;
  testing::LateAgent agent(2000, 1s, 1s);
  ASSERT_TRUE(agent.connected);
  auto& [now, s, conn, connected] = agent;
  kit::legacy::tick::JumpClock ladder;
  MibSessionAdaptor adaptor(s, {}, {&ladder});
  PollerSeams seams;
  seams.clock = &f.clock;
  auto p = NewPoller(f.log.l, adaptor, nullptr, 1, customs::NewCustomColumn(AllColumns()), f.queue,
                     f.snmp, platform::trace::Tracer(), seams);

  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    const auto start = now;
    auto got = p->Poll();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(),
              "SNMP counter poll stopped at its deadline of 5m0s: context deadline exceeded");
    EXPECT_EQ(now - start, 5min);
    EXPECT_EQ(conn->requests, 300 * i);  // none once the deadline passed
    EXPECT_FALSE(s.Context.deadline.has_value());
    EXPECT_TRUE(ladder.Sleeps().empty());
    // The second poll's line is held back: the poller's clock stood still.
    EXPECT_EQ(f.log.Count("SNMP counter poll stopped at its deadline of 5m0s"), 1);
  }
}

TEST(PollerTest, LoopWritesOneLineForAFailedPoll) {
  // A poll of the loop that fails writes one line and marks the error meter once; a poll stopped
  // at its deadline has its own line, which the loop does not repeat.
  for (const auto& c : testing::PollFailures("Issue polling SNMP Counter: ")) {
    SCOPED_TRACE(c.name);
    LoopFixture f;
    f.s.Fail(kOper, c.error);
    f.Start();
    EXPECT_EQ(f.clock.AwaitSleeper(), kBoundary + 307500ms);
    f.clock.Advance(157500ms);
    for (int i = 0; i < 1000 && f.snmp.SnmpErrors->Count() == 0; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    f.loop = {};  // stopped and joined: every line of the tick is written
    EXPECT_EQ(f.snmp.SnmpErrors->Count(), 1);
    EXPECT_EQ(f.log.Count(c.line), 1);
    EXPECT_EQ(f.log.Count(c.absent), 0);
    EXPECT_EQ(f.log.Matching("\"l\":\"warn\"").size(), 1u);
    EXPECT_EQ(f.queue.Size(), 0u);
  }
}

TEST(PollerTest, StopEndsABlockedSend) {
  LoopFixture f;
  RecordQueue small(1);
  PollerSeams seams;
  seams.clock = &f.clock;
  seams.random = [](int64_t) { return int64_t{0}; };
  auto p = NewPoller(f.log.l, f.s, nullptr, 1, customs::NewCustomColumn(AllColumns()), small,
                     f.snmp, platform::trace::Tracer(), seams);
  std::jthread loop([&](std::stop_token st) { p->StartLoop(st); });
  f.clock.AwaitSleeper();
  f.clock.Advance(150s);
  // Two records for a queue of one: the loop waits on the second send until it is stopped.
  for (int i = 0; i < 1000 && small.Size() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(small.Size(), 1u);
  loop.request_stop();
  loop.join();
}

}  // namespace
}  // namespace client::snmp::metrics
