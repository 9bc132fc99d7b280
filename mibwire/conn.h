// Connected sockets for a session: a datagram or stream socket with a deadline on its reads and
// writes.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace mibwire {

// End of stream on a stream socket.
inline constexpr platform::ErrorKind kEof{"EOF"};

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Conn() = default;
  // Sends all of `data` (one datagram on a datagram socket).
  virtual platform::Status Write(std::span<const uint8_t> data) = 0;
  // One read into `buf`: the number of bytes read; kEof at the end of a stream; past the
  // deadline an error whose text contains "i/o timeout".
  virtual platform::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // The deadline of every later read and write.
  virtual platform::Status SetDeadline(Clock::time_point deadline) = 0;
  virtual bool Stream() const = 0;
};

// Dials `network` ("udp", "udp4", "udp6", "tcp", "tcp4", "tcp6") at "host:port" or
// "[v6-literal]:port", giving up after `timeout`.
platform::Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                             std::chrono::nanoseconds timeout);

// A Conn over a socket the caller already holds (connected); it takes ownership of `fd`.
std::unique_ptr<Conn> ConnFromFd(int fd, bool stream);

}  // namespace mibwire
