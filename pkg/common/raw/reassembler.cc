/*
 * Sorts incoming datagrams into flow data, whole frames and pieces of a split frame, and joins the
 * pieces in arrival order. Push first expires a stale frame, then lets Start open a new one or
 * Continue extend the current one; `expected_` and `buffer_` together hold the progress. Pieces
 * carry no sequence number, so their size is the sole check that they belong.
 */
#include "pkg/common/raw/reassembler.h"

#include <algorithm>

namespace common::raw {

void Reassembler::Reset() {
  buffer_.clear();
  expected_ = 0;
}

uint64_t Reassembler::FinalPieceSize() const {
  // For 66570 bytes in pieces of 4096 this is 1034; an exact multiple ends with a full piece, not
  // an empty one.
  const uint64_t rest = expected_ % options_.max_datagram;
  return rest == 0 ? options_.max_datagram : rest;
}

void Reassembler::Expire(Clock::time_point now) {
  // `last_` moves with every accepted piece, so the limit applies to the gap between pieces, not
  // to the age of the frame.
  if (InFrame() && now - last_ > options_.idle_timeout) {
    ++stats_.dropped_idle;
    Reset();
  }
}

Reassembler::Outcome Reassembler::Push(std::span<const uint8_t> datagram, Clock::time_point now) {
  Expire(now);
  if (StartsRawPacket(datagram)) {
    if (InFrame()) {
      ++stats_.dropped_superseded;
      Reset();
    }
    return Start(datagram, now);
  }
  if (InFrame()) return Continue(datagram, now);
  ++stats_.flow_datagrams;
  return {Kind::kFlow, 0, datagram};
}

Reassembler::Outcome Reassembler::Start(std::span<const uint8_t> datagram, Clock::time_point now) {
  const uint64_t total = RawPacketLen(datagram);
  // The subtraction cannot wrap, because RawPacketLen adds HeaderLen to the length field.
  if (total - HeaderLen > options_.max_length) {
    ++stats_.dropped_oversize;
    return {};
  }
  if (datagram.size() >= total) return Deliver(datagram.first(total));
  if (datagram.size() != options_.max_datagram) {
    // A frame that does not fit one datagram is always split into full-sized pieces; anything
    // shorter is a truncated frame.
    ++stats_.dropped_broken;
    return {};
  }
  expected_ = total;
  buffer_.reserve(total);
  buffer_.assign(datagram.begin(), datagram.end());
  last_ = now;
  return {};
}

Reassembler::Outcome Reassembler::Continue(std::span<const uint8_t> datagram,
                                           Clock::time_point now) {
  const uint64_t remaining = expected_ - buffer_.size();
  const uint64_t piece = std::min<uint64_t>(remaining, options_.max_datagram);
  if (datagram.size() != piece) {
    // The size of the last piece while more than one piece is still due means that one between was
    // lost, so it is dropped. Any other wrong size is passed on as flow data.
    const bool orphan = remaining > options_.max_datagram && datagram.size() == FinalPieceSize();
    ++stats_.dropped_broken;
    Reset();
    if (orphan) {
      ++stats_.dropped_pieces;
      return {};
    }
    ++stats_.flow_datagrams;
    return {Kind::kFlow, 0, datagram};
  }
  buffer_.insert(buffer_.end(), datagram.begin(), datagram.end());
  last_ = now;
  if (buffer_.size() < expected_) return {};
  Outcome out = Deliver(buffer_);
  expected_ = 0;  // the buffer stays alive until the next call, which clears it
  return out;
}

Reassembler::Outcome Reassembler::Deliver(std::span<const uint8_t> frame) {
  auto data = ExtractRawData(frame);
  if (!data) {
    ++stats_.dropped_empty;
    return {};
  }
  ++stats_.frames;
  return {Kind::kFrame, data->type, data->payload};
}

}  // namespace common::raw
