/*
 * Checks meters, counters, moving averages and the snapshot types without sleeping. The meter
 * tests share a fixture whose manual clock and private arbiter move only when a test says so,
 * which makes the rates exact enough to compare with worked numbers. Other tests cover the switch
 * to no-op metrics, counting from several threads and the wrap of the count. The last one checks
 * that changing a snapshot ends the process with a message naming the call.
 */
#include "kit/legacy/metrics/meter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "kit/legacy/metrics/counter.h"
#include "kit/legacy/metrics/ewma.h"
#include "kit/legacy/metrics/histogram.h"

namespace kit::legacy::metrics {
namespace {

using std::chrono::seconds;

class MeterTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  // Declared after clock_ because the arbiter keeps a reference to it: the clock is built first
  // and destroyed last.
  std::shared_ptr<MeterArbiter> arbiter_ = std::make_shared<MeterArbiter>(clock_);

  void Tick() {
    // The clock moves before the pass, so the first tick of a new meter sees 5 s elapsed and has a
    // mean rate to compute.
    clock_.Advance(seconds(5));
    arbiter_->TickMeters();
  }
};

TEST_F(MeterTest, NewMeterReadsZero) {
  auto m = NewMeter(arbiter_);
  EXPECT_EQ(m->Count(), 0);
  EXPECT_EQ(m->Rate1(), 0);
  EXPECT_EQ(m->Rate5(), 0);
  EXPECT_EQ(m->Rate15(), 0);
  EXPECT_EQ(m->RateMean(), 0);
}

TEST_F(MeterTest, MovingRatesFollowTicks) {
  struct Case {
    std::string name;
    std::vector<int64_t> marks_per_tick;  // events marked before each tick
    double rate1, rate5, rate15;
  };
  // The first tick sets the rate to 100 / 5 = 20 per second. In the last case the second tick
  // brings -10 per second, so the one-minute rate moves from 20 by alpha (about 0.07996) times
  // -30, to 17.6013.
  const Case cases[] = {
      {"first tick takes the instant rate", {100}, 20, 20, 20},
      {"a quiet tick decays by alpha", {100, 0}, 18.4009, 19.6694, 19.8892},
      {"first tick without events starts from zero", {0, 100}, 1.5991, 0.3306, 0.1108},
      {"negative marks lower the rate", {100, -50}, 17.6013, 19.5041, 19.8338},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new meter for each case, since the first tick is treated differently from later ones. The
    // old meter leaves the arbiter when its iteration ends.
    auto m = NewMeter(arbiter_);
    int64_t total = 0;
    for (int64_t n : c.marks_per_tick) {
      // Positive counts go in one by one and negative ones in a single call. Zero marks nothing,
      // which makes the tick a quiet one.
      if (n > 0) {
        for (int64_t i = 0; i < n; ++i) m->Mark(1);
      } else if (n < 0) {
        m->Mark(n);
      }
      total += n;
      Tick();
    }
    // The expected rates are written to four decimals, so the tolerance is half a unit of the last
    // one.
    EXPECT_NEAR(m->Rate1(), c.rate1, 5e-5);
    EXPECT_NEAR(m->Rate5(), c.rate5, 5e-5);
    EXPECT_NEAR(m->Rate15(), c.rate15, 5e-5);
    EXPECT_EQ(m->Count(), total);
  }
}

TEST_F(MeterTest, MeanRateIsThatOfTheLatestTick) {
  auto m = NewMeter(arbiter_);
  m->Mark(100);
  EXPECT_EQ(m->Count(), 100);  // counts are live
  Tick();                      // 100 events over 5 s
  EXPECT_DOUBLE_EQ(m->RateMean(), 20);
  // Advances the clock without a pass, unlike Tick(), to separate passing time from ticking.
  clock_.Advance(seconds(5));
  EXPECT_DOUBLE_EQ(m->RateMean(), 20);  // time alone does not move it
  arbiter_->TickMeters();               // 100 events over 10 s
  EXPECT_DOUBLE_EQ(m->RateMean(), 10);
}

TEST_F(MeterTest, SnapshotKeepsItsValues) {
  auto m = NewMeter(arbiter_);
  m->Mark(10);
  Tick();
  auto snap = m->Snapshot();
  m->Mark(90);
  Tick();
  EXPECT_EQ(snap->Count(), 10);
  EXPECT_DOUBLE_EQ(snap->Rate1(), 2);
  EXPECT_DOUBLE_EQ(snap->RateMean(), 2);
  // Pointer equality: a snapshot of a snapshot is the same object, not a copy.
  EXPECT_EQ(snap->Snapshot(), snap);
  EXPECT_EQ(m->Count(), 100);
}

TEST_F(MeterTest, StoppedOrDestroyedMetersLeaveTheArbiter) {
  auto a = NewMeter(arbiter_);
  auto b = NewMeter(arbiter_);
  auto c = NewMeter(arbiter_);
  EXPECT_EQ(arbiter_->Size(), 3u);

  a->Mark(100);
  Tick();
  // The arbiter's list goes from [a, b, c] to [c, b], so c now sits in the first slot and its
  // stored index must have followed. The later removal of b and tick of c depend on that.
  a->Stop();
  a->Stop();  // a second stop is harmless
  EXPECT_EQ(arbiter_->Size(), 2u);
  a->Mark(100);
  Tick();
  EXPECT_DOUBLE_EQ(a->Rate1(), 20);  // no longer ticked
  EXPECT_EQ(a->Count(), 200);        // still counts

  b.reset();
  EXPECT_EQ(arbiter_->Size(), 1u);
  c->Mark(5);
  Tick();  // the remaining meter is still ticked after the removals reshuffled the list
  EXPECT_DOUBLE_EQ(c->Rate1(), Alpha1());  // 1/s blended into the 0 of its earlier ticks
  a.reset();                               // destroying a stopped meter is harmless
  c.reset();
  EXPECT_EQ(arbiter_->Size(), 0u);
}

TEST_F(MeterTest, MarksFromManyThreadsAllCount) {
  auto m = NewMeter(arbiter_);
  constexpr int kThreads = 8;
  constexpr int kMarks = 20000;
  {
    // The jthreads join when this scope closes, so all 8 * 20000 = 160000 marks are in before the
    // count is read. The tick then gives 160000 / 5 = 32000 per second.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kMarks; ++i) m->Mark(1);
      });
    }
  }
  EXPECT_EQ(m->Count(), kThreads * kMarks);
  Tick();
  EXPECT_DOUBLE_EQ(m->Rate1(), kThreads * kMarks / 5.0);
}

