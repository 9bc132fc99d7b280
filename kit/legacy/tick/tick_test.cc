/*
 * Drives the tickers and their one-slot queue mainly with a fake clock, so due times are exact and
 * need no real waiting. In the timing tests AwaitSleeper gives the time the ticker's task sleeps
 * until, Advance moves the clock, and Receive or TryReceive reads the tick from C. The task runs
 * on its own, so a test waits for the sleeper before it moves the clock.
 */
#include "kit/legacy/tick/tick.h"

#include <gtest/gtest.h>

namespace kit::legacy::tick {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

const Clock::time_point kT0 = Clock::time_point{} + std::chrono::hours(24 * 365 * 50);

// A negative value is added to the bound n, so -1 yields n - 1, the largest pick below it. Each
// call writes its bound through asked, which must outlive the returned source.
RandomSource Fixed(int64_t value, int64_t* asked = nullptr) {
  return [=](int64_t n) {
    if (asked) *asked = n;
    return value < 0 ? n + value : value;
  };
}

TEST(JitterTickerTest, ArgumentChecks) {
  FakeClock clock(kT0);
  // The third case breaks both rules and expects the interval error, which fixes the order of the
  // checks.
  const struct {
    nanoseconds d;
    uint32_t start, end;
    const char* error;
  } cases[] = {
      {0ns, 25, 100, "non-positive interval for NewJitterTicker"},
      {-1s, 25, 100, "non-positive interval for NewJitterTicker"},
      {0ns, 100, 25, "non-positive interval for NewJitterTicker"},
      {20min, 100, 25, "windowStart is bigger than windowEnd for NewJitterTicker"},
  };
  for (const auto& c : cases) {
    auto t = NewJitterTicker(c.d, c.start, c.end, clock, Fixed(0));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().What(), c.error);
  }
}

