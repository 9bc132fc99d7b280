#include "pkg/util/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace util {
namespace {

TEST(BufferPoolTest, FillsToCapacityThenClosesOnStop) {
  std::stop_source stop;
  auto pool = PreallocateBufferChannel(stop.get_token(), 3, 16);
  auto& q = pool->Queue();
  while (q.Size() < 3) std::this_thread::yield();
  stop.request_stop();
  while (!q.Closed()) std::this_thread::yield();
  EXPECT_EQ(q.Size(), 3u);  // the buffer in the filler's hand is not delivered
  for (int i = 0; i < 3; ++i) {
    auto b = q.Receive();
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(b->size(), 16u);
    EXPECT_TRUE(std::all_of(b->begin(), b->end(), [](uint8_t v) { return v == 0; }));
  }
  EXPECT_FALSE(q.Receive().has_value());
}

TEST(BufferPoolTest, EveryBufferIsNew) {
  std::stop_source stop;
  BufferPool pool(stop.get_token(), 2, 8);
  auto a = pool.Queue().Receive();
  auto b = pool.Queue().Receive();
  ASSERT_TRUE(a && b);
  (*a)[0] = 7;
  EXPECT_NE(a->data(), b->data());
  EXPECT_EQ((*b)[0], 0);
}

TEST(BufferPoolTest, SharedPoolFillsToCapacityWithDistinctOwners) {
  std::stop_source stop;
  SharedBufferPool pool(stop.get_token(), 3, 16);
  auto& q = pool.Queue();
  while (q.Size() < 3) std::this_thread::yield();
  stop.request_stop();
  while (!q.Closed()) std::this_thread::yield();
  EXPECT_EQ(q.Size(), 3u);
  auto a = q.Receive();
  auto b = q.Receive();
  ASSERT_TRUE(a && b && *a && *b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_EQ((*a)->size(), 16u);
  EXPECT_EQ(a->use_count(), 1);  // nobody else holds the buffer
}

}  // namespace
}  // namespace util
