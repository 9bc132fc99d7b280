/*
 * Exercises Failer with a clock moved by hand, so ages of many minutes are checked without
 * waiting. The tests add entries through NewFail, advance the clock, prune, and then look at what
 * is left and in which order. The stamp text is checked with real readings under a fixed time
 * zone, and the Run loop on a thread of its own.
 */
#include "pkg/common/failer/failer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <thread>

#include "platform/zlog/writer.h"

namespace common::failer {
namespace {

using namespace std::chrono_literals;

struct ManualNow {
  // Starting 1000 hours in keeps the cutoff, now minus the prune age, well above the clock's zero.
  Stamp now{std::chrono::system_clock::time_point{} + 1000h,
            std::chrono::steady_clock::time_point{} + 1000h};
  NowFunc Func() {
    // The lambda reads this object at each call, so later advances reach the failer; the clock
    // must outlive the failer and must not move in memory.
    return [this] { return now; };
  }
  void Advance(std::chrono::nanoseconds d) {
    // The system clock may tick more coarsely than a nanosecond, and such a conversion needs an
    // explicit cast.
    now.wall += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
    now.mono += d;
  }
};

TEST(FailerTest, EntriesLiveForThePruneAgeFromTheirLastFail) {
  struct Case {
    const char* name;
    bool is_agent;
    std::chrono::minutes renew_after;  // 0: no renewal
    std::chrono::minutes check_at;     // time of the prune since the first fail
    bool kept;
  };
  // Prune drops an entry only when its stamp is strictly before the cutoff, so an age of exactly
  // 10 or 30 minutes is kept. Renewal restarts the age: renewed at 20, an entry is 25 minutes old
  // at 45 and stays, but 31 minutes old at 51 and goes.
  const Case cases[] = {
      {"agent, just before 30 min", true, 0min, 30min, true},
      {"agent, past 30 min", true, 0min, 31min, false},
      {"plain, past 10 min", false, 0min, 11min, false},
      {"plain, before 10 min", false, 0min, 10min, true},
      {"agent, renewed at 20 min, checked at 45", true, 20min, 45min, true},
      {"agent, renewed at 20 min, checked at 51", true, 20min, 51min, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualNow clock;
    Failer<std::string> f(Logger(), c.is_agent, clock.Func());
    f.NewFail("192.0.2.1", "192.0.2.1");
    if (c.renew_after.count() > 0) {
      clock.Advance(c.renew_after);
      f.NewFail("192.0.2.1", "192.0.2.1");
      clock.Advance(c.check_at - c.renew_after);
    } else {
      clock.Advance(c.check_at);
    }
    f.Prune();
    EXPECT_EQ(f.IsFailed("192.0.2.1"), c.kept);
  }
}

TEST(FailerTest, RenewalReplacesTheSource) {
  ManualNow clock;
  Failer<std::string> f(Logger(), true, clock.Func());
  f.NewFail("a", "first");
  f.NewFail("a", "second");
  auto fails = f.GetFails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0].Source, "second");
}

// At the bound a new entry takes the place of the least recently failed one; each eviction is
// counted, the line about them goes out once an interval, and pruning still goes by age.
TEST(FailerTest, BoundEvictsTheOldest) {
  EXPECT_EQ(Failer<std::string>(Logger(), true).MaxEntries(), 20000u);
  ManualNow clock;
  auto w = std::make_shared<platform::zlog::StringWriter>();
  // The log clock stands still, so no throttle interval ever passes and a single eviction line
  // gets through, however many entries are dropped.
  Failer<std::string> f(Logger(w), true, clock.Func(), 3, [] {
    return platform::zlog::Throttle::Clock::time_point{};
  });
  for (const char* k : {"a", "b", "c"}) {
    f.NewFail(k, k);
    clock.Advance(1min);
  }
  f.NewFail("a", "a again");  // renewed: now the newest
  clock.Advance(1min);
  f.NewFail("d", "d");
  std::vector<std::string> sources;
  for (const Fail& x : f.GetFails()) sources.push_back(x.Source);
  EXPECT_EQ(sources, (std::vector<std::string>{"c", "a again", "d"}));
  EXPECT_FALSE(f.IsFailed("b"));
  EXPECT_EQ(f.Evicted(), 1u);
  // The table holds c, a and d. Adding e, f, g and h drops c, a, d and e in turn, which brings the
  // count from 1 to 5 and leaves f, g and h.
  for (const char* k : {"e", "f", "g", "h"}) f.NewFail(k, k);
  EXPECT_EQ(f.Size(), 3u);
  EXPECT_EQ(f.Evicted(), 5u);
  size_t lines = 0;
  for (const auto& l : w->Lines()) lines += l.find("failed-source table full") != std::string::npos;
  EXPECT_EQ(lines, 1u);
  clock.Advance(31min);
  f.NewFail("i", "i");       // takes the place of f
  EXPECT_EQ(f.Prune(), 2u);  // g and h are past the prune age
  EXPECT_EQ(f.Size(), 1u);
  EXPECT_TRUE(f.IsFailed("i"));
}

TEST(FailerTest, StatusLineShowsSourceAndLocalTime) {
  // The expected text names UTC, and localtime_r need not reread TZ by itself, hence the tzset.
  setenv("TZ", "UTC", 1);
  tzset();
  Stamp s = RealNow();
  // 2026-12-14 21:05:07.25 UTC
  s.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1797282307)) + 250ms;
  Fail fail{"198.51.100.9", s};
  std::string line = fail.GetClientInfo();
  EXPECT_TRUE(std::regex_match(
      line,
      std::regex(
          R"(\* Unregistered: 198\.51\.100\.9\. Added 2026-12-14 21:05:07\.25 \+0000 UTC m=\+\d+\.\d{9})")))
      << line;
  // On a whole second the fraction and its dot are left out, so the zone follows the seconds
  // directly.
  s.wall = std::chrono::system_clock::time_point(std::chrono::seconds(1797282307));
  EXPECT_NE(FormatStamp(s).find("21:05:07 +0000 UTC m=+"), std::string::npos) << FormatStamp(s);
}

