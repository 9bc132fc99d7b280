#include "kit/legacy/metrics/sample.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "kit/legacy/metrics/histogram.h"

namespace kit::legacy::metrics {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Returns scripted numbers; Below falls back to n - 1 (the last slot) once the script ends.
class ScriptedRandom final : public RandomSource {
 public:
  std::vector<uint64_t> below;
  double float64 = 0.5;
  uint64_t Below(uint64_t n) override {
    if (next_ < below.size()) return below[next_++] % n;
    return n - 1;
  }
  double Float64() override { return float64; }

 private:
  size_t next_ = 0;
};

std::vector<int64_t> Range(int64_t from, int64_t to) {
  std::vector<int64_t> v(static_cast<size_t>(to - from + 1));
  std::iota(v.begin(), v.end(), from);
  return v;
}

TEST(SampleStatsTest, Percentiles) {
  struct Case {
    std::vector<int64_t> values;
    std::vector<double> fractions;
    std::vector<double> want;
  };
  const Case cases[] = {
      {Range(1, 10), {0.05, 0.1, 0.5, 0.75, 0.95, 0.99}, {1, 1.1, 5.5, 8.25, 10, 10}},
      {{40, 10, 30, 20}, {0.1, 0.25, 0.5, 0.75, 0.99}, {10, 12.5, 25, 37.5, 40}},
      {{7}, {0, 0.5, 1}, {7, 7, 7}},
      {{}, {0.5, 0.75, 0.99}, {0, 0, 0}},
      {{1, 2}, {-1, 2}, {1, 2}},  // out-of-range fractions clamp
  };
  for (const Case& c : cases) {
    std::vector<int64_t> v = c.values;
    std::vector<double> got = SamplePercentiles(v, c.fractions);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.want[i], 1e-9) << i;
    EXPECT_TRUE(std::is_sorted(v.begin(), v.end()));
  }
}

TEST(SampleStatsTest, Moments) {
  std::vector<int64_t> v = {10, 20, 30, 40};
  EXPECT_EQ(SampleSum(v), 100);
  EXPECT_EQ(SampleMin(v), 10);
  EXPECT_EQ(SampleMax(v), 40);
  EXPECT_DOUBLE_EQ(SampleMean(v), 25);
  EXPECT_DOUBLE_EQ(SampleVariance(v), 125);
  EXPECT_NEAR(SampleStdDev(v), 11.1803, 5e-5);
  std::vector<int64_t> none;
  EXPECT_EQ(SampleSum(none), 0);
  EXPECT_EQ(SampleMin(none), 0);
  EXPECT_EQ(SampleMax(none), 0);
  EXPECT_EQ(SampleMean(none), 0);
  EXPECT_EQ(SampleStdDev(none), 0);
}

TEST(UniformSampleTest, FillsThenReplacesByReservoirRule) {
  ScriptedRandom random;
  UniformSample s(1028, random);
  for (int64_t i = 1; i <= 1028; ++i) s.Update(i);
  EXPECT_EQ(s.Count(), 1028);
  EXPECT_THAT(s.Values(), ElementsAreArray(Range(1, 1028)));  // in order of arrival

  // Update 1029 draws r in [0, 1029): r = 3 replaces slot 3, r = 1028 drops the value.
  random.below = {3, 1028};
  s.Update(-1);
  s.Update(-2);
  std::vector<int64_t> v = s.Values();
  EXPECT_EQ(v[3], -1);
  EXPECT_THAT(v, ::testing::Not(Contains(-2)));

  for (int i = 0; i < 970; ++i) s.Update(0);
  EXPECT_EQ(s.Size(), 1028u);
  EXPECT_EQ(s.Count(), 2000);
  s.Clear();
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Size(), 0u);
}

// Values given at once follow the reservoir rule in their order, as one by one.
TEST(UniformSampleTest, UpdateManyFollowsTheRuleInOrder) {
  ScriptedRandom random;
  UniformSample s(4, random);
  const std::vector<int64_t> first = {1, 2, 3};
  s.UpdateMany(first);
  // The 4th fills the reservoir; the 5th and 6th draw 0 (replaces slot 0) and 5 (dropped).
  random.below = {0, 5};
  const std::vector<int64_t> second = {4, 5, 6};
  s.UpdateMany(second);
  EXPECT_EQ(s.Count(), 6);
  EXPECT_THAT(s.Values(), ElementsAreArray({5, 2, 3, 4}));
  s.UpdateMany({});
  EXPECT_EQ(s.Count(), 6);
}

// The reservoirs' own generator: draws stay in range at the edges of the bound, and a reservoir
// fed by it keeps every value with the same chance (k / n), which is what the histograms mean.
// Seeded, so the counts are the same on every run.
TEST(FastRandomTest, BoundedDrawsAndAFairReservoir) {
  FastRandom random(20261215);
  for (uint64_t n : {uint64_t{1}, uint64_t{2}, uint64_t{3}, uint64_t{1} << 63,
                     (uint64_t{1} << 63) + 1, ~uint64_t{0}}) {
    for (int i = 0; i < 1000; ++i) ASSERT_LT(random.Below(n), n) << n;
  }
  EXPECT_EQ(random.Below(1), 0u);
  bool high_half = false;  // a bound past 2^63 is not folded into its low half
  for (int i = 0; i < 64 && !high_half; ++i) high_half = random.Below(~uint64_t{0}) >> 63;
  EXPECT_TRUE(high_half);
  for (int i = 0; i < 1000; ++i) {
    const double f = random.Float64();
    ASSERT_GE(f, 0.0);
    ASSERT_LT(f, 1.0);
  }

  // 10 of 100 values kept, 20,000 times: each value is kept about 2,000 times (binomial, sd 42).
  constexpr int kValues = 100, kKeep = 10, kRounds = 20000;
  std::vector<int> kept(kValues, 0);
  for (int round = 0; round < kRounds; ++round) {
    UniformSample sample(kKeep, random);
    sample.UpdateMany(Range(0, kValues - 1));
    for (int64_t v : sample.Values()) ++kept[static_cast<size_t>(v)];
  }
  for (int v = 0; v < kValues; ++v) {
    EXPECT_GT(kept[v], 1800) << v;
    EXPECT_LT(kept[v], 2200) << v;
  }
}

