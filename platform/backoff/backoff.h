// Retry with back-off: an operation is run until it succeeds, the back-off says stop, or the
// caller's stop token is triggered. Pauses run on an injected clock and the random part of the
// exponential pauses comes from an injected source, so tests see every pause.
//
//   platform::backoff::ExponentialBackOff b(clock, random);   // 500 ms, x1.5, +-50 %, 60 s cap
//   b.InitialInterval = 1s;
//   platform::backoff::WithMaxRetries limited(b, 10);
//   auto st = platform::backoff::RetryNotify(
//       [&] { return Connect(); }, limited, clock, stop,
//       [&](const platform::Error& e, std::chrono::nanoseconds wait) { ... });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>

#include "kit/legacy/tick/clock.h"
#include "platform/result/result.h"

namespace platform::backoff {

using Clock = kit::legacy::tick::Clock;
using Duration = std::chrono::nanoseconds;
// A number in [0, 1).
using RandomSource = std::function<double()>;

// The error of a retry that its stop token ended.
inline constexpr ErrorKind kCanceled{"context canceled"};

class BackOff {
 public:
  virtual ~BackOff() = default;
  // Starts over, as before the first failure.
  virtual void Reset() = 0;
  // The pause before the next try; none to give up.
  virtual std::optional<Duration> NextBackOff() = 0;
};

// Pauses that grow by `Multiplier` from `InitialInterval` up to `MaxInterval`, each spread at
// random by +-`RandomizationFactor`; none once `MaxElapsedTime` (0: no limit) has passed since
// the last Reset, counting the pause that would come next.
class ExponentialBackOff final : public BackOff {
 public:
  // A null `random` draws from a generator of its own.
  ExponentialBackOff(Clock& clock, RandomSource random = nullptr);

  Duration InitialInterval = std::chrono::milliseconds(500);
  double RandomizationFactor = 0.5;
  double Multiplier = 1.5;
  Duration MaxInterval = std::chrono::seconds(60);
  Duration MaxElapsedTime = std::chrono::minutes(15);

  void Reset() override;
  std::optional<Duration> NextBackOff() override;
  // Time since the last Reset (or construction).
  Duration Elapsed() const;

 private:
  Clock& clock_;
  RandomSource random_;
  Duration current_;
  Clock::time_point start_;
};

// The same pause every time.
class ConstantBackOff final : public BackOff {
 public:
  explicit ConstantBackOff(Duration interval) : interval_(interval) {}
  void Reset() override {}
  std::optional<Duration> NextBackOff() override { return interval_; }

 private:
  Duration interval_;
};

// At most `max_retries` pauses (so max_retries + 1 tries) of another back-off.
class WithMaxRetries final : public BackOff {
 public:
  WithMaxRetries(BackOff& inner, uint64_t max_retries) : inner_(inner), max_(max_retries) {}
  void Reset() override {
    retries_ = 0;
    inner_.Reset();
  }
  std::optional<Duration> NextBackOff() override {
    if (retries_ >= max_) return std::nullopt;
    ++retries_;
    return inner_.NextBackOff();
  }

 private:
  BackOff& inner_;
  uint64_t max_;
  uint64_t retries_ = 0;
};

using Operation = std::function<Status()>;
// Told of each failure that will be retried, with the pause that follows.
using Notify = std::function<void(const Error& error, Duration wait)>;

// Runs `op` after resetting `b` until it succeeds. A failure when `b` gives up is returned as it
// is; a stop before or during a pause ends the retry with kCanceled.
Status RetryNotify(const Operation& op, BackOff& b, Clock& clock, std::stop_token stop,
                   const Notify& notify);
inline Status Retry(const Operation& op, BackOff& b, Clock& clock, std::stop_token stop) {
  return RetryNotify(op, b, clock, stop, nullptr);
}

}  // namespace platform::backoff
