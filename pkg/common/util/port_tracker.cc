#include "pkg/common/util/port_tracker.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace common::util {
namespace {

// Whether a socket of `type` binds `ai`'s address with `port`, or fails for another reason than
// the port being in use (an address not of this host, no socket to be had), which the client
// then meets and reports itself; the socket is closed again.
bool Binds(const addrinfo& ai, int type, uint16_t port) {
  sockaddr_storage addr{};
  memcpy(&addr, ai.ai_addr, ai.ai_addrlen);
  if (addr.ss_family == AF_INET) {
    reinterpret_cast<sockaddr_in*>(&addr)->sin_port = htons(port);
  } else if (addr.ss_family == AF_INET6) {
    reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port = htons(port);
  } else {
    return true;  // no port of ours to check
  }
  const int fd = socket(addr.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;
  if (type == SOCK_STREAM) {
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  const bool in_use =
      bind(fd, reinterpret_cast<const sockaddr*>(&addr), ai.ai_addrlen) != 0 && errno == EADDRINUSE;
  close(fd);
  return !in_use;
}

}  // namespace

PortCheck BindableOn(std::string host) {
  return [host = std::move(host)](uint16_t port) {
    // A port with none above it leaves the client no port for its health listener.
    if (port > kMaxClientPort) return false;
    // "[v6]" as a host is the address inside the brackets.
    std::string name = host;
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
      name = name.substr(1, name.size() - 2);
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    if (getaddrinfo(name.empty() ? nullptr : name.c_str(), "0", &hints, &res) != 0 ||
        res == nullptr) {
      return true;
    }
    // The client listens on the first address the host resolves to.
    const addrinfo& ai = *res;
    const bool free = Binds(ai, SOCK_DGRAM, port) && Binds(ai, SOCK_STREAM, port) &&
                      Binds(ai, SOCK_STREAM, static_cast<uint16_t>(port + 1));
    freeaddrinfo(res);
    return free;
  };
}

PortTracker::PortTracker(uint16_t min_port, uint16_t incr, PortCheck check)
    : minPort_(min_port),
      nextPort_(min_port),
      incr_(incr < 1 ? 1 : incr),
      check_(std::move(check)) {}

uint16_t PortTracker::Step(uint16_t port) const {
  const uint32_t next = uint32_t{port} + incr_;
  if (next > kMaxClientPort || next < minPort_) return minPort_;
  return static_cast<uint16_t>(next);
}

std::optional<uint16_t> PortTracker::GetPort(size_t* refused) {
  if (refused != nullptr) *refused = 0;
  std::lock_guard lock(mux_);
  if (minPort_ > kMaxClientPort) return std::nullopt;
  uint16_t port = nextPort_;
  if (port < minPort_ || port > kMaxClientPort) port = minPort_;
  const uint16_t start = port;
  while (true) {
    if (!isTaken_.contains(port)) {
      if (!check_ || check_(port)) break;
      if (refused != nullptr) ++*refused;
    }
    port = Step(port);
    if (port == start) {
      // Every port refused or taken: the cursor stays, so that a later call looks again from
      // where this one began.
      return std::nullopt;
    }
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
