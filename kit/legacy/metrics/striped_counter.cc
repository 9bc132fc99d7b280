#include "kit/legacy/metrics/striped_counter.h"

namespace kit::legacy::metrics {

size_t StripedCounter::ThreadStripe() noexcept {
  // Threads take stripes in turn, so up to kStripes threads never share one.
  static std::atomic<size_t> next{0};
  thread_local const size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

StripedCounter::Cells* StripedCounter::Inflate() {
  auto* fresh = new Cells();
  Cells* expected = nullptr;
  if (cells_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return fresh;
  delete fresh;  // another thread inflated first
  return expected;
}

}  // namespace kit::legacy::metrics
