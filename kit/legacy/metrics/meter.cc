/*
 * Keeps meters on an arbiter and turns their counts into rates at each tick. A StandardMeter joins
 * in its constructor and leaves on Stop or destruction; in between, TickMeters calls its Tick
 * while holding the arbiter's lock. Locks are taken in one order, the arbiter's and then the
 * meter's, so code that holds a meter's lock must not call Join or Leave.
 */
#include "kit/legacy/metrics/meter.h"

#include <utility>

namespace kit::legacy::metrics {
namespace {

// Ticks of the process's arbiter fall every 5 s counted from here.
const TimePoint kProgramStart = std::chrono::steady_clock::now();

}  // namespace

void MeterSnapshot::Mark(int64_t) { ProgrammingError("Mark called on a MeterSnapshot"); }

std::shared_ptr<Meter> MeterSnapshot::Snapshot() const {
  return std::const_pointer_cast<MeterSnapshot>(shared_from_this());
}

MeterArbiter::MeterArbiter(const Clock& clock) : clock_(clock) {}

MeterArbiter::~MeterArbiter() {
  if (ticker_.joinable()) {
    ticker_.request_stop();
    ticker_.join();
  }
}

void MeterArbiter::Join(StandardMeter* meter) {
  std::lock_guard lock(mu_);
  meter->arbiter_index_ = meters_.size();
  meters_.push_back(meter);
  if (autostart_ && !started_) {
    started_ = true;
    ticker_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  }
}

void MeterArbiter::Leave(StandardMeter* meter) {
  std::lock_guard lock(mu_);
  size_t i = meter->arbiter_index_;
  if (i == StandardMeter::kOffArbiter) return;
  // Fills the gap with the last entry, so removal takes constant time but reorders the list:
  // taking a out of [a, b, c] leaves [c, b].
  StandardMeter* last = meters_.back();
  meters_[i] = last;
  last->arbiter_index_ = i;
  meters_.pop_back();
  // Must come after the index update above: when the meter is itself the last entry, that update
  // has just written i into it.
  meter->arbiter_index_ = StandardMeter::kOffArbiter;
}

void MeterArbiter::TickMeters() {
  std::lock_guard lock(mu_);
  TimePoint now = clock_.Now();
  for (StandardMeter* m : meters_) m->Tick(now);
}

size_t MeterArbiter::Size() const {
  std::lock_guard lock(mu_);
  return meters_.size();
}

void MeterArbiter::Run(std::stop_token stop) {
  // Ticks fall at origin + k * period. A tick that falls during a pass is delivered as soon as
  // the pass ends; several missed ticks collapse into that one, and the phase is kept.
  TimePoint next = origin_ + kTickPeriod;
  while (!stop.stop_requested()) {
    TimePoint now = std::chrono::steady_clock::now();
    if (now < next) {
      std::unique_lock lock(wait_mu_);
      // The predicate stays false, so the wait ends at the deadline or on a stop request. The
      // destructor therefore need not sit out the rest of a period.
      wait_cv_.wait_until(lock, stop, next, [] { return false; });
      continue;
    }
    // Dividing durations drops the part period. With now 17 s past the origin this gives (3 + 1) *
    // 5 = 20 s, the first tick time after now.
    next = origin_ + ((now - origin_) / kTickPeriod + 1) * kTickPeriod;
    TickMeters();
  }
}

std::shared_ptr<MeterArbiter> DefaultArbiter() {
  // Never destroyed: meters anywhere may leave it during exit.
  static auto* arbiter = [] {
    auto* a = new std::shared_ptr<MeterArbiter>(std::make_shared<MeterArbiter>(SystemClock()));
    (*a)->autostart_ = true;
    (*a)->origin_ = kProgramStart;
    return a;
  }();
  return *arbiter;
}

StandardMeter::StandardMeter(std::shared_ptr<MeterArbiter> arbiter)
    : arbiter_(std::move(arbiter)), start_(arbiter_->clock().Now()) {
  a1_.alpha = Alpha1();
  a5_.alpha = Alpha5();
  a15_.alpha = Alpha15();
  // Joining comes last, since the ticker may call Tick as soon as the arbiter's lock is released.
  arbiter_->Join(this);
}

// Leave waits for a running pass to end, so no pass can reach a meter that is being destroyed.
StandardMeter::~StandardMeter() { arbiter_->Leave(this); }

void StandardMeter::Stop() { arbiter_->Leave(this); }

void StandardMeter::Tick(TimePoint now) {
  int64_t total = count_.Sum();
  std::lock_guard lock(mu_);
  // Marks racing with the read above are counted at the next tick.
  auto delta =
      static_cast<int64_t>(static_cast<uint64_t>(total) - static_cast<uint64_t>(ticked_count_));
  // The difference above is taken unsigned so that it survives a wrap of the count: from INT64_MAX
  // to INT64_MIN it is 1.
  ticked_count_ = total;
  a1_.Tick(delta);
  a5_.Tick(delta);
  a15_.Tick(delta);
  double elapsed = std::chrono::duration<double>(now - start_).count();
  // Elapsed time is zero when a manual clock has not moved since the meter was built; the guard
  // avoids dividing by it.
  rate_mean_ = elapsed > 0 ? static_cast<double>(total) / elapsed : 0;
}

double StandardMeter::Rate1() const {
  std::lock_guard lock(mu_);
  return a1_.PerSecond();
}
double StandardMeter::Rate5() const {
  std::lock_guard lock(mu_);
  return a5_.PerSecond();
}
double StandardMeter::Rate15() const {
  std::lock_guard lock(mu_);
  return a15_.PerSecond();
}
double StandardMeter::RateMean() const {
  std::lock_guard lock(mu_);
  return rate_mean_;
}

std::shared_ptr<Meter> StandardMeter::Snapshot() const {
  int64_t count = Count();
  std::lock_guard lock(mu_);
  return std::make_shared<MeterSnapshot>(count, a1_.PerSecond(), a5_.PerSecond(), a15_.PerSecond(),
                                         rate_mean_);
}

std::shared_ptr<Meter> NewMeter() { return NewMeter(DefaultArbiter()); }

std::shared_ptr<Meter> NewMeter(std::shared_ptr<MeterArbiter> arbiter) {
  if (UseNilMetrics()) return std::make_shared<NilMeter>();
  return std::make_shared<StandardMeter>(std::move(arbiter));
}

}  // namespace kit::legacy::metrics
