#include "platform/chan/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Gives another thread time to reach its blocking wait. The outcome checked never depends on
// it; it only makes the blocked path (rather than the early return) the one usually exercised.
void LetOtherThreadBlock() { std::this_thread::sleep_for(20ms); }

// Spins (yielding) until `pred` holds.
template <typename Pred>
void WaitFor(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

TEST(ChanTest, FifoUpToCapacityThenFull) {
  Chan<int> ch(3);
  EXPECT_EQ(ch.Capacity(), 3u);
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(ch.TrySend(i), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(4), SendStatus::kFull);
  EXPECT_EQ(ch.Size(), 3u);
  EXPECT_EQ(ch.Receive(), 1);
  // The freed slot wraps around the ring.
  EXPECT_EQ(ch.TrySend(5), SendStatus::kOk);
  EXPECT_EQ(ch.Receive(), 2);
  EXPECT_EQ(ch.Receive(), 3);
  EXPECT_EQ(ch.Receive(), 5);
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_EQ(ch.TryReceive(), std::nullopt);
}

TEST(ChanTest, ZeroCapacityHoldsOneItem) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.Capacity(), 1u);
  EXPECT_EQ(ch.TrySend(1), SendStatus::kOk);
  EXPECT_EQ(ch.TrySend(2), SendStatus::kFull);
}

TEST(ChanTest, CloseDrainsThenEnds) {
  Chan<std::string> ch(4);
  ASSERT_TRUE(ch.Send("a"));
  ASSERT_TRUE(ch.Send("b"));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_TRUE(ch.Closed());
  EXPECT_FALSE(ch.Send("c"));
  EXPECT_EQ(ch.TrySend("c"), SendStatus::kClosed);
  EXPECT_EQ(ch.Receive(), "a");
  EXPECT_EQ(ch.TryReceive(), "b");
  EXPECT_EQ(ch.Receive(), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1h), std::nullopt);
}

TEST(ChanTest, ClosedFullQueueReportsClosedNotFull) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  ch.Close();
  EXPECT_EQ(ch.TrySend(2), SendStatus::kClosed);
}

TEST(ChanTest, FailedSendLeavesMoveOnlyValueWithCaller) {
  Chan<std::unique_ptr<int>> ch(1);
  auto first = std::make_unique<int>(1);
  ASSERT_EQ(ch.TrySend(std::move(first)), SendStatus::kOk);
  EXPECT_EQ(first, nullptr);

  auto second = std::make_unique<int>(2);
  EXPECT_EQ(ch.TrySend(std::move(second)), SendStatus::kFull);
  ASSERT_NE(second, nullptr);
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(ch.Send(std::move(second), stopped.get_token()));
  ASSERT_NE(second, nullptr);
  ch.Close();
  EXPECT_FALSE(ch.Send(std::move(second)));
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(*second, 2);

  auto got = ch.Receive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(**got, 1);
}

TEST(ChanTest, StopBeforeCallWinsOverReadyItemsAndRoom) {
  Chan<int> ch(2);
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(ch.Send(2, stop.get_token()));
  EXPECT_EQ(ch.Receive(stop.get_token()), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(1h, stop.get_token()), std::nullopt);
  EXPECT_EQ(ch.Size(), 1u);  // nothing taken, nothing added
}

TEST(ChanTest, StopWakesBlockedReceiver) {
  Chan<int> ch(1);
  std::atomic<bool> done = false;
  std::optional<int> got = 99;
  std::jthread receiver([&](std::stop_token st) {
    got = ch.Receive(st);
    done = true;
  });
  LetOtherThreadBlock();
  receiver.request_stop();
  receiver.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(got, std::nullopt);
  EXPECT_FALSE(ch.Closed());
}

TEST(ChanTest, StopWakesBlockedSender) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  bool sent = true;
  std::jthread sender([&](std::stop_token st) { sent = ch.Send(2, st); });
  LetOtherThreadBlock();
  sender.request_stop();
  sender.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.Receive(), 1);
}

TEST(ChanTest, CloseWakesBlockedReceiversAndSenders) {
  Chan<int> empty(1);
  Chan<int> full(1);
  ASSERT_EQ(full.TrySend(0), SendStatus::kOk);
  std::atomic<int> ended = 0;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (!empty.Receive().has_value()) ++ended;
    });
    threads.emplace_back([&] {
      if (!full.Send(1)) ++ended;
    });
  }
  LetOtherThreadBlock();
  empty.Close();
  full.Close();
  threads.clear();  // joins
  EXPECT_EQ(ended, 6);
  EXPECT_EQ(full.Receive(), 0);  // the item queued before the close survives
}

