// Named metrics in the process's DefaultRegistry: wrappers that know their name and can take it
// out of the registry again, meters that also mark a parent, meters that enter the registry only
// when first marked, log-once loggers, and the bulk unregister.
//
// Unregistering a named meter also takes it off the meter arbiter: its count keeps working for
// whoever still holds it, but its rates are no longer ticked and it costs the arbiter nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kit/legacy/metrics/registry.h"
#include "kit/v1/logger/logger.h"

namespace common::metrics {

namespace lm = kit::legacy::metrics;

// The package's default period for scraping metrics.
inline constexpr std::chrono::seconds DefaultMetricsScrapeFrequency{60};

class Unregisterer {
 public:
  virtual ~Unregisterer() = default;
  virtual void Unregister() = 0;
};

// A meter under a name; every meter operation goes to the wrapped meter.
class NamedMeter final : public lm::Meter, public Unregisterer {
 public:
  NamedMeter(std::string name, std::shared_ptr<lm::Meter> meter)
      : name_(std::move(name)), meter_(std::move(meter)) {}
  int64_t Count() const override { return meter_->Count(); }
  void Mark(int64_t n) override { meter_->Mark(n); }
  double Rate1() const override { return meter_->Rate1(); }
  double Rate15() const override { return meter_->Rate15(); }
  double Rate5() const override { return meter_->Rate5(); }
  double RateMean() const override { return meter_->RateMean(); }
  std::shared_ptr<lm::Meter> Snapshot() const override { return meter_->Snapshot(); }
  void Stop() override { meter_->Stop(); }
  void Unregister() override;
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::shared_ptr<lm::Meter> meter_;
};

class NamedCounter final : public lm::Counter, public Unregisterer {
 public:
  NamedCounter(std::string name, std::shared_ptr<lm::Counter> counter)
      : name_(std::move(name)), counter_(std::move(counter)) {}
  void Clear() override { counter_->Clear(); }
  int64_t Count() const override { return counter_->Count(); }
  void Dec(int64_t n) override { counter_->Dec(n); }
  void Inc(int64_t n) override { counter_->Inc(n); }
  std::shared_ptr<lm::Counter> Snapshot() const override { return counter_->Snapshot(); }
  void Unregister() override { lm::Unregister(name_); }

 private:
  std::string name_;
  std::shared_ptr<lm::Counter> counter_;
};

class NamedGauge final : public lm::Gauge, public Unregisterer {
 public:
  NamedGauge(std::string name, std::shared_ptr<lm::Gauge> gauge)
      : name_(std::move(name)), gauge_(std::move(gauge)) {}
  std::shared_ptr<lm::Gauge> Snapshot() const override { return gauge_->Snapshot(); }
  void Update(int64_t v) override { gauge_->Update(v); }
  int64_t Value() const override { return gauge_->Value(); }
  void Unregister() override { lm::Unregister(name_); }

 private:
  std::string name_;
  std::shared_ptr<lm::Gauge> gauge_;
};

class NamedHistogram final : public lm::Histogram, public Unregisterer {
 public:
  NamedHistogram(std::string name, std::shared_ptr<lm::Histogram> histogram)
      : name_(std::move(name)), h_(std::move(histogram)) {}
  void Clear() override { h_->Clear(); }
  int64_t Count() const override { return h_->Count(); }
  int64_t Max() const override { return h_->Max(); }
  double Mean() const override { return h_->Mean(); }
  int64_t Min() const override { return h_->Min(); }
  double Percentile(double p) const override { return h_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return h_->Percentiles(ps);
  }
  std::shared_ptr<lm::Sample> GetSample() const override { return h_->GetSample(); }
  std::shared_ptr<lm::Histogram> Snapshot() const override { return h_->Snapshot(); }
  double StdDev() const override { return h_->StdDev(); }
  int64_t Sum() const override { return h_->Sum(); }
  void Update(int64_t v) override { h_->Update(v); }
  void UpdateMany(std::span<const int64_t> vs) override { h_->UpdateMany(vs); }
  double Variance() const override { return h_->Variance(); }
  void Unregister() override { lm::Unregister(name_); }

