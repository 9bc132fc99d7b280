// Hands out the local ports of client processes: from a base port upwards in fixed steps, each
// port at most once at a time, and only ports that a check finds free on the system.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

namespace common::util {

// Every client port leaves the port above it free for the client's health listener, so no
// client port lies above this one.
inline constexpr uint32_t kMaxClientPort = 65534;

// Whether a client may be given `port` now; a port it refuses is passed over.
using PortCheck = std::function<bool(uint16_t port)>;

// A check that binds what a client started on `port` binds, each socket closed at once: UDP and
// TCP on `host`:port (its flows and its "/hc") and TCP on `host`:port+1 (its health listener).
// The sockets ask for no SO_REUSEPORT, so a port that another socket holds in any way is
// refused; TCP sets SO_REUSEADDR as the client's listeners do, so that connections of an ended
// client that linger in TIME_WAIT do not hold the port. Only a port in use is refused: a host
// that does not resolve or is no address of this machine refuses none, and the client then
// reports its own failure. A port above kMaxClientPort is always refused.
PortCheck BindableOn(std::string host);

// Safe for use by several tasks at once.
class PortTracker {
 public:
  // Ports min_port, min_port + incr, ... up to the largest not above kMaxClientPort, then
  // min_port again. `incr` must be at least 1. Without `check` every port not taken is free.
  PortTracker(uint16_t min_port, uint16_t incr, PortCheck check = nullptr);

  // The next port at or after the cursor that is not taken and that the check lets through;
  // nothing when no port of the cycle is. The cursor moves past the ports the check refused.
  // `refused`, when given, is set to the number of ports the check refused on the way. A
  // released port is handed out again only when the cursor comes round to it.
  std::optional<uint16_t> GetPort(size_t* refused = nullptr);
  // Releases `port`; ports outside the cycle's range are ignored.
  void FreePort(uint32_t port);

 private:
  uint16_t Step(uint16_t port) const;

  std::unordered_set<uint16_t> isTaken_;
  uint16_t minPort_;
  uint16_t nextPort_;
  uint16_t incr_;
  PortCheck check_;
  std::mutex mux_;
};

}  // namespace common::util
