#include "netflow/ipfix/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

namespace netflow::ipfix {
namespace {

// A meter that adds its marks to a total it shares with the others of its kind, so that the
// marks can be counted after the meter itself is gone.
class CountingMeter final : public kit::legacy::metrics::Meter {
 public:
  explicit CountingMeter(std::atomic<int64_t>& total) : total_(total) {}
  int64_t Count() const override { return 0; }
  void Mark(int64_t n) override { total_.fetch_add(n, std::memory_order_relaxed); }
  double Rate1() const override { return 0; }
  double Rate15() const override { return 0; }
  double Rate5() const override { return 0; }
  double RateMean() const override { return 0; }
  std::shared_ptr<Meter> Snapshot() const override { return nullptr; }

 private:
  std::atomic<int64_t>& total_;
};

// A client puts its meters in while the decode tasks of the one before still write lines. Each
// line marks exactly one of the meters in place, and no meter is marked once it has been let go
// (the sanitizer sees a mark on a freed meter).
TEST(AlwaysLineMetersTest, ReplacedWhileLinesAreWritten) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  debug::LineWriter writer("ipfix: ", /*enabled=*/false, file,
                           [] { return std::chrono::system_clock::time_point(); });
  SetLogForTesting(&writer, [] { return std::chrono::steady_clock::time_point(); });

  std::atomic<int64_t> entries{0}, held_back{0};
  auto fresh = [&] {
    AlwaysLineMeters m;
    m.entries = std::make_shared<CountingMeter>(entries);
    m.held_back = std::make_shared<CountingMeter>(held_back);
    return m;
  };
  SetAlwaysLineMeters(fresh());
  constexpr int kWriters = 4;
  constexpr int kLinesEach = 20000;
  std::atomic<int> writing{kWriters};
  {
    // Only the state holds each set of meters: the set replaced is freed at once.
    std::jthread setter([&] {
      while (writing.load() > 0) SetAlwaysLineMeters(fresh());
    });
    std::vector<std::jthread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&] {
        for (int i = 0; i < kLinesEach; ++i) {
          WriteAlways(AlwaysLine::kEntry, [] { return std::string("entry"); });
        }
        writing.fetch_sub(1);
      });
    }
  }
  SetAlwaysLineMeters({});
  SetLogForTesting(nullptr, nullptr);
  std::fclose(file);

  EXPECT_EQ(entries.load(), int64_t{kWriters} * kLinesEach);
  // All but the first line are held back by the rate limit (its clock stands still).
  EXPECT_EQ(held_back.load(), int64_t{kWriters} * kLinesEach - 1);
}

}  // namespace
}  // namespace netflow::ipfix