TEST(ChanTest, BlockedSendCompletesWhenRoomAppears) {
  Chan<int> ch(1);
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  std::atomic<bool> sent = false;
  std::jthread sender([&] { sent = ch.Send(2); });
  EXPECT_EQ(ch.Receive(), 1);
  EXPECT_EQ(ch.Receive(), 2);
  sender.join();
  EXPECT_TRUE(sent);
}

TEST(ChanTest, ReceiveUntilTimesOutOnlyWhenEmpty) {
  Chan<int> ch(2);
  // A deadline already past still returns a ready item.
  ASSERT_EQ(ch.TrySend(7), SendStatus::kOk);
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() - 1s), 7);
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::steady_clock::now() - 1s), std::nullopt);
  EXPECT_EQ(ch.ReceiveFor(5ms), std::nullopt);
  EXPECT_FALSE(ch.Closed());
  // A deadline also works with the system clock.
  EXPECT_EQ(ch.ReceiveUntil(std::chrono::system_clock::now() + 5ms), std::nullopt);
}

TEST(ChanTest, ReceiveForGetsItemSentDuringWait) {
  Chan<int> ch(1);
  std::optional<int> got;
  std::jthread receiver([&] { got = ch.ReceiveFor(1h); });
  ASSERT_TRUE(ch.Send(42));
  receiver.join();
  EXPECT_EQ(got, 42);
}

// Many producers and consumers on a small queue: every item arrives exactly once, and each
// producer's items arrive in the order it sent them.
TEST(ChanTest, ManyProducersAndConsumersDeliverEachItemOnce) {
  constexpr int kProducers = 6;
  constexpr int kConsumers = 5;
  constexpr int kPerProducer = 5000;
  Chan<std::pair<int, int>> ch(8);  // (producer, sequence)

  std::vector<std::vector<std::pair<int, int>>> received(kConsumers);
  {
    std::vector<std::jthread> consumers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&ch, &out = received[c]] {
        while (auto item = ch.Receive()) out.push_back(*item);
      });
    }
    {
      std::vector<std::jthread> producers;
      for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&ch, p] {
          for (int i = 0; i < kPerProducer; ++i) {
            // Mix the blocking and the non-blocking paths.
            if (i % 3 == 0 && ch.TrySend({p, i}) == SendStatus::kOk) continue;
            ASSERT_TRUE(ch.Send({p, i}));
          }
        });
      }
    }
    ch.Close();
  }

  std::vector<int> seen(kProducers * kPerProducer, 0);
  for (const auto& out : received) {
    std::vector<int> last(kProducers, -1);
    for (auto [p, i] : out) {
      ++seen[p * kPerProducer + i];
      EXPECT_GT(i, last[p]) << "producer " << p << " reordered";
      last[p] = i;
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int n) { return n == 1; }));
}

// Consumers stopped while the producer still runs: every item sent is either received or
// still queued, none lost or duplicated.
TEST(ChanTest, StoppingConsumersLosesNothing) {
  constexpr int kItems = 20000;
  constexpr int kConsumers = 3;
  Chan<int> ch(4);
  std::atomic<int> received_count = 0;
  std::vector<std::vector<int>> received(kConsumers);
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&, &out = received[c]](std::stop_token st) {
      while (auto v = ch.Receive(st)) {
        out.push_back(*v);
        ++received_count;
      }
    });
  }
  int sent = 0;
  std::jthread producer([&](std::stop_token st) {
    for (int i = 0; i < kItems && ch.Send(i, st); ++i) sent = i + 1;
  });
  WaitFor([&] { return received_count.load() > kItems / 4; });
  for (auto& c : consumers) c.request_stop();
  consumers.clear();
  producer.request_stop();
  producer.join();
  ch.Close();

  std::vector<int> all;
  for (const auto& out : received) all.insert(all.end(), out.begin(), out.end());
  while (auto v = ch.Receive()) all.push_back(*v);
  std::sort(all.begin(), all.end());
  std::vector<int> expected(sent);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected);
}

