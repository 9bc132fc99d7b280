// Test helpers: a stand-in of a session's datagram socket whose agent, written by the test,
// answers each request as it is written; the session reads the answers on its own clock.
#pragma once

#include <algorithm>
#include <deque>
#include <span>
#include <utility>

#include "mibwire/conn.h"
#include "mibwire/packet.h"

namespace mibwire::testing {

// The request in `data`, as the agent reads it.
inline platform::Result<SnmpPacket> DecodeRequest(std::span<const uint8_t> data) {
  SnmpPacket p;
  Bytes b(data.begin(), data.end());
  auto cursor = UnmarshalHeader(b, &p);
  if (!cursor || !UnmarshalPayload(b, *cursor, p)) return platform::Fail("bad request");
  return p;
}

// Answers queued by Answer are read in order, each at its due time on the session's clock `now`
// (which the read moves forward); a read with no answer due by its deadline fails at the deadline
// as a socket's would.
class QueuedConn : public Conn {
 public:
  explicit QueuedConn(Clock::time_point* now) : now_(now) {}

  platform::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (replies_.empty() || replies_.front().first > deadline_) {
      *now_ = std::max(*now_, deadline_);
      return platform::Fail("read udp: i/o timeout");
    }
    auto [due, r] = std::move(replies_.front());
    replies_.pop_front();
    *now_ = std::max(*now_, due);
    std::copy(r.begin(), r.end(), buf.begin());
    return r.size();
  }
  platform::Status SetDeadline(Clock::time_point d) override {
    deadline_ = d;
    return platform::Ok();
  }
  bool Stream() const override { return false; }

 protected:
  // Queues `reply`, due `after` from now on the session's clock.
  void Answer(Bytes reply, Clock::duration after = {}) {
    replies_.emplace_back(*now_ + after, std::move(reply));
  }

  Clock::time_point* now_;

 private:
  Clock::time_point deadline_;
  std::deque<std::pair<Clock::time_point, Bytes>> replies_;
};

}  // namespace mibwire::testing
