// Exponentially weighted moving averages of event rates, ticked every 5 seconds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace kit::legacy::metrics {

// The tick interval that the rates assume, in seconds.
inline constexpr double kTickSeconds = 5.0;

// Smoothing factors of the 1-, 5- and 15-minute averages: 1 - e^(-5/60/N).
double Alpha1();
double Alpha5();
double Alpha15();

// The smoothed rate itself, without synchronisation; the owner serialises access.
struct EwmaRate {
  double alpha = 0;
  double rate = 0;  // events per nanosecond
  bool init = false;

  // Folds `count` events seen over one tick interval into the rate. The first tick takes the
  // instant rate as it is.
  void Tick(int64_t count) {
    double instant = static_cast<double>(count) / (kTickSeconds * 1e9);
    if (init) {
      rate += (instant - rate) * alpha;
    } else {
      init = true;
      rate = instant;
    }
  }
  double PerSecond() const { return rate * 1e9; }
};

class EWMA {
 public:
  virtual ~EWMA() = default;
  virtual double Rate() const = 0;  // events per second
  virtual std::shared_ptr<EWMA> Snapshot() const = 0;
  virtual void Tick() = 0;
  virtual void Update(int64_t n) = 0;
};

class StandardEWMA final : public EWMA {
 public:
  explicit StandardEWMA(double alpha) { rate_.alpha = alpha; }
  double Rate() const override;
  std::shared_ptr<EWMA> Snapshot() const override;
  void Tick() override;
  // Lock-free: only adds to the events not yet counted.
  void Update(int64_t n) override { uncounted_.fetch_add(n, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> uncounted_{0};
  mutable std::mutex mu_;
  EwmaRate rate_;
};

class EWMASnapshot final : public EWMA {
 public:
  explicit EWMASnapshot(double rate) : rate_(rate) {}
  double Rate() const override { return rate_; }
  std::shared_ptr<EWMA> Snapshot() const override { return std::make_shared<EWMASnapshot>(rate_); }
  void Tick() override;
  void Update(int64_t) override;

 private:
  double rate_;
};

class NilEWMA final : public EWMA {
 public:
  double Rate() const override { return 0; }
  std::shared_ptr<EWMA> Snapshot() const override { return std::make_shared<NilEWMA>(); }
  void Tick() override {}
  void Update(int64_t) override {}
};

std::shared_ptr<EWMA> NewEWMA(double alpha);
std::shared_ptr<EWMA> NewEWMA1();
std::shared_ptr<EWMA> NewEWMA5();
std::shared_ptr<EWMA> NewEWMA15();

}  // namespace kit::legacy::metrics