TEST(ChanTest, ReceiveSomeTakesUpToMaxInOrderAcrossTheRingEnd) {
  Chan<int> ch(4);
  for (int i = 1; i <= 3; ++i) ASSERT_EQ(ch.TrySend(i), SendStatus::kOk);
  EXPECT_EQ(ch.Receive(), 1);
  for (int i = 4; i <= 5; ++i) ASSERT_EQ(ch.TrySend(i), SendStatus::kOk);  // wraps
  std::vector<int> got = {99};
  ASSERT_TRUE(ch.ReceiveSome(got, 3));
  EXPECT_EQ(got, (std::vector<int>{2, 3, 4}));
  ASSERT_TRUE(ch.ReceiveSome(got, 3));
  EXPECT_EQ(got, (std::vector<int>{5}));
  // A sender waiting for room gets in once a batch is taken.
  for (int i = 6; i <= 9; ++i) ASSERT_EQ(ch.TrySend(i), SendStatus::kOk);
  std::jthread sender([&] { EXPECT_TRUE(ch.Send(10)); });
  LetOtherThreadBlock();
  ASSERT_TRUE(ch.ReceiveSome(got, 8));
  EXPECT_EQ(got.front(), 6);
  sender.join();
  ch.Close();
  ASSERT_TRUE(ch.ReceiveSome(got, 8));
  EXPECT_EQ(got.back(), 10);
  EXPECT_FALSE(ch.ReceiveSome(got, 8));
  EXPECT_TRUE(got.empty());
}

// Items wrap around the ring's end and the ring starts over whenever it empties; a plain
// double-ended queue with the same capacity is the model. Seeded, so a failure repeats.
TEST(ChanTest, RingKeepsOrderAndCapacityAgainstAModel) {
  for (const size_t capacity : {1u, 5u, 16u, 17u, 100u, 1000u}) {
    Chan<int> ch(capacity);
    std::deque<int> model;
    std::mt19937 random(static_cast<unsigned>(capacity));
    int next = 0;
    for (int step = 0; step < 20000; ++step) {
      // Sends outweigh receives in the first half (the ring fills), then the reverse.
      const bool fill = step < 10000;
      const unsigned op = random() % 8;
      if (op < (fill ? 5u : 3u)) {
        const bool room = model.size() < capacity;
        ASSERT_EQ(ch.TrySend(next), room ? SendStatus::kOk : SendStatus::kFull);
        if (room) model.push_back(next);
        ++next;
      } else if (op < 6) {
        std::vector<int> batch(random() % 40);
        std::iota(batch.begin(), batch.end(), next);
        const size_t fits = std::min(batch.size(), capacity - model.size());
        ASSERT_EQ(ch.TrySendSome(batch.begin(), batch.end()), fits);
        model.insert(model.end(), batch.begin(), batch.begin() + static_cast<long>(fits));
        next += static_cast<int>(batch.size());
      } else if (op < 7) {
        std::optional<int> got = ch.TryReceive();
        if (model.empty()) {
          ASSERT_EQ(got, std::nullopt);
        } else {
          ASSERT_EQ(got, model.front());
          model.pop_front();
        }
      } else {
        std::vector<int> got;
        const size_t max = 1 + random() % 50;
        ASSERT_EQ(ch.TryReceiveSome(got, max), !model.empty());
        const size_t n = std::min(max, model.size());
        ASSERT_EQ(got, std::vector<int>(model.begin(), model.begin() + static_cast<long>(n)));
        model.erase(model.begin(), model.begin() + static_cast<long>(n));
      }
      ASSERT_EQ(ch.Size(), model.size()) << "capacity " << capacity << " step " << step;
    }
    EXPECT_EQ(ch.Capacity(), capacity);
  }
}

TEST(ChanTest, TrySendSomeQueuesWhatFitsAndLeavesTheRestWithTheCaller) {
  Chan<std::unique_ptr<int>> ch(4);
  // One item left in the ring's second slot, so the batch wraps around the ring's end.
  ASSERT_EQ(ch.TrySend(std::make_unique<int>(-1)), SendStatus::kOk);
  ASSERT_EQ(ch.TrySend(std::make_unique<int>(0)), SendStatus::kOk);
  ASSERT_TRUE(ch.TryReceive());
  std::vector<std::unique_ptr<int>> items;
  for (int i = 1; i <= 6; ++i) items.push_back(std::make_unique<int>(i));
  EXPECT_EQ(ch.TrySendSome(items.begin(), items.end()), 3u);
  // Only what was queued was moved from.
  EXPECT_EQ(items[2], nullptr);
  ASSERT_NE(items[3], nullptr);
  EXPECT_EQ(*items[3], 4);
  EXPECT_EQ(ch.TrySendSome(items.begin() + 3, items.end()), 0u);  // full

  std::vector<std::unique_ptr<int>> got;
  ASSERT_TRUE(ch.TryReceiveSome(got, 3));
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(*got[0], 0);
  EXPECT_EQ(*got[2], 2);
  ASSERT_TRUE(ch.TryReceiveSome(got, 3));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(*got[0], 3);
  EXPECT_FALSE(ch.TryReceiveSome(got, 3));
  EXPECT_TRUE(got.empty());

  ch.Close();
  EXPECT_EQ(ch.TrySendSome(items.begin() + 3, items.end()), 0u);
  EXPECT_NE(items[3], nullptr);
}

