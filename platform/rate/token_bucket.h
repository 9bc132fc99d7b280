// A token-bucket rate limiter: tokens refill at a steady rate up to a burst size; each allowed
// event takes one. Safe for concurrent use.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>

namespace platform::rate {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // `per_second` tokens a second, at most `burst` held; starts full. `now` reads the time
  // (steady clock when empty).
  TokenBucket(double per_second, int burst, Now now = {})
      : rate_(per_second), burst_(burst), now_(now ? std::move(now) : Now(Clock::now)) {
    tokens_ = burst_;
    last_ = now_();
  }

  // Takes a token without waiting; false when none is left.
  bool Allow() { return AllowN(1); }

  // Takes `n` tokens at once without waiting; false, taking none, when fewer are left.
  bool AllowN(int n) {
    std::lock_guard lock(mu_);
    const auto t = now_();
    if (t > last_) {
      tokens_ = std::min<double>(
          burst_, tokens_ + rate_ * std::chrono::duration<double>(t - last_).count());
      last_ = t;
    }
    if (tokens_ < n) return false;
    tokens_ -= n;
    return true;
  }

  // Gives back `n` tokens taken and not used, up to the burst.
  void Return(int n) {
    std::lock_guard lock(mu_);
    tokens_ = std::min<double>(burst_, tokens_ + n);
  }

  double rate() const { return rate_; }
  int burst() const { return burst_; }

 private:
  std::mutex mu_;
  const double rate_;
  const int burst_;
  Now now_;
  double tokens_;
  Clock::time_point last_;
};

}  // namespace platform::rate
