// Whether a UDP reader that found its socket dry may pause before it polls again. A pause lets a
// steady stream gather in the socket's receive buffer, so that the reader wakes once a pause
// rather than once a datagram; what arrives meanwhile must fit there, or the kernel drops it.
//
// A burst (a cache flush, a timer) may come at any moment, the first after a start included,
// and as fast as the socket can be sent to: nothing before it foretells it. So no pause is longer
// than half the receive buffer holds at that rate (HeldPause, in the bytes the kernel charges):
// a burst that lands in a pause finds the room a reader who never pauses would have found, and
// a buffer that holds less than a millisecond of it (the system's default) is never paused on.
// Within that, the gauge lets a pause through only
//   - on a steady stream: one that brought at least kSteadyDatagrams in each of the last
//     kSteadySlots stretches of kSlot (1,000 a second for a whole second). Below that a pause
//     saves next to no wake-ups;
//   - where half the receive buffer holds what the socket's largest burst of the last kMemory
//     brought in as long as the pause: for each length of pause the reader may take, the gauge
//     keeps the most bytes (as the kernel charges them) read within any stretch of that length;
//   - and not within kMemory of a drop of the socket's datagrams by the kernel.
// The last two hold pauses back where senders together outrun the rate the bound assumes.
//
//   platform::net::ReadPauseGauge gauge(granted, pauses);
//   ... for each datagram read: gauge.Add(len); after each read: gauge.Read(clock.now());
//   ... at a read that left the socket dry:
//   const auto pause = gauge.Next(pauses, clock.now());  // zero: poll on the socket at once
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform::net {

// What the kernel charges a socket's receive buffer for one datagram of `len` bytes, or a little
// more: its data block, rounded up to a power of two with room for the packet's headers and
// shared info, and the packet's descriptor. Read from SO_MEMINFO on loopback (Linux 6.18), one
// datagram queued: 832 bytes for 1 or 72 bytes, 1,280 for 500, 2,304 for 1,464, 8,448 for 4,096,
// 16,640 for 9,000; this gives 1,280, 1,280, 1,280, 2,304, 8,448 and 16,640.
size_t ChargedBytes(size_t len);

// The fastest a socket can be sent to, in the bytes the kernel charges its receive buffer a
// second. On loopback (8 cores, Linux 6.18) one sender filled an empty socket with 1.4 kB
// datagrams at about 420,000 a second (0.97 GB/s charged), four senders together at up to
// 850,000 (1.95 GB/s); a 10 Gb/s link brings at most 820,000 such datagrams a second (1.9 GB/s).
// A pause that half the buffer holds at this rate is one the whole buffer holds at twice it.
inline constexpr uint64_t kTopChargedRate = 2'000'000'000;

// The longest pause, in whole milliseconds, in which datagrams coming at `rate` (charged bytes a
// second) fit in half of a receive buffer of `granted` bytes (as getsockopt(SO_RCVBUF) reports
// it): zero when not even one millisecond's do. 2 ms for 8 MiB at kTopChargedRate, none for the
// system's default of 208 KiB.
std::chrono::milliseconds HeldPause(int granted, uint64_t rate = kTopChargedRate);

class ReadPauseGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // How long a burst (and a drop) is remembered: longer than the timers exporters flush their
  // caches on (an active timeout of 30 or 60 minutes, say), so that a burst that comes back is
  // never met with a pause on a socket that a steady stream keeps busy meanwhile. It costs only
  // wake-ups: a socket that burst within it is read as a reader that never pauses reads it.
  static constexpr Clock::duration kMemory = std::chrono::hours(2);
  // A stream is steady when each of the last kSteadySlots whole stretches of kSlot brought at
  // least kSteadyDatagrams datagrams. Below that a pause saves next to no wake-ups: the reader
  // wakes for at most 1,000 datagrams a second either way.
  static constexpr std::chrono::milliseconds kSlot{100};
  static constexpr size_t kSteadySlots = 10;
  static constexpr uint32_t kSteadyDatagrams = 100;
  // The longest pause the gauge can judge, and how many lengths of pause one gauge tracks.
  static constexpr std::chrono::milliseconds kLongestPause{63};
  static constexpr size_t kMaxLengths = 4;

  // `granted`: the socket's receive buffer as getsockopt(SO_RCVBUF) reports it, which is what
  // the kernel lets the datagrams waiting there be charged. `lengths`: the pauses the reader may
  // ask about (at most kMaxLengths, each from 1 ms to kLongestPause; others are ignored), each
  // cut to HeldPause(granted, top_rate). A pause between two of them is judged on the longer one.
  // `top_rate`: the fastest the socket can be sent to (tests of the other rules set it).
  ReadPauseGauge(int granted, std::span<const std::chrono::milliseconds> lengths,
                 uint64_t top_rate = kTopChargedRate);

  // A datagram of `len` bytes read.
  void Add(size_t len) {
    pending_ += ChargedBytes(len);
    ++pending_datagrams_;
  }
  // The datagrams added since the last call were read at `now` (a clock that never goes back).
  void Read(Clock::time_point now);
  // The kernel dropped datagrams of this socket for want of room, seen at `now`.
  void Dropped(Clock::time_point now);
  // At a read that left the socket dry, after Read (or instead of it): the longest of `pauses`
  // (longest first), each cut to the held pause, that the rules above let through, or zero.
  std::chrono::milliseconds Next(std::span<const std::chrono::milliseconds> pauses,
                                 Clock::time_point now);

 private:
  // Bytes read are summed per millisecond, over the last kRing of them.
  static constexpr size_t kRing = 64;
  // The memory is kept in kBuckets stretches of kBucket, besides the current one.
  static constexpr Clock::duration kBucket = std::chrono::minutes(1);
  static constexpr size_t kBuckets = kMemory / kBucket;
  struct Bucket {
    int64_t index = -1;  // the stretch's number since the clock's epoch; -1: none
    std::array<uint64_t, kMaxLengths> most{};
  };

  // Datagrams read within one stretch of kSlot.
  struct Slot {
    int64_t index = -1;  // the stretch's number since the clock's epoch; -1: none
    uint32_t datagrams = 0;
  };

  // Moves the stretches on to the one of `now`, forgetting those older than kMemory.
  void Turn(Clock::time_point now);
  // Whether each of the kSteadySlots whole stretches before the one of `now` brought at least
  // kSteadyDatagrams.
  bool Steady(Clock::time_point now) const;

  uint64_t room_;
  std::chrono::milliseconds held_;
  size_t lengths_ = 0;
  std::array<int64_t, kMaxLengths> length_ms_{};
  // Bytes read within the last length_ms_[i] milliseconds, up to the current one.
  std::array<uint64_t, kMaxLengths> within_{};
  std::array<uint64_t, kRing> per_ms_{};
  int64_t ms_ = 0;  // the current millisecond, since the clock's epoch
  uint64_t pending_ = 0;
  uint32_t pending_datagrams_ = 0;
  // The stretches of kSlot of the last kSteadySlots and the current one, by number modulo.
  std::array<Slot, kSteadySlots + 1> slots_{};
  Bucket current_;
  std::array<Bucket, kBuckets> past_{};
  // The most of each length over past_.
  std::array<uint64_t, kMaxLengths> remembered_{};
  bool seen_ = false;  // any datagram read
  bool dropped_ = false;
  Clock::time_point last_drop_{};
};

}  // namespace platform::net