TEST(ChanTest, QueuedItemsLiveOnlyWhileQueued) {
  // Every queued copy of `token` counts in its use count: a taken item must leave nothing behind
  // in its slot, and items still queued when the queue goes must go with it.
  auto token = std::make_shared<int>(7);
  {
    Chan<std::shared_ptr<int>> ch(3);
    ASSERT_EQ(ch.TrySend(token), SendStatus::kOk);
    for (int step = 0; step < 7; ++step) {  // the oldest item goes round the ring twice
      ASSERT_EQ(ch.TrySend(token), SendStatus::kOk);
      EXPECT_EQ(token.use_count(), 3);
      EXPECT_EQ(ch.TryReceive(), token);
      EXPECT_EQ(token.use_count(), 2);
    }
    std::vector<std::shared_ptr<int>> got;
    ASSERT_TRUE(ch.TryReceiveSome(got, 8));
    got.clear();
    EXPECT_EQ(token.use_count(), 1);
    // Full again, this time across the ring's end, when the queue is destroyed.
    ASSERT_EQ(ch.TrySend(token), SendStatus::kOk);
    ASSERT_EQ(ch.TrySend(token), SendStatus::kOk);
    ASSERT_TRUE(ch.TryReceive());
    for (int i = 0; i < 2; ++i) ASSERT_EQ(ch.TrySend(token), SendStatus::kOk);
    EXPECT_EQ(ch.TrySend(token), SendStatus::kFull);
    EXPECT_EQ(token.use_count(), 4);
  }
  EXPECT_EQ(token.use_count(), 1);
}

TEST(ChanTest, TrySendSomeWakesAWaitingBatchReceiver) {
  Chan<int> ch(8);
  std::vector<int> got;
  std::jthread receiver(
      [&] { EXPECT_TRUE(ch.ReceiveSomeUntil(got, 8, std::chrono::steady_clock::now() + 60s)); });
  LetOtherThreadBlock();
  std::vector<int> items = {1, 2};
  EXPECT_EQ(ch.TrySendSome(items.begin(), items.end()), 2u);
  receiver.join();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), 1);
}

TEST(ChanTest, ReceiveSomeUntilEndsAtTheDeadlineStopOrClose) {
  Chan<int> ch(2);
  std::vector<int> got = {7};
  EXPECT_FALSE(ch.ReceiveSomeUntil(got, 4, std::chrono::steady_clock::now() + 10ms));
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(ch.Closed());
  std::stop_source stop;
  stop.request_stop();
  ASSERT_EQ(ch.TrySend(1), SendStatus::kOk);
  // A stop asked for before the call wins over the queued item.
  EXPECT_FALSE(
      ch.ReceiveSomeUntil(got, 4, std::chrono::steady_clock::now() + 60s, stop.get_token()));
  ch.Close();
  EXPECT_TRUE(ch.ReceiveSomeUntil(got, 4, std::chrono::steady_clock::now() + 60s));
  EXPECT_EQ(got, (std::vector<int>{1}));
  EXPECT_FALSE(ch.ReceiveSomeUntil(got, 4, std::chrono::steady_clock::now() + 60s));
}

// The process's resident anonymous memory, from the kernel's own account.
std::size_t ResidentAnonBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "RssAnon:") {
      std::size_t kib = 0;
      status >> kib;
      return kib << 10;
    }
    status.ignore(1 << 10, '\n');
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// A fresh queue costs no resident memory; prefaulted, the slots asked for are resident (and no
// more), and the queue works as before over them and beyond.
TEST(ChanTest, PrefaultMakesTheFirstSlotsResident) {
  using Item = std::array<char, 4096>;
  constexpr std::size_t kSlots = 2048;  // 8 MiB of slots
  Chan<Item> ch(kSlots);
  const std::size_t before = ResidentAnonBytes();
  ch.Prefault(kSlots / 4);
  const std::size_t grown = ResidentAnonBytes() - before;
  EXPECT_GE(grown, kSlots / 4 * sizeof(Item));
  EXPECT_LT(grown, kSlots / 2 * sizeof(Item));
  Item item{};
  for (std::size_t i = 0; i < kSlots / 2; ++i) {
    item[0] = static_cast<char>(i);
    ASSERT_EQ(ch.TrySend(Item(item)), SendStatus::kOk);
  }
  for (std::size_t i = 0; i < kSlots / 2; ++i) {
    auto got = ch.TryReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ((*got)[0], static_cast<char>(i));
  }
}

}  // namespace
}  // namespace platform
