/*
 * Builds recording histograms and timers, or their no-op versions, and turns live ones into frozen
 * copies. A measured duration goes from Time or UpdateSince to Update, which feeds the histogram
 * and then the meter under one lock. Snapshot takes the same lock and wraps the snapshots of both
 * parts. The frozen types reject changes through ProgrammingError and return themselves when asked
 * for a snapshot.
 */
#include "kit/legacy/metrics/histogram.h"

namespace kit::legacy::metrics {

std::shared_ptr<Histogram> StandardHistogram::Snapshot() const {
  auto sample = std::dynamic_pointer_cast<SampleSnapshot>(sample_->Snapshot());
  if (sample == nullptr) ProgrammingError("histogram sample snapshot is not a SampleSnapshot");
  return std::make_shared<HistogramSnapshot>(std::move(sample));
}

void HistogramSnapshot::Clear() { ProgrammingError("Clear called on a HistogramSnapshot"); }
void HistogramSnapshot::Update(int64_t) {
  ProgrammingError("Update called on a HistogramSnapshot");
}
std::shared_ptr<Histogram> HistogramSnapshot::Snapshot() const {
  // shared_from_this gives a pointer to const here, hence the cast. The object must already be
  // owned by a shared_ptr, or std::bad_weak_ptr is thrown.
  return std::const_pointer_cast<HistogramSnapshot>(shared_from_this());
}

std::shared_ptr<Histogram> NewHistogram(std::shared_ptr<Sample> sample) {
  if (UseNilMetrics()) return std::make_shared<NilHistogram>();
  return std::make_shared<StandardHistogram>(std::move(sample));
}

StandardTimer::StandardTimer(std::shared_ptr<Histogram> histogram, std::shared_ptr<Meter> meter,
                             const Clock& clock)
    : histogram_(std::move(histogram)), meter_(std::move(meter)), clock_(clock) {}

std::shared_ptr<Timer> StandardTimer::Snapshot() const {
  std::lock_guard lock(mu_);
  // The concrete snapshot types are required, so a timer built over a NilHistogram or a NilMeter
  // ends in the error below.
  auto histogram = std::dynamic_pointer_cast<HistogramSnapshot>(histogram_->Snapshot());
  auto meter = std::dynamic_pointer_cast<MeterSnapshot>(meter_->Snapshot());
  if (histogram == nullptr || meter == nullptr) {
    ProgrammingError("timer parts do not give a HistogramSnapshot and a MeterSnapshot");
  }
  return std::make_shared<TimerSnapshot>(std::move(histogram), std::move(meter));
}

// Runs f without holding mu_, so a slow f does not block other recordings. If f throws, nothing is
// recorded.
void StandardTimer::Time(const std::function<void()>& f) {
  TimePoint start = clock_.Now();
  f();
  Update(clock_.Now() - start);
}

void StandardTimer::Update(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  histogram_->Update(d.count());
  meter_->Mark(1);
}

// `start` must come from the same clock as clock_, or the difference means nothing.
void StandardTimer::UpdateSince(TimePoint start) { Update(clock_.Now() - start); }

void TimerSnapshot::Clear() { ProgrammingError("Clear called on a TimerSnapshot"); }
void TimerSnapshot::Time(const std::function<void()>&) {
  ProgrammingError("Time called on a TimerSnapshot");
}
void TimerSnapshot::Update(std::chrono::nanoseconds) {
  ProgrammingError("Update called on a TimerSnapshot");
}
void TimerSnapshot::UpdateSince(TimePoint) {
  ProgrammingError("UpdateSince called on a TimerSnapshot");
}
std::shared_ptr<Timer> TimerSnapshot::Snapshot() const {
  return std::const_pointer_cast<TimerSnapshot>(shared_from_this());
}

std::shared_ptr<Timer> NewTimer() { return NewTimer(DefaultArbiter(), SystemClock()); }

std::shared_ptr<Timer> NewTimer(std::shared_ptr<MeterArbiter> arbiter, const Clock& clock) {
  if (UseNilMetrics()) return std::make_shared<NilTimer>();
  // The meter takes its time from the arbiter's clock, not from `clock`.
  return std::make_shared<StandardTimer>(NewHistogram(NewExpDecaySample(1028, 0.015, clock)),
                                         NewMeter(std::move(arbiter)), clock);
}

}  // namespace kit::legacy::metrics
