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

// One site, step by step: a burst of 20, then one a second, the count of the lines held back
// on the next one that goes out.
TEST_F(LineNetTest, BurstThenOneASecondWithTheCountOnTheNextLine) {
  struct Step {
    int64_t advance_ms;  // before the calls
    int calls;
    int want_written;
    int64_t want_suppressed;  // on the first line written by the step (-1: the field is absent)
  };
  const Step steps[] = {
      {0, 25, 20, -1},     // the burst, five held
      {999, 3, 0, -1},     // not yet a second: held
      {1, 2, 1, 8},        // a line a second, telling of the eight held
      {1000, 1, 1, 1},     // the next second
      {4000, 10, 4, -1},   // four seconds fill four tokens
      {60000, 30, 20, 6},  // a quiet minute fills the bucket again (at most 20)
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
  EXPECT_EQ(net_->HeldTotal(), 5u + 3 + 1 + 6 + 10);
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
  // On the way out every count is taken, also of sites still writing; then none is left.
  out_->Clear();
  for (int i = 0; i < 40; ++i) net_->Admit(Site("x.cc", 1));
  WriteHeldLines(log_, true);
  WriteHeldLines(log_, true);
  lines = Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["suppressed_lines"], 2 + 20);
  EXPECT_EQ(lines[0]["suppressed_sites"], nlohmann::json({{"noisy.cc:9", 2}, {"x.cc:1", 20}}));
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
