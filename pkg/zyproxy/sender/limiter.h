// The reservoir rate limiter of a device sender. It cuts time into sampling intervals; within an
// interval it selects whole datagrams up to the interval's flow quota by weighted reservoir
// sampling (a datagram weighs the flows flow inspection counts in it), always keeping what
// inspection marks as always to be sent (template sets) and raw frames. During the next interval
// it emits the control message of the interval's counts and then the selected datagrams, spread
// evenly over the interval.
//
// The work is split into two step-driven parts that know nothing of threads or clocks, the
// Sampler and the Smoother, and ReservoirLimiter, which runs them against an injected clock on
// its owner's task, one Step at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "pkg/common/metrics/proxy_device_prometheus.h"
#include "pkg/common/metrics/proxy_metrics.h"
#include "pkg/proxy/flow/message.h"
#include "pkg/zyproxy/prommetrics/zymetrics/zymetrics.h"
#include "pkg/zyproxy/sender/output.h"
#include "pkg/zyproxy/sender/quota.h"
#include "pkg/zyproxy/sender/reservoir.h"
#include "platform/chan/chan.h"

namespace zyproxy::sender {

using Logger = kit::v1::logger::Logger;

// The clock the limiter reads.
class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point Now() = 0;
  // True when the clock is the steady clock, which real waits follow (pacing ticks are then kept
  // at least `linger` apart).
  virtual bool Steady() const { return false; }
};

Clock& SteadyClock();

// A clock that moves only when told to; safe for concurrent use.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(time_point start = time_point{}) : now_(start.time_since_epoch().count()) {}
  time_point Now() override {
    return time_point(time_point::duration(now_.load(std::memory_order_acquire)));
  }
  void Advance(std::chrono::nanoseconds d) {
    now_.fetch_add(std::chrono::duration_cast<time_point::duration>(d).count(),
                   std::memory_order_acq_rel);
  }

 private:
  std::atomic<time_point::duration::rep> now_;
};

// Where the limiter reports; every member may be absent.
struct LimiterMeters {
  std::shared_ptr<common::metrics::ProxyDeviceMetrics> device;
  std::shared_ptr<common::metrics::ProxyDevicePrometheus> prometheus;
  // The device's flow counts for the agent: flows taken in, flows the sampler discarded.
  std::shared_ptr<prommetrics::zymetrics::ZyproxyClientFlowMetrics> flows;
};

// The selecting half: takes datagrams, fills the current interval's reservoir, and hands it over
// at the end of the interval. Used by one task at a time.
class Sampler {
 public:
  Sampler(Logger log, IntervalQuotaManager& quotas, proxy::flow::MessageProcessor& counter,
          RandomSource& random, const LimiterMeters& meters);

  // One datagram from the sender.
  void OnDatagram(const Msg& d);
  // The interval has ended: returns its reservoir and starts the next one with the next quota.
  std::unique_ptr<Reservoir> EndInterval();
  // The minute check: true (logged and counted as a flow-type flap) when since the last check
  // there were invalid datagrams and no flows; the limiter then ends.
  bool OnlyInvalidSinceLastCheck();
  // The reservoir of the interval in progress, for the limiter's end.
  std::unique_ptr<Reservoir> Finish() { return std::move(r_); }

  const Reservoir& current() const { return *r_; }
  uint64_t flowsIn() const { return flows_in_; }
  uint64_t invalid() const { return invalid_; }

 private:
  void Inbound(const Msg& d, uint64_t weight);

  Logger log_;
  IntervalQuotaManager& quotas_;
  proxy::flow::MessageProcessor& counter_;
  RandomSource& random_;
  const LimiterMeters& meters_;
  std::unique_ptr<Reservoir> r_;
  proxy::flow::SubMessages subs_;
  uint64_t flows_in_ = 0;
  uint64_t invalid_ = 0;
  uint64_t last_valid_ = 0;
  uint64_t last_invalid_ = 0;
  bool invalid_logged_ = false;
};

// The pacing half: emits each handed-over reservoir during the following interval, the control
// notice with the first datagram, then one datagram every interval / (n + 1).
class Smoother {
 public:
  using time_point = Clock::time_point;

  Smoother(std::chrono::nanoseconds interval, uint64_t min_quota, RandomSource& random,
           TrackedChan<MsgOrDiscard>& out, const LimiterMeters& meters);