// A single thread never collides with itself, so the counter stays unstriped, and going past
// INT64_MAX wraps to INT64_MIN.
TEST(StripedCounterTest, SumsAcrossBaseAndCellsAndWraps) {
  StripedCounter c;
  c.Add(INT64_MAX);
  c.Add(1);  // wraps
  EXPECT_EQ(c.Sum(), INT64_MIN);
  EXPECT_FALSE(c.Striped());
}

TEST_F(MeterTest, NilMetricsSwitch) {
  // The switch is read when a metric is created. It is turned off again before the checks, which
  // shows that the objects keep their no-op type and leaves later tests with real metrics.
  SetUseNilMetrics(true);
  auto m = NewMeter(arbiter_);
  auto counter = NewCounter();
  auto gauge = NewGauge();
  auto ewma = NewEWMA1();
  SetUseNilMetrics(false);
  EXPECT_EQ(arbiter_->Size(), 0u);
  m->Mark(5);
  counter->Inc(5);
  gauge->Update(5);
  ewma->Update(5);
  ewma->Tick();
  Tick();
  EXPECT_EQ(m->Count(), 0);
  EXPECT_EQ(m->Rate1(), 0);
  EXPECT_EQ(counter->Count(), 0);
  EXPECT_EQ(gauge->Value(), 0);
  EXPECT_EQ(ewma->Rate(), 0);
  EXPECT_NE(std::dynamic_pointer_cast<NilMeter>(m->Snapshot()), nullptr);
}

