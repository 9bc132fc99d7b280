// Common ground of the legacy metric kinds: the kind tag the registry and the exporters dispatch
// on, the process-wide switch to no-op metrics, the clock and the random source that time- and
// chance-dependent metrics read (both injectable), and the report of programming errors.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

namespace kit::legacy::metrics {

// The seven kinds of metric a registry stores. kNone marks an object of no metric kind, which the
// registry drops.
enum class MetricKind {
  kNone,
  kCounter,
  kGauge,
  kGaugeFloat64,
  kHealthcheck,
  kHistogram,
  kMeter,
  kTimer
};

// Base of every metric that can live in a registry. Each metric interface overrides Kind once
// (finally), so no object can be of two kinds.
class Metric {
 public:
  virtual ~Metric() = default;
  virtual MetricKind Kind() const { return MetricKind::kNone; }
};
using MetricPtr = std::shared_ptr<Metric>;

// When set before construction, every constructor of the library returns the no-op variant.
bool UseNilMetrics();
void SetUseNilMetrics(bool use);

// Reports a programming error (for example, mutating a snapshot) on standard error and aborts.
[[noreturn]] void ProgrammingError(std::string_view message);

using TimePoint = std::chrono::steady_clock::time_point;

// Monotonic time as metrics see it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
};

// The steady clock of the process.
const Clock& SystemClock();

// A clock that moves only when told to; for tests and benchmarks. Safe to use from many threads.
class ManualClock final : public Clock {
 public:
  TimePoint Now() const override {
    return TimePoint(std::chrono::nanoseconds(ns_.load(std::memory_order_acquire)));
  }
  void Advance(std::chrono::nanoseconds d) { ns_.fetch_add(d.count(), std::memory_order_acq_rel); }

 private:
  std::atomic<int64_t> ns_{1'000'000'000};
};

// Uniform random numbers for the sample reservoirs.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform integer in [0, n); n > 0.
  virtual uint64_t Below(uint64_t n) = 0;
  // A uniform float in [0, 1).
  virtual double Float64() = 0;
};

// A fast generator (xoshiro256**) with unbiased bounded draws. The reservoirs draw a number for
// every value they see once full, at the rate records arrive, so the draw must cost a few
// nanoseconds rather than a Mersenne Twister step and a division. Not thread-safe.
class FastRandom final : public RandomSource {
 public:
  explicit FastRandom(uint64_t seed);
  uint64_t Below(uint64_t n) override;
  double Float64() override;
  uint64_t Next();

 private:
  uint64_t s_[4];
};

// A process-wide source backed by one FastRandom per thread, seeded from the system.
RandomSource& ProcessRandom();

}  // namespace kit::legacy::metrics
