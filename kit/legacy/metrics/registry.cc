/*
 * Maps names to metrics in a hash table under one mutex per registry, and adds free functions that
 * mostly act on a single process-wide registry. Lookup and insertion share one critical section,
 * so a name is checked and taken in one step. Removal takes the entry out under the mutex, raises
 * a count shared by all registries and only then, with the mutex released, stops a meter or timer
 * from ticking.
 */
#include "kit/legacy/metrics/registry.h"

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

namespace kit::legacy::metrics {
namespace {

std::atomic<uint64_t> unregister_generation{0};

// Takes a removed meter or timer off its arbiter.
void StopTicking(const MetricPtr& m) {
  if (m == nullptr) return;
  // The kind tag decides the static cast, which does no check of its own: an object that reports
  // kMeter or kTimer must derive from Meter or Timer.
  if (m->Kind() == MetricKind::kMeter) static_cast<Meter&>(*m).Stop();
  if (m->Kind() == MetricKind::kTimer) static_cast<Timer&>(*m).Stop();
}

}  // namespace

void StandardRegistry::Each(
    const std::function<void(const std::string&, const MetricPtr&)>& f) const {
  std::vector<std::pair<std::string, MetricPtr>> registered;
  {
    std::lock_guard lock(mu_);
    registered.assign(metrics_.begin(), metrics_.end());
  }
  // The copied pointers keep each metric alive through the walk even if it is unregistered
  // meanwhile, so f may be handed a metric that has just been removed.
  for (const auto& [name, metric] : registered) f(name, metric);
}

MetricPtr StandardRegistry::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = metrics_.find(name);
  return it == metrics_.end() ? nullptr : it->second;
}

bool StandardRegistry::StoreLocked(std::string_view name, MetricPtr value) {
  if (value == nullptr || value->Kind() == MetricKind::kNone) return false;
  // Leaves an existing entry as it is, so callers first look the name up under the same lock.
  metrics_.emplace(std::string(name), std::move(value));
  return true;
}

MetricPtr StandardRegistry::GetOrRegister(std::string_view name, MetricPtr value) {
  std::lock_guard lock(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) return it->second;
  StoreLocked(name, value);
  return value;
}

MetricPtr StandardRegistry::GetOrRegister(std::string_view name, const MetricConstructor& make) {
  std::lock_guard lock(mu_);
  if (auto it = metrics_.find(name); it != metrics_.end()) return it->second;
  // Runs with the lock held so that two threads asking for the same absent name cannot both
  // construct. If it throws, nothing is stored.
  MetricPtr value = make();
  StoreLocked(name, value);
  return value;
}

platform::Status StandardRegistry::Register(std::string_view name, MetricPtr metric) {
  std::lock_guard lock(mu_);
  if (metrics_.find(name) != metrics_.end()) {
    return platform::Fail("duplicate metric: " + std::string(name), &kDuplicateMetric);
  }
  // The result is dropped: Ok says that the name was free, not that the metric was stored.
  StoreLocked(name, std::move(metric));
  return platform::Ok();
}

void StandardRegistry::RunHealthchecks() {
  std::lock_guard lock(mu_);
  for (auto& [name, m] : metrics_) {
    // Runs under mu_, so a check that calls back into this registry would deadlock.
    if (m->Kind() == MetricKind::kHealthcheck) static_cast<Healthcheck&>(*m).Check();
  }
}

void StandardRegistry::Unregister(std::string_view name) {
  MetricPtr removed;
  {
    std::lock_guard lock(mu_);
    auto it = metrics_.find(name);
    if (it == metrics_.end()) return;
    removed = std::move(it->second);
    metrics_.erase(it);
    // Raised before the lock is released, so whoever next finds the name gone also sees the new
    // count.
    unregister_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  StopTicking(removed);
}

void StandardRegistry::UnregisterAll() {
  Map removed;
  {
    std::lock_guard lock(mu_);
    removed.swap(metrics_);
    unregister_generation.fetch_add(1, std::memory_order_acq_rel);
  }
  for (auto& [name, m] : removed) StopTicking(m);
}

std::shared_ptr<Registry> NewRegistry() { return std::make_shared<StandardRegistry>(); }

uint64_t UnregisterGeneration() { return unregister_generation.load(std::memory_order_acquire); }

Registry& DefaultRegistry() {
  static auto* registry = new StandardRegistry();  // never destroyed, like the arbiter
  return *registry;
}

MetricPtr Get(std::string_view name) { return DefaultRegistry().Get(name); }

std::shared_ptr<Meter> GetOrRegisterMeter(std::string_view name, Registry* registry) {
  Registry& r = registry != nullptr ? *registry : DefaultRegistry();
  MetricPtr m = r.GetOrRegister(name, MetricConstructor([] { return MetricPtr(NewMeter()); }));
  auto meter = std::dynamic_pointer_cast<Meter>(m);
  if (meter == nullptr) {
    ProgrammingError("metric " + std::string(name) + " is not a meter");
  }
  return meter;
}

platform::Status Register(std::string_view name, MetricPtr metric) {
  return DefaultRegistry().Register(name, std::move(metric));
}

void Unregister(std::string_view name) { DefaultRegistry().Unregister(name); }

void ReportRegistrationError(std::string_view name, const platform::Error& error) {
  std::string line =
      "Error on metric registration " + std::string(name) + ": " + error.What() + "\n";
  // One write of the finished line keeps output of other threads from landing in the middle of it.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

namespace {

template <typename T>
std::shared_ptr<T> RegisterNew(std::string_view name, std::shared_ptr<T> metric) {
  if (auto s = DefaultRegistry().Register(name, metric); !s)
    ReportRegistrationError(name, s.error());
  return metric;
}

}  // namespace

std::shared_ptr<Meter> RegisterMeter(std::string_view name) {
  return RegisterNew(name, NewMeter());
}
std::shared_ptr<Counter> RegisterCounter(std::string_view name) {
  return RegisterNew(name, NewCounter());
}
std::shared_ptr<Gauge> RegisterGauge(std::string_view name) {
  return RegisterNew(name, NewGauge());
}
std::shared_ptr<Timer> RegisterTimer(std::string_view name) {
  return RegisterNew(name, NewTimer());
}

std::shared_ptr<Histogram> NewRegisteredHistogram(std::string_view name, Registry* registry,
                                                  std::shared_ptr<Sample> sample) {
  auto h = NewHistogram(std::move(sample));
  Registry& r = registry != nullptr ? *registry : DefaultRegistry();
  (void)r.Register(name, h);
  return h;
}

}  // namespace kit::legacy::metrics