TEST(CounterTest, IncAndDecTakeAnySign) {
  auto c = NewCounter();
  // Signs are not checked: Inc(-5) gives -5, and Dec(-10) then adds 10 to reach 5.
  c->Inc(-5);
  EXPECT_EQ(c->Count(), -5);
  c->Dec(-10);
  EXPECT_EQ(c->Count(), 5);
  auto snap = c->Snapshot();
  c->Clear();
  EXPECT_EQ(c->Count(), 0);
  EXPECT_EQ(snap->Count(), 5);
}

TEST(EwmaTest, UpdatesAreFoldedInAtTick) {
  auto e = NewEWMA5();
  e->Update(50);
  e->Update(50);
  // Still zero, because updates are only gathered until a tick. The first tick turns the 100
  // gathered events into 100 / 5 = 20 per second, and the empty second one decays that to 19.6694.
  EXPECT_EQ(e->Rate(), 0);
  e->Tick();
  EXPECT_DOUBLE_EQ(e->Rate(), 20);
  e->Tick();
  EXPECT_NEAR(e->Rate(), 19.6694, 5e-5);
  EXPECT_DOUBLE_EQ(e->Snapshot()->Rate(), e->Rate());
}

TEST(SnapshotDeathTest, MutatingASnapshotIsAProgrammingError) {
  // In this style the child process starts the test binary afresh instead of only forking, which
  // matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::function<void()> mutate;
    const char* message;
  };
  auto counter = std::make_shared<CounterSnapshot>(1);
  auto gauge = std::make_shared<GaugeSnapshot>(1);
  auto ewma = std::make_shared<EWMASnapshot>(1);
  auto meter = std::make_shared<MeterSnapshot>(1, 0, 0, 0, 0);
  auto sample = std::make_shared<SampleSnapshot>(1, std::vector<int64_t>{1});
  // Each snapshot is built directly from the one before it, so no live metric or arbiter is
  // needed.
  auto histogram = std::make_shared<HistogramSnapshot>(sample);
  auto timer = std::make_shared<TimerSnapshot>(histogram, meter);
  const Case cases[] = {
      {[&] { counter->Clear(); }, "Clear called on a CounterSnapshot"},
      {[&] { counter->Dec(1); }, "Dec called on a CounterSnapshot"},
      {[&] { counter->Inc(1); }, "Inc called on a CounterSnapshot"},
      {[&] { gauge->Update(1); }, "Update called on a GaugeSnapshot"},
      {[&] { ewma->Tick(); }, "Tick called on an EWMASnapshot"},
      {[&] { ewma->Update(1); }, "Update called on an EWMASnapshot"},
      {[&] { meter->Mark(1); }, "Mark called on a MeterSnapshot"},
      {[&] { sample->Clear(); }, "Clear called on a SampleSnapshot"},
      {[&] { sample->Update(1); }, "Update called on a SampleSnapshot"},
      {[&] { histogram->Clear(); }, "Clear called on a HistogramSnapshot"},
      {[&] { histogram->Update(1); }, "Update called on a HistogramSnapshot"},
      {[&] { timer->Clear(); }, "Clear called on a TimerSnapshot"},
      {[&] { timer->Time([] {}); }, "Time called on a TimerSnapshot"},
      {[&] { timer->Update(std::chrono::nanoseconds(1)); }, "Update called on a TimerSnapshot"},
      {[&] { timer->UpdateSince(TimePoint()); }, "UpdateSince called on a TimerSnapshot"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    // Each call runs in a child process, so its death leaves the loop and the shared snapshots
    // intact for the next case.
    EXPECT_DEATH(c.mutate(), std::string("panic: ") + c.message + "\n");
  }
}

}  // namespace
}  // namespace kit::legacy::metrics
