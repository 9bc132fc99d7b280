/*
 * Checks the pauses of each back-off and the ways a retry can end: success, elapsed limit, retry
 * count and stop token. Fixed random sources make the exponential pauses predictable. Most tests
 * run on a JumpClock and compare the sleeps it recorded, the number of tries and the returned
 * error with what the settings imply.
 */
#include "platform/backoff/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace platform::backoff {
namespace {

using namespace std::chrono_literals;
using kit::legacy::tick::JumpClock;

std::vector<Duration> Pauses(JumpClock& clock) {
  std::vector<Duration> out;
  for (auto d : clock.Sleeps()) out.push_back(std::chrono::duration_cast<Duration>(d));
  return out;
}

// Calls NextBackOff directly, without sleeping, so only the interval and the draw shape the
// results. A draw of 0.5 lands half a nanosecond above the interval, which truncation removes.
TEST(ExponentialBackOffTest, PausesGrowToTheCapAndSpreadByTheRandomPart) {
  struct Case {
    const char* name;
    double random;
    std::vector<Duration> want;
  };
  // Initial 1 s, x1.5, cap 60 s: the intervals 1, 1.5, 2.25, ... 57.665..., then 60.
  const Case cases[] = {
      {"middle of the spread",
       0.5,
       {1s, 1500ms, 2250ms, 3375ms, 5062500us, 7593750us, 11390625us, 17085937500ns, 25628906250ns,
        38443359375ns, 57665039062ns, 60s, 60s}},
      // The lowest draw gives half of each interval.
      {"lowest draw",
       0.0,
       {500ms, 750ms, 1125ms, 1687500us, 2531250us, 3796875us, 5695312500ns, 8542968750ns,
        12814453125ns, 19221679687ns, 28832519531ns, 30s, 30s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JumpClock clock;
    ExponentialBackOff b(clock, [&] { return c.random; });
    b.InitialInterval = 1s;
    b.Multiplier = 1.5;
    b.RandomizationFactor = 0.5;
    b.MaxInterval = 60s;
    b.MaxElapsedTime = 0s;
    // The constructor has already started at the default 500 ms; without this call the first
    // interval would not be the 1 s set above.
    b.Reset();
    std::vector<Duration> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(b.NextBackOff().value());
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Doubles carry the product; a nanosecond either way is rounding.
      EXPECT_NEAR(got[i].count(), c.want[i].count(), 2) << "pause " << i;
    }
  }
}

// Tries fall at 0, 1, 2 and 3 minutes. After the third failure 2 + 1 minutes just meets the limit,
// so a pause is granted; after the fourth, 3 + 1 passes it and the operation's own error comes
// back.
TEST(ExponentialBackOffTest, GivesUpWhenThePauseWouldPassTheElapsedLimit) {
  JumpClock clock;
  ExponentialBackOff b(clock, [] { return 0.5; });
  b.InitialInterval = 1min;
  b.Multiplier = 1;
  b.RandomizationFactor = 0;
  b.MaxElapsedTime = 3min;
  int tries = 0;
  auto st = Retry(
      [&] {
        ++tries;
        return Status(Fail("down"));
      },
      b, clock, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "down");
  EXPECT_EQ(tries, 4);
  EXPECT_EQ(Pauses(clock), (std::vector<Duration>{1min, 1min, 1min}));
}

TEST(RetryTest, MaxRetriesBoundsTheTriesAndReturnsTheLastError) {
  JumpClock clock;
  ExponentialBackOff b(clock, [] { return 0.5; });
  b.InitialInterval = 1s;
  // The ten pauses add up to about 113 s, far below the default 15 minute limit, so the retry
  // count is what ends this run.
  WithMaxRetries limited(b, 10);
  int tries = 0;
  std::vector<std::pair<std::string, Duration>> notes;
  auto st = RetryNotify(
      [&] {
        ++tries;
        return Status(Fail("attempt " + std::to_string(tries)));
      },
      limited, clock, {},
      [&](const Error& e, Duration wait) { notes.emplace_back(e.What(), wait); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "attempt 11");
  EXPECT_EQ(tries, 11);
  // The eleventh failure is returned without a notification, since no pause follows it.
  ASSERT_EQ(notes.size(), 10u);
  EXPECT_EQ(notes[0].first, "attempt 1");
  EXPECT_EQ(notes[9].first, "attempt 10");
  EXPECT_EQ(notes[0].second, 1s);
  EXPECT_EQ(notes[1].second, 1500ms);
  // A second run starts over.
  tries = 0;
  notes.clear();
  (void)RetryNotify([&] { return ++tries < 3 ? Status(Fail("x")) : Ok(); }, limited, clock, {},
                    [&](const Error& e, Duration wait) { notes.emplace_back(e.What(), wait); });
  EXPECT_EQ(tries, 3);
  ASSERT_EQ(notes.size(), 2u);
  // Shows that Reset reaches the wrapped back-off: its interval had grown to about 57.7 s in the
  // first run. Had the retry count stayed at 10, the second run would have ended after one try.
  EXPECT_EQ(notes[0].second, 1s);
}

TEST(RetryTest, ConstantPausesUntilSuccess) {
  JumpClock clock;
  ConstantBackOff b(20s);
  int tries = 0;
  auto st = Retry([&] { return ++tries < 3 ? Status(Fail("401")) : Ok(); }, b, clock, {});
  EXPECT_TRUE(st);
  EXPECT_EQ(tries, 3);
  EXPECT_EQ(Pauses(clock), (std::vector<Duration>{20s, 20s}));
}

TEST(RetryTest, StopEndsTheRetry) {
  JumpClock clock;
  ConstantBackOff b(20s);
  std::stop_source stop;
  int tries = 0;
  auto st = Retry(
      [&] {
        // The stop comes while the operation runs, so the loop next meets it in the sleep after
        // this failure. That sleep reports the stop, and kCanceled replaces the "down" error.
        if (++tries == 2) stop.request_stop();
        return Status(Fail("down"));
      },
      b, clock, stop.get_token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kCanceled));
  EXPECT_EQ(st.error().What(), "context canceled");
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(Pauses(clock), (std::vector<Duration>{20s}));

  // A real clock's pause ends at the stop too.
  std::stop_source early;
  early.request_stop();
  // The stop is already requested, so the check at the top of the loop returns before the
  // operation runs or a pause begins.
  auto st2 = Retry([] { return Status(Fail("down")); }, b, kit::legacy::tick::SystemClock(),
                   early.get_token());
  EXPECT_TRUE(st2.error().Is(kCanceled));
}

}  // namespace
}  // namespace platform::backoff
