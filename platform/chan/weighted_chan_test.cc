#include "platform/chan/weighted_chan.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct VecSize {
  size_t operator()(const std::vector<int>& v) const { return v.size(); }
};
using Q = WeightedChan<std::vector<int>, VecSize>;

TEST(WeightedChanTest, BoundCountsWeightNotItems) {
  Q q(10);
  EXPECT_EQ(q.TrySend(std::vector<int>(4, 1)), SendStatus::kOk);
  EXPECT_EQ(q.TrySend(std::vector<int>(4, 2)), SendStatus::kOk);
  std::vector<int> three(3, 3);
  EXPECT_EQ(q.TrySend(std::move(three)), SendStatus::kFull);
  EXPECT_EQ(three.size(), 3u);  // a refused item stays with the caller
  EXPECT_EQ(q.TrySend(std::vector<int>(2, 4)), SendStatus::kOk);
  EXPECT_EQ(q.Size(), 10u);
  EXPECT_EQ(q.Items(), 3u);
  // An empty item weighs one.
  EXPECT_EQ(q.TrySend(std::vector<int>{}), SendStatus::kFull);
  EXPECT_EQ(q.Receive()->front(), 1);
  EXPECT_EQ(q.Size(), 6u);
  EXPECT_EQ(q.TrySend(std::move(three)), SendStatus::kOk);
  EXPECT_EQ(q.Size(), 9u);
}

TEST(WeightedChanTest, HeavierThanCapacityEntersOnlyAnEmptyQueue) {
  Q q(5);
  EXPECT_EQ(q.TrySend(std::vector<int>(1)), SendStatus::kOk);
  EXPECT_EQ(q.TrySend(std::vector<int>(8)), SendStatus::kFull);
  q.Receive();
  EXPECT_EQ(q.TrySend(std::vector<int>(8)), SendStatus::kOk);
  EXPECT_EQ(q.Size(), 8u);
  EXPECT_EQ(q.TrySend(std::vector<int>(1)), SendStatus::kFull);
}

TEST(WeightedChanTest, BlockedSendersGetInWhenRoomIsFreedAndCloseDrains) {
  Q q(4);
  ASSERT_TRUE(q.Send(std::vector<int>(4, 0)));
  std::vector<std::jthread> senders;
  for (int i = 1; i <= 2; ++i) {
    senders.emplace_back([&q, i] { EXPECT_TRUE(q.Send(std::vector<int>(2, i))); });
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(q.Size(), 4u);
  EXPECT_EQ(q.Receive()->size(), 4u);  // room for both waiting senders at once
  senders.clear();
  EXPECT_EQ(q.Size(), 4u);
  q.Close();
  EXPECT_FALSE(q.Send(std::vector<int>(1)));
  EXPECT_TRUE(q.Receive().has_value());
  EXPECT_TRUE(q.Receive().has_value());
  EXPECT_FALSE(q.Receive().has_value());
}

TEST(WeightedChanTest, StopEndsAWaitingSend) {
  Q q(1);
  ASSERT_TRUE(q.Send(std::vector<int>(1)));
  std::stop_source stop;
  std::jthread sender([&] { EXPECT_FALSE(q.Send(std::vector<int>(1), stop.get_token())); });
  std::this_thread::sleep_for(20ms);
  stop.request_stop();
  sender.join();
  EXPECT_EQ(q.Items(), 1u);
}

TEST(WeightedChanTest, ReceiveAllUntilSleepsThroughSmallSendsAndTakesEverything) {
  Q q(100);
  std::vector<std::vector<int>> out;
  // Below the weight asked for: the call waits for its deadline, then takes what is there.
  ASSERT_TRUE(q.Send(std::vector<int>(3, 1)));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(q.ReceiveAllUntil(out, 10, start + 50ms), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  EXPECT_EQ(q.Size(), 0u);
  // Reaching the weight wakes it long before its deadline.
  out.clear();
  std::jthread sender([&q] {
    for (int i = 0; i < 4; ++i) {
      std::this_thread::sleep_for(5ms);
      q.Send(std::vector<int>(3, i));
    }
  });
  EXPECT_EQ(q.ReceiveAllUntil(out, 10, std::chrono::steady_clock::now() + 60s), 4u);
  ASSERT_EQ(out.size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(out[i], std::vector<int>(3, i));
  sender.join();
  // A weight beyond half the capacity is held there, so a full queue always wakes it; so does a
  // close.
  out.clear();
  ASSERT_TRUE(q.Send(std::vector<int>(50, 7)));
  EXPECT_EQ(q.ReceiveAllUntil(out, 1000, std::chrono::steady_clock::now() + 60s), 1u);
  std::jthread closer([&q] {
    std::this_thread::sleep_for(10ms);
    q.Close();
  });
  out.clear();
  EXPECT_EQ(q.ReceiveAllUntil(out, 10, std::chrono::steady_clock::now() + 60s), 0u);
  EXPECT_TRUE(q.Closed());
}

TEST(WeightedChanTest, ReceiveAllUntilWakesForASenderWaitingForRoom) {
  Q q(10);
  ASSERT_TRUE(q.Send(std::vector<int>(4, 1)));
  std::jthread sender([&q] { EXPECT_TRUE(q.Send(std::vector<int>(8, 2))); });
  std::vector<std::vector<int>> out;
  // 4 queued, 8 waiting: below the weight of 5, yet the waiting sender wakes the receiver.
  EXPECT_EQ(q.ReceiveAllUntil(out, 5, std::chrono::steady_clock::now() + 60s), 1u);
  sender.join();
  EXPECT_EQ(q.Size(), 8u);
}

}  // namespace
}  // namespace platform