  // A new reservoir at `now`: what the previous one still holds goes out at once, then pacing
  // of the new one starts.
  void OnReservoir(std::unique_ptr<Reservoir> next, time_point now);
  // A pacing tick at `now`: emits what is due.
  void OnTick(time_point now);
  // Emits everything the current reservoir still holds.
  void Drain();
  // The next pacing tick after `now`, or nothing while there is nothing to pace.
  std::optional<time_point> NextTick(time_point now) const;

  std::chrono::nanoseconds period() const { return p_; }

 private:
  void Emit(MsgOrDiscard item);
  void Outbound(const MsgOrDiscard& item);

  std::chrono::nanoseconds interval_;
  TrackedChan<MsgOrDiscard>& out_;
  const LimiterMeters& meters_;
  std::unique_ptr<Reservoir> p_reservoir_;
  std::chrono::nanoseconds p_ = std::chrono::nanoseconds::max();
  time_point w_{};
  bool ticking_ = false;
};

struct LimiterOptions {
  std::shared_ptr<platform::Chan<Msg>> in;
  std::shared_ptr<TrackedChan<MsgOrDiscard>> out;
  uint64_t rate = 0;  // the device's maximum flows per second
  std::chrono::nanoseconds interval{std::chrono::seconds(15)};
  std::unique_ptr<proxy::flow::MessageProcessor> counter;
  bool autodetect = true;  // false only for "zyflow"
  Logger log;
  LimiterMeters meters;
  Clock* clock = nullptr;          // default: the steady clock
  RandomSource* random = nullptr;  // default: DefaultRandom()
  // On the steady clock: the shortest gap between two pacing ticks (due datagrams then leave
  // together); see PacingGap.
  std::chrono::nanoseconds linger{std::chrono::milliseconds(20)};
};

// On the steady clock, a pacing tick comes once about kPacingGather datagrams are due, yet at
// least the limiter's `linger` and at most kLongestPacingGap after the last: a device paced at
// fewer than kPacingGather datagrams a linger wakes its sender less often, and never sends in
// larger bursts than a device paced faster.
inline constexpr int64_t kPacingGather = 64;
inline constexpr std::chrono::milliseconds kLongestPacingGap{100};
// The shortest gap between two pacing ticks when one datagram falls due every `period`.
std::chrono::nanoseconds PacingGap(std::chrono::nanoseconds period, std::chrono::nanoseconds linger);

// Runs a Sampler and a Smoother on its owner's task, which calls Step: a device's sender drives
// its limiter so, so that a steady stream wakes one task per device. The limiter ends when `in`
// is closed or by itself when it has seen only invalid input for a minute (with autodetect); it
// then hands over the interval in progress, emits everything left at once, and closes `out`.
class ReservoirLimiter {
 public:
  // The interval must be positive.
  static std::unique_ptr<ReservoirLimiter> New(LimiterOptions options);

  // At the clock's present time: ends the interval and runs the minute check when they are due,
  // samples everything `in` holds, and emits on `out` what the pacing has due (every datagram
  // left, once the limiter ends). Returns the time of the next thing due (the next interval,
  // check or pacing tick; on the steady clock pacing ticks are at least `linger` apart); nothing
  // once the limiter has ended. Nobody is woken by `in`: the owner, who fills it, calls Step
  // after. Called by one task at a time.
  std::optional<Clock::time_point> Step();
  ~ReservoirLimiter();
  ReservoirLimiter(const ReservoirLimiter&) = delete;
  ReservoirLimiter& operator=(const ReservoirLimiter&) = delete;

  // Datagrams taken from `in` so far.
  uint64_t Sampled() const { return sampled_.load(std::memory_order_acquire); }
  // Reservoirs the smoother has taken over so far.
  uint64_t Paced() const { return paced_.load(std::memory_order_acquire); }
  // The latest clock reading the smoother has acted on (for tests on a manual clock).
  Clock::time_point SmootherSeen() const {
    return Clock::time_point(Clock::time_point::duration(seen_.load(std::memory_order_acquire)));
  }
  const IntervalQuotaManager& quotas() const { return quotas_; }

 private:
  explicit ReservoirLimiter(LimiterOptions options);
  // The sampler, the smoother and when each next has something due.
  struct Driven;
  // Finishes the limiter at `now`.
  void EndDriven(Clock::time_point now);

  LimiterOptions o_;
  Clock& clock_;
  RandomSource& random_;
  IntervalQuotaManager quotas_;
  std::atomic<uint64_t> sampled_{0};
  std::atomic<uint64_t> paced_{0};
  std::atomic<Clock::time_point::duration::rep> seen_{0};
  std::unique_ptr<Driven> driven_;
};

}  // namespace zyproxy::sender
