// Samples: bounded reservoirs of values with statistics over them. The uniform sample keeps a
// uniformly random subset of every value seen; the exponentially decaying sample favours recent
// values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "kit/legacy/metrics/metric.h"

namespace kit::legacy::metrics {

class Sample {
 public:
  virtual ~Sample() = default;
  virtual void Clear() = 0;
  // Values added since creation or the last Clear.
  virtual int64_t Count() const = 0;
  virtual int64_t Max() const = 0;
  virtual double Mean() const = 0;
  virtual int64_t Min() const = 0;
  virtual double Percentile(double p) const = 0;
  virtual std::vector<double> Percentiles(std::span<const double> ps) const = 0;
  // Values retained, at most the reservoir size.
  virtual size_t Size() const = 0;
  virtual std::shared_ptr<Sample> Snapshot() const = 0;
  virtual double StdDev() const = 0;
  virtual int64_t Sum() const = 0;
  virtual void Update(int64_t v) = 0;
  // Update for each value in order; a sample may take them at a lower cost than one by one.
  virtual void UpdateMany(std::span<const int64_t> vs) {
    for (int64_t v : vs) Update(v);
  }
  virtual std::vector<int64_t> Values() const = 0;
  virtual double Variance() const = 0;
};

// Statistics over a list of values; each gives 0 for no values.
int64_t SampleSum(std::span<const int64_t> values);
int64_t SampleMax(std::span<const int64_t> values);
int64_t SampleMin(std::span<const int64_t> values);
double SampleMean(std::span<const int64_t> values);
double SampleVariance(std::span<const int64_t> values);  // population variance
double SampleStdDev(std::span<const int64_t> values);
// Sorts `values` ascending in place, then interpolates at p * (n + 1) for each fraction p.
std::vector<double> SamplePercentiles(std::span<int64_t> values, std::span<const double> ps);
double SamplePercentile(std::span<int64_t> values, double p);

// The retained values and the count of a sample at one moment. Percentile queries sort its
// values in place, so one snapshot must not be asked for percentiles from two threads at once.
class SampleSnapshot final : public Sample, public std::enable_shared_from_this<SampleSnapshot> {
 public:
  SampleSnapshot(int64_t count, std::vector<int64_t> values)
      : count_(count), values_(std::move(values)) {}
  void Clear() override;
  int64_t Count() const override { return count_; }
  int64_t Max() const override { return SampleMax(values_); }
  double Mean() const override { return SampleMean(values_); }
  int64_t Min() const override { return SampleMin(values_); }
  double Percentile(double p) const override { return SamplePercentile(values_, p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return SamplePercentiles(values_, ps);
  }
  size_t Size() const override { return values_.size(); }
  std::shared_ptr<Sample> Snapshot() const override;
  double StdDev() const override { return SampleStdDev(values_); }
  int64_t Sum() const override { return SampleSum(values_); }
  void Update(int64_t) override;
  std::vector<int64_t> Values() const override { return values_; }
  double Variance() const override { return SampleVariance(values_); }

 private:
  int64_t count_;
  mutable std::vector<int64_t> values_;
};

class NilSample final : public Sample {
 public:
  void Clear() override {}
  int64_t Count() const override { return 0; }
  int64_t Max() const override { return 0; }
  double Mean() const override { return 0; }
  int64_t Min() const override { return 0; }
  double Percentile(double) const override { return 0; }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return std::vector<double>(ps.size(), 0.0);
  }
  size_t Size() const override { return 0; }
  std::shared_ptr<Sample> Snapshot() const override { return std::make_shared<NilSample>(); }
  double StdDev() const override { return 0; }
  int64_t Sum() const override { return 0; }
  void Update(int64_t) override {}
  std::vector<int64_t> Values() const override { return {}; }
  double Variance() const override { return 0; }
};

// Reservoir sampling: after N updates every value seen is retained with the same chance.
// Statistics are computed on the live reservoir under the lock.
class UniformSample final : public Sample {
 public:
  UniformSample(size_t reservoir_size, RandomSource& random);
  void Clear() override;
  int64_t Count() const override;
  int64_t Max() const override;
  double Mean() const override;
  int64_t Min() const override;
  double Percentile(double p) const override;
  std::vector<double> Percentiles(std::span<const double> ps) const override;
  size_t Size() const override;
  std::shared_ptr<Sample> Snapshot() const override;
  double StdDev() const override;
  int64_t Sum() const override;
  void Update(int64_t v) override;
  // Takes the lock once for all of them.
  void UpdateMany(std::span<const int64_t> vs) override;
  std::vector<int64_t> Values() const override;
  double Variance() const override;

 private:
  void UpdateLocked(int64_t v);

  RandomSource& random_;
  const size_t reservoir_size_;
  mutable std::mutex mu_;
  int64_t count_ = 0;
  mutable std::vector<int64_t> values_;
};

// A reservoir biased towards recent values: each value gets the priority e^(alpha * age of the
// landmark) / u for a uniform u, and the lowest priority leaves when the reservoir is full. The
// landmark moves forward (rescaling every priority alike) at the first update more than one hour
// after it. Statistics are computed on a copy taken under the lock.
class ExpDecaySample final : public Sample {
 public:
  static constexpr std::chrono::hours kRescaleThreshold{1};

  ExpDecaySample(size_t reservoir_size, double alpha, const Clock& clock, RandomSource& random);
  void Clear() override;
  int64_t Count() const override;
  int64_t Max() const override { return SampleMax(Values()); }
  double Mean() const override { return SampleMean(Values()); }
  int64_t Min() const override { return SampleMin(Values()); }
  double Percentile(double p) const override;
  std::vector<double> Percentiles(std::span<const double> ps) const override;
  size_t Size() const override;
  std::shared_ptr<Sample> Snapshot() const override;
  double StdDev() const override { return SampleStdDev(Values()); }
  int64_t Sum() const override { return SampleSum(Values()); }
  void Update(int64_t v) override { UpdateAt(clock_.Now(), v); }
  // Values in heap order, not sorted.
  std::vector<int64_t> Values() const override;
  double Variance() const override { return SampleVariance(Values()); }

 private:
  struct Entry {
    double k;  // priority
    int64_t v;
  };
  void UpdateAt(TimePoint t, int64_t v);
  // Min-heap on k over heap_[0, size).
  void Push(Entry e);
  Entry Pop();
  void Down(size_t i, size_t n);

  const double alpha_;
  const Clock& clock_;
  RandomSource& random_;
  const size_t reservoir_size_;
  mutable std::mutex mu_;
  int64_t count_ = 0;
  TimePoint t0_, t1_;
  std::vector<Entry> heap_;  // capacity reservoir_size_, never grows
};

// Each returns a NilSample when UseNilMetrics is set. Reservoir sizes must be at least 1.
std::shared_ptr<Sample> NewUniformSample(size_t reservoir_size,
                                         RandomSource& random = ProcessRandom());
std::shared_ptr<Sample> NewExpDecaySample(size_t reservoir_size, double alpha,
                                          const Clock& clock = SystemClock(),
                                          RandomSource& random = ProcessRandom());

}  // namespace kit::legacy::metrics
