/*
 * Judges from past reads how long a UDP reader may leave its socket unread. Added datagrams wait
 * as pending totals until Read books them at one time: into a ring of bytes per millisecond with a
 * running sum for each tracked length, into the current minute's peaks, and into the 100 ms
 * counts. Next books what is pending, then checks drops, steadiness and the peaks against half the
 * buffer. Nothing here locks, so calls on one gauge must not overlap.
 */
#include "platform/net/read_pause.h"

#include <algorithm>
#include <bit>

namespace platform::net {
namespace {

// Room for a packet's headers and the kernel's shared info, in the datagram's data block.
constexpr size_t kDataOverhead = 512;
// The packet's descriptor, charged besides its data.
constexpr size_t kDescriptor = 256;

int64_t Millis(ReadPauseGauge::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

// For 1,464 bytes: 1,976 with the overhead, rounded up to 2,048, plus 256 gives 2,304.
size_t ChargedBytes(size_t len) { return std::bit_ceil(len + kDataOverhead) + kDescriptor; }

std::chrono::milliseconds HeldPause(int granted, uint64_t rate) {
  if (granted <= 0 || rate == 0) return {};
  // Half the buffer over the bytes one millisecond brings, rounded down.
  const uint64_t room = static_cast<uint64_t>(granted) / 2;
  // Multiplying first keeps the precision: 4,194,304 * 1000 / 2,000,000,000 is 2.09, so 2 ms.
  return std::chrono::milliseconds(static_cast<int64_t>(room * 1000 / rate));
}

ReadPauseGauge::ReadPauseGauge(int granted, std::span<const std::chrono::milliseconds> lengths,
                               uint64_t top_rate)
    : room_(granted > 0 ? static_cast<uint64_t>(granted) / 2 : 0),
      held_(std::min(HeldPause(granted, top_rate), kLongestPause)) {
  for (const auto asked : lengths) {
    if (lengths_ == kMaxLengths) break;
    if (asked.count() < 1 || asked > kLongestPause) continue;
    const auto length = std::min(asked, held_);
    if (length.count() < 1) continue;
    // Cutting can make lengths equal: with an 8 MiB buffer 20 and 5 ms both become 2, and one
    // entry serves both.
    if (std::find(length_ms_.begin(), length_ms_.begin() + lengths_, length.count()) !=
        length_ms_.begin() + lengths_) {
      continue;
    }
    length_ms_[lengths_++] = length.count();
  }
}

void ReadPauseGauge::Turn(Clock::time_point now) {
  const int64_t index = now.time_since_epoch() / kBucket;
  if (index == current_.index) return;
  if (current_.index >= 0) past_[static_cast<size_t>(current_.index) % kBuckets] = current_;
  current_ = Bucket{index, {}};
  remembered_ = {};
  for (const Bucket& b : past_) {
    // A minute in which Turn did not run leaves an older entry in its place, so age is checked by
    // number.
    if (b.index < 0 || b.index < index - static_cast<int64_t>(kBuckets)) continue;
    for (size_t i = 0; i < lengths_; ++i) remembered_[i] = std::max(remembered_[i], b.most[i]);
  }
}

void ReadPauseGauge::Read(Clock::time_point now) {
  if (pending_datagrams_ == 0) return;
  Turn(now);
  const int64_t ms = Millis(now);
  // After 64 ms nothing read before is left in any stretch, as lengths end at 63. This also bounds
  // the loop below.
  if (!seen_ || ms - ms_ >= static_cast<int64_t>(kRing)) {
    per_ms_ = {};
    within_ = {};
  } else {
    // Each millisecond passed moves every length's stretch on by one: the one that falls out of
    // it is taken off. The new ones hold nothing yet.
    for (int64_t m = ms_ + 1; m <= ms; ++m) {
      for (size_t i = 0; i < lengths_; ++i) {
        // For a length of 5 at m = 105, millisecond 100 leaves and 101 to 105 remain.
        within_[i] -= per_ms_[static_cast<size_t>(m - length_ms_[i]) % kRing];
      }
      per_ms_[static_cast<size_t>(m) % kRing] = 0;
    }
  }
  if (!seen_ || ms > ms_) ms_ = ms;
  per_ms_[static_cast<size_t>(ms_) % kRing] += pending_;
  for (size_t i = 0; i < lengths_; ++i) {
    within_[i] += pending_;
    current_.most[i] = std::max(current_.most[i], within_[i]);
  }
  const int64_t slot = ms_ / kSlot.count();
  Slot& s = slots_[static_cast<size_t>(slot) % slots_.size()];
  if (s.index != slot) s = Slot{slot, 0};
  s.datagrams += pending_datagrams_;
  pending_ = 0;
  pending_datagrams_ = 0;
  seen_ = true;
}

bool ReadPauseGauge::Steady(Clock::time_point now) const {
  const int64_t slot = Millis(now) / kSlot.count();
  for (int64_t k = 1; k <= static_cast<int64_t>(kSteadySlots); ++k) {
    const Slot& s = slots_[static_cast<size_t>(slot - k) % slots_.size()];
    // A number that does not match means nothing was read in that stretch. The current, partial
    // stretch is not judged.
    if (s.index != slot - k || s.datagrams < kSteadyDatagrams) return false;
  }
  return true;
}

void ReadPauseGauge::Dropped(Clock::time_point now) {
  // The flag is needed because a zero last_drop_ may itself lie within kMemory of a clock still
  // near its epoch.
  dropped_ = true;
  last_drop_ = now;
}

std::chrono::milliseconds ReadPauseGauge::Next(std::span<const std::chrono::milliseconds> pauses,
                                               Clock::time_point now) {
  Read(now);
  // Read returns early when nothing is pending, so without this call expired peaks would still
  // count.
  Turn(now);
  if (room_ == 0 || !seen_) return {};
  if (dropped_ && now - last_drop_ < kMemory) return {};
  if (!Steady(now)) return {};
  for (const auto asked : pauses) {
    const auto pause = std::min(asked, held_);
    // The shortest length tracked that covers the pause.
    size_t covering = lengths_;
    for (size_t i = 0; i < lengths_; ++i) {
      if (length_ms_[i] >= pause.count() &&
          (covering == lengths_ || length_ms_[i] < length_ms_[covering])) {
        covering = i;
      }
    }
    if (covering == lengths_ || pause.count() <= 0) continue;
    if (std::max(remembered_[covering], current_.most[covering]) <= room_) return pause;
  }
  return {};
}

}  // namespace platform::net
