// Reassembly of raw frames from the datagrams of a client's flow port.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "pkg/common/raw/raw.h"

namespace common::raw {

// Turns the datagrams of one port, in arrival order, back into frames, and tells ordinary
// datagrams apart so they can go to the flow path.
//
// A frame's pieces are written one after another by a single sender, so a piece is always
// kMaxDatagram bytes except the last, which holds exactly the rest. The reader relies on that to
// notice a lost piece without swallowing the datagrams that follow it:
//   - a datagram that opens a frame while another is open starts the new frame (the open one is
//     dropped);
//   - a datagram of any other size than the next expected piece closes the open frame as broken;
//     when its size is that of the frame's final piece it is taken for that orphaned piece and
//     dropped, otherwise it is an ordinary datagram;
//   - an open frame that receives nothing for `idle_timeout` is dropped;
//   - a length field above `max_length` is refused, and bytes past the declared length are cut.
// Every drop is counted in Stats. Not thread-safe: one reader task owns it.
class Reassembler {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::chrono::nanoseconds idle_timeout = std::chrono::seconds(2);
    uint32_t max_length = kMaxLength;
    size_t max_datagram = kMaxDatagram;
  };

  struct Stats {
    uint64_t frames = 0;              // whole frames delivered
    uint64_t flow_datagrams = 0;      // datagrams passed on as ordinary datagrams
    uint64_t dropped_superseded = 0;  // open frames cut short by a new frame
    uint64_t dropped_idle = 0;        // open frames that timed out
    uint64_t dropped_broken = 0;      // frames with a missing or mis-sized piece
    uint64_t dropped_oversize = 0;    // frames whose length field is above max_length
    uint64_t dropped_empty = 0;       // frames whose length field is 0 (no type byte)
    uint64_t dropped_pieces = 0;      // orphaned pieces of broken frames
  };

  enum class Kind {
    kFlow,     // an ordinary datagram: pass it on as it is
    kPending,  // taken into an open frame, or dropped (see Stats)
    kFrame,    // a whole frame: `type` and `payload` are set
  };

  struct Outcome {
    Kind kind = Kind::kPending;
    uint8_t type = 0;
    // Points into the datagram or into the reassembler's buffer; valid until the next call.
    std::span<const uint8_t> payload;
  };

  Reassembler() : Reassembler(Options{}) {}
  explicit Reassembler(Options options) : options_(options) {}

  // Takes the next datagram of the port, received at `now`.
  Outcome Push(std::span<const uint8_t> datagram, Clock::time_point now);

  // Drops an open frame that has been idle for longer than the time-out. The reader calls it when
  // it wakes without a datagram; Push does the same check itself.
  void Expire(Clock::time_point now);

  bool InFrame() const { return expected_ != 0; }
  const Stats& stats() const { return stats_; }

 private:
  Outcome Start(std::span<const uint8_t> datagram, Clock::time_point now);
  Outcome Continue(std::span<const uint8_t> datagram, Clock::time_point now);
  Outcome Deliver(std::span<const uint8_t> frame);
  void Reset();
  uint64_t FinalPieceSize() const;

  Options options_;
  Stats stats_;
  std::vector<uint8_t> buffer_;
  uint64_t expected_ = 0;  // size of the open frame; 0 outside a frame
  Clock::time_point last_;
};

}  // namespace common::raw
