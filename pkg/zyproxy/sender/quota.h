// The flow quota of each sampling interval of a device.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace zyproxy::sender {

struct SamplingConfig {
  uint64_t MaxFps = 0;
  uint64_t MaxUnusedQuota = 0;
};

// Every limiter uses it: quotas are capped at 1,000,000 flows a second and nothing is carried.
inline constexpr SamplingConfig DefaultSamplingConfig{1'000'000, 0};

struct UpdatedQuotas {
  uint64_t min = 0;     // whole seconds of the interval times the device's flows per second
  uint64_t actual = 0;  // the quota of the next interval
  uint64_t carried = 0;
  uint64_t limit = 0;  // the most that may be carried
  friend bool operator==(const UpdatedQuotas&, const UpdatedQuotas&) = default;
};

// Safe for concurrent use. Products and sums saturate instead of wrapping.
class IntervalQuotaManager {
 public:
  IntervalQuotaManager(std::chrono::nanoseconds interval, SamplingConfig config,
                       uint64_t target_fps);

  // The first interval's quota: whole seconds of the interval times the device's flows per
  // second (an interval under a second gives 0).
  uint64_t MinQuota() const;
  // The next interval's quota, given the flows the last one left unused.
  UpdatedQuotas GetUpdatedQuotas(uint64_t unused_interval_quota);

 private:
  const uint64_t secs_;
  mutable std::mutex mu_;
  SamplingConfig samplingConfig_;
  uint64_t targetFPS_;
  uint64_t totalUnusedQuota_ = 0;
};

}  // namespace zyproxy::sender
