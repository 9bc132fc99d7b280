// TCP listeners: plain, with SO_REUSEPORT so several processes can hold one port, and a wrapper
// that turns on keep-alive for every accepted connection; UDP sockets with SO_REUSEPORT.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace kit::legacy::common::reuse {

// An accept that failed for want of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM):
// the listener itself is sound, and a later accept may succeed.
inline constexpr platform::ErrorKind kAcceptOutOfResources{"accept: out of resources"};

class Listener {
 public:
  virtual ~Listener() = default;
  // Waits for the next connection and returns its descriptor, which the caller then owns. A stop
  // request, or Close from another task, ends the wait with an error.
  virtual platform::Result<int> Accept(std::stop_token stop = {}) = 0;
  // The bound address as host:port ("127.0.0.1:9996", "[::]:9996").
  virtual std::string Addr() const = 0;
  virtual int Fd() const = 0;
  // Stops accepting; an Accept in progress returns.
  virtual void Close() = 0;
};

// Opens a listener: `network` is "tcp", "tcp4" or "tcp6"; `address` is host:port, where an empty
// host means every address and port 0 a free one.
using ListenFunc = std::function<platform::Result<std::unique_ptr<Listener>>(
    std::string_view network, std::string_view address)>;

// A plain TCP listener.
platform::Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                                   std::string_view address);

// A TCP listener whose socket has SO_REUSEPORT set before it is bound. A system without the
// option (ENOPROTOOPT) is not an error.
platform::Result<std::unique_ptr<Listener>> ReusableListener(std::string_view network,
                                                             std::string_view address);

// A UDP socket bound to `address` (as for ReusableListener) with SO_REUSEPORT set before the bind,
// so several sockets can share one port; `network` is "udp", "udp4" or "udp6". The caller owns
// the descriptor.
platform::Result<int> ReusablePacketSocket(std::string_view network, std::string_view address);

// The bound address of a socket as host:port; empty when it cannot be read.
std::string SocketAddr(int fd);

inline constexpr std::chrono::seconds kKeepAlivePeriod{180};

// Wraps a listener: every accepted connection gets TCP keep-alive with a period of 180 s.
class TcpKeepAliveListener : public Listener {
 public:
  explicit TcpKeepAliveListener(std::unique_ptr<Listener> inner) : inner_(std::move(inner)) {}
  platform::Result<int> Accept(std::stop_token stop = {}) override;
  std::string Addr() const override { return inner_->Addr(); }
  int Fd() const override { return inner_->Fd(); }
  void Close() override { inner_->Close(); }

 private:
  std::unique_ptr<Listener> inner_;
};

}  // namespace kit::legacy::common::reuse
