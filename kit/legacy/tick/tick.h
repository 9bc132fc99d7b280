// Periodic timers that deliver the time of each tick on a one-slot queue. A tick that finds the
// slot still full is dropped, so a slow reader finds at most one pending tick, never a backlog.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "kit/legacy/tick/clock.h"
#include "platform/result/result.h"

namespace kit::legacy::tick {

// The receiving side of a ticker's one-slot queue.
class TickQueue {
 public:
  using time_point = Clock::time_point;

  // Waits for the next tick; nothing when `stop` is requested first.
  std::optional<time_point> Receive(std::stop_token stop = {});
  // The pending tick, if any, without waiting.
  std::optional<time_point> TryReceive();

  // Puts `t` in the slot unless it is full; returns whether it was put.
  bool TryPut(time_point t);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<time_point> slot_;
};

// Picks a uniformly random count in [0, n) for n > 0.
using RandomSource = std::function<int64_t(int64_t n)>;

// A ticker whose first tick falls at a random point of a window given in percent of its period,
// and every period after that.
class JitterTicker {
 public:
  ~JitterTicker() { Stop(); }
  JitterTicker(const JitterTicker&) = delete;
  JitterTicker& operator=(const JitterTicker&) = delete;

  TickQueue C;

  // Ends the ticking; no tick is delivered once it returns. Further calls do nothing.
  void Stop();
  // The delay before the first tick.
  std::chrono::nanoseconds jitter() const { return jitter_; }

 private:
  friend platform::Result<std::unique_ptr<JitterTicker>> NewJitterTicker(std::chrono::nanoseconds,
                                                                         uint32_t, uint32_t, Clock&,
                                                                         const RandomSource&);
  JitterTicker() = default;
  void Run(std::stop_token stop, std::chrono::nanoseconds period, Clock& clock);

  std::chrono::nanoseconds jitter_{0};
  std::mutex stop_mu_;
  std::jthread task_;
};

// A running jitter ticker of period `d` whose first tick comes after d × window_start / 100 plus
// a random share of the window up to d × window_end / 100 (end excluded).
platform::Result<std::unique_ptr<JitterTicker>> NewJitterTicker(std::chrono::nanoseconds d,
                                                                uint32_t window_start,
                                                                uint32_t window_end);
platform::Result<std::unique_ptr<JitterTicker>> NewJitterTicker(std::chrono::nanoseconds d,
                                                                uint32_t window_start,
                                                                uint32_t window_end, Clock& clock,
                                                                const RandomSource& random);

// A ticker whose first tick falls at a given time and the following ones a fixed interval after
// the first fired.
class AlignedTicker {
 public:
  ~AlignedTicker() { Stop(); }
  AlignedTicker(const AlignedTicker&) = delete;
  AlignedTicker& operator=(const AlignedTicker&) = delete;

  TickQueue C;

  void Stop();

 private:
  friend platform::Result<std::unique_ptr<AlignedTicker>> NewFixedTimer(Clock::time_point,
                                                                        std::chrono::nanoseconds,
                                                                        Clock&);
  AlignedTicker() = default;
  void Run(std::stop_token stop, Clock::time_point start, std::chrono::nanoseconds interval,
           Clock& clock);

  std::mutex stop_mu_;
  std::jthread task_;
};

// A running aligned ticker: first tick at `start` (at once when `start` has passed), then every
// `interval`, which must be positive.
platform::Result<std::unique_ptr<AlignedTicker>> NewFixedTimer(Clock::time_point start,
                                                               std::chrono::nanoseconds interval);
platform::Result<std::unique_ptr<AlignedTicker>> NewFixedTimer(Clock::time_point start,
                                                               std::chrono::nanoseconds interval,
                                                               Clock& clock);

}  // namespace kit::legacy::tick
