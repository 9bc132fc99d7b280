// A lock-free counter with a per-second rate since its previous rate read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace kit::v1::metrics::customer_metrics {

class IntCounter {
 public:
  using Clock = std::chrono::system_clock;

  // Starts at 0, with its first rate window opening at `now`.
  explicit IntCounter(Clock::time_point now = Clock::now());

  void Add(uint64_t n) { curr_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return curr_.load(std::memory_order_relaxed); }

  // Flows per second between the previous read (or the making) and `now`, and starts the next
  // window at `now` (kept to the millisecond). 0 when no time, or negative time, has passed.
  // Reads must not run concurrently with each other.
  double Rate(Clock::time_point now);

 private:
  std::atomic<uint64_t> curr_{0};
  std::atomic<uint64_t> prev_{0};
  std::atomic<int64_t> prev_millis_;
};

}  // namespace kit::v1::metrics::customer_metrics
