// Whether a UDP reader that found its socket dry may pause before it polls again. A pause lets a
// steady stream gather in the socket's receive buffer, so that the reader wakes once a pause
// rather than once a datagram; what arrives meanwhile must fit there, or the kernel drops it. The
// gauge measures the stream the reader has taken since its last verdict and lets a pause through
// only when, at that rate, what the pause gathers takes at most half of the receive buffer; a
// stream faster than that is read on at once, as a reader that never pauses would.
//
//   platform::net::ReadPauseGauge gauge(granted, clock.now());
//   ... for each datagram read: gauge.Add(len);
//   ... at a read that left the socket dry:
//   const auto pause = gauge.Next(pauses, clock.now());  // zero: poll on the socket at once
#pragma once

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

class ReadPauseGauge {
 public:
  using Clock = std::chrono::steady_clock;

  // `granted`: the socket's receive buffer as getsockopt(SO_RCVBUF) reports it, which is what
  // the kernel lets the datagrams waiting there be charged. The first window starts at `start`.
  ReadPauseGauge(int granted, Clock::time_point start);

  // A datagram of `len` bytes read.
  void Add(size_t len) { charged_ += ChargedBytes(len); }

  // At a read that left the socket dry: the longest of `pauses` (longest first) during which the
  // stream, at its rate since the window started, brings at most half of the receive buffer,
  // or zero. A window shorter than the shortest of `pauses` says too little of the rate (a read
  // right after the last one, say): no pause, and the window goes on. Otherwise a new window
  // starts at `now`, so that each verdict is on the stream as it is now. Half the buffer leaves
  // room for a stream that sends twice as fast during the pause as before it (exporters send in
  // bursts), and for datagrams the kernel charges more than ChargedBytes says.
  std::chrono::milliseconds Next(std::span<const std::chrono::milliseconds> pauses,
                                 Clock::time_point now);

 private:
  int granted_;
  Clock::time_point start_;
  uint64_t charged_ = 0;
};

}  // namespace platform::net
