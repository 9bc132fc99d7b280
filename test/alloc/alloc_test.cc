/*
 * Checks Counter's figures against allocations of known size, across threads and for over-aligned
 * types.
 */
#include "test/alloc/alloc.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

namespace test::alloc {
namespace {

// Room of 65536 bytes for small allocations besides the measured ones.
constexpr size_t kSlack = 1 << 16;

TEST(CounterTest, PeakAndTotalOfThisThread) {
  auto before = std::make_unique<std::vector<char>>(1 << 20);
  Counter counter;
  before.reset();  // allocated before the start: leaves the count alone
  {
    std::vector<char> a(1 << 20);
    std::vector<char> b(1 << 19);
  }
  // Allocated after a and b are gone, so it raises the total to 1835008 bytes but leaves the peak
  // at 1572864.
  std::vector<char> c(1 << 18);
  // Another thread's allocations are not this counter's.
  std::thread([] { std::vector<char> other(4 << 20); }).join();
  EXPECT_GE(counter.Peak(), (1u << 20) + (1u << 19));
  EXPECT_LT(counter.Peak(), (1u << 20) + (1u << 19) + kSlack);
  EXPECT_GE(counter.Total(), (1u << 20) + (1u << 19) + (1u << 18));
  EXPECT_LT(counter.Total(), (1u << 20) + (1u << 19) + (1u << 18) + kSlack);
}

TEST(CounterTest, OverAlignedBlocks) {
  struct alignas(64) Wide {
    char bytes[64];
  };
  Counter counter;
  // 1000 elements of 64 bytes make the 64000 expected below; the alignment of 64 selects the
  // aligned operator new.
  auto w = std::make_unique<Wide[]>(1000);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(w.get()) % 64, 0u);
  EXPECT_GE(counter.Peak(), 64000u);
  w.reset();
  std::vector<char> small(10);
  EXPECT_LT(counter.Peak(), 64000u + kSlack);
}

}  // namespace
}  // namespace test::alloc