TEST(FailerTest, RunLogsItsAgeAndEndsOnStop) {
  auto w = std::make_shared<platform::zlog::StringWriter>();
  Failer<std::string> f(Logger(w), true);
  std::jthread t([&](std::stop_token st) { f.Run(st, 1ms); });
  // The stop may come before the loop first waits; both lines are still logged, since Run writes
  // them outside the loop.
  t.request_stop();
  t.join();
  auto text = w->Text();
  EXPECT_NE(text.find("Failer online, duration of 30m0s"), std::string::npos) << text;
  EXPECT_NE(text.find("Failer shut down"), std::string::npos) << text;
}

// The most recent entries, oldest first among them; a renewed entry counts as recent.
TEST(FailerTest, RecentFailsAreTheLastFailed) {
  struct Case {
    size_t limit;
    std::vector<std::string> want;
  };
  // The second b moves its entry to the end, giving a, c, d, b. A limit of 10 is cut to the 4
  // entries held.
  const Case cases[] = {
      {0, {}},
      {2, {"d", "b"}},
      {3, {"c", "d", "b"}},
      {10, {"a", "c", "d", "b"}},
  };
  ManualNow clock;
  // The clock is never advanced, so the stamps are equal and the order can come only from the
  // list.
  Failer<std::string> f(Logger(), true, clock.Func());
  for (const char* k : {"a", "b", "c", "d", "b"}) f.NewFail(k, k);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    std::vector<std::string> got;
    for (const Fail& x : f.GetRecentFails(c.limit)) got.push_back(x.Source);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(f.GetRecentCurrentFails(c.limit).size(), c.want.size());
  }
}

}  // namespace
}  // namespace common::failer
