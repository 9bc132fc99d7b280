// Meters: an event count with 1-, 5- and 15-minute moving rates and a mean rate, and the arbiter
// that ticks every live meter of a process every 5 seconds.
//
// A mark is one atomic add on the meter's count (spread over per-thread cells once threads
// collide on it); it takes no lock and reads no clock. The arbiter's tick folds the events
// counted since the previous tick into the three moving averages and refreshes the rates.
// So Count() is always current, while the rates, the mean rate included, are those of the
// latest tick.
//
// A meter stays on its arbiter until it is stopped (unregistering its name from a registry
// stops it) or destroyed; the arbiter never keeps a meter alive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kit/legacy/metrics/ewma.h"
#include "kit/legacy/metrics/metric.h"
#include "kit/legacy/metrics/striped_counter.h"

namespace kit::legacy::metrics {

class Meter : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::kMeter; }
  virtual int64_t Count() const = 0;
  virtual void Mark(int64_t n) = 0;
  virtual double Rate1() const = 0;
  virtual double Rate15() const = 0;
  virtual double Rate5() const = 0;
  virtual double RateMean() const = 0;
  virtual std::shared_ptr<Meter> Snapshot() const = 0;
  // Takes the meter off its arbiter: its rates keep their last values. No-op unless overridden.
  virtual void Stop() {}
};

// The readings of a meter at one moment; immutable.
class MeterSnapshot final : public Meter, public std::enable_shared_from_this<MeterSnapshot> {
 public:
  MeterSnapshot(int64_t count, double rate1, double rate5, double rate15, double rate_mean)
      : count_(count), rate1_(rate1), rate5_(rate5), rate15_(rate15), rate_mean_(rate_mean) {}
  int64_t Count() const override { return count_; }
  void Mark(int64_t) override;
  double Rate1() const override { return rate1_; }
  double Rate15() const override { return rate15_; }
  double Rate5() const override { return rate5_; }
  double RateMean() const override { return rate_mean_; }
  std::shared_ptr<Meter> Snapshot() const override;

 private:
  int64_t count_;
  double rate1_, rate5_, rate15_, rate_mean_;
};

class NilMeter final : public Meter {
 public:
  int64_t Count() const override { return 0; }
  void Mark(int64_t) override {}
  double Rate1() const override { return 0; }
  double Rate15() const override { return 0; }
  double Rate5() const override { return 0; }
  double RateMean() const override { return 0; }
  std::shared_ptr<Meter> Snapshot() const override { return std::make_shared<NilMeter>(); }
};

class StandardMeter;

// Ticks its meters. The process-wide one (DefaultArbiter) starts its 5-second ticker, phased from
// program start, when its first meter joins; other arbiters tick only when TickMeters is called,
// which is how tests and benchmarks drive rates without sleeping.
class MeterArbiter {
 public:
  static constexpr std::chrono::seconds kTickPeriod{5};

  // An arbiter without a ticker, reading `clock` at each tick. The clock must outlive it.
  explicit MeterArbiter(const Clock& clock = SystemClock());
  ~MeterArbiter();
  MeterArbiter(const MeterArbiter&) = delete;
  MeterArbiter& operator=(const MeterArbiter&) = delete;

  // One pass: ticks every meter on the arbiter. Meters joining or leaving wait for the pass.
  void TickMeters();
  // The number of meters on the arbiter.
  size_t Size() const;
  const Clock& clock() const { return clock_; }

 private:
  friend class StandardMeter;
  friend std::shared_ptr<MeterArbiter> DefaultArbiter();

  void Join(StandardMeter* meter);
  void Leave(StandardMeter* meter);
  void Run(std::stop_token stop);

  const Clock& clock_;
  mutable std::mutex mu_;
  std::vector<StandardMeter*> meters_;
  bool autostart_ = false;
  bool started_ = false;
  TimePoint origin_;
  std::mutex wait_mu_;
  std::condition_variable_any wait_cv_;
  std::jthread ticker_;  // last: joined before the rest is torn down
};

// The arbiter of the process's meters; it lives until the process ends.
std::shared_ptr<MeterArbiter> DefaultArbiter();

class StandardMeter final : public Meter {
 public:
  // Builds the meter and joins it to `arbiter`.
  explicit StandardMeter(std::shared_ptr<MeterArbiter> arbiter);
  ~StandardMeter() override;
  StandardMeter(const StandardMeter&) = delete;
  StandardMeter& operator=(const StandardMeter&) = delete;

  int64_t Count() const override { return count_.Sum(); }
  void Mark(int64_t n) override { count_.Add(n); }
  double Rate1() const override;
  double Rate15() const override;
  double Rate5() const override;
  double RateMean() const override;
  std::shared_ptr<Meter> Snapshot() const override;
  void Stop() override;

 private:
  friend class MeterArbiter;
  static constexpr size_t kOffArbiter = static_cast<size_t>(-1);

  // Called by the arbiter, under its lock.
  void Tick(TimePoint now);

  StripedCounter count_;
  const std::shared_ptr<MeterArbiter> arbiter_;
  size_t arbiter_index_ = kOffArbiter;  // guarded by the arbiter's lock
  const TimePoint start_;

  mutable std::mutex mu_;  // guards the fields below
  int64_t ticked_count_ = 0;
  EwmaRate a1_, a5_, a15_;
  double rate_mean_ = 0;
};

// A standard meter on the process's arbiter (or a NilMeter when UseNilMetrics is set).
std::shared_ptr<Meter> NewMeter();
// A standard meter on the given arbiter (or a NilMeter when UseNilMetrics is set).
std::shared_ptr<Meter> NewMeter(std::shared_ptr<MeterArbiter> arbiter);

}  // namespace kit::legacy::metrics
