#include "pkg/common/util/port_tracker.h"

namespace common::util {

PortTracker::PortTracker(uint16_t min_port, uint16_t incr)
    : minPort_(min_port), nextPort_(min_port), incr_(incr < 1 ? 1 : incr) {}

uint16_t PortTracker::Step(uint16_t port) const {
  const uint32_t next = uint32_t{port} + incr_;
  if (next > kMaxClientPort || next < minPort_) return minPort_;
  return static_cast<uint16_t>(next);
}

std::optional<uint16_t> PortTracker::GetPort() {
  std::lock_guard lock(mux_);
  if (minPort_ > kMaxClientPort) return std::nullopt;
  uint16_t port = nextPort_;
  if (port < minPort_ || port > kMaxClientPort) port = minPort_;
  const uint16_t start = port;
  while (isTaken_.contains(port)) {
    port = Step(port);
    if (port == start) return std::nullopt;
  }
  isTaken_.insert(port);
  nextPort_ = Step(port);
  return port;
}

void PortTracker::FreePort(uint32_t port) {
  if (port < minPort_ || port > kMaxClientPort) return;
  std::lock_guard lock(mux_);
  isTaken_.erase(static_cast<uint16_t>(port));
}

}  // namespace common::util
