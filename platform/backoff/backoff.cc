/*
 * Repeats a failing operation with growing, randomly spread pauses in between. RetryNotify resets
 * the back-off, then loops: run the operation, ask NextBackOff for a pause, report the failure,
 * sleep on the clock. Reset sets the interval and the start time, from which NextBackOff works out
 * each pause and the elapsed limit.
 */
#include "platform/backoff/backoff.h"

#include <memory>
#include <random>

namespace platform::backoff {

ExponentialBackOff::ExponentialBackOff(Clock& clock, RandomSource random)
    : clock_(clock), random_(std::move(random)) {
  if (!random_) {
    auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
    random_ = [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
  }
  Reset();
}

// A changed InitialInterval takes effect only here; the other settings are read at each
// NextBackOff.
void ExponentialBackOff::Reset() {
  current_ = InitialInterval;
  start_ = clock_.Now();
}

Duration ExponentialBackOff::Elapsed() const {
  return std::chrono::duration_cast<Duration>(clock_.Now() - start_);
}

std::optional<Duration> ExponentialBackOff::NextBackOff() {
  const Duration elapsed = Elapsed();
  // A pause of the current interval spread evenly over [interval - delta, interval + delta].
  const double interval = static_cast<double>(current_.count());
  const double delta = RandomizationFactor * interval;
  const double low = interval - delta;
  const double high = interval + delta;
  double r = random_();
  if (r < 0) r = 0;
  if (r >= 1) r = 0.999999999;
  // Truncation drops the fraction, so the extra 1 keeps high reachable: interval 1000 with factor
  // 0.5 gives 500 to 1500, and factor 0 gives exactly 1000.
  const Duration next(static_cast<int64_t>(low + r * (high - low + 1)));
  // The next interval grows, without passing the cap.
  if (static_cast<double>(current_.count()) >=
      static_cast<double>(MaxInterval.count()) / Multiplier) {
    // With x1.5 and a 60 s cap, this starts at an interval of 40 s.
    current_ = MaxInterval;
  } else {
    current_ = Duration(static_cast<int64_t>(static_cast<double>(current_.count()) * Multiplier));
  }
  // A pause that ends exactly at the limit is still granted.
  if (MaxElapsedTime > Duration::zero() && elapsed + next > MaxElapsedTime) return std::nullopt;
  return next;
}

Status RetryNotify(const Operation& op, BackOff& b, Clock& clock, std::stop_token stop,
                   const Notify& notify) {
  b.Reset();
  while (true) {
    if (stop.stop_requested()) return Fail(kCanceled);
    auto st = op();
    if (st) return st;
    const auto wait = b.NextBackOff();
    if (!wait) return st;
    if (notify) notify(st.error(), *wait);
    if (!clock.SleepUntil(clock.Now() + std::chrono::duration_cast<Clock::duration>(*wait), stop)) {
      return Fail(kCanceled);
    }
  }
}

}  // namespace platform::backoff
