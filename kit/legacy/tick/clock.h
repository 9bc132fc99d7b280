// The clock tickers wait on: the system clock in the program, a hand-driven one in tests.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <vector>

namespace kit::legacy::tick {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  using duration = std::chrono::system_clock::duration;

  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // Waits until `deadline` has come; false when `stop` was requested first.
  virtual bool SleepUntil(time_point deadline, std::stop_token stop) = 0;
};

// The system's wall clock.
Clock& SystemClock();

// A clock that moves only when told to. Sleepers wake as soon as the time reaches their deadline.
class FakeClock : public Clock {
 public:
  explicit FakeClock(time_point start = time_point{}) : now_(start) {}

  time_point Now() override;
  bool SleepUntil(time_point deadline, std::stop_token stop) override;

  void Advance(duration d);
  // Waits until a sleeper has taken in the latest Advance and is asleep again (so everything it
  // had to do up to the current time is done), and returns that sleeper's deadline. For tests
  // with one sleeping task.
  time_point AwaitSleeper();

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::condition_variable idle_cv_;
  time_point now_;
  uint64_t epoch_ = 0;       // incremented by every Advance
  uint64_t seen_epoch_ = 0;  // the epoch the latest sleeper went to sleep in
  bool sleeping_ = false;
  time_point deadline_{};
};

// A clock whose sleeps return at once: each moves the time to its deadline (never back) and is
// recorded. For tests of retry pauses that run on one task.
class JumpClock : public Clock {
 public:
  explicit JumpClock(time_point start = time_point{}) : now_(start) {}

  time_point Now() override;
  // False, without moving the time, when `stop` was requested.
  bool SleepUntil(time_point deadline, std::stop_token stop) override;
  // The length of every sleep so far, in order.
  std::vector<duration> Sleeps();

 private:
  std::mutex mu_;
  time_point now_;
  std::vector<duration> sleeps_;
};

}  // namespace kit::legacy::tick
