/*
 * Supplies the time and the stoppable waits that tickers run on. One clock follows the system, one
 * stands still until a test advances it and one jumps straight to each deadline. Every wait
 * reports true when its deadline came and false when a stop ended it.
 */
#include "kit/legacy/tick/clock.h"

namespace kit::legacy::tick {
namespace {

class SystemClockImpl : public Clock {
 public:
  time_point Now() override { return std::chrono::system_clock::now(); }
  bool SleepUntil(time_point deadline, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    // Waits on the steady clock so that wall-clock steps do not stretch or cut the wait.
    const auto left = deadline - std::chrono::system_clock::now();
    // The predicate never holds, so a spurious wakeup cannot end the wait early; only the timeout
    // or a stop request does.
    cv.wait_for(lock, stop, left, [] { return false; });
    return !stop.stop_requested();
  }
};

}  // namespace

Clock& SystemClock() {
  static SystemClockImpl clock;
  return clock;
}

Clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool FakeClock::SleepUntil(time_point deadline, std::stop_token stop) {
  std::unique_lock lock(mu_);
  const bool reached = cv_.wait(lock, stop, [&] {
    if (now_ >= deadline) {
      sleeping_ = false;
      return true;
    }
    sleeping_ = true;
    deadline_ = deadline;
    // Ties this sleep to the current epoch, so after an Advance AwaitSleeper holds out until the
    // sleeper has checked the new time.
    seen_epoch_ = epoch_;
    idle_cv_.notify_all();
    return false;
  });
  sleeping_ = false;
  return reached;
}

void FakeClock::Advance(duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
  ++epoch_;
  cv_.notify_all();
}

Clock::time_point FakeClock::AwaitSleeper() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return sleeping_ && seen_epoch_ == epoch_; });
  return deadline_;
}

Clock::time_point JumpClock::Now() {
  std::lock_guard lock(mu_);
  return now_;
}

bool JumpClock::SleepUntil(time_point deadline, std::stop_token stop) {
  if (stop.stop_requested()) return false;
  std::lock_guard lock(mu_);
  // A deadline already past is recorded as a zero-length sleep.
  sleeps_.push_back(deadline > now_ ? deadline - now_ : duration::zero());
  if (deadline > now_) now_ = deadline;
  return true;
}

std::vector<Clock::duration> JumpClock::Sleeps() {
  std::lock_guard lock(mu_);
  return sleeps_;
}

}  // namespace kit::legacy::tick
