/*
 * Runs each ticker on its own thread, which sleeps on a Clock and puts the time of each wakeup
 * into the ticker's one-slot queue for a reader to take. The factories check their arguments, then
 * start the thread; Run delivers the first tick and hands over to TickEvery for the rest. Stopping
 * requests a stop, which ends the sleep, and joins the thread.
 */
#include "kit/legacy/tick/tick.h"

#include <random>

namespace kit::legacy::tick {
namespace {

using std::chrono::nanoseconds;

int64_t DefaultRandom(int64_t n) {
  static std::mutex mu;
  // One engine serves all threads, so each draw is made under the lock.
  static std::mt19937_64 engine{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine);
}

// Waits out periods of `period` after `from`, delivering the time of each on `queue`. A clock
// that jumps over several periods gives one tick, and the next falls on the period grid.
void TickEvery(std::stop_token stop, Clock& clock, Clock::time_point from, nanoseconds period,
               TickQueue& queue) {
  auto next = from + std::chrono::duration_cast<Clock::duration>(period);
  while (clock.SleepUntil(next, stop)) {
    const auto now = clock.Now();
    queue.TryPut(now);
    const auto step = std::chrono::duration_cast<Clock::duration>(period);
    next += step;
    // Skips the grid points already passed. With a step of 10, next at 20 and now at 35, it adds
    // 10 * (1 + 1) and gives 40; with now exactly 20 it gives 30, so the same instant never ticks
    // twice.
    if (next <= now) next += step * ((now - next) / step + 1);
  }
}

}  // namespace

std::optional<TickQueue::time_point> TickQueue::Receive(std::stop_token stop) {
  std::unique_lock lock(mu_);
  // The wait returns the predicate's final value, so a tick already in the slot is still handed
  // out after a stop request.
  if (!cv_.wait(lock, stop, [&] { return slot_.has_value(); })) return std::nullopt;
  auto t = slot_;
  slot_.reset();
  return t;
}

std::optional<TickQueue::time_point> TickQueue::TryReceive() {
  std::lock_guard lock(mu_);
  auto t = slot_;
  slot_.reset();
  return t;
}

bool TickQueue::TryPut(time_point t) {
  {
    std::lock_guard lock(mu_);
    if (slot_) return false;
    slot_ = t;
  }
  // Notifies after the lock is released, so a woken reader need not block on it.
  cv_.notify_all();
  return true;
}

platform::Result<std::unique_ptr<JitterTicker>> NewJitterTicker(nanoseconds d,
                                                                uint32_t window_start,
                                                                uint32_t window_end) {
  return NewJitterTicker(d, window_start, window_end, SystemClock(), DefaultRandom);
}

platform::Result<std::unique_ptr<JitterTicker>> NewJitterTicker(nanoseconds d,
                                                                uint32_t window_start,
                                                                uint32_t window_end, Clock& clock,
                                                                const RandomSource& random) {
  if (d.count() <= 0) return platform::Fail("non-positive interval for NewJitterTicker");
  if (window_start > window_end) {
    return platform::Fail("windowStart is bigger than windowEnd for NewJitterTicker");
  }
  // In 128 bits: a period near the largest duration times a percentage overflows 64.
  const auto share = [&](uint32_t pct) {
    return nanoseconds(static_cast<int64_t>(static_cast<__int128>(d.count()) * pct / 100));
  };
  const nanoseconds start = share(window_start);
  const nanoseconds end = share(window_end);
  std::unique_ptr<JitterTicker> t(new JitterTicker());
  t->jitter_ = start;
  // The draw needs a positive bound, so an empty window skips it. For 1000 ns and a window of 10
  // to 30, start is 100, the draw is 0 to 199 and the jitter 100 to 299.
  if (end != start) t->jitter_ += nanoseconds(random((end - start).count()));
  // Started last because Run reads jitter_. The thread holds a raw pointer to the ticker, which
  // stays valid because the destructor joins; the clock is held by reference and must outlive the
  // ticker.
  t->task_ =
      std::jthread([raw = t.get(), d, &clock](std::stop_token st) { raw->Run(st, d, clock); });
  return t;
}

void JitterTicker::Run(std::stop_token stop, nanoseconds period, Clock& clock) {
  const auto first = clock.Now() + std::chrono::duration_cast<Clock::duration>(jitter_);
  if (!clock.SleepUntil(first, stop)) return;
  const auto now = clock.Now();
  C.TryPut(now);
  // The grid starts at the time the first tick actually fired, so a late wakeup shifts all later
  // ticks.
  TickEvery(stop, clock, now, period, C);
}

void JitterTicker::Stop() {
  // Concurrent callers queue here until the join is done, then find the task no longer joinable.
  std::lock_guard lock(stop_mu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

platform::Result<std::unique_ptr<AlignedTicker>> NewFixedTimer(Clock::time_point start,
                                                               nanoseconds interval) {
  return NewFixedTimer(start, interval, SystemClock());
}

platform::Result<std::unique_ptr<AlignedTicker>> NewFixedTimer(Clock::time_point start,
                                                               nanoseconds interval, Clock& clock) {
  if (interval.count() <= 0) return platform::Fail("non-positive interval for NewFixedTimer");
  std::unique_ptr<AlignedTicker> t(new AlignedTicker());
  t->task_ = std::jthread([raw = t.get(), start, interval, &clock](std::stop_token st) {
    raw->Run(st, start, interval, clock);
  });
  return t;
}

void AlignedTicker::Run(std::stop_token stop, Clock::time_point start, nanoseconds interval,
                        Clock& clock) {
  // A start in the past makes this return at once, so the first tick carries the current time, not
  // `start`.
  if (!clock.SleepUntil(start, stop)) return;
  const auto fired = clock.Now();
  C.TryPut(fired);
  TickEvery(stop, clock, fired, interval, C);
}

void AlignedTicker::Stop() {
  std::lock_guard lock(stop_mu_);
  if (task_.joinable()) {
    task_.request_stop();
    task_.join();
  }
}

}  // namespace kit::legacy::tick