 private:
  std::string name_;
  std::shared_ptr<lm::Histogram> h_;
};

class NamedTimer final : public lm::Timer, public Unregisterer {
 public:
  NamedTimer(std::string name, std::shared_ptr<lm::Timer> timer)
      : name_(std::move(name)), t_(std::move(timer)) {}
  void Clear() override { t_->Clear(); }
  int64_t Count() const override { return t_->Count(); }
  int64_t Max() const override { return t_->Max(); }
  double Mean() const override { return t_->Mean(); }
  int64_t Min() const override { return t_->Min(); }
  double Percentile(double p) const override { return t_->Percentile(p); }
  std::vector<double> Percentiles(std::span<const double> ps) const override {
    return t_->Percentiles(ps);
  }
  double Rate1() const override { return t_->Rate1(); }
  double Rate15() const override { return t_->Rate15(); }
  double Rate5() const override { return t_->Rate5(); }
  double RateMean() const override { return t_->RateMean(); }
  std::shared_ptr<lm::Timer> Snapshot() const override { return t_->Snapshot(); }
  double StdDev() const override { return t_->StdDev(); }
  int64_t Sum() const override { return t_->Sum(); }
  void Time(const std::function<void()>& f) override { t_->Time(f); }
  void Update(std::chrono::nanoseconds d) override { t_->Update(d); }
  void UpdateSince(lm::TimePoint start) override { t_->UpdateSince(start); }
  double Variance() const override { return t_->Variance(); }
  void Stop() override { t_->Stop(); }
  void Unregister() override;

 private:
  std::string name_;
  std::shared_ptr<lm::Timer> t_;
};

// A meter that also marks a parent; every reading is its own.
class MultiMeter final : public lm::Meter, public Unregisterer {
 public:
  MultiMeter(std::string name, std::shared_ptr<lm::Meter> own, std::shared_ptr<lm::Meter> parent)
      : name_(std::move(name)), meter_(std::move(own)), parent_(std::move(parent)) {}
  int64_t Count() const override { return meter_->Count(); }
  void Mark(int64_t n) override {
    parent_->Mark(n);
    meter_->Mark(n);
  }
  double Rate1() const override { return meter_->Rate1(); }
  double Rate15() const override { return meter_->Rate15(); }
  double Rate5() const override { return meter_->Rate5(); }
  double RateMean() const override { return meter_->RateMean(); }
  std::shared_ptr<lm::Meter> Snapshot() const override { return meter_->Snapshot(); }
  void Stop() override { meter_->Stop(); }
  // Removes its own name; the parent stays.
  void Unregister() override;

 private:
  std::string name_;
  std::shared_ptr<lm::Meter> meter_;
  std::shared_ptr<lm::Meter> parent_;
};

// Each registers a new metric under the name in DefaultRegistry. When the name is taken they
// write "Error on metric registration <name>: <error>" to standard error and return a working
// metric that is not the registered one (RegisterHistogram gives no sign).
std::shared_ptr<NamedMeter> RegisterMeter(std::string_view name);
std::shared_ptr<NamedCounter> RegisterCounter(std::string_view name);
std::shared_ptr<NamedGauge> RegisterGauge(std::string_view name);
std::shared_ptr<NamedTimer> RegisterTimer(std::string_view name);
// A histogram over a uniform sample of 1028 values.
std::shared_ptr<NamedHistogram> RegisterHistogram(std::string_view name);

// A MultiMeter over a new meter when a parent is given, else a NamedMeter; not registered.
std::shared_ptr<lm::Meter> NewMultiMeter(std::string_view name, std::shared_ptr<lm::Meter> parent);
// NewMultiMeter, registered under the name (with the error line when the name is taken).
std::shared_ptr<lm::Meter> RegisterMultiMeter(std::string_view name,
                                              std::shared_ptr<lm::Meter> parent);

// A meter that lives in DefaultRegistry under Name from its first Mark on. Mark looks the name up
// once and keeps the meter it found for as long as nothing has been removed from a registry
// since (UnregisterGeneration), so a steady stream of marks costs an atomic load and the meter's
// own count; after any removal the next Mark looks again, which registers a new meter when this
// one was taken out. The readers look the name up every time.
//
// Removals of other names (devices of a proxy coming and going) only bring the kept entry up to
// date; a new entry is made only when the meter under Name is another one, that is once for each
// time Name itself was taken out and marked again.
class DeferredMeter final : public lm::Meter, public Unregisterer {
 public:
  explicit DeferredMeter(std::string name) : Name(std::move(name)) {}
  ~DeferredMeter() override;
  int64_t Count() const override;
  void Mark(int64_t n) override;
  double Rate1() const override;
  double Rate15() const override;
  double Rate5() const override;
  double RateMean() const override;
  // The registered meter's snapshot, or a NilMeter while none is registered.
  std::shared_ptr<lm::Meter> Snapshot() const override;
  void Stop() override {}
  void Unregister() override;
  // The cache entries made so far (for tests of their bound).
  size_t CacheEntries() const;

