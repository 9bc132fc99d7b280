// The registry: a map from metric name to metric that producers fill and exporters walk. Names
// are opaque text here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kit/legacy/metrics/counter.h"
#include "kit/legacy/metrics/histogram.h"
#include "kit/legacy/metrics/meter.h"
#include "platform/result/result.h"

namespace kit::legacy::metrics {

// A health check that a registry can run. Only the interface exists.
class Healthcheck : public Metric {
 public:
  MetricKind Kind() const final { return MetricKind::kHealthcheck; }
  virtual void Check() = 0;
  virtual std::optional<platform::Error> Error() const = 0;
  virtual void Healthy() = 0;
  virtual void Unhealthy(platform::Error error) = 0;
};

// Kind of the error Register returns for a taken name; its text is "duplicate metric: <name>".
inline constexpr platform::ErrorKind kDuplicateMetric{"duplicate metric"};

using MetricConstructor = std::function<MetricPtr()>;

class Registry {
 public:
  virtual ~Registry() = default;
  // Calls f for every entry of a copy of the map taken under the lock; f may use the registry.
  virtual void Each(const std::function<void(const std::string&, const MetricPtr&)>& f) const = 0;
  // The metric under the name, or null.
  virtual MetricPtr Get(std::string_view name) const = 0;
  // The metric under the name if there is one; otherwise stores `value` (when it is of a metric
  // kind) and returns it.
  virtual MetricPtr GetOrRegister(std::string_view name, MetricPtr value) = 0;
  // As above, but calls `make` (under the registry's lock, so it must not use this registry)
  // only when the name is absent.
  virtual MetricPtr GetOrRegister(std::string_view name, const MetricConstructor& make) = 0;
  // Stores the metric (when it is of a metric kind) unless the name is taken.
  virtual platform::Status Register(std::string_view name, MetricPtr metric) = 0;
  virtual void RunHealthchecks() = 0;
  // Removes the name. A meter or timer removed so leaves its arbiter: its count and readings stay
  // usable by whoever holds it, but its rates are no longer ticked.
  virtual void Unregister(std::string_view name) = 0;
  virtual void UnregisterAll() = 0;
};

class StandardRegistry final : public Registry {
 public:
  void Each(const std::function<void(const std::string&, const MetricPtr&)>& f) const override;
  MetricPtr Get(std::string_view name) const override;
  MetricPtr GetOrRegister(std::string_view name, MetricPtr value) override;
  MetricPtr GetOrRegister(std::string_view name, const MetricConstructor& make) override;
  platform::Status Register(std::string_view name, MetricPtr metric) override;
  void RunHealthchecks() override;
  void Unregister(std::string_view name) override;
  void UnregisterAll() override;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, MetricPtr, Hash, std::equal_to<>>;

  // Stores under the lock; false when the value is of no metric kind.
  bool StoreLocked(std::string_view name, MetricPtr value);

  mutable std::mutex mu_;
  Map metrics_;
};

std::shared_ptr<Registry> NewRegistry();

// The process-wide registry; it lives until the process ends.
Registry& DefaultRegistry();

// A count that every removal from any registry (Unregister of a held name, UnregisterAll) raises
// before it returns. A metric looked up while this count was g is still the registered one as
// long as the count is g: callers that cache a lookup check it on every use.
uint64_t UnregisterGeneration();

// Package helpers on the registries. Where a registry may be given, null means DefaultRegistry.
MetricPtr Get(std::string_view name);
// GetOrRegister with NewMeter; a name that holds another kind is a programming error.
std::shared_ptr<Meter> GetOrRegisterMeter(std::string_view name, Registry* registry = nullptr);
platform::Status Register(std::string_view name, MetricPtr metric);
void Unregister(std::string_view name);
// Each makes a new metric and registers it in DefaultRegistry. When the name is taken it writes
// "Error on metric registration <name>: <error>" to standard error and returns the new metric
// anyway, unregistered.
std::shared_ptr<Meter> RegisterMeter(std::string_view name);
std::shared_ptr<Counter> RegisterCounter(std::string_view name);
std::shared_ptr<Gauge> RegisterGauge(std::string_view name);
std::shared_ptr<Timer> RegisterTimer(std::string_view name);
// NewHistogram(sample) registered under the name; a registration error is dropped.
std::shared_ptr<Histogram> NewRegisteredHistogram(std::string_view name, Registry* registry,
                                                  std::shared_ptr<Sample> sample);

// Writes the registration error line to standard error.
void ReportRegistrationError(std::string_view name, const platform::Error& error);

}  // namespace kit::legacy::metrics
