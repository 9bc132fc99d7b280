#include "platform/zlog/throttle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

namespace platform::zlog {
namespace {

using namespace std::chrono_literals;

struct ManualClock {
  Throttle::Clock::time_point now{};
  Throttle::Now Fn() {
    return [this] { return now; };
  }
};

TEST(ThrottleTest, OneLineAnIntervalCarryingTheCountHeldBack) {
  ManualClock clock;
  clock.now += 1h;  // an arbitrary start: the first line never waits
  Throttle t(10s, clock.Fn());
  struct Step {
    std::chrono::milliseconds advance;  // before the call
    std::optional<uint64_t> want;
  };
  const Step steps[] = {
      {0ms, 0},                // the first goes out
      {0ms, std::nullopt},     // same instant: held
      {9999ms, std::nullopt},  // just short of the interval: held
      {1ms, 2},                // the interval is up: out, telling of the two held
      {5s, std::nullopt},      // held (the interval is 20 s now: lines were held)
      {60s, 1},                // a long quiet spell: out at once
      {0ms, std::nullopt},     // and the interval, 40 s, starts again from there
      {39s, std::nullopt},     // held
      {1s, 2},                 // out
      {80s, 0},                // nothing held in the 80 s since: out, and back to 10 s
      {0ms, std::nullopt},     // held
      {10s, 1},                // out
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.now += s.advance;
    EXPECT_EQ(t.Pass(), s.want);
  }
  EXPECT_EQ(t.HeldTotal(), 6u);
}

// NextAllowed is when the next Pass lets a line out: a reader that held back what a line would
// say wakes then, and its line goes out.
TEST(ThrottleTest, NextAllowedIsWhenTheNextLineGoesOut) {
  ManualClock clock;
  clock.now += 1h;
  const Throttle::Clock::time_point start = clock.now;
  Throttle t(10s, clock.Fn());
  EXPECT_LE(t.NextAllowed(), start);  // the first line never waits
  struct Step {
    std::chrono::nanoseconds at;  // since the start
    bool out;
    std::chrono::seconds next;  // NextAllowed after the call, since the start
  };
  const Step steps[] = {
      {0s, true, 10s},         {10s - 1ns, false, 10s},  // held just before it
      {10s, true, 30s},  // out at it; a line was held, so 20 s to the next
      {30s - 1ns, false, 30s}, {30s, true, 70s},
      {200s, true, 210s},  // nothing held since: the base interval again
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.now = start + s.at;
    EXPECT_EQ(t.Pass().has_value(), s.out);
    EXPECT_EQ(t.NextAllowed(), start + s.next);
  }
}

TEST(ThrottleTest, IntervalDoublesWhileTheFaultGoesOnAndIsTheBaseOnceItStops) {
  ManualClock clock;
  const Throttle::Clock::time_point start = clock.now;
  Throttle t(10s, clock.Fn());
  // A fault every second for twenty minutes: 10 s, 20 s, 40 s, ... up to five minutes apart.
  std::vector<int> out;
  for (int s = 0; s < 1200; ++s) {
    clock.now = start + std::chrono::seconds(s);
    if (t.Pass()) out.push_back(s);
  }
  EXPECT_EQ(out, (std::vector<int>{0, 10, 30, 70, 150, 310, 610, 910}));
  struct Step {
    std::chrono::seconds at;  // from the start
    std::optional<uint64_t> want;
  };
  const Step steps[] = {
      {2000s, 289},           // after the quiet spell: the count, and still five minutes
      {2299s, std::nullopt},  // (nothing called in between)
      {2300s, 1},             // the interval stays at its cap while lines are held
      {2600s, 0},             // none held: out, and the interval is the base again
      {2605s, std::nullopt},  //
      {2610s, 1},             // 20 s
      {2629s, std::nullopt},  //
      {2630s, 1},             // 40 s
      {2670s, 0},             // none held in those 40 s: 10 s again
      {2679s, std::nullopt},  //
      {2680s, 1},             //
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.now = start + s.at;
    EXPECT_EQ(t.Pass(), s.want);
  }
}

// A base interval longer than the cap is not backed off beyond itself.
TEST(ThrottleTest, BaseIntervalLongerThanTheCapStays) {
  ManualClock clock;
  Throttle t(10min, clock.Fn());
  EXPECT_EQ(t.Pass(), 0u);
  clock.now += 1min;
  EXPECT_EQ(t.Pass(), std::nullopt);
  clock.now += 9min;
  EXPECT_EQ(t.Pass(), 1u);
  clock.now += 9min;
  EXPECT_EQ(t.Pass(), std::nullopt);
  clock.now += 1min;
  EXPECT_EQ(t.Pass(), 1u);
}

TEST(ThrottleTest, LinesGoOutWithTheSuppressedField) {
  ManualClock clock;
  Throttle t(1s, clock.Fn());
  auto out = std::make_shared<StringWriter>();
  Logger log(out, Level::kInfo);
  for (int i = 0; i < 4; ++i) {
    if (auto e = t.At(log, Level::kWarn)) e->Int("i", i).Msg("bad datagram");
  }
  clock.now += 1s;
  if (auto e = t.At(log, Level::kWarn)) e->Int("i", 4).Msg("bad datagram");
  EXPECT_EQ(out->Text(),
            "{\"l\":\"warn\",\"i\":0,\"m\":\"bad datagram\"}\n"
            "{\"l\":\"warn\",\"suppressed\":3,\"i\":4,\"m\":\"bad datagram\"}\n");
}

// A reader that keeps a count for its next line (drops since its last one) clears it only when a
// line is written. Once its site has spent its burst, the per-site net holds some of the lines
// the throttle lets out: those give no event, their count waits for the next line, and the
// lines' counts add up to what was counted.
TEST(ThrottleTest, CountForTheNextLineWaitsWhileTheNetHoldsTheLine) {
  struct Clock {
    std::chrono::milliseconds now{3'600'000};
  } clock;
  Throttle t(1s, [&] { return Throttle::Clock::time_point(clock.now); });
  auto net = std::make_shared<LineNet>([&] { return int64_t{clock.now.count()}; });
  auto out = std::make_shared<StringWriter>();
  const Logger log = Logger(out, Level::kInfo).WithLineNet(net);
  uint64_t untold = 0, counted = 0;
  auto read = [&](uint64_t dropped) {
    counted += dropped;
    untold += dropped;
    if (untold == 0) return;
    if (auto e = t.At(log, Level::kError)) {
      e->Int("dropped", untold).Msg("socket full");
      untold = 0;
    }
  };
  // The site's burst: twenty lines a second apart, each telling one drop.
  for (int i = 0; i < 20; ++i) {
    read(1);
    clock.now += 1s;
  }
  ASSERT_EQ(out->Lines().size(), 20u);
  out->Clear();
  struct Step {
    std::chrono::seconds at;  // since the burst's end
    uint64_t dropped;         // counted then
    // The line written, if any: its count, and the throttle's and the net's counts held back.
    std::optional<uint64_t> want;
    uint64_t want_suppressed = 0, want_suppressed_lines = 0;
  } steps[] = {
      {0s, 5, 5},         // the net lets one out a second after the burst (2 s to the next)
      {1s, 7, {}},        // the throttle lets it out, the net holds it: the 7 wait
      {2s, 3, 10, 1, 1},  // out, with the 7
      {3s, 1, {}},        // the throttle holds it (2 s now)
      {4s, 0, {}},        // the throttle lets it out, the net holds it (4 s now)
      {6s, 2, {}},        // the throttle holds it (4 s)
      {8s, 0, 3, 3, 1},   // out, with all three
      {9s, 4, {}},        // held by the throttle (8 s now)
  };
  uint64_t told = 20;
  const auto start = clock.now;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at.count());
    clock.now = start + s.at;
    out->Clear();
    read(s.dropped);
    const auto lines = out->Lines();
    if (!s.want) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    const auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["dropped"], *s.want);
    told += j["dropped"].get<uint64_t>();
    EXPECT_EQ(j.value("suppressed", uint64_t{0}), s.want_suppressed);
    EXPECT_EQ(j.value("suppressed_lines", uint64_t{0}), s.want_suppressed_lines);
  }
  // What is untold at the end goes out past the throttle and the net.
  EXPECT_EQ(untold, 4u);
  told += untold;
  EXPECT_EQ(counted, 42u);
  EXPECT_EQ(told, 42u);
  EXPECT_EQ(net->HeldTotal(), 2u);
}

// Callers racing at one instant: exactly one line goes out and every other call is counted, in
// that line (those held back while it went out) or the next.
TEST(ThrottleTest, ConcurrentCallersLetOneThrough) {
  ManualClock clock;
  Throttle t(10s, clock.Fn());
  std::atomic<int> passed{0};
  std::atomic<uint64_t> told{0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < 8; ++n) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (auto held = t.Pass()) {
            passed.fetch_add(1);
            told.fetch_add(*held);
          }
        }
      });
    }
  }
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(t.HeldTotal(), 7999u);
  // Calls held back while the first line went out make its interval twice the first.
  clock.now += told.load() > 0 ? 20s : 10s;
  const std::optional<uint64_t> next = t.Pass();
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(told.load() + *next, 7999u);
}

}  // namespace
}  // namespace platform::zlog
