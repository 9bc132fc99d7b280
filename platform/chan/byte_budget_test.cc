/*
 * Checks a ByteBudget's grants, held amount and refusal count against exact numbers, first in a
 * fixed sequence on one thread, then with eight threads competing for one budget.
 */
#include "platform/chan/byte_budget.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(ByteBudgetTest, TakesWhatFitsAndCountsTheRest) {
  ByteBudget b(100);
  struct Step {
    const char* what;
    bool take;  // take, else give
    size_t n;
    bool ok;
    size_t held;
  };
  // The rows share one budget, so their order matters: each held value builds on the row before.
  const Step steps[] = {
      {"fits", true, 60, true, 60},
      {"would pass the budget", true, 41, false, 60},
      {"fills it exactly", true, 40, true, 100},
      {"nothing more fits", true, 1, false, 100},
      {"given back", false, 60, true, 40},
      {"fits again", true, 60, true, 100},
      {"all given back", false, 100, true, 0},
      {"larger than the whole budget: never fits", true, 101, false, 0},
      {"an empty entry fits", true, 0, true, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    if (s.take) {
      EXPECT_EQ(b.TryTake(s.n), s.ok);
    } else {
      b.Give(s.n);
    }
    EXPECT_EQ(b.held(), s.held);
  }
  // The refused takes are 41, 1 and 101; the empty take succeeds and adds nothing.
  EXPECT_EQ(b.dropped(), 3u);
}

TEST(ByteBudgetTest, RacingTakersNeverPassTheLimit) {
  ByteBudget b(1000);
  std::atomic<int> taken{0};
  {
    // Leaving this scope joins the threads, so the totals below are final.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) taken += b.TryTake(7) ? 1 : 0;
      });
    }
  }
  // The 800 attempts outnumber the 142 that fit, and the 6 left over cannot hold another 7,
  // whatever the interleaving.
  EXPECT_EQ(taken.load(), 142);  // 1000 / 7
  EXPECT_EQ(b.held(), 994u);
  EXPECT_EQ(b.dropped(), 800u - 142u);
}

}  // namespace
}  // namespace platform
