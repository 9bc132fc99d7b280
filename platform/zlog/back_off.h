// How the limits on log lines back off while a fault goes on, shared by the per-kind throttles
// (Throttle) and the per-site net (LineNet). Each time a limit lets a line out it sets the
// interval until the next one from the interval in force:
//   - the fault has stopped (the limit was quiet, as each limit tells it): the base interval;
//   - the fault goes on (as each limit tells it: the throttle, lines were held back since its
//     previous line; the net, a site writes past its burst): twice the interval, at most the
//     longest;
//   - otherwise the interval stays.
// A fault that never stops so costs a line every kMaxBackOff at most.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace platform::zlog {

// The longest interval of backing off: a fault that goes on for hours still shows in every
// stretch of a log worth reading.
inline constexpr std::chrono::minutes kMaxBackOff{5};

struct BackOff {
  int64_t base = 0;  // the interval of a limit whose fault has stopped
  int64_t max = 0;   // the longest (at least `base`); in the same unit

  // The interval after a line that went out, from the one in force (`current`, at most `max`).
  constexpr int64_t Next(int64_t current, bool going_on, bool quiet) const {
    if (quiet) return base;
    if (going_on) return std::min(2 * current, max);
    return current;
  }
};

}  // namespace platform::zlog