TEST(JitterTickerTest, FirstDelayWithinTheWindow) {
  FakeClock clock(kT0);
  // Windows are percentages of the 20min period: 25 to 100 spans 5min to 20min, so the source is
  // asked for a bound of 15min in nanoseconds, and a pick of 7 gives 5min + 7ns. An empty window
  // needs no pick, so asked stays 0.
  const struct {
    uint32_t start, end;
    int64_t pick;  // what the random source returns; negative counts back from its bound
    nanoseconds want_jitter;
    int64_t want_bound;  // the bound the random source is asked for; 0 when not asked
  } cases[] = {
      {25, 25, 0, 5min, 0},
      {50, 50, 0, 10min, 0},
      {0, 100, 0, 0ns, 20 * 60'000'000'000LL},
      {0, 100, -1, 20min - 1ns, 20 * 60'000'000'000LL},
      {25, 100, 7, 5min + 7ns, 15 * 60'000'000'000LL},
  };
  for (const auto& c : cases) {
    int64_t asked = 0;
    auto t = NewJitterTicker(20min, c.start, c.end, clock, Fixed(c.pick, &asked));
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)->jitter(), c.want_jitter) << c.start << "-" << c.end;
    EXPECT_EQ(asked, c.want_bound) << c.start << "-" << c.end;
    // With no delay the first tick is delivered at once and the task waits for the second.
    const nanoseconds wait = c.want_jitter == 0ns ? 20min : c.want_jitter;
    EXPECT_EQ(clock.AwaitSleeper(), kT0 + wait);
  }
}

TEST(JitterTickerTest, TicksAfterTheDelayThenEveryPeriod) {
  FakeClock clock(kT0);
  auto t = *NewJitterTicker(20min, 50, 50, clock, Fixed(0));
  EXPECT_EQ(clock.AwaitSleeper(), kT0 + 10min);
  clock.Advance(10min - 1s);
  clock.AwaitSleeper();
  EXPECT_FALSE(t->C.TryReceive()) << "no tick before the delay";
  clock.Advance(1s);
  EXPECT_EQ(t->C.Receive(), kT0 + 10min);
  EXPECT_EQ(clock.AwaitSleeper(), kT0 + 30min);
  clock.Advance(20min);
  EXPECT_EQ(t->C.Receive(), kT0 + 30min);
  // A clock that leaps over several periods gives one tick, and the grid holds.
  clock.AwaitSleeper();
  // The due times 50, 70 and 90min are passed in one step; 110min is the next on the grid.
  clock.Advance(65min);
  EXPECT_EQ(t->C.Receive(), kT0 + 95min);
  EXPECT_EQ(clock.AwaitSleeper(), kT0 + 110min);
}

TEST(JitterTickerTest, SlowReaderFindsOneTick) {
  FakeClock clock(kT0);
  auto t = *NewJitterTicker(1min, 0, 0, clock, Fixed(0));
  clock.AwaitSleeper();  // the first tick is delivered at once; the task waits for the next
  // Waiting in each round lets the task handle every minute separately. Nobody reads, so the later
  // ticks find the slot full and the oldest, kT0, remains.
  for (int i = 0; i < 3; ++i) {
    clock.Advance(1min);
    clock.AwaitSleeper();
  }
  EXPECT_EQ(t->C.TryReceive(), kT0);
  EXPECT_FALSE(t->C.TryReceive());
  t->Stop();
  t->Stop();
  clock.Advance(10min);
  EXPECT_FALSE(t->C.TryReceive()) << "nothing after Stop";
}

TEST(JitterTickerTest, StopDuringTheFirstDelay) {
  FakeClock clock(kT0);
  auto t = *NewJitterTicker(20min, 25, 100, clock, Fixed(0));
  clock.AwaitSleeper();
  t->Stop();
  clock.Advance(1h);
  EXPECT_FALSE(t->C.TryReceive());
}

TEST(JitterTickerTest, RunsOnTheSystemClock) {
  auto t = *NewJitterTicker(1ms, 0, 100);
  EXPECT_TRUE(t->C.Receive());
  EXPECT_TRUE(t->C.Receive());
}

TEST(AlignedTickerTest, FirstAtTheStartThenEveryInterval) {
  FakeClock clock(kT0);
  auto t = *NewFixedTimer(kT0 + 3s, 5min, clock);
  EXPECT_EQ(clock.AwaitSleeper(), kT0 + 3s);
  clock.Advance(3s);
  EXPECT_EQ(t->C.Receive(), kT0 + 3s);
  EXPECT_EQ(clock.AwaitSleeper(), kT0 + 3s + 5min);
  clock.Advance(5min);
  EXPECT_EQ(t->C.Receive(), kT0 + 3s + 5min);
}

// The tick carries the current time kT0, not the given start, and the next is due 5min from then
// rather than 5min from the start.
TEST(AlignedTickerTest, StartInThePastTicksAtOnce) {
  FakeClock clock(kT0);
  auto t = *NewFixedTimer(kT0 - 10s, 5min, clock);
  EXPECT_EQ(t->C.Receive(), kT0);
  EXPECT_EQ(clock.AwaitSleeper(), kT0 + 5min);
  t->Stop();
  clock.Advance(5min);
  EXPECT_FALSE(t->C.TryReceive());
}

TEST(AlignedTickerTest, IntervalMustBePositive) {
  FakeClock clock(kT0);
  EXPECT_FALSE(NewFixedTimer(kT0, 0ns, clock));
}

// A stop requested beforehand makes Receive on an empty queue return nothing instead of blocking.
// A refused TryPut leaves the first tick in place.
TEST(TickQueueTest, ReceiveHonoursStop) {
  TickQueue q;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(q.Receive(stop.get_token()));
  EXPECT_TRUE(q.TryPut(kT0));
  EXPECT_FALSE(q.TryPut(kT0 + 1s));
  EXPECT_EQ(q.Receive(), kT0);
}

}  // namespace
}  // namespace kit::legacy::tick
