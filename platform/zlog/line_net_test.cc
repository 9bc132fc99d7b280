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

// One site, step by step: a burst of 20, then a line an interval that doubles with each line
// that goes out, the count of the lines held back on the next one that goes out; five minutes
// with no line attempted set the interval back to a second and give back the whole burst.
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
      {60000, 30, 1, -1},    // a minute without lines: one line, none held before it; 16 s on
      {240000, 30, 1, 29},   // four minutes on, not quiet: one line again; 32 s on
      {300000, 30, 20, 29},  // five minutes with no line attempted: a whole burst again
      {1000, 30, 1, 10},     // and a line a second on (the interval doubles again after it)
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
  EXPECT_EQ(net_->HeldTotal(), 5u + 3 + 1 + 1 + 1 + 29 + 29 + 10 + 29);
}

// A site that fires without end, at a steady rate or in rounds of calls, for three hours:
// whatever the rate, it writes at most 40 lines in its first hour (its burst among them) and at
// most 15 in each hour after that, and at least a few in every hour, so that the fault stays in
// sight.
TEST_F(LineNetTest, AFaultThatGoesOnBacksOffAtAnyRate) {
  struct Case {
    const char* name;
    int64_t every_ms;  // a round of calls this often
    int calls;         // in each round
    int want[3];       // lines written in each hour
  };
  const Case cases[] = {
      // The burst over 1.9 s; lines at 2.9 s, 4.9 s, 8.9 s, ... 256.9 s, 512.9 s (1 s, 2 s, ...
      // 256 s apart), then every 300 s: 812.9 s ... 3512.9 s. 20 + 9 + 10; 12 an hour after.
      {"ten a second", 100, 1, {39, 12, 12}},
      {"two a second", 500, 1, {39, 12, 12}},
      // The burst over 19 s; lines at 20 s, 22 s, 26 s, ... 274 s, 530 s, then 830 s ... 3530 s.
      {"one a second", 1000, 1, {39, 12, 12}},
      {"one every two seconds", 2000, 1, {39, 12, 12}},
      // The burst over 190 s; lines at 200, 210, 220, 230, 250, 290, 360, 490, 750 s (each the
      // first at least the interval after the one before), then 1050 s ... 3450 s: 20 + 9 + 9.
      {"one every ten seconds", 10'000, 1, {38, 12, 12}},
      // The burst over 19 minutes; lines at minutes 20 to 25, 27, 30, 35, then 40 ... 55: 20 + 13.
      {"one a minute", 60'000, 1, {33, 12, 12}},
      // The burst takes the whole first hour; the lines 1 s to 256 s apart fall in the second
      // (eight of them every three minutes, 3600 s to 4860 s), then 5220 s ... 7020 s every 360 s.
      {"one every three minutes", 180'000, 1, {20, 14, 10}},
      {"25 every ten seconds", 10'000, 25, {39, 12, 12}},
      {"25 every minute", 60'000, 25, {37, 12, 12}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<LineNet>(clock_.Fn());
    const int64_t start = clock_.now;
    int written[3] = {0, 0, 0};
    uint64_t told = 0;
    for (int64_t t = 0; t < 3 * 3'600'000; t += c.every_ms) {
      clock_.now = start + t;
      for (int k = 0; k < c.calls; ++k) {
        LineNet::Verdict v = net->Admit(Site("fault.cc", 1));
        written[t / 3'600'000] += v.pass;
        told += v.held;
      }
    }
    EXPECT_THAT(written, ElementsAre(c.want[0], c.want[1], c.want[2]));
    EXPECT_LE(written[0], 40);
    for (int h : {1, 2}) {
      EXPECT_LE(written[h], 15) << "hour " << h;
      EXPECT_GE(written[h], 10) << "hour " << h;
    }
    const uint64_t calls = 3 * 3'600'000 / c.every_ms * c.calls;
    EXPECT_EQ(net->HeldTotal(), calls - (written[0] + written[1] + written[2]));
    EXPECT_LE(told, net->HeldTotal());
  }
}

// A site that tells a short story (a start, a few retries) and stops gets all of its lines out,
// and again after five quiet minutes; a story told again sooner is still one fault going on.
TEST_F(LineNetTest, ShortStoriesGoOutWhole) {
  struct Story {
    int64_t after_ms;  // since the previous story's last line
    int lines;
    int64_t every_ms;  // between its lines
    int want_written;
  };
  struct Case {
    const char* name;
    std::vector<Story> stories;
  };
  const Case cases[] = {
      {"ten at once", {{0, 10, 0, 10}}},
      {"a start and nine retries 30 s apart", {{0, 10, 30'000, 10}}},
      {"twenty retries 10 s apart", {{0, 20, 10'000, 20}}},
      {"told again after five quiet minutes",
       {{0, 15, 1000, 15}, {300'000, 15, 1000, 15}, {300'000, 15, 0, 15}}},
      // Not quiet: the five lines left of the burst, the rest held back.
      {"told again after four minutes", {{0, 15, 0, 15}, {240'000, 15, 0, 5}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto net = std::make_shared<LineNet>(clock_.Fn());
    int i = 0;
    for (const Story& story : c.stories) {
      SCOPED_TRACE(i++);
      clock_.now += story.after_ms;
      int written = 0;
      for (int l = 0; l < story.lines; ++l) {
        if (l > 0) clock_.now += story.every_ms;
        written += net->Admit(Site("story.cc", 3)).pass;
      }
      EXPECT_EQ(written, story.want_written);
    }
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

// Quiet is five minutes with no line of the site attempted: a moment short of that, or with a
// line attempted now and then in between, the site is still backed off; past it, it has its
// burst and a second's interval back.
TEST_F(LineNetTest, FiveQuietMinutesSetTheIntervalBack) {
  struct Case {
    int64_t silent_ms;  // after the last line attempted
    int64_t try_every;  // a line attempted this often meanwhile (0: none)
    int want_written;   // of 30 calls at once
    int want_later;     // of 30 calls two seconds after those
  };
  const Case cases[] = {
      {299'999, 0, 1, 0},   // backed off: one line, the next due in five minutes
      {300'000, 0, 20, 1},  // the burst, and a line a second on (the interval doubles after it)
      {3'600'000, 0, 20, 1},
      // Lines at 240 s (out: 327 s after the last) and 480 s (held): at 600 s one goes out.
      {600'000, 240'000, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silent_ms);
    auto net = std::make_shared<LineNet>(clock_.Fn());
    // Ten minutes of a fault firing ten times a second: backed off to five minutes, its last
    // line out at 512.9 s.
    const int64_t start = clock_.now;
    for (int64_t t = 0; t < 600'000; t += 100) {
      clock_.now = start + t;
      net->Admit(Site("fault.cc", 1));
    }
    const int64_t end = clock_.now;
    for (int64_t p = c.try_every; p > 0 && p < c.silent_ms; p += c.try_every) {
      clock_.now = end + p;
      net->Admit(Site("fault.cc", 1));
    }
    clock_.now = end + c.silent_ms;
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
  // noisy.cc's second 22, past its burst, one went out.
  out_->Clear();
  for (int i = 0; i < 40; ++i) net_->Admit(Site("x.cc", 1));
  WriteHeldLines(log_, true);
  WriteHeldLines(log_, true);
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["suppressed_lines"], 21 + 20);
  EXPECT_EQ(lines[0]["suppressed_sites"], nlohmann::json({{"noisy.cc:9", 21}, {"x.cc:1", 20}}));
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
  // A line of the burst may carry the count of lines held back by callers that found the burst
  // spent before it took the count; each count is told once, on that line or the next.
  std::atomic<uint64_t> told{0};
  auto race = [&] {
    std::atomic<int> passed{0};
    std::vector<std::jthread> threads;
    for (int n = 0; n < 8; ++n) {
      threads.emplace_back([&] {
        for (int i = 0; i < 1000; ++i) {
          const LineNet::Verdict v = net_->Admit(Site("race.cc", 1));
          passed += v.pass;
          told += v.held;
        }
      });
    }
    threads.clear();
    return passed.load();
  };
  EXPECT_EQ(race(), LineNet::kBurst);
  EXPECT_EQ(net_->HeldTotal(), 8000u - LineNet::kBurst);
  clock_.now += LineNet::kIntervalMs;
  const LineNet::Verdict next = net_->Admit(Site("race.cc", 1));
  EXPECT_TRUE(next.pass);
  EXPECT_EQ(told.load() + next.held, 8000u - LineNet::kBurst);
  // After a quiet spell one caller starts the site afresh, unless a caller judged by the old
  // bucket took its one line first; never both.
  clock_.now += LineNet::kQuietMs;
  const int passed = race();
  EXPECT_TRUE(passed == 1 || passed == LineNet::kBurst) << passed;
}

}  // namespace
}  // namespace platform::zlog
