// Histograms (a sample behind the histogram interface) and timers (a histogram of durations in
// nanoseconds together with a meter of events).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "kit/legacy/metrics/meter.h"
#include "kit/legacy/metrics/sample.h"

namespace kit::legacy::metrics {

// Common interface of the live, frozen and no-op histograms, so code can hold any of them through
// one pointer type. Which one it holds decides what a change does: it is recorded, ends in
// ProgrammingError or is dropped.
class Histogram : public Metric {
 public:
  // Final, so a histogram reports the same kind whatever its implementation.
  MetricKind Kind() const final { return MetricKind::kHistogram; }
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  virtual std::vector<double> Percentiles(std::span<const double> ps) const = 0;
  virtual std::shared_ptr<Sample> GetSample() const = 0;
  virtual std::shared_ptr<Histogram> Snapshot() const = 0;
  virtual double StdDev() const = 0;
  virtual int64_t Sum() const = 0;
  virtual void Update(int64_t v) = 0;
  // Update for each value in order, at a lower cost where the sample allows.
  virtual void UpdateMany(std::span<const int64_t> vs) {
    // An empty span does nothing. HistogramSnapshot keeps this default, so a non-empty span fails
    // there at its first value.
    for (int64_t v : vs) Update(v);
  }
  virtual double Variance() const = 0;
};

// Forwards every operation to its sample.
class StandardHistogram final : public Histogram {
 public:
  // `sample` must not be null: the methods dereference it without a check. Ownership is shared, so
  // the caller may keep its own pointer and go on using the sample.
  explicit StandardHistogram(std::shared_ptr<Sample> sample) : sample_(std::move(sample)) {}
  void Clear() override { sample_->Clear(); }
  int64_t Count() const override { return sample_->Count(); }
  int64_t Max() const override { return sample_->Max(); }
  double Mean() const override { return sample_->Mean(); }
  int64_t Min() const override { return sample_->Min(); }
  double Percentile(double p) const override { return sample_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return sample_->Percentiles(ps);
  }
  // Hands out the live sample itself, so changes made through the result show up in this
  // histogram's readings.
  std::shared_ptr<Sample> GetSample() const override { return sample_; }
  // Wraps a snapshot of the sample. That snapshot must be a SampleSnapshot; another type ends in
  // ProgrammingError.
  std::shared_ptr<Histogram> Snapshot() const override;
  double StdDev() const override { return sample_->StdDev(); }
  int64_t Sum() const override { return sample_->Sum(); }
  void Update(int64_t v) override { sample_->Update(v); }
  // Hands the whole span on in one call, where the base version would make one virtual call per
  // value.
  void UpdateMany(std::span<const int64_t> vs) override { sample_->UpdateMany(vs); }
  double Variance() const override { return sample_->Variance(); }

