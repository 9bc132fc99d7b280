// Hands out the local ports of client processes: from a base port upwards in fixed steps, each
// port at most once at a time.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_set>

namespace common::util {

// Every client port leaves the port above it free for the client's health listener, so no
// client port lies above this one.
inline constexpr uint32_t kMaxClientPort = 65534;

// Safe for use by several tasks at once.
class PortTracker {
 public:
  // Ports min_port, min_port + incr, ... up to the largest not above kMaxClientPort, then
  // min_port again. `incr` must be at least 1.
  PortTracker(uint16_t min_port, uint16_t incr);

  // The next free port at or after the cursor; nothing when every port of the cycle is taken.
  // A released port is handed out again only when the cursor comes round to it.
  std::optional<uint16_t> GetPort();
  // Releases `port`; ports outside the cycle's range are ignored.
  void FreePort(uint32_t port);

 private:
  uint16_t Step(uint16_t port) const;

  std::unordered_set<uint16_t> isTaken_;
  uint16_t minPort_;
  uint16_t nextPort_;
  uint16_t incr_;
  std::mutex mux_;
};

}  // namespace common::util
