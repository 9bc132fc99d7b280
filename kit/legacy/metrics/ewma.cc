/*
 * Turns event counts into smoothed per-second rates. Update() gathers events in an atomic without
 * locking; Tick() drains them and folds them into rate_ under the mutex that Rate() also takes.
 * The rate moves only on Tick(), so something must call it every kTickSeconds.
 */
#include "kit/legacy/metrics/ewma.h"

#include <cmath>

#include "kit/legacy/metrics/metric.h"

namespace kit::legacy::metrics {

// With 5-second ticks this is 1 - e^(-1/12), about 0.080, against 0.0165 and 0.0055 for the two
// longer averages: the longer the window, the less one tick moves the rate.
double Alpha1() { return 1 - std::exp(-kTickSeconds / 60 / 1); }
double Alpha5() { return 1 - std::exp(-kTickSeconds / 60 / 5); }
double Alpha15() { return 1 - std::exp(-kTickSeconds / 60 / 15); }

double StandardEWMA::Rate() const {
  std::lock_guard lock(mu_);
  return rate_.PerSecond();
}

std::shared_ptr<EWMA> StandardEWMA::Snapshot() const {
  return std::make_shared<EWMASnapshot>(Rate());
}

void StandardEWMA::Tick() {
  // Events added between the read and the subtraction stay for the next tick.
  int64_t count = uncounted_.load(std::memory_order_relaxed);
  uncounted_.fetch_sub(count, std::memory_order_relaxed);
  std::lock_guard lock(mu_);
  rate_.Tick(count);
}

void EWMASnapshot::Tick() { ProgrammingError("Tick called on an EWMASnapshot"); }
void EWMASnapshot::Update(int64_t) { ProgrammingError("Update called on an EWMASnapshot"); }

std::shared_ptr<EWMA> NewEWMA(double alpha) {
  if (UseNilMetrics()) return std::make_shared<NilEWMA>();
  return std::make_shared<StandardEWMA>(alpha);
}
std::shared_ptr<EWMA> NewEWMA1() { return NewEWMA(Alpha1()); }
std::shared_ptr<EWMA> NewEWMA5() { return NewEWMA(Alpha5()); }
std::shared_ptr<EWMA> NewEWMA15() { return NewEWMA(Alpha15()); }

}  // namespace kit::legacy::metrics
