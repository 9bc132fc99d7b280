// Counters, gauges and histograms, alone or as vectors of children told apart by variable labels,
// as collectors. The values are prometheus-cpp's metric types; this layer adds the descriptors,
// the checked look-up of a child by its labels, and its removal.
//
// Construction never fails: a name or label the exposition format rejects leaves the metric
// unusable for export (its descriptor carries the error, so registering it fails) while its
// values can still be set, which keeps the code that marks metrics free of error paths.
#pragma once

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/prometheus/collector.h"
#include "platform/result/result.h"

namespace platform::prometheus {

struct Opts {
  std::string name;  // the full family name
  std::string help;
  Labels const_labels;
};

using Buckets = std::vector<double>;
// .005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10
const Buckets& DefBuckets();

inline constexpr ErrorKind kInconsistentLabels{"inconsistent label cardinality"};

// A family of children of one kind, each told apart by the values of the variable labels.
template <typename T>
class Vec : public Collector {
 public:
  Vec(Opts opts, std::vector<std::string> label_names, Buckets buckets = {});

  // The child for exactly these variable labels, made on first use. The pointer stays valid until
  // the child is deleted.
  Result<T*> GetMetricWith(const Labels& labels);
  // Removes the child of exactly these labels; false when there was none.
  bool Delete(const Labels& labels);

  std::vector<Desc> Describe() const override { return {desc_}; }
  std::vector<MetricFamily> Collect() const override;

 private:
  Status CheckLabels(const Labels& labels) const;

  Desc desc_;
  Buckets buckets_;
  std::unique_ptr<::prometheus::Family<T>> family_;  // null when the descriptor is invalid
  std::mutex mu_;                                    // serialises making and deleting children
};

using CounterVec = Vec<::prometheus::Counter>;
using GaugeVec = Vec<::prometheus::Gauge>;
using HistogramVec = Vec<::prometheus::Histogram>;

// One metric without variable labels.
template <typename T>
class Single : public Collector {
 public:
  explicit Single(Opts opts, Buckets buckets = {});

  std::vector<Desc> Describe() const override { return vec_.Describe(); }
  std::vector<MetricFamily> Collect() const override { return vec_.Collect(); }

 protected:
  T& metric() { return *metric_; }
  const T& metric() const { return *metric_; }

 private:
  Vec<T> vec_;
  std::unique_ptr<T> standalone_;  // the value when the family could not be made
  T* metric_ = nullptr;
};

class Counter : public Single<::prometheus::Counter> {
 public:
  explicit Counter(Opts opts) : Single(std::move(opts)) {}
  void Inc() { metric().Increment(); }
  // Negative amounts are ignored: a counter only goes up.
  void Add(double v) { metric().Increment(v); }
  double Value() const { return metric().Value(); }
};

class Gauge : public Single<::prometheus::Gauge> {
 public:
  explicit Gauge(Opts opts) : Single(std::move(opts)) {}
  void Set(double v) { metric().Set(v); }
  void Inc() { metric().Increment(); }
  void Add(double v) { metric().Increment(v); }
  void Sub(double v) { metric().Decrement(v); }
  double Value() const { return metric().Value(); }
};

class Histogram : public Single<::prometheus::Histogram> {
 public:
  explicit Histogram(Opts opts, Buckets buckets = DefBuckets())
      : Single(std::move(opts), std::move(buckets)) {}
  void Observe(double v) { metric().Observe(v); }
};

}  // namespace platform::prometheus
