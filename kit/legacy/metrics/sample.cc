/*
 * Computes statistics over 64-bit values and keeps two bounded reservoirs that choose which values
 * of a stream to retain. The uniform one gives each value since the last Clear an equal chance to
 * stay, while the decaying one ranks values by a random priority that grows with time and evicts
 * the lowest. Both count every update but work out percentiles from the retained values alone.
 * Each guards its state with its own mutex and hands out snapshots that refuse changes.
 */
#include "kit/legacy/metrics/sample.h"

#include <algorithm>
#include <cmath>

namespace kit::legacy::metrics {

int64_t SampleSum(std::span<const int64_t> values) {
  uint64_t sum = 0;  // wraps like the 64-bit sum it stands for
  for (int64_t v : values) sum += static_cast<uint64_t>(v);
  return static_cast<int64_t>(sum);
}

int64_t SampleMax(std::span<const int64_t> values) {
  return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

int64_t SampleMin(std::span<const int64_t> values) {
  return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

double SampleMean(std::span<const int64_t> values) {
  if (values.empty()) return 0;
  return static_cast<double>(SampleSum(values)) / static_cast<double>(values.size());
}

double SampleVariance(std::span<const int64_t> values) {
  if (values.empty()) return 0;
  double m = SampleMean(values);
  double sum = 0;
  for (int64_t v : values) {
    double d = static_cast<double>(v) - m;
    sum += d * d;
  }
  // Divides by n, not n - 1: for 2 and 4 the mean is 3 and the squares add up to 2, which gives 1.
  return sum / static_cast<double>(values.size());
}

double SampleStdDev(std::span<const int64_t> values) { return std::sqrt(SampleVariance(values)); }

// Sorts the caller's values in place, then reads each p at the one-based position p * (n + 1),
// interpolating between neighbours. For 10, 20, 30, 40 and p = 0.5 the position is 2.5, so the
// result is 25; p = 0.1 gives position 0.5 and is clamped to 10, p = 0.99 gives 4.95 and is
// clamped to 40.
std::vector<double> SamplePercentiles(std::span<int64_t> values, std::span<const double> ps) {
  std::vector<double> out(ps.size(), 0.0);
  const size_t n = values.size();
  if (n == 0) return out;
  std::sort(values.begin(), values.end());
  for (size_t j = 0; j < ps.size(); ++j) {
    double pos = ps[j] * static_cast<double>(n + 1);
    if (pos < 1) {
      out[j] = static_cast<double>(values[0]);
    } else if (pos >= static_cast<double>(n)) {
      out[j] = static_cast<double>(values[n - 1]);
    } else {
      auto i = static_cast<size_t>(pos);
      double lower = static_cast<double>(values[i - 1]);
      double upper = static_cast<double>(values[i]);
      out[j] = lower + (upper - lower) * (pos - std::floor(pos));
    }
  }
  return out;
}

double SamplePercentile(std::span<int64_t> values, double p) {
  return SamplePercentiles(values, std::span<const double>(&p, 1))[0];
}

void SampleSnapshot::Clear() { ProgrammingError("Clear called on a SampleSnapshot"); }
void SampleSnapshot::Update(int64_t) { ProgrammingError("Update called on a SampleSnapshot"); }
// Returns itself instead of a copy, as its mutators abort. The snapshot must already be owned by a
// shared_ptr, or shared_from_this throws.
std::shared_ptr<Sample> SampleSnapshot::Snapshot() const {
  return std::const_pointer_cast<SampleSnapshot>(shared_from_this());
}

// Uniform sample.

UniformSample::UniformSample(size_t reservoir_size, RandomSource& random)
    : random_(random), reservoir_size_(reservoir_size) {
  values_.reserve(reservoir_size_);
}

void UniformSample::Clear() {
  std::lock_guard lock(mu_);
  count_ = 0;
  values_ = std::vector<int64_t>();
  values_.reserve(reservoir_size_);
}

int64_t UniformSample::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

int64_t UniformSample::Max() const {
  std::lock_guard lock(mu_);
  return SampleMax(values_);
}

double UniformSample::Mean() const {
  std::lock_guard lock(mu_);
  return SampleMean(values_);
}

int64_t UniformSample::Min() const {
  std::lock_guard lock(mu_);
  return SampleMin(values_);
}

double UniformSample::Percentile(double p) const {
  std::lock_guard lock(mu_);
  // Reorders the reservoir itself, which does not skew later updates: UpdateLocked overwrites a
  // slot picked at random, whatever the order.
  return SamplePercentile(values_, p);
}

std::vector<double> UniformSample::Percentiles(std::span<const double> ps) const {
  std::lock_guard lock(mu_);
  return SamplePercentiles(values_, ps);
}

size_t UniformSample::Size() const {
  std::lock_guard lock(mu_);
  return values_.size();
}

std::shared_ptr<Sample> UniformSample::Snapshot() const {
  std::lock_guard lock(mu_);
  return std::make_shared<SampleSnapshot>(count_, values_);
}

double UniformSample::StdDev() const {
  std::lock_guard lock(mu_);
  return SampleStdDev(values_);
}

int64_t UniformSample::Sum() const {
  std::lock_guard lock(mu_);
  return SampleSum(values_);
}

void UniformSample::Update(int64_t v) {
  std::lock_guard lock(mu_);
  UpdateLocked(v);
}

void UniformSample::UpdateMany(std::span<const int64_t> vs) {
  std::lock_guard lock(mu_);
  for (int64_t v : vs) UpdateLocked(v);
}

void UniformSample::UpdateLocked(int64_t v) {
  ++count_;
  if (values_.size() < reservoir_size_) {
    values_.push_back(v);
    return;
  }
  // count_ already includes v, so v stays with probability size / count: for the 10th value and a
  // reservoir of 4, r is 0 to 9 and v is kept when r is below 4.
  uint64_t r = random_.Below(static_cast<uint64_t>(count_));
  if (r < values_.size()) values_[r] = v;
}

std::vector<int64_t> UniformSample::Values() const {
  std::lock_guard lock(mu_);
  return values_;
}

double UniformSample::Variance() const {
  std::lock_guard lock(mu_);
  return SampleVariance(values_);
}

// Exponentially decaying sample.

ExpDecaySample::ExpDecaySample(size_t reservoir_size, double alpha, const Clock& clock,
                               RandomSource& random)
    : alpha_(alpha), clock_(clock), random_(random), reservoir_size_(reservoir_size) {
  t0_ = clock_.Now();
  t1_ = t0_ + kRescaleThreshold;
  heap_.reserve(reservoir_size_);
}

void ExpDecaySample::Clear() {
  std::lock_guard lock(mu_);
  count_ = 0;
  t0_ = clock_.Now();
  t1_ = t0_ + kRescaleThreshold;
  heap_.clear();
}

int64_t ExpDecaySample::Count() const {
  std::lock_guard lock(mu_);
  return count_;
}

double ExpDecaySample::Percentile(double p) const {
  // Works on a copy because sorting by value would break the heap order. Values takes mu_ itself,
  // so it must not be held here.
  std::vector<int64_t> v = Values();
  return SamplePercentile(v, p);
}

std::vector<double> ExpDecaySample::Percentiles(std::span<const double> ps) const {
  std::vector<int64_t> v = Values();
  return SamplePercentiles(v, ps);
}

size_t ExpDecaySample::Size() const {
  std::lock_guard lock(mu_);
  return heap_.size();
}

std::shared_ptr<Sample> ExpDecaySample::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> values;
  values.reserve(heap_.size());
  for (const Entry& e : heap_) values.push_back(e.v);
  return std::make_shared<SampleSnapshot>(count_, std::move(values));
}

std::vector<int64_t> ExpDecaySample::Values() const {
  std::lock_guard lock(mu_);
  std::vector<int64_t> values;
  values.reserve(heap_.size());
  for (const Entry& e : heap_) values.push_back(e.v);
  return values;
}

void ExpDecaySample::UpdateAt(TimePoint t, int64_t v) {
  std::lock_guard lock(mu_);
  ++count_;
  // Makes room first, so the new value always gets in, even when its priority is below the evicted
  // one.
  if (heap_.size() == reservoir_size_) Pop();
  double s = std::chrono::duration<double>(t - t0_).count();
  // Later values get exponentially larger priorities, spread by the random divisor: alpha 0.1, s
  // 10 and a draw of 0.5 give e / 0.5, about 5.44.
  Push({std::exp(alpha_ * s) / random_.Float64(), v});
  // Moves the reference time forward to keep the exponentials from growing without bound. One
  // common factor turns each weight, the new entry's too, into what it would be under the new t0_:
  // with alpha 0.1, s 10 and a shift of 30 seconds, e^1 * e^-3 = e^-2 = e^(0.1 * (10 - 30)).
  if (t > t1_) {
    TimePoint t0_old = t0_;
    std::vector<Entry> former;
    former.swap(heap_);
    heap_.reserve(reservoir_size_);
    t0_ = t;
    t1_ = t + kRescaleThreshold;
    double factor = std::exp(-alpha_ * std::chrono::duration<double>(t0_ - t0_old).count());
    for (Entry e : former) {
      e.k *= factor;
      Push(e);
    }
  }
}

void ExpDecaySample::Push(Entry e) {
  heap_.push_back(e);
  size_t j = heap_.size() - 1;
  while (j > 0) {
    size_t parent = (j - 1) / 2;
    if (!(heap_[j].k < heap_[parent].k)) break;
    std::swap(heap_[j], heap_[parent]);
    j = parent;
  }
}

// Needs a non-empty heap, since size() - 1 would wrap at 0. The root, which has the smallest k, is
// parked at index n, out of reach of Down, and then cut off the end.
ExpDecaySample::Entry ExpDecaySample::Pop() {
  size_t n = heap_.size() - 1;
  std::swap(heap_[0], heap_[n]);
  Down(0, n);
  Entry e = heap_.back();
  heap_.pop_back();
  return e;
}

void ExpDecaySample::Down(size_t i, size_t n) {
  while (true) {
    size_t child = 2 * i + 1;
    if (child >= n) break;
    size_t right = child + 1;
    if (right < n && !(heap_[child].k < heap_[right].k)) child = right;  // ties go right
    if (!(heap_[child].k < heap_[i].k)) break;
    std::swap(heap_[i], heap_[child]);
    i = child;
  }
}

std::shared_ptr<Sample> NewUniformSample(size_t reservoir_size, RandomSource& random) {
  if (UseNilMetrics()) return std::make_shared<NilSample>();
  return std::make_shared<UniformSample>(std::max<size_t>(reservoir_size, 1), random);
}

std::shared_ptr<Sample> NewExpDecaySample(size_t reservoir_size, double alpha, const Clock& clock,
                                          RandomSource& random) {
  if (UseNilMetrics()) return std::make_shared<NilSample>();
  // A size of 0 becomes 1, so UpdateAt never pops an empty heap. The sample keeps references to
  // the clock and the random source, which must outlive it.
  return std::make_shared<ExpDecaySample>(std::max<size_t>(reservoir_size, 1), alpha, clock,
                                          random);
}

}  // namespace kit::legacy::metrics
