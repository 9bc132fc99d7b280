#include "kit/v1/metrics/customer_metrics/int_counter.h"

#include <gtest/gtest.h>

namespace kit::v1::metrics::customer_metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using T = IntCounter::Clock::time_point;

TEST(IntCounter, RateWindows) {
  const T t0 = T(seconds(1700000000));
  struct Step {
    const char* what;
    uint64_t add;
    IntCounter::Clock::duration at;  // since t0
    double want;
  };
  const Step steps[] = {
      {"600 in the first minute", 600, seconds(60), 10},
      {"nothing in the second", 0, seconds(120), 0},
      {"same instant again", 5, seconds(120), 0},  // the window restarts, the 5 are dropped
      {"half a second", 10, seconds(120) + milliseconds(500), 20},
      {"clock went back", 7, seconds(100), 0},
      // The previous read is kept to the millisecond: 250 us after a whole millisecond.
      {"under a millisecond", 1, seconds(100) + microseconds(250), 4000},
  };
  IntCounter c(t0);
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    c.Add(s.add);
    EXPECT_DOUBLE_EQ(c.Rate(t0 + s.at), s.want);
  }
  EXPECT_EQ(c.Value(), 623u);
}

TEST(IntCounter, RateOfAWrappedCount) {
  const T t0 = T(seconds(1700000000));
  IntCounter c(t0);
  c.Add(UINT64_MAX - 1);
  c.Rate(t0 + seconds(1));
  c.Add(4);  // wraps to 2; the difference is still 4
  EXPECT_DOUBLE_EQ(c.Rate(t0 + seconds(3)), 2);
}

}  // namespace
}  // namespace kit::v1::metrics::customer_metrics
