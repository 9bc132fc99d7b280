// At most one line of a kind per interval. A log line that input from outside can set off at any
// rate (one for each malformed datagram, say) goes through a Throttle of its own: the first goes
// out, the ones that follow within the interval are only counted, and the next line that goes
// out carries that count as "suppressed".
//
// The interval backs off while the fault goes on (BackOff): when a line goes out and lines were
// held back since the previous one, the next interval is twice the last (10 s, 20 s, 40 s, ... at
// most kMaxInterval); when a line goes out with none held back, the fault had stopped (none came
// for a whole interval) and the interval is the base one again. A fault that never stops so
// costs a line every five minutes.
//
//   platform::zlog::Throttle too_long;  // one a kind, kept as long as the reader
//   if (auto e = too_long.At(log, Level::kWarn)) e->Str("remote_addr", from).Msg("too long");
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

#include "platform/zlog/back_off.h"
#include "platform/zlog/source_location.h"
#include "platform/zlog/zlog.h"

namespace platform::zlog {

class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  // Ten seconds: a fault that recurs still shows in every stretch of a log worth reading, while
  // a flood of it costs six lines a minute.
  static constexpr Clock::duration kDefaultInterval = std::chrono::seconds(10);
  // The longest interval of backing off (or the base interval, when that is longer).
  static constexpr Clock::duration kMaxInterval = kMaxBackOff;

  // `now` reads the time (the steady clock when empty).
  explicit Throttle(Clock::duration interval = kDefaultInterval, Now now = {})
      : back_off_{interval.count(), std::max(interval, Clock::duration(kMaxInterval)).count()},
        now_(now ? std::move(now) : Now(Clock::now)),
        current_(interval.count()) {}
  Throttle(const Throttle&) = delete;
  Throttle& operator=(const Throttle&) = delete;

  // When a line may go out now: how many were held back since the previous one that went out
  // (0 for the first). Otherwise none, and this one is counted as held back. Safe for
  // concurrent use.
  std::optional<uint64_t> Pass() {
    const int64_t t = now_().time_since_epoch().count();
    int64_t next = next_.load(std::memory_order_relaxed);
    // The caller that moves the time on to "never" lets its line out and then sets the next
    // time; callers meanwhile are held back.
    if (t >= next && next_.compare_exchange_strong(next, std::numeric_limits<int64_t>::max(),
                                                   std::memory_order_acq_rel)) {
      const uint64_t held = held_.exchange(0, std::memory_order_acq_rel);
      const int64_t interval =
          back_off_.Next(current_.load(std::memory_order_relaxed), held > 0, held == 0);
      current_.store(interval, std::memory_order_relaxed);
      next_.store(t + interval, std::memory_order_release);
      return held;
    }
    held_.fetch_add(1, std::memory_order_relaxed);
    held_total_.fetch_add(1, std::memory_order_relaxed);
    return std::nullopt;
  }

  // An event at `level` on `log` when a line may go out now, with the field "suppressed" when
  // lines were held back since the previous one; none otherwise. An event is given only when it
  // will be written: a line that the logger would not write (the per-site net holds it, or its
  // level is off) counts as held back, so that a caller that keeps a count for its next line
  // (what it dropped since its last one, say) clears it only when a line really tells it.
  std::optional<Event> At(const Logger& log, Level level,
                          SourceLocation loc = SourceLocation::current()) {
    std::optional<uint64_t> held = Pass();
    if (!held) return std::nullopt;
    std::optional<Event> e(log.WithLevel(level, loc));
    if (!e->Enabled()) {
      // This line and those it would have told of wait for the next one.
      held_.fetch_add(*held + 1, std::memory_order_relaxed);
      held_total_.fetch_add(1, std::memory_order_relaxed);
      return std::nullopt;
    }
    if (*held > 0) e->Int("suppressed", *held);
    return e;
  }

  // The time from which a line may go out again (any time, before the first). A reader that
  // holds back what its lines would have said can wake then and say it.
  Clock::time_point NextAllowed() const {
    return Clock::time_point(Clock::duration(next_.load(std::memory_order_acquire)));
  }

  // Lines held back over the throttle's life.
  uint64_t HeldTotal() const { return held_total_.load(std::memory_order_relaxed); }

 private:
  const BackOff back_off_;  // in clock ticks
  Now now_;
  // The interval in force (in clock ticks), set by the caller whose line goes out.
  std::atomic<int64_t> current_;
  // No line before this time (in clock ticks); the first may go out at any time.
  std::atomic<int64_t> next_{std::numeric_limits<int64_t>::min()};
  std::atomic<uint64_t> held_{0};
  std::atomic<uint64_t> held_total_{0};
};

}  // namespace platform::zlog