TEST(UniformSampleTest, SnapshotIsACopy) {
  auto s = NewUniformSample(10);
  for (int64_t v : {3, 1, 2}) s->Update(v);
  auto snap = s->Snapshot();
  s->Update(100);
  EXPECT_EQ(snap->Count(), 3);
  EXPECT_EQ(snap->Percentile(0.5), 2);
  EXPECT_THAT(snap->Values(), ElementsAre(1, 2, 3));  // the percentile sorted it in place
  std::vector<int64_t> copy = snap->Values();
  copy[0] = 99;
  EXPECT_EQ(snap->Min(), 1);
  EXPECT_EQ(snap->Snapshot(), snap);
}

TEST(ExpDecaySampleTest, KeepsTheNewestValueAndSurvivesRescale) {
  ManualClock clock;
  ScriptedRandom random;
  ExpDecaySample s(4, 0.015, clock, random);
  for (int64_t v = 1; v <= 5; ++v) {
    clock.Advance(std::chrono::seconds(1));
    s.Update(v);
    EXPECT_THAT(s.Values(), Contains(v));
  }
  EXPECT_EQ(s.Size(), 4u);
  EXPECT_EQ(s.Count(), 5);
  // With equal draws later values carry more weight, so the oldest one left.
  EXPECT_THAT(s.Values(), ::testing::Not(Contains(1)));

  // Past the one-hour landmark the priorities are rescaled; the newest value still enters and
  // the retained set is otherwise unchanged.
  clock.Advance(std::chrono::hours(2));
  s.Update(6);
  std::vector<int64_t> v = s.Values();
  std::sort(v.begin(), v.end());
  EXPECT_THAT(v, ElementsAre(3, 4, 5, 6));
  s.Update(7);  // priorities after the rescale stay comparable with new ones
  v = s.Values();
  std::sort(v.begin(), v.end());
  EXPECT_THAT(v, ElementsAre(4, 5, 6, 7));
}

class TimerTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  std::shared_ptr<MeterArbiter> arbiter_ = std::make_shared<MeterArbiter>(clock_);
};

TEST_F(TimerTest, RecordsDurationsAndEvents) {
  auto t = NewTimer(arbiter_, clock_);
  using std::chrono::milliseconds;
  t->Update(milliseconds(1));
  t->Update(milliseconds(2));
  TimePoint start = clock_.Now();
  clock_.Advance(milliseconds(3));
  t->UpdateSince(start);
  EXPECT_EQ(t->Count(), 3);
  EXPECT_EQ(t->Min(), 1'000'000);
  EXPECT_EQ(t->Max(), 3'000'000);
  EXPECT_DOUBLE_EQ(t->Mean(), 2'000'000);
  EXPECT_DOUBLE_EQ(t->Percentile(0.5), 2'000'000);

  clock_.Advance(std::chrono::seconds(5));
  arbiter_->TickMeters();
  EXPECT_DOUBLE_EQ(t->Rate1(), 0.6);

  auto snap = t->Snapshot();
  t->Clear();
  EXPECT_EQ(t->Count(), 0);
  EXPECT_DOUBLE_EQ(t->Rate1(), 0.6);  // clearing leaves the meter alone
  EXPECT_EQ(snap->Count(), 3);
  EXPECT_DOUBLE_EQ(snap->Rate1(), 0.6);

  bool ran = false;
  t->Time([&] {
    ran = true;
    clock_.Advance(milliseconds(7));
  });
  EXPECT_TRUE(ran);
  EXPECT_EQ(t->Max(), 7'000'000);
}

TEST(HistogramTest, ForwardsToItsSample) {
  auto sample = NewUniformSample(1028);
  auto h = NewHistogram(sample);
  for (int64_t v : {10, 20, 30, 40}) h->Update(v);
  EXPECT_EQ(h->GetSample(), sample);
  EXPECT_EQ(sample->Count(), 4);
  EXPECT_DOUBLE_EQ(h->Variance(), 125);
  const double ps[] = {0.25, 0.75};
  EXPECT_THAT(h->Percentiles(ps), ElementsAre(12.5, 37.5));
  auto snap = h->Snapshot();
  h->Clear();
  EXPECT_EQ(h->Count(), 0);
  EXPECT_EQ(snap->Count(), 4);
  EXPECT_EQ(snap->Sum(), 100);
}

TEST(NilVariantsTest, ReadZero) {
  NilSample s;
  NilHistogram h;
  NilTimer t;
  s.Update(5);
  h.Update(5);
  t.Update(std::chrono::seconds(1));
  bool ran = false;
  t.Time([&] { ran = true; });
  EXPECT_FALSE(ran);
  const double ps[] = {0.5, 0.9, 0.99};
  EXPECT_THAT(s.Percentiles(ps), ElementsAre(0, 0, 0));
  EXPECT_THAT(h.Percentiles(ps), ElementsAre(0, 0, 0));
  EXPECT_EQ(h.Count() + t.Count() + s.Count(), 0);
  EXPECT_NE(std::dynamic_pointer_cast<NilSample>(h.GetSample()), nullptr);
}

}  // namespace
}  // namespace kit::legacy::metrics
