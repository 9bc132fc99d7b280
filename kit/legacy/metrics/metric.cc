#include "kit/legacy/metrics/metric.h"

#include <cstdio>
#include <cstdlib>
#include <random>

namespace kit::legacy::metrics {
namespace {

std::atomic<bool> use_nil_metrics{false};

class SteadyClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
};

class ThreadLocalRandom final : public RandomSource {
 public:
  uint64_t Below(uint64_t n) override {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(Engine());
  }
  double Float64() override { return std::uniform_real_distribution<double>(0.0, 1.0)(Engine()); }

 private:
  static std::mt19937_64& Engine() {
    thread_local std::mt19937_64 engine{std::random_device{}()};
    return engine;
  }
};

}  // namespace

bool UseNilMetrics() { return use_nil_metrics.load(std::memory_order_relaxed); }
void SetUseNilMetrics(bool use) { use_nil_metrics.store(use, std::memory_order_relaxed); }

void ProgrammingError(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

const Clock& SystemClock() {
  // Never destroyed: the default arbiter's ticker reads it until the process ends.
  static const SteadyClock* clock = new SteadyClock;
  return *clock;
}

RandomSource& ProcessRandom() {
  static ThreadLocalRandom random;
  return random;
}

}  // namespace kit::legacy::metrics
