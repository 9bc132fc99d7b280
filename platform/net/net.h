// Outgoing TCP and UDP sockets with bounded connect and write times.
//
//   auto addr = platform::net::Resolve("tcp", "127.0.0.1:2003");
//   auto conn = platform::net::Dial(*addr, std::chrono::seconds(5));
//   (*conn)->Write(text);  // each write may take at most the write limit
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::net {

struct Addr {
  int type = SOCK_STREAM;  // SOCK_STREAM for tcp*, SOCK_DGRAM for udp*
  sockaddr_storage storage{};
  socklen_t len = 0;
  std::string text;  // as given
};

// Resolves "host:port" ("[v6]:port" for IPv6 literals) for the network "tcp", "tcp4", "tcp6",
// "udp", "udp4" or "udp6"; the first address the resolver gives is taken.
Result<Addr> Resolve(std::string_view network, std::string_view hostport);

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  // Writes all of `data` (one datagram on a UDP socket); fails when the peer does not take it
  // within the write limit.
  Status Write(std::string_view data);
  int fd() const { return fd_; }

 private:
  friend Result<std::unique_ptr<Conn>> Dial(const Addr&, std::chrono::milliseconds,
                                            std::chrono::milliseconds);
  explicit Conn(int fd) : fd_(fd) {}
  int fd_;
};

// Whether the TCP socket `fd` is connected to itself: its local and peer addresses are one. A
// dial to a port of this host that nothing listens on can end so when the kernel happens to pick
// that very port as the dial's own (a simultaneous open with itself).
bool ConnectedToItself(int fd);

// Connects within `connect_limit`; every later write is bounded by `write_limit`. A connection
// to itself is no connection: it fails like a refused one.
Result<std::unique_ptr<Conn>> Dial(const Addr& addr, std::chrono::milliseconds connect_limit,
                                   std::chrono::milliseconds write_limit);

}  // namespace platform::net