 private:
  std::shared_ptr<Sample> sample_;
};

// A histogram frozen over a SampleSnapshot: readings go to it, while Clear and Update end in
// ProgrammingError. Create it with std::make_shared, because Snapshot returns the object itself
// and needs an owning shared_ptr.
class HistogramSnapshot final : public Histogram,
                                public std::enable_shared_from_this<HistogramSnapshot> {
 public:
  explicit HistogramSnapshot(std::shared_ptr<SampleSnapshot> sample) : sample_(std::move(sample)) {}
  void Clear() override;
  int64_t Count() const override { return sample_->Count(); }
  int64_t Max() const override { return sample_->Max(); }
  double Mean() const override { return sample_->Mean(); }
  int64_t Min() const override { return sample_->Min(); }
  double Percentile(double p) const override { return sample_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return sample_->Percentiles(ps);
  }
  std::shared_ptr<Sample> GetSample() const override { return sample_; }
  std::shared_ptr<Histogram> Snapshot() const override;
  double StdDev() const override { return sample_->StdDev(); }
  int64_t Sum() const override { return sample_->Sum(); }
  void Update(int64_t) override;
  double Variance() const override { return sample_->Variance(); }

 private:
  // Typed as SampleSnapshot rather than Sample, so the compiler refuses a live sample that could
  // still change behind the snapshot.
  std::shared_ptr<SampleSnapshot> sample_;
};

// Takes the place of a real histogram when metrics are switched off. It drops what it is given and
// reads zero, so callers need no special case.
class NilHistogram final : public Histogram {
 public:
  void Clear() override {}
  int64_t Count() const override { return 0; }
  int64_t Max() const override { return 0; }
  double Mean() const override { return 0; }
  int64_t Min() const override { return 0; }
  double Percentile(double) const override { return 0; }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    // One zero for each requested percentile, so callers can index the result by position in ps.
    // Three requests give {0, 0, 0}; an empty span gives an empty vector.
    return std::vector<double>(ps.size(), 0.0);
  }
  // Makes a new NilSample on each call, so two results are not equal as pointers, unlike those of
  // the other histograms.
  std::shared_ptr<Sample> GetSample() const override { return std::make_shared<NilSample>(); }
  std::shared_ptr<Histogram> Snapshot() const override { return std::make_shared<NilHistogram>(); }
  double StdDev() const override { return 0; }
  int64_t Sum() const override { return 0; }
  void Update(int64_t) override {}
  double Variance() const override { return 0; }
};

// A StandardHistogram over `sample`, or a NilHistogram when UseNilMetrics is set.
std::shared_ptr<Histogram> NewHistogram(std::shared_ptr<Sample> sample);

// Common interface of the live, frozen and no-op timers. Durations are held as whole nanoseconds,
// so a recording of 2 ms enters the histogram as 2000000, and Variance is in square nanoseconds.
class Timer : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::kTimer; }
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  virtual std::vector<double> Percentiles(std::span<const double> ps) const = 0;
  virtual double Rate1() const = 0;
  virtual double Rate15() const = 0;
  virtual double Rate5() const = 0;
  virtual double RateMean() const = 0;
  virtual std::shared_ptr<Timer> Snapshot() const = 0;
  virtual double StdDev() const = 0;
  virtual int64_t Sum() const = 0;
  // Callers must not rely on f being run: of the timers here, only StandardTimer calls it.
  virtual void Time(const std::function<void()>& f) = 0;
  virtual void Update(std::chrono::nanoseconds d) = 0;
  virtual void UpdateSince(TimePoint start) = 0;
  virtual double Variance() const = 0;
  // Takes the timer's meter off its arbiter. No-op unless overridden.
  virtual void Stop() {}
};

// Statistics are those of the histogram (Count included); the rates are the meter's. Clear
// clears the histogram only.
class StandardTimer final : public Timer {
 public:
  // Both parts must be non-null, and `clock` must outlive the timer, which keeps only a reference
  // to it. For Snapshot to work, the parts must themselves give a HistogramSnapshot and a
  // MeterSnapshot.
  StandardTimer(std::shared_ptr<Histogram> histogram, std::shared_ptr<Meter> meter,
                const Clock& clock);
  void Clear() override { histogram_->Clear(); }
  int64_t Count() const override { return histogram_->Count(); }
  int64_t Max() const override { return histogram_->Max(); }
  double Mean() const override { return histogram_->Mean(); }
  int64_t Min() const override { return histogram_->Min(); }
  double Percentile(double p) const override { return histogram_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return histogram_->Percentiles(ps);
  }
  // With a StandardMeter behind it, a rate changes at the arbiter's ticks and not at each
  // recording.
  double Rate1() const override { return meter_->Rate1(); }
  double Rate15() const override { return meter_->Rate15(); }
  double Rate5() const override { return meter_->Rate5(); }
  double RateMean() const override { return meter_->RateMean(); }
  std::shared_ptr<Timer> Snapshot() const override;
  double StdDev() const override { return histogram_->StdDev(); }
  int64_t Sum() const override { return histogram_->Sum(); }
  void Time(const std::function<void()>& f) override;
  void Update(std::chrono::nanoseconds d) override;
  void UpdateSince(TimePoint start) override;
  double Variance() const override { return histogram_->Variance(); }
  // Recording still works after this: the histogram goes on taking values, while a StandardMeter's
  // rates stay at those of its last tick.
  void Stop() override { meter_->Stop(); }

