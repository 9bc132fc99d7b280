// A 64-bit sum that many threads can add to without contending on one cache line.
//
// An add first tries one compare-and-swap on a base word. As long as only one thread at a time
// adds, that is all it costs. The first failed swap shows that threads collide on this counter;
// from then on adds go to one of kStripes cache-line-sized cells chosen per thread, so threads
// that mark the same counter stop bouncing one line between them. Counters that never see
// contention never pay for the cells.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace kit::legacy::metrics {

class StripedCounter {
 public:
  static constexpr size_t kStripes = 16;

  StripedCounter() = default;
  StripedCounter(const StripedCounter&) = delete;
  StripedCounter& operator=(const StripedCounter&) = delete;
  ~StripedCounter() { delete cells_.load(std::memory_order_acquire); }

  // Adds n; the sum wraps in two's complement.
  void Add(int64_t n) noexcept {
    Cells* cells = cells_.load(std::memory_order_acquire);
    if (cells == nullptr) {
      uint64_t v = base_.load(std::memory_order_relaxed);
      if (base_.compare_exchange_strong(v, v + static_cast<uint64_t>(n),
                                        std::memory_order_relaxed)) {
        return;
      }
      cells = Inflate();
    }
    cells->cell[ThreadStripe()].value.fetch_add(static_cast<uint64_t>(n),
                                                std::memory_order_relaxed);
  }

  // The sum of every add that happened before the call (adds racing with it may or may not be in).
  int64_t Sum() const noexcept {
    uint64_t sum = base_.load(std::memory_order_relaxed);
    if (const Cells* cells = cells_.load(std::memory_order_acquire)) {
      for (const Cell& c : cells->cell) sum += c.value.load(std::memory_order_relaxed);
    }
    return static_cast<int64_t>(sum);
  }

  // True once contention has spread the counter over cells.
  bool Striped() const noexcept { return cells_.load(std::memory_order_acquire) != nullptr; }

 private:
  struct alignas(64) Cell {
    std::atomic<uint64_t> value{0};
  };
  struct Cells {
    Cell cell[kStripes];
  };

  static size_t ThreadStripe() noexcept;
  Cells* Inflate();

  std::atomic<uint64_t> base_{0};
  std::atomic<Cells*> cells_{nullptr};
};

}  // namespace kit::legacy::metrics
