/*
 * Gives counters and gauges their factories and their frozen copies. Snapshot() on a live object
 * reads the atomic once and wraps the number in a separate object that later updates do not reach;
 * trying to update such a copy ends in ProgrammingError. The factories ask UseNilMetrics() at each
 * call, so a change of its answer affects only objects made afterwards.
 */
#include "kit/legacy/metrics/counter.h"

namespace kit::legacy::metrics {

std::shared_ptr<Counter> StandardCounter::Snapshot() const {
  return std::make_shared<CounterSnapshot>(Count());
}

void CounterSnapshot::Clear() { ProgrammingError("Clear called on a CounterSnapshot"); }
void CounterSnapshot::Dec(int64_t) { ProgrammingError("Dec called on a CounterSnapshot"); }
void CounterSnapshot::Inc(int64_t) { ProgrammingError("Inc called on a CounterSnapshot"); }
std::shared_ptr<Counter> CounterSnapshot::Snapshot() const {
  return std::make_shared<CounterSnapshot>(count_);
}

std::shared_ptr<Counter> NewCounter() {
  if (UseNilMetrics()) return std::make_shared<NilCounter>();
  return std::make_shared<StandardCounter>();
}

std::shared_ptr<Gauge> StandardGauge::Snapshot() const {
  return std::make_shared<GaugeSnapshot>(Value());
}

std::shared_ptr<Gauge> GaugeSnapshot::Snapshot() const {
  return std::make_shared<GaugeSnapshot>(value_);
}
void GaugeSnapshot::Update(int64_t) { ProgrammingError("Update called on a GaugeSnapshot"); }

std::shared_ptr<Gauge> NewGauge() {
  if (UseNilMetrics()) return std::make_shared<NilGauge>();
  return std::make_shared<StandardGauge>();
}

}  // namespace kit::legacy::metrics
