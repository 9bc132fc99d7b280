#include "platform/rate/token_bucket.h"

#include <gtest/gtest.h>

namespace platform::rate {
namespace {

TEST(TokenBucketTest, BurstThenSteadyRefill) {
  TokenBucket::Clock::time_point now{};
  TokenBucket bucket(1, 60, [&now] { return now; });
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(bucket.Allow()) << i;
  EXPECT_FALSE(bucket.Allow());
  now += std::chrono::milliseconds(999);
  EXPECT_FALSE(bucket.Allow());
  now += std::chrono::milliseconds(1);
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  // A long pause refills no more than the burst.
  now += std::chrono::hours(1);
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(bucket.Allow()) << i;
  EXPECT_FALSE(bucket.Allow());
}

}  // namespace
}  // namespace platform::rate
