#include "kit/legacy/metrics/metric.h"

#include <bit>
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
  uint64_t Below(uint64_t n) override { return Engine().Below(n); }
  double Float64() override { return Engine().Float64(); }

 private:
  static FastRandom& Engine() {
    thread_local FastRandom engine{(uint64_t{std::random_device{}()} << 32) ^
                                   std::random_device{}()};
    return engine;
  }
};

uint64_t SplitMix(uint64_t& x) {
  uint64_t z = (x += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

FastRandom::FastRandom(uint64_t seed) {
  // The state from a SplitMix64 sequence, as the generator's authors advise: never all zero.
  for (uint64_t& s : s_) s = SplitMix(seed);
}

uint64_t FastRandom::Next() {
  const uint64_t result = std::rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = std::rotl(s_[3], 45);
  return result;
}

uint64_t FastRandom::Below(uint64_t n) {
  // Lemire's multiply-and-shift: the high half of x * n is uniform in [0, n) once the few low
  // halves below 2^64 mod n are drawn again; the division is needed only when the low half is
  // small enough to be one of those.
  unsigned __int128 m = static_cast<unsigned __int128>(Next()) * n;
  auto low = static_cast<uint64_t>(m);
  if (low < n) {
    const uint64_t threshold = (0 - n) % n;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(Next()) * n;
      low = static_cast<uint64_t>(m);
    }
  }
  return static_cast<uint64_t>(m >> 64);
}

double FastRandom::Float64() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }

bool UseNilMetrics() { return use_nil_metrics.load(std::memory_order_relaxed); }
void SetUseNilMetrics(bool use) { use_nil_metrics.store(use, std::memory_order_relaxed); }

void ProgrammingError(std::string_view message) {
  std::fprintf(stderr, "panic: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

const Clock& SystemClock() {
  // Never destroyed: the default arbiter's ticking task, which also lives to the end, reads it
  // while the process's static objects are torn down.
  static const auto* clock = new SteadyClock();
  return *clock;
}

RandomSource& ProcessRandom() {
  static ThreadLocalRandom random;
  return random;
}

}  // namespace kit::legacy::metrics
