/*
 * Counts events with relaxed atomics and turns the growth since the last read into a per-second
 * rate.
 */
#include "kit/v1/metrics/customer_metrics/int_counter.h"

namespace kit::v1::metrics::customer_metrics {
namespace {

int64_t Millis(IntCounter::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

IntCounter::IntCounter(Clock::time_point now) : prev_millis_(Millis(now)) {}

double IntCounter::Rate(Clock::time_point now) {
  uint64_t current = curr_.load(std::memory_order_relaxed);
  // Both exchanges happen before the elapsed check, so a read that returns 0 still consumes its
  // counts.
  uint64_t previous = prev_.exchange(current, std::memory_order_relaxed);
  int64_t prev_ms = prev_millis_.exchange(Millis(now), std::memory_order_relaxed);
  // In whole nanoseconds first, so that a short window keeps its precision.
  int64_t elapsed_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count() -
      prev_ms * 1000000;
  double elapsed = static_cast<double>(elapsed_ns) / 1e9;
  if (!(elapsed > 0)) return 0;
  // Unsigned subtraction survives a wrap: from 2^64-2 to 2 gives 4.
  return static_cast<double>(current - previous) / elapsed;
}

}  // namespace kit::v1::metrics::customer_metrics
