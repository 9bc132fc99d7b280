/*
 * Builds the metric wrappers and takes them out of the registry again by name. The Register
 * functions pair a name with a metric, and Unregister later uses that stored name. A DeferredMeter
 * holds only a name at first: marking finds or registers the meter and caches it, while reading
 * goes through the registry and registers nothing. The cache is checked against the registry's
 * unregister generation, which lets repeated marks skip both lock and lookup.
 */
#include "pkg/common/metrics/named.h"

namespace common::metrics {

void NamedMeter::Unregister() {
  lm::Unregister(name_);
  meter_->Stop();  // also when it was a duplicate that never made it into the registry
}

void NamedTimer::Unregister() {
  lm::Unregister(name_);
  t_->Stop();
}

void MultiMeter::Unregister() {
  lm::Unregister(name_);
  meter_->Stop();
}

std::shared_ptr<NamedMeter> RegisterMeter(std::string_view name) {
  return std::make_shared<NamedMeter>(std::string(name), lm::RegisterMeter(name));
}

std::shared_ptr<NamedCounter> RegisterCounter(std::string_view name) {
  return std::make_shared<NamedCounter>(std::string(name), lm::RegisterCounter(name));
}

std::shared_ptr<NamedGauge> RegisterGauge(std::string_view name) {
  return std::make_shared<NamedGauge>(std::string(name), lm::RegisterGauge(name));
}

std::shared_ptr<NamedTimer> RegisterTimer(std::string_view name) {
  return std::make_shared<NamedTimer>(std::string(name), lm::RegisterTimer(name));
}

std::shared_ptr<NamedHistogram> RegisterHistogram(std::string_view name) {
  auto h = lm::NewRegisteredHistogram(name, nullptr, lm::NewUniformSample(1028));
  return std::make_shared<NamedHistogram>(std::string(name), std::move(h));
}

// A null parent has to take the NamedMeter branch, because MultiMeter::Mark calls through its
// parent unchecked.
std::shared_ptr<lm::Meter> NewMultiMeter(std::string_view name, std::shared_ptr<lm::Meter> parent) {
  if (parent != nullptr) {
    return std::make_shared<MultiMeter>(std::string(name), lm::NewMeter(), std::move(parent));
  }
  return std::make_shared<NamedMeter>(std::string(name), lm::NewMeter());
}

std::shared_ptr<lm::Meter> RegisterMultiMeter(std::string_view name,
                                              std::shared_ptr<lm::Meter> parent) {
  auto m = NewMultiMeter(name, std::move(parent));
  // The wrapper itself goes into the registry, so a mark made through the registry's entry reaches
  // the parent too.
  if (auto s = lm::Register(name, m); !s) lm::ReportRegistrationError(name, s.error());
  return m;
}

// Null when nothing is registered under Name or when what is there is not a meter; the readers
// then fall back to zero.
std::shared_ptr<lm::Meter> DeferredMeter::Registered() const {
  return std::dynamic_pointer_cast<lm::Meter>(lm::Get(Name));
}

int64_t DeferredMeter::Count() const {
  auto m = Registered();
  return m ? m->Count() : 0;
}
DeferredMeter::~DeferredMeter() = default;

void DeferredMeter::Mark(int64_t n) {
  const Cached* c = cached_.load(std::memory_order_acquire);
  // The acquire load of cached_ pairs with the release store in MarkSlow, so the entry is fully
  // built when it is read here without the lock.
  if (c != nullptr && c->generation.load(std::memory_order_acquire) == lm::UnregisterGeneration()) {
    c->meter->Mark(n);
    return;
  }
  MarkSlow(n);
}

void DeferredMeter::MarkSlow(int64_t n) {
  std::lock_guard lock(mu_);
  // Read before the lookup: an unregister racing the lookup leaves a stale generation, and the
  // next Mark looks again.
  const uint64_t generation = lm::UnregisterGeneration();
  auto meter = lm::GetOrRegisterMeter(Name);
  Cached* c = cached_.load(std::memory_order_acquire);
  // If the generation went from 7 to 8 over another name, the entry is restamped with 8 and kept_
  // does not grow; if Name was removed, a second entry is added.
  if (c != nullptr && c->meter == meter) {
    // Still the same meter: what was removed was something else.
    c->generation.store(generation, std::memory_order_release);
  } else {
    // Growing the vector moves the owning pointers, not the entries, so a raw pointer already read
    // from cached_ stays valid.
    kept_.push_back(std::make_unique<Cached>(meter, generation));
    cached_.store(kept_.back().get(), std::memory_order_release);
  }
  meter->Mark(n);
}

size_t DeferredMeter::CacheEntries() const {
  std::lock_guard lock(mu_);
  return kept_.size();
}
double DeferredMeter::Rate1() const {
  auto m = Registered();
  return m ? m->Rate1() : 0;
}
double DeferredMeter::Rate15() const {
  auto m = Registered();
  return m ? m->Rate15() : 0;
}
double DeferredMeter::Rate5() const {
  auto m = Registered();
  return m ? m->Rate5() : 0;
}
double DeferredMeter::RateMean() const {
  auto m = Registered();
  return m ? m->RateMean() : 0;
}
std::shared_ptr<lm::Meter> DeferredMeter::Snapshot() const {
  auto m = Registered();
  return m ? m->Snapshot() : std::make_shared<lm::NilMeter>();
}
void DeferredMeter::Unregister() { lm::Unregister(Name); }

std::shared_ptr<LogOnceLogger> NewLogOnceLogger(std::string_view prefix, std::string_view name,
                                                const Logger& logger, LogLevel level) {
  std::string meter_name(prefix);
  meter_name += name;
  return std::make_shared<LogOnceLogger>(logger, level, std::move(meter_name));
}

}  // namespace common::metrics
