#include "platform/zlog/throttle.h"

#include <gtest/gtest.h>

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
      {5s, std::nullopt},      // held
      {60s, 1},                // a long quiet spell: out at once
      {0ms, std::nullopt},     // and the interval starts again from there
      {10s, 1},                // out
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.now += s.advance;
    EXPECT_EQ(t.Pass(), s.want);
  }
  EXPECT_EQ(t.HeldTotal(), 4u);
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

// Callers racing at one instant: exactly one line goes out and every other call is counted.
TEST(ThrottleTest, ConcurrentCallersLetOneThrough) {
  ManualClock clock;
  Throttle t(10s, clock.Fn());
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < 8; ++n) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          if (t.Pass()) passed.fetch_add(1);
        }
      });
    }
  }
  EXPECT_EQ(passed.load(), 1);
  EXPECT_EQ(t.HeldTotal(), 7999u);
  clock.now += 10s;
  EXPECT_EQ(t.Pass(), 7999u);
}

}  // namespace
}  // namespace platform::zlog
