/*
 * Checks a queue bounded twice, by the number of its items and by their total weight. An item that
 * would pass the weight limit pushes out the oldest ones, unless it alone is heavier than the
 * limit; a full count refuses the new item or makes Send wait. The first test runs tables of sends
 * through TrySend, comparing status, evicted items and weight after each, then drains the rest.
 * The other two cover closing, stopping and blocking.
 */
#include "platform/chan/evicting_chan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// Items are strings weighing their length; their first letter names them.
struct Length {
  size_t operator()(const std::string& s) const { return s.size(); }
};
using Q = EvictingChan<std::string, Length>;

// Item('a', 3) is "aaa", which Length weighs as 3.
std::string Item(char name, size_t weight) { return std::string(weight, name); }

std::vector<char> Names(const std::vector<std::string>& items) {
  std::vector<char> out;
  // An empty string has no first letter and shows as '?'.
  for (const auto& s : items) out.push_back(s.empty() ? '?' : s[0]);
  return out;
}

std::vector<char> Drain(Q& q) {
  // Closing first makes Receive return nullopt once the queue is empty; on an open queue the loop
  // below would block there.
  q.Close();
  std::vector<std::string> items;
  while (auto s = q.Receive()) items.push_back(std::move(*s));
  return Names(items);
}

TEST(EvictingChanTest, OldestGoFirstToMakeRoomForWeight) {
  struct Send {
    char name;
    size_t weight;
    SendStatus status;
    std::vector<char> evicted;
  };
  struct Case {
    const char* name;
    size_t capacity, limit;
    std::vector<Send> sends;
    std::vector<char> left;
  };
  // In the heavy case 80 bytes are queued and 'e' brings 70: the total goes 150, 130, 110, 90 as
  // 'a', 'b' and 'c' leave, and at 90 'd' may stay. In the last case taking out 'a' would make
  // room for 'c' under both bounds (30 + 50 bytes, 2 items), yet the full count decides first and
  // nothing moves.
  const Case cases[] = {
      {"fits without taking anything out",
       10,
       100,
       {{'a', 30, SendStatus::kOk, {}},
        {'b', 30, SendStatus::kOk, {}},
        {'c', 40, SendStatus::kOk, {}}},
       {'a', 'b', 'c'}},
      {"one byte over takes out the oldest",
       10,
       100,
       {{'a', 30, SendStatus::kOk, {}},
        {'b', 30, SendStatus::kOk, {}},
        {'c', 40, SendStatus::kOk, {}},
        {'d', 1, SendStatus::kOk, {'a'}}},
       {'b', 'c', 'd'}},
      {"a heavy item takes out several, oldest first",
       10,
       100,
       {{'a', 20, SendStatus::kOk, {}},
        {'b', 20, SendStatus::kOk, {}},
        {'c', 20, SendStatus::kOk, {}},
        {'d', 20, SendStatus::kOk, {}},
        {'e', 70, SendStatus::kOk, {'a', 'b', 'c'}}},
       {'d', 'e'}},
      {"the whole limit empties the queue",
       10,
       100,
       {{'a', 50, SendStatus::kOk, {}},
        {'b', 10, SendStatus::kOk, {}},
        {'c', 100, SendStatus::kOk, {'a', 'b'}}},
       {'c'}},
      {"heavier than the limit is refused and takes nothing out",
       10,
       100,
       {{'a', 50, SendStatus::kOk, {}}, {'b', 101, SendStatus::kFull, {}}},
       {'a'}},
      {"the count bound refuses the newest, as a plain queue does",
       2,
       100,
       {{'a', 1, SendStatus::kOk, {}},
        {'b', 1, SendStatus::kOk, {}},
        {'c', 1, SendStatus::kFull, {}}},
       {'a', 'b'}},
      {"a full count refuses before any weight is freed",
       2,
       100,
       {{'a', 60, SendStatus::kOk, {}},
        {'b', 30, SendStatus::kOk, {}},
        {'c', 50, SendStatus::kFull, {}}},
       {'a', 'b'}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Q q(c.capacity, c.limit);
    uint64_t evicted_total = 0;
    for (const Send& s : c.sends) {
      SCOPED_TRACE(s.name);
      std::vector<std::string> evicted;
      std::string item = Item(s.name, s.weight);
      EXPECT_EQ(q.TrySend(std::move(item), &evicted), s.status);
      if (s.status != SendStatus::kOk) {
        // std::move is only a cast, so a refused TrySend has to leave the string whole for the
        // caller.
        EXPECT_EQ(item, Item(s.name, s.weight)) << "not kept";
      }
      EXPECT_THAT(Names(evicted), ElementsAreArray(s.evicted));
      evicted_total += s.evicted.size();
      EXPECT_LE(q.Weight(), c.limit);
    }
    EXPECT_EQ(q.Evicted(), evicted_total);
    EXPECT_THAT(Drain(q), ElementsAreArray(c.left));
    EXPECT_EQ(q.Weight(), 0u);
  }
}

TEST(EvictingChanTest, ClosedRefusesAndReceiversSeeWhatWasQueued) {
  Q q(4, 100);
  ASSERT_EQ(q.TrySend(Item('a', 10)), SendStatus::kOk);
  q.Close();
  std::string late = Item('b', 10);
  EXPECT_EQ(q.TrySend(std::move(late)), SendStatus::kClosed);
  EXPECT_EQ(late, Item('b', 10));
  EXPECT_FALSE(q.Send(Item('c', 10)));
  EXPECT_EQ(q.TryReceive(), Item('a', 10));
  EXPECT_EQ(q.TryReceive(), std::nullopt);
  EXPECT_EQ(q.Receive(), std::nullopt);
}

TEST(EvictingChanTest, SendWaitsForCountRoomAndEndsOnCloseOrStop) {
  // Room for one item, so the send of 'b' waits on the count. The weights 10 + 95 also pass 100:
  // evicting before waiting would put 'a' into `evicted`.
  Q q(1, 100);
  ASSERT_EQ(q.TrySend(Item('a', 10)), SendStatus::kOk);
  std::stop_source stop;
  std::vector<std::string> evicted;
  bool sent = true;
  std::jthread sender([&] { sent = q.Send(Item('b', 95), stop.get_token(), &evicted); });
  // The waiting send queues once the receiver takes 'a'; nothing is evicted then.
  EXPECT_EQ(q.Receive(), Item('a', 10));
  sender.join();
  EXPECT_TRUE(sent);
  EXPECT_TRUE(evicted.empty());

  // 'b' fills the single place, so this send fails whether the stop comes before it starts or
  // while it waits.
  std::jthread stopped([&] { sent = q.Send(Item('c', 1), stop.get_token()); });
  stop.request_stop();
  stopped.join();
  EXPECT_FALSE(sent);
  std::jthread closed([&] { sent = q.Send(Item('d', 1)); });
  q.Close();
  closed.join();
  EXPECT_FALSE(sent);
  EXPECT_EQ(q.Receive(), Item('b', 95));
}

}  // namespace
}  // namespace platform
