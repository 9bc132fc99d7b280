/*
 * Works out how many flows a device may pass in each interval: whole seconds times its rate, plus
 * carried unused quota, within the configured caps. The lock guards the carry from one update to
 * the next.
 */
#include "pkg/zyproxy/sender/quota.h"

#include <algorithm>
#include <limits>

namespace zyproxy::sender {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

uint64_t Mul(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}
uint64_t Add(uint64_t a, uint64_t b) {
  uint64_t r;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}

// Drops the fraction, so 1.5 s counts as 1. Zero or negative lengths give 0, since converting a
// negative double to unsigned is undefined.
uint64_t WholeSeconds(std::chrono::nanoseconds d) {
  const double secs = std::chrono::duration<double>(d).count();
  return secs <= 0 ? 0 : static_cast<uint64_t>(secs);
}

}  // namespace

IntervalQuotaManager::IntervalQuotaManager(std::chrono::nanoseconds interval, SamplingConfig config,
                                           uint64_t target_fps)
    : secs_(WholeSeconds(interval)), samplingConfig_(config), targetFPS_(target_fps) {}

uint64_t IntervalQuotaManager::MinQuota() const {
  std::lock_guard lock(mu_);
  return Mul(secs_, targetFPS_);
}

UpdatedQuotas IntervalQuotaManager::GetUpdatedQuotas(uint64_t unused) {
  std::lock_guard lock(mu_);
  const uint64_t min_quota = Mul(secs_, targetFPS_);
  const uint64_t max_quota = Mul(secs_, samplingConfig_.MaxFps);
  // For 15 s at 100 flows a second with nothing carried, available and actual are both 1,500.
  const uint64_t available =
      Add(std::min(samplingConfig_.MaxUnusedQuota, Add(unused, totalUnusedQuota_)), min_quota);
  const uint64_t actual = std::min(max_quota, available);
  // Only what the cap cut off is carried on; it joins the next call's unused flows.
  totalUnusedQuota_ = available - actual;
  return {min_quota, actual, totalUnusedQuota_, samplingConfig_.MaxUnusedQuota};
}

}  // namespace zyproxy::sender
