/*
 * Opens TCP and UDP sockets from a network name and a host:port string. The openers all go through
 * BindSocket, which resolves the address and tries each result until one binds. For TCP the
 * descriptor then passes to a SocketListener, which owns it and can be woken from a blocked
 * accept; for UDP it goes bare to the caller. The keep-alive wrapper only adds options to
 * descriptors that its inner listener has accepted.
 */
#include "kit/legacy/common/reuse/reuse.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

namespace kit::legacy::common::reuse {
namespace {

platform::Error Errno(const std::string& op, int err) {
  return platform::Error(op + ": " + std::strerror(err));
}

// IPv6 hosts get brackets, so the last colon separates the port and BindSocket can parse the
// result again. A family other than AF_INET6 is read as IPv4.
std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(a->sin6_port));
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(a->sin_port));
}

class SocketListener : public Listener {
 public:
  explicit SocketListener(int fd) : fd_(fd) {}
  ~SocketListener() override {
    // No Accept may still be running here: once the descriptor is closed, the kernel can give its
    // number to another file.
    Close();
    ::close(fd_);
  }

  platform::Result<int> Accept(std::stop_token stop) override {
    // Shutting the socket down wakes a blocked accept.
    std::stop_callback on_stop(stop, [this] { Close(); });
    for (;;) {
      // A stop requested before the call runs the callback as it is constructed, so this check
      // returns before blocking. The stop closes the listener for good, and later calls fail here
      // too.
      if (closed_) return platform::Fail("accept: use of closed listener");
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      // A signal, or a peer that gave up while queued, says nothing about the listener, so the
      // wait goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // The shutdown makes accept4 fail with an ordinary errno; the flag tells a deliberate close
      // from a real fault.
      if (closed_) return platform::Fail("accept: use of closed listener");
      const int err = errno;
      // The error kind lets a caller pause and try again instead of giving the listener up.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        return platform::Fail(Errno("accept", err).What(), &kAcceptOutOfResources);
      }
      return platform::Fail(Errno("accept", err));
    }
  }

  std::string Addr() const override { return SocketAddr(fd_); }
  int Fd() const override { return fd_; }
  void Close() override {
    // Only the first call shuts the socket down. The descriptor stays open until destruction, so
    // an Accept on another thread never uses a number that has been reassigned.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Opens and binds a socket of `type` (SOCK_STREAM: also listens) and returns its descriptor.
platform::Result<int> BindSocket(std::string_view network, std::string_view address,
                                 bool reuse_port, int type) {
  // The socket type fixes the accepted prefix: with SOCK_STREAM, "tcp4" selects AF_INET, while
  // "udp" and "tcp5" fall through to the error.
  const std::string_view proto = type == SOCK_STREAM ? "tcp" : "udp";
  int family;
  if (network == proto) {
    family = AF_UNSPEC;
  } else if (network.size() == 4 && network.substr(0, 3) == proto && network[3] == '4') {
    family = AF_INET;
  } else if (network.size() == 4 && network.substr(0, 3) == proto && network[3] == '6') {
    family = AF_INET6;
  } else {
    return platform::Fail("listen " + std::string(network) + ": unknown network");
  }
  const std::string addr(address);
  // Splitting at the last colon keeps IPv6 hosts whole: "[::1]:80" gives host "[::1]", stripped to
  // "::1" below, and port "80".
  const auto colon = addr.rfind(':');
  if (colon == std::string::npos) return platform::Fail("listen " + addr + ": missing port");
  std::string host = addr.substr(0, colon);
  const std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = type;
  // AI_PASSIVE turns a null host into the wildcard address; AI_NUMERICSERV rejects service names
  // as ports.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = family;
  if (host.empty() && family == AF_UNSPEC) hints.ai_family = AF_INET6;  // dual stack below
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // On a host where the IPv6 wildcard cannot be resolved, the IPv4 one is tried.
  if (rc != 0 && host.empty() && family == AF_UNSPEC) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return platform::Fail("listen " + addr + ": " + gai_strerror(rc));

  // Holds the latest failure, which is reported only if no address works.
  platform::Error last("listen " + addr + ": no address");
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Errno("listen " + addr, errno);
      continue;
    }
    const int one = 1, zero = 0;
    // Lets a restarted server bind while old connections on the port are still in TIME_WAIT.
    if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Clearing IPV6_V6ONLY lets an IPv6 wildcard socket take IPv4 peers as well; "tcp6" and "udp6"
    // skip this and keep the system's default.
    if (ai->ai_family == AF_INET6 && family == AF_UNSPEC) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (reuse_port && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0 &&
        errno != ENOPROTOOPT) {
      last = Errno("listen " + addr + ": SO_REUSEPORT", errno);
      ::close(fd);
      continue;
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 ||
        (type == SOCK_STREAM && ::listen(fd, SOMAXCONN) != 0)) {
      last = Errno("listen " + addr, errno);
      ::close(fd);
      continue;
    }
    ::freeaddrinfo(res);
    return fd;
  }
  ::freeaddrinfo(res);
  return platform::Fail(last);
}

platform::Result<std::unique_ptr<Listener>> DoListen(std::string_view network,
                                                     std::string_view address, bool reuse_port) {
  auto fd = BindSocket(network, address, reuse_port, SOCK_STREAM);
  if (!fd) return platform::Fail(fd.error());
  return std::unique_ptr<Listener>(new SocketListener(*fd));
}

}  // namespace

platform::Result<std::unique_ptr<Listener>> Listen(std::string_view network,
                                                   std::string_view address) {
  return DoListen(network, address, false);
}

platform::Result<std::unique_ptr<Listener>> ReusableListener(std::string_view network,
                                                             std::string_view address) {
  return DoListen(network, address, true);
}

platform::Result<int> ReusablePacketSocket(std::string_view network, std::string_view address) {
  return BindSocket(network, address, true, SOCK_DGRAM);
}

std::string SocketAddr(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return FormatAddr(ss);
}

platform::Result<int> TcpKeepAliveListener::Accept(std::stop_token stop) {
  auto c = inner_->Accept(stop);
  if (!c) return c;
  const int one = 1;
  // The first probe goes out after 180 s of silence and further ones 180 s apart; how many may go
  // unanswered is left to the system. The connection is returned whatever the option calls yield.
  const int period = static_cast<int>(kKeepAlivePeriod.count());
  ::setsockopt(*c, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(*c, IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period);
  ::setsockopt(*c, IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period);
  return c;
}

}  // namespace kit::legacy::common::reuse
