// Counters and gauges: single atomic values.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "kit/legacy/metrics/metric.h"

namespace kit::legacy::metrics {

class Counter : public Metric {
 public:
  // Final, so that each subclass reports kCounter: the exporters rely on this value alone when
  // they static_cast a Metric to Counter.
  MetricKind Kind() const final { return MetricKind::kCounter; }
  virtual void Clear() = 0;
  virtual int64_t Count() const = 0;
  virtual void Dec(int64_t n) = 0;
  virtual void Inc(int64_t n) = 0;
  virtual std::shared_ptr<Counter> Snapshot() const = 0;
};

// A counter; Inc and Dec wrap in two's complement.
class StandardCounter final : public Counter {
 public:
  // Relaxed order is enough because the count guards no other data. A Clear that races with Inc(5)
  // leaves 0 or 5, depending on which lands last.
  void Clear() override { count_.store(0, std::memory_order_relaxed); }
  int64_t Count() const override { return count_.load(std::memory_order_relaxed); }
  void Dec(int64_t n) override { count_.fetch_sub(n, std::memory_order_relaxed); }
  void Inc(int64_t n) override { count_.fetch_add(n, std::memory_order_relaxed); }
  std::shared_ptr<Counter> Snapshot() const override;

 private:
  std::atomic<int64_t> count_{0};
};

// One reading, fixed at construction. Nothing writes count_ afterwards, so a plain int64_t can be
// read from several threads, and the three mutators report a ProgrammingError.
class CounterSnapshot final : public Counter {
 public:
  explicit CounterSnapshot(int64_t count) : count_(count) {}
  void Clear() override;
  int64_t Count() const override { return count_; }
  void Dec(int64_t) override;
  void Inc(int64_t) override;
  std::shared_ptr<Counter> Snapshot() const override;

 private:
  int64_t count_;
};

// Used when metrics are off: updates are dropped and the count reads 0, so callers need no null
// check or switch of their own.
class NilCounter final : public Counter {
 public:
  void Clear() override {}
  int64_t Count() const override { return 0; }
  void Dec(int64_t) override {}
  void Inc(int64_t) override {}
  std::shared_ptr<Counter> Snapshot() const override { return std::make_shared<NilCounter>(); }
};

std::shared_ptr<Counter> NewCounter();

class Gauge : public Metric {
 public:
  // Final for the same reason as in Counter: the exporters cast to Gauge on kGauge alone.
  MetricKind Kind() const final { return MetricKind::kGauge; }
  virtual std::shared_ptr<Gauge> Snapshot() const = 0;
  virtual void Update(int64_t v) = 0;
  virtual int64_t Value() const = 0;
};

class StandardGauge final : public Gauge {
 public:
  std::shared_ptr<Gauge> Snapshot() const override;
  // Replaces the value instead of adding to it, so of two racing updates the later store wins and
  // the other leaves no trace.
  void Update(int64_t v) override { value_.store(v, std::memory_order_relaxed); }
  int64_t Value() const override { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> value_{0};
};

// Holds one plain value that has no writer after construction; a snapshot of a snapshot copies the
// same number again.
class GaugeSnapshot final : public Gauge {
 public:
  explicit GaugeSnapshot(int64_t value) : value_(value) {}
  std::shared_ptr<Gauge> Snapshot() const override;
  void Update(int64_t) override;
  int64_t Value() const override { return value_; }

 private:
  int64_t value_;
};

class NilGauge final : public Gauge {
 public:
  std::shared_ptr<Gauge> Snapshot() const override { return std::make_shared<NilGauge>(); }
  void Update(int64_t) override {}
  int64_t Value() const override { return 0; }
};

std::shared_ptr<Gauge> NewGauge();

// A gauge of a 64-bit float. Only the interface exists: registries hold and exporters read
// objects of this kind that other code provides.
class GaugeFloat64 : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::kGaugeFloat64; }
  virtual std::shared_ptr<GaugeFloat64> Snapshot() const = 0;
  virtual void Update(double v) = 0;
  virtual double Value() const = 0;
};

}  // namespace kit::legacy::metrics
