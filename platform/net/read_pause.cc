#include "platform/net/read_pause.h"

#include <algorithm>
#include <bit>

namespace platform::net {
namespace {

// Room for a packet's headers and the kernel's shared info, in the datagram's data block.
constexpr size_t kDataOverhead = 512;
// The packet's descriptor, charged besides its data.
constexpr size_t kDescriptor = 256;

}  // namespace

size_t ChargedBytes(size_t len) { return std::bit_ceil(len + kDataOverhead) + kDescriptor; }

ReadPauseGauge::ReadPauseGauge(int granted, Clock::time_point start)
    : granted_(granted), start_(start) {}

std::chrono::milliseconds ReadPauseGauge::Next(std::span<const std::chrono::milliseconds> pauses,
                                               Clock::time_point now) {
  const Clock::duration window = now - start_;
  if (!pauses.empty() && window < pauses.back()) return {};
  std::chrono::milliseconds verdict{};
  if (granted_ > 0) {
    const double room = static_cast<double>(granted_) / 2;
    using Seconds = std::chrono::duration<double>;
    const double per_second =
        static_cast<double>(charged_) / std::max(Seconds(window).count(), 1e-9);
    for (const auto pause : pauses) {
      if (per_second * Seconds(pause).count() <= room) {
        verdict = pause;
        break;
      }
    }
  }
  start_ = now;
  charged_ = 0;
  return verdict;
}

}  // namespace platform::net
