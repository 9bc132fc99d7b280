#include "pkg/client/snmp/interface_limiter/interface_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace client::snmp::interface_limiter {
namespace {

struct Counter {
  std::string id;
  uint64_t value;
};
struct Poll {
  std::vector<Counter> counters;
  bool published = true;  // false: the poll failed and was never ended
};

// A device that answers more rows than any router has, or ids longer than any index: the poll
// tracks the first 65,536 interfaces and leaves the rest out, as it does over-long ids.
TEST(InterfaceTrackerTest, APollTracksBoundedInterfaces) {
  InterfaceTracker t(10, {});
  t.BeginCounterPoll();
  for (int i = 0; i < 70000; ++i) {
    const std::string id = std::to_string(i);
    t.ConsumeCounterData(id, 10);
    t.ConsumeCounterData(id, 10);
  }
  const std::string longId(257, '9');
  t.ConsumeCounterData(longId, 10);
  t.ConsumeCounterData(longId, 10);
  t.EndCounterPoll();
  auto r = t.FilterInterfaceData({});
  EXPECT_EQ(r.unknown.size(), 65536u);
  std::set<std::string> unknown(r.unknown.begin(), r.unknown.end());
  EXPECT_TRUE(unknown.contains("65535"));
  EXPECT_FALSE(unknown.contains("65536"));
  EXPECT_FALSE(unknown.contains(longId));
}

TEST(InterfaceTrackerTest, Ranking) {
  struct Case {
    const char* name;
    std::vector<Poll> polls;
    std::vector<std::string> metadata;
    int64_t keep;
    std::set<std::string> kept;
    int64_t discarded, withTraffic;
    std::set<std::string> unknown;
  };
  const Case cases[] = {
      {"no counters: shortest then lowest ids", {}, {"10", "2", "1"}, 2, {"1", "2"}, 1, 0, {}},
      {"traffic wins over the id",
       {{{{"10", 1000}, {"10", 0}, {"1", 0}, {"1", 0}, {"2", 0}, {"2", 0}}}},
       {"1", "2", "10"},
       2,
       {"10", "1"},
       1,
       0,
       {}},
      {"counters of an interface without metadata",
       {{{{"99", 10}, {"99", 10}, {"1", 4}, {"1", 4}}}},
       {"1", "2"},
       1,
       {"1"},
       1,
       0,
       {"99"}},
      // Half-sum 1000 then 400: the device restarted; the 400 are this period's traffic, less
      // than the 500 of interface 8, so 8 is kept.
      {"a counter that went down is a reset",
       {{{{"7", 1000}, {"7", 1000}, {"8", 0}, {"8", 0}}},
        {{{"7", 400}, {"7", 400}, {"8", 600}, {"8", 400}}}},
       {"7", "8"},
       1,
       {"8"},
       1,
       1,
       {}},
      {"growth since the previous poll",
       {{{{"7", 1000}, {"7", 1000}, {"8", 0}, {"8", 0}}},
        {{{"7", 1600}, {"7", 1600}, {"8", 400}, {"8", 400}}}},
       {"7", "8"},
       1,
       {"7"},
       1,
       1,
       {}},
      // 7 grew by 200; 8 was not in the published poll and gets all of its 300.
      {"new interface: its whole half-sum",
       {{{{"7", 100}, {"7", 100}}}, {{{"7", 300}, {"7", 300}, {"8", 300}, {"8", 301}}}},
       {"7", "8"},
       1,
       {"8"},
       1,
       1,
       {}},
      {"one counter per poll gives no traffic",
       {{{{"9", 5000}}}, {{{"9", 9000}}}},
       {"9", "10"},
       1,
       {"9"},
       1,
       0,
       {}},
      {"a failed poll leaves the ranking",
       {{{{"7", 10}, {"7", 10}}}, {{{"8", 1000}, {"8", 1000}}, false}},
       {"7", "8"},
       1,
       {"7"},
       1,
       0,
       {}},
      {"room for all", {}, {"1", "2", "3"}, 10, {"1", "2", "3"}, 0, 0, {}},
      {"no room", {{{{"1", 8}, {"1", 8}}}}, {"1", "2"}, 0, {}, 2, 1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InterfaceTracker t(c.keep, {});
    for (const auto& p : c.polls) {
      t.BeginCounterPoll();
      for (const auto& counter : p.counters) t.ConsumeCounterData(counter.id, counter.value);
      if (p.published) t.EndCounterPoll();
    }
    api::InterfaceMap metadata;
    for (const auto& id : c.metadata) metadata[id].Description = "if-" + id;
    auto r = t.FilterInterfaceData(metadata);
    std::set<std::string> kept;
    for (const auto& [id, record] : r.filtered) {
      kept.insert(id);
      EXPECT_EQ(record.Description, "if-" + id);
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(r.discarded, c.discarded);
    EXPECT_EQ(r.discardedWithTraffic, c.withTraffic);
    EXPECT_EQ(std::set<std::string>(r.unknown.begin(), r.unknown.end()), c.unknown);
  }
}

TEST(InterfaceTrackerTest, WrappedCounterGivesTheNewHalfSum) {
  // 2^64 - 2 halves to 2^63 - 1; the next poll reads 800 (two counters of 400).
  InterfaceTracker t(1, {});
  t.BeginCounterPoll();
  t.ConsumeCounterData("1", UINT64_MAX - 1);
  t.ConsumeCounterData("1", 0);
  t.EndCounterPoll();
  t.BeginCounterPoll();
  t.ConsumeCounterData("1", 400);
  t.ConsumeCounterData("1", 400);
  t.EndCounterPoll();
  t.BeginCounterPoll();  // a new poll does not touch the published one
  t.ConsumeCounterData("1", 1);
  t.ConsumeCounterData("1", 1);
  api::InterfaceMap metadata{{"1", {}}, {"2", {}}};
  // Interface 1 has traffic 400 and ranks above 2; nothing of it counts as discarded.
  auto r = t.FilterInterfaceData(metadata);
  ASSERT_EQ(r.filtered.size(), 1u);
  EXPECT_EQ(r.filtered.begin()->first, "1");
  EXPECT_EQ(r.discardedWithTraffic, 0);
}

TEST(SortInterfacesTest, TotalOrder) {
  EXPECT_EQ(
      sortInterfaces({{"10", 5}, {"9", 5}, {"2", 5}, {"100", 7}, {"b", 0}, {"a", 0}, {"1a", 5}}),
      (std::vector<std::string>{"100", "2", "9", "10", "1a", "a", "b"}));
}

}  // namespace
}  // namespace client::snmp::interface_limiter
