// Bytes held by the entries of a queue bounded by count, against a budget of their own: a count
// alone bounds memory only as far as entries are small, and entries that outside input sizes
// can each be large. Whoever queues an entry takes its bytes first and drops it when they do not
// fit; whoever takes it off the queue gives them back. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace platform {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes; false, counting a drop, when they would pass the budget. An entry larger
  // than the whole budget never fits.
  bool TryTake(size_t n) {
    size_t held = held_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || held > limit_ - n) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return false;
      }
    } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_acq_rel));
    return true;
  }
  // Counts a drop decided without a take (an item known not to fit before its size is known).
  void Drop() { dropped_.fetch_add(1, std::memory_order_relaxed); }
  // Gives back bytes taken.
  void Give(size_t n) { held_.fetch_sub(n, std::memory_order_acq_rel); }

  size_t limit() const { return limit_; }
  size_t held() const { return held_.load(std::memory_order_relaxed); }
  // Entries refused over the budget's life.
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  const size_t limit_;
  std::atomic<size_t> held_{0};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace platform
