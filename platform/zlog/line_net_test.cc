#include "platform/zlog/line_net.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "platform/zlog/zlog.h"

namespace platform::zlog {
namespace {

using ::testing::ElementsAre;

struct ManualClock {
  int64_t now = 5'000'000;  // an arbitrary start
  LineNet::NowFunc Fn() {
    return [this] { return now; };
  }
};

// A source position made up for a test: `file` must be a literal.
SourceLocation Site(const char* file, uint32_t line) {
  return SourceLocation::current(file, "", line);
}

class LineNetTest : public ::testing::Test {
 protected:
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const std::string& l : out_->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  ManualClock clock_;
  std::shared_ptr<LineNet> net_ = std::make_shared<LineNet>(clock_.Fn());
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
  Logger log_ = Logger(out_, Level::kInfo).WithLineNet(net_);
};

// One site, step by step: a burst of 20, then a line an interval that doubles while lines are
// held back, the count of the lines held back on the next one that goes out; five minutes with
// none held back set the interval back to a second and give back the whole burst.
TEST_F(LineNetTest, BurstThenBackingOffWithTheCountOnTheNextLine) {
  struct Step {
    int64_t advance_ms;  // before the calls
    int calls;
    int want_written;
    int64_t want_suppressed;  // on the first line written by the step (-1: the field is absent)
  };
  const Step steps[] = {
      {0, 25, 20, -1},       // the burst, five held
      {999, 3, 0, -1},       // not yet a second: held
      {1, 2, 1, 8},          // a second on, telling of the eight held; the interval is 2 s now
      {1000, 1, 0, -1},      // a second later: held
      {1000, 1, 1, 2},       // two seconds later: out, and 4 s from now on
      {3999, 1, 0, -1},      // held
      {1, 1, 1, 1},          // four seconds on: out; 8 s from now on
      {60000, 30, 3, -1},    // a minute without lines: the bucket holds what 19 s give at 8 s
      {300000, 30, 20, 27},  // five minutes with none held back: a whole burst again
      {1000, 30, 1, 10},     // and a second's token (the interval doubles again after it)
  };
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock_.now += s.advance_ms;
    out_->Clear();
    for (int c = 0; c < s.calls; ++c) log_.Info().Int("c", c).Msg("bad update");
    std::vector<nlohmann::json> lines = Lines();
    ASSERT_EQ(static_cast<int>(lines.size()), s.want_written);
    if (lines.empty()) continue;
    EXPECT_EQ(lines[0].value("suppressed_lines", int64_t{-1}), s.want_suppressed);
    for (size_t l = 1; l < lines.size(); ++l) EXPECT_FALSE(lines[l].contains("suppressed_lines"));
  }
  EXPECT_EQ(net_->HeldTotal(), 5u + 3 + 1 + 1 + 1 + 27 + 10 + 29);
}

// A site that fires without end, in the patterns a fault takes: steadily, or in bursts that
// each outrun the bucket. Over an hour it writes a few dozen lines, not thousands; a site whose
// lines are never held back is not limited at all.
TEST_F(LineNetTest, AFaultThatGoesOnWritesAFewDozenLinesAnHour) {
  struct Case {
    const char* name;
    int64_t every_ms;  // a round of calls this often, for an hour
    int calls;         // in each round
    int min_written, max_written;
  };
  const Case cases[] = {
      // A burst of 22 (its first 2.1 s, the bucket filling as it goes), then lines 1 s, 2 s,
      // 4 s, ... 256 s apart (at 3 s, 5 s, ... 513 s) and then every 300 s: 22 + 9 + 10.
      {"ten a second", 100, 1, 41, 41},
      // A burst of 39 over 19 s, then 20 s, 22 s, 26 s, ... 530 s, 830 s, ... 3530 s.
      {"two a second", 500, 1, 58, 58},
      {"25 every ten seconds", 10'000, 25, 20, 100},
      {"25 every minute", 60'000, 25, 20, 100},
      {"one every two seconds", 2000, 1, 1800, 1800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<LineNet>(clock_.Fn());
    const int64_t start = clock_.now;
    int written = 0;
    uint64_t told = 0;
    for (int64_t t = 0; t < 3'600'000; t += c.every_ms) {
      clock_.now = start + t;
      for (int k = 0; k < c.calls; ++k) {
        LineNet::Verdict v = net->Admit(Site("fault.cc", 1));
        written += v.pass;
        told += v.held;
      }
    }
    EXPECT_GE(written, c.min_written);
    EXPECT_LE(written, c.max_written);
    const uint64_t calls = 3'600'000 / c.every_ms * c.calls;
    EXPECT_EQ(net->HeldTotal(), calls - written);
    EXPECT_LE(told, net->HeldTotal());
  }
}

// The times a steady fault's lines go out: the interval doubles from 1 s up to five minutes and
// stays there, and each line tells of all held back since the one before.
TEST_F(LineNetTest, IntervalsDoubleUpToFiveMinutes) {
  const int64_t start = clock_.now;
  int burst = 0;
  for (int k = 0; k < 30; ++k) burst += net_->Admit(Site("fault.cc", 1)).pass;
  EXPECT_EQ(burst, LineNet::kBurst);
  std::vector<int64_t> out_ms;  // from the start, of the lines after the burst
  std::vector<uint64_t> told;
  for (int64_t t = 100; t < 4000 * 1000; t += 100) {  // then ten a second
    clock_.now = start + t;
    LineNet::Verdict v = net_->Admit(Site("fault.cc", 1));
    if (!v.pass) continue;
    out_ms.push_back(t);
    told.push_back(v.held);
  }
  EXPECT_EQ(out_ms, (std::vector<int64_t>{1'000,     3'000,     7'000,     15'000,    31'000,
                                          63'000,    127'000,   255'000,   511'000,   811'000,
                                          1'111'000, 1'411'000, 1'711'000, 2'011'000, 2'311'000,
                                          2'611'000, 2'911'000, 3'211'000, 3'511'000, 3'811'000}));
  ASSERT_EQ(told.size(), 20u);
  EXPECT_EQ(told.front(), 10u + 9);  // the ten past the burst and those of 0.1 s .. 0.9 s
  // Between the lines at 3,511 s and 3,811 s: 300 s of ten calls a second, less the one that
  // went out.
  EXPECT_EQ(told.back(), 2999u);
}

// Quiet is five minutes with no line of the site held back: a minute short of that, the site
// is still backed off; past it, it has its burst and a second's interval back.
TEST_F(LineNetTest, FiveQuietMinutesSetTheIntervalBack) {
  struct Case {
    int64_t silent_ms;  // after the last line held back
    int want_written;   // of 30 calls at once
    int want_later;     // of 30 calls two seconds after those
  };
  const Case cases[] = {
      {299'999, 1, 0},   // backed off: one token, the next due in five minutes
      {300'000, 20, 1},  // the burst, and a second's token (the interval doubles after it)
      {3'600'000, 20, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent_ms);
    auto net = std::make_shared<LineNet>(clock_.Fn());
    // Ten minutes of a fault firing ten times a second: backed off to five minutes.
    const int64_t start = clock_.now;
    for (int64_t t = 0; t < 600'000; t += 100) {
      clock_.now = start + t;
      net->Admit(Site("fault.cc", 1));
    }
    clock_.now += c.silent_ms;
    auto burst = [&] {
      int n = 0;
      for (int k = 0; k < 30; ++k) n += net->Admit(Site("fault.cc", 1)).pass;
      return n;
    };
    EXPECT_EQ(burst(), c.want_written);
    clock_.now += 2000;
    EXPECT_EQ(burst(), c.want_later);
  }
}

TEST_F(LineNetTest, CountComesFirstAfterTheContextAndHeldEventsAreNoOps) {
  Logger child = log_.With().Str("device", "r1").Logger();
  auto make = [&] { return child.Info(); };  // one site
  for (int i = 0; i < 20; ++i) make().Int("i", i).Msg("x");
  Event held = make();
  EXPECT_FALSE(held.Enabled());
  held.Str("k", "v").Msg("never");
  clock_.now += 1000;
  out_->Clear();
  make().Int("i", 99).Msg("y");
  // Another site has a bucket of its own.
  child.Warn().Int("i", 100).Msg("z");
  EXPECT_THAT(out_->Lines(),
              ElementsAre(R"({"l":"info","device":"r1","suppressed_lines":1,"i":99,"m":"y"})",
                          R"({"l":"warn","device":"r1","i":100,"m":"z"})"));
}

TEST_F(LineNetTest, OptedOutLinesAreNeverHeldNorTakeTheSitesTokens) {
  auto burst = [&](auto make) {
    out_->Clear();
    for (int i = 0; i < 50; ++i) make().Msg("x");
    return out_->Lines().size();
  };
  struct Case {
    const char* name;
    std::function<size_t()> run;
    size_t want;
  };
  Logger unlimited = log_.WithLineNet(nullptr);
  const Case cases[] = {
      {"Always", [&] { return burst([&] { return log_.Always().Info(); }); }, 50},
      {"Always without a level", [&] { return burst([&] { return log_.Always().Log(); }); }, 50},
      {"panic level", [&] { return burst([&] { return log_.WithLevel(Level::kPanic); }); }, 50},
      {"no net", [&] { return burst([&] { return unlimited.Error(); }); }, 50},
      {"limited", [&] { return burst([&] { return log_.Error(); }); }, 20},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  EXPECT_EQ(net_->HeldTotal(), 30u);
}

// Lines written through a wrapper are limited by the position of the wrapper's caller.
TEST_F(LineNetTest, WrappedLinesCountAgainstTheWrappersCaller) {
  auto wrapper = [&](SourceLocation caller) { log_.WithLevelFor(Level::kInfo, caller).Msg("w"); };
  for (int i = 0; i < 30; ++i) {
    wrapper(Site("a.cc", 1));
    wrapper(Site("b.cc", 2));
  }
  EXPECT_EQ(out_->Lines().size(), 40u);
  EXPECT_EQ(net_->HeldTotal(), 20u);
}

TEST_F(LineNetTest, TableIsBoundedAndSitesPastItShareOneBucket) {
  const uint32_t sites = LineNet::kSlots * 2;
  auto admit_all = [&] {
    int passed = 0;
    uint64_t told = 0;
    for (uint32_t s = 0; s < sites; ++s) {
      LineNet::Verdict v = net_->Admit(Site("many.cc", s));
      passed += v.pass;
      told += v.held;
    }
    return std::pair(passed, told);
  };
  auto [passed, told] = admit_all();
  const int kept = static_cast<int>(net_->SitesKept());
  EXPECT_LE(kept, static_cast<int>(LineNet::kSlots));
  EXPECT_GE(kept, static_cast<int>(LineNet::kSlots * 3 / 4));
  const int shared = static_cast<int>(sites) - kept;
  ASSERT_GE(shared, LineNet::kBurst);
  // Every kept site's first line, and a burst of lines of the sites without a slot.
  EXPECT_EQ(passed, kept + LineNet::kBurst);
  // Again: each kept site has tokens left, the shared bucket none.
  std::tie(passed, told) = admit_all();
  EXPECT_EQ(passed, kept);
  EXPECT_EQ(net_->HeldTotal(), static_cast<uint64_t>(2 * shared - LineNet::kBurst));
  // A second on, the shared bucket's count goes with the line of whichever site takes its token.
  clock_.now += LineNet::kIntervalMs;
  std::tie(passed, told) = admit_all();
  EXPECT_EQ(passed, kept + 1);
  EXPECT_EQ(told, static_cast<uint64_t>(2 * shared - LineNet::kBurst));
}

TEST_F(LineNetTest, CountsOfQuietSitesAreWrittenOnceOnAnotherSitesLine) {
  for (int i = 0; i < 25; ++i) log_.Info(Site("quiet.cc", 7)).Msg("q");
  for (int i = 0; i < 22; ++i) log_.Info(Site("noisy.cc", 9)).Msg("n");
  // Still writing: noisy.cc reports its own count on its next line, not in the sweep.
  clock_.now += LineNet::kSweepMs - 1000;
  for (int i = 0; i < 22; ++i) log_.Info(Site("noisy.cc", 9)).Msg("n");
  clock_.now += 1000;
  out_->Clear();
  log_.Info(Site("other.cc", 1)).Msg("o");
  log_.Info(Site("other.cc", 1)).Msg("o");
  std::vector<nlohmann::json> lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["m"], "log lines suppressed");
  EXPECT_EQ(lines[0]["l"], "warn");
  EXPECT_EQ(lines[0]["suppressed_lines"], 5);
  EXPECT_EQ(lines[0]["suppressed_sites"], nlohmann::json({{"quiet.cc:7", 5}}));
  EXPECT_EQ(lines[1]["m"], "o");
  EXPECT_EQ(lines[2]["m"], "o");
  // On the way out every count is taken, also of sites still writing; then none is left. Of
  // noisy.cc's second 22, backed off to 2 s, ten went out (its bucket holds 19 s ahead).
  out_->Clear();
  for (int i = 0; i < 40; ++i) net_->Admit(Site("x.cc", 1));
  WriteHeldLines(log_, true);
  WriteHeldLines(log_, true);
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["suppressed_lines"], 12 + 20);
  EXPECT_EQ(lines[0]["suppressed_sites"], nlohmann::json({{"noisy.cc:9", 12}, {"x.cc:1", 20}}));
}

TEST_F(LineNetTest, SweepLineNamesABoundedNumberOfSites) {
  for (uint32_t s = 0; s < 100; ++s) {
    for (int i = 0; i < 21 + static_cast<int>(s); ++i) net_->Admit(Site("s.cc", s));
  }
  WriteHeldLines(log_, true);
  std::vector<nlohmann::json> lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["suppressed_lines"], 100 * 101 / 2);
  ASSERT_EQ(lines[0]["suppressed_sites"].size(), LineNet::kSweepSites);
  EXPECT_EQ(lines[0]["suppressed_sites"]["s.cc:99"], 100);  // the largest counts first
}

TEST_F(LineNetTest, ConcurrentCallersTakeTheBurstOnce) {
  std::atomic<int> passed{0};
  {
    std::vector<std::jthread> threads;
    for (int n = 0; n < 8; ++n) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) passed += net_->Admit(Site("race.cc", 1)).pass;
      });
    }
  }
  EXPECT_EQ(passed.load(), LineNet::kBurst);
  EXPECT_EQ(net_->HeldTotal(), 8000u - LineNet::kBurst);
  clock_.now += LineNet::kIntervalMs;
  EXPECT_EQ(net_->Admit(Site("race.cc", 1)).held, 8000u - LineNet::kBurst);
}

}  // namespace
}  // namespace platform::zlog