  const std::string Name;

 private:
  std::shared_ptr<lm::Meter> Registered() const;
  void MarkSlow(int64_t n);

  // A meter found under Name, last seen there when the unregister generation was `generation`.
  struct Cached {
    Cached(std::shared_ptr<lm::Meter> m, uint64_t g) : meter(std::move(m)), generation(g) {}
    const std::shared_ptr<lm::Meter> meter;
    std::atomic<uint64_t> generation;
  };
  std::atomic<Cached*> cached_{nullptr};
  mutable std::mutex mu_;  // guards the slow path and `kept_`
  // Every cache entry made, kept until destruction so that a reader racing a refresh never sees
  // a freed entry; one per meter found under Name (see above).
  std::vector<std::unique_ptr<Cached>> kept_;
};

using Logger = kit::v1::logger::Logger;
using LogLevel = kit::v1::logger::Level;

// Logs the first occurrence of a fault and counts every occurrence on a deferred meter.
class LogOnceLogger final : public Unregisterer {
 public:
  // Keeps a copy of `logger`, with its context fields.
  LogOnceLogger(Logger logger, LogLevel level, std::string meter_name)
      : l_(std::move(logger)), level_(level), meter_(std::move(meter_name)) {}

  // The first call in the logger's life writes one line at the logger's level (without ending
  // or raising, whatever the level); every call marks the meter by 1.
  template <typename... Args>
  void LogOnceAndUpdateMetric(fmt::format_string<Args...> format, Args&&... args) {
    bool expected = false;
    // A plain load first: once logged, a call costs no read-modify-write on the shared flag.
    if (!logged_.load(std::memory_order_relaxed) &&
        logged_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
      l_.WithLevel(level_).Msg(fmt::format(format, std::forward<Args>(args)...));
    }
    meter_.Mark(1);
  }
  void Unregister() override { meter_.Unregister(); }
  DeferredMeter& GetDeferredMeter() { return meter_; }

 private:
  Logger l_;
  LogLevel level_;
  std::atomic<bool> logged_{false};
  DeferredMeter meter_;
};

// A log-once logger whose meter is named prefix + name.
std::shared_ptr<LogOnceLogger> NewLogOnceLogger(std::string_view prefix, std::string_view name,
                                                const Logger& logger, LogLevel level);

namespace internal {

template <typename T>
struct IsSmartPointer : std::false_type {};
template <typename T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <typename T, typename D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <typename P>
Unregisterer* FromPointer(P* p) {
  if constexpr (std::is_base_of_v<Unregisterer, P>) {
    return p;
  } else if constexpr (std::is_polymorphic_v<P>) {
    return dynamic_cast<Unregisterer*>(p);
  } else {
    return nullptr;
  }
}

template <typename T>
void UnregisterOne(T& value) {
  using U = std::remove_cvref_t<T>;
  Unregisterer* u = nullptr;
  if constexpr (std::is_pointer_v<U>) {
    if (value != nullptr)
      u = FromPointer(const_cast<std::remove_cv_t<std::remove_pointer_t<U>>*>(value));
  } else if constexpr (IsSmartPointer<U>::value) {
    if (value != nullptr) u = FromPointer(value.get());
  } else if constexpr (std::is_base_of_v<Unregisterer, U>) {
    u = const_cast<U*>(&value);
  }
  if (u != nullptr) u->Unregister();
}

}  // namespace internal

// Calls Unregister on each value that is (or points to) an Unregisterer, in the order given;
// absent values and values of other kinds are skipped.
template <typename... Ts>
void Unregister(Ts&&... values) {
  (internal::UnregisterOne(values), ...);
}

}  // namespace common::metrics
