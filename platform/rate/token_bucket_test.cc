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

// Several tokens are taken all or none; tokens given back are there for the next caller, never
// beyond the burst.
TEST(TokenBucketTest, TakesSeveralAtOnceAndTakesBack) {
  TokenBucket::Clock::time_point now{};
  TokenBucket bucket(20, 5, [&now] { return now; });
  EXPECT_TRUE(bucket.AllowN(2));
  EXPECT_TRUE(bucket.AllowN(2));
  EXPECT_FALSE(bucket.AllowN(2));  // one left: none taken
  EXPECT_TRUE(bucket.Allow());
  EXPECT_FALSE(bucket.Allow());
  bucket.Return(1);
  EXPECT_FALSE(bucket.AllowN(2));
  EXPECT_TRUE(bucket.Allow());
  now += std::chrono::milliseconds(100);  // two more
  EXPECT_TRUE(bucket.AllowN(2));
  EXPECT_FALSE(bucket.Allow());
  bucket.Return(9);
  EXPECT_TRUE(bucket.AllowN(5));
  EXPECT_FALSE(bucket.Allow());
}

}  // namespace
}  // namespace platform::rate
