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

TEST(BufferPoolTest, SharedPoolHandsOutALetGoBufferAgainZeroFilled) {
  std::stop_source stop;
  SharedBufferPool pool(stop.get_token(), 1, 8);
  auto a = pool.Queue().Receive();
  ASSERT_TRUE(a && *a);
  const uint8_t* memory = (*a)->data();
  (**a)[3] = 9;
  auto copy = *a;  // a second holder: letting go of the first does not return it
  a.reset();
  // The queue holds one buffer: take it, then the next one the filler makes.
  auto queued = pool.Queue().Receive();
  ASSERT_TRUE(queued && *queued);
  EXPECT_NE((*queued)->data(), memory);
  copy.reset();  // the last holder lets go: the buffer goes back
  const uint8_t* again = nullptr;
  for (int i = 0; i < 4 && again != memory; ++i) {
    auto b = pool.Queue().Receive();
    ASSERT_TRUE(b && *b);
    if ((*b)->data() == memory) {
      again = memory;
      EXPECT_TRUE(std::all_of((*b)->begin(), (*b)->end(), [](uint8_t v) { return v == 0; }));
    }
  }
  EXPECT_EQ(again, memory);
}

TEST(BufferPoolTest, SharedBufferOutlivesItsPool) {
  std::shared_ptr<Buffer> held;
  {
    std::stop_source stop;
    SharedBufferPool pool(stop.get_token(), 2, 8);
    auto b = pool.Queue().Receive();
    ASSERT_TRUE(b);
    held = std::move(*b);
  }
  (*held)[0] = 1;  // still owned by its holder; freed when let go (checked by the sanitizers)
  held.reset();
}

}  // namespace
}  // namespace util