 private:
  std::shared_ptr<Histogram> histogram_;
  std::shared_ptr<Meter> meter_;
  const Clock& clock_;
  mutable std::mutex mu_;  // makes a recording or a snapshot one step over both parts
};

// A timer frozen at one moment, made of the snapshots of both parts. Clear, Time, Update and
// UpdateSince end in ProgrammingError. Stop keeps the base no-op, so stopping a snapshot leaves
// the live timer's meter on its arbiter. It must be owned by a shared_ptr for Snapshot to return
// it.
class TimerSnapshot final : public Timer, public std::enable_shared_from_this<TimerSnapshot> {
 public:
  // Both pointers must be non-null. StandardTimer::Snapshot checks this before it builds one; code
  // that calls the constructor directly has to see to it itself.
  TimerSnapshot(std::shared_ptr<HistogramSnapshot> histogram, std::shared_ptr<MeterSnapshot> meter)
      : histogram_(std::move(histogram)), meter_(std::move(meter)) {}
  void Clear() override;
  int64_t Count() const override { return histogram_->Count(); }
  int64_t Max() const override { return histogram_->Max(); }
  double Mean() const override { return histogram_->Mean(); }
  int64_t Min() const override { return histogram_->Min(); }
  double Percentile(double p) const override { return histogram_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return histogram_->Percentiles(ps);
  }
  double Rate1() const override { return meter_->Rate1(); }
  double Rate15() const override { return meter_->Rate15(); }
  double Rate5() const override { return meter_->Rate5(); }
  double RateMean() const override { return meter_->RateMean(); }
  std::shared_ptr<Timer> Snapshot() const override;
  double StdDev() const override { return histogram_->StdDev(); }
  int64_t Sum() const override { return histogram_->Sum(); }
  // Ends in the error without running the function.
  void Time(const std::function<void()>&) override;
  void Update(std::chrono::nanoseconds) override;
  void UpdateSince(TimePoint) override;
  double Variance() const override { return histogram_->Variance(); }

 private:
  std::shared_ptr<HistogramSnapshot> histogram_;
  std::shared_ptr<MeterSnapshot> meter_;
};

// Records nothing; Time does not run its function.
class NilTimer final : public Timer {
 public:
  void Clear() override {}
  int64_t Count() const override { return 0; }
  int64_t Max() const override { return 0; }
  double Mean() const override { return 0; }
  int64_t Min() const override { return 0; }
  double Percentile(double) const override { return 0; }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    // Sized like ps, as in NilHistogram, so that indexing by request stays in range.
    return std::vector<double>(ps.size(), 0.0);
  }
  double Rate1() const override { return 0; }
  double Rate15() const override { return 0; }
  double Rate5() const override { return 0; }
  double RateMean() const override { return 0; }
  std::shared_ptr<Timer> Snapshot() const override { return std::make_shared<NilTimer>(); }
  double StdDev() const override { return 0; }
  int64_t Sum() const override { return 0; }
  // The function is dropped, so work that must happen whatever the metrics setting does not belong
  // in it.
  void Time(const std::function<void()>&) override {}
  void Update(std::chrono::nanoseconds) override {}
  void UpdateSince(TimePoint) override {}
  double Variance() const override { return 0; }
};

// A timer over an exponentially decaying sample of 1028 values (alpha 0.015) and a meter on the
// process's arbiter; a NilTimer when UseNilMetrics is set.
std::shared_ptr<Timer> NewTimer();
// The same, with the meter on `arbiter` and durations and the sample reading `clock`.
std::shared_ptr<Timer> NewTimer(std::shared_ptr<MeterArbiter> arbiter, const Clock& clock);

}  // namespace kit::legacy::metrics
