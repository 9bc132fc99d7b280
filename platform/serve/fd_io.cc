/*
 * Each transfer pairs a non-blocking socket call with a poll bounded by one absolute deadline, so
 * partial progress does not extend the time allowed. Reads wait first and then take what is there;
 * writes try first and wait only when the socket accepts no more. ReadFull repeats ReadSome under
 * the same deadline until its count is met. The peer-address functions share one getpeername
 * lookup and differ in what they add to the host text.
 */
#include "platform/serve/fd_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace platform::serve {
namespace {

// Waits until `fd` is ready for `events` or `deadline` passes: 1 ready, 0 timed out, -1 failed.
int WaitFor(int fd, short events, Deadline deadline, int* err) {
  for (;;) {
    // Rounding up keeps a last fraction from counting as expired: with 0.4 ms left, poll waits 1
    // ms instead of a timeout being returned early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    pollfd p{fd, events, 0};
    // The cap keeps the count within poll's int; a longer wait takes another turn of the loop.
    const int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
    // Errors and hang-ups count as ready too; the caller's recv or send then tells which it was.
    if (rc > 0) return 1;
    if (rc < 0 && errno != EINTR) {
      *err = errno;
      return -1;
    }
  }
}

// The peer's host and port; `zone` (when not null) gets "%<interface index>" for a link-local
// IPv6 peer, else nothing.
bool Host(int fd, std::string* host, uint16_t* port, std::string* zone = nullptr) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return false;
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    *port = ntohs(a->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      if (zone != nullptr && IN6_IS_ADDR_LINKLOCAL(&a->sin6_addr) && a->sin6_scope_id != 0) {
        *zone = "%" + std::to_string(a->sin6_scope_id);
      }
    }
    *port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  *host = text;
  return true;
}

}  // namespace

Io ReadSome(int fd, void* p, size_t n, Deadline deadline, size_t* got, int* err) {
  for (;;) {
    const int w = WaitFor(fd, POLLIN, deadline, err);
    if (w == 0) return Io::kTimeout;
    if (w < 0) return Io::kError;
    // Readiness can be gone by now, and a blocking recv would then wait past the deadline; EAGAIN
    // leads back to WaitFor instead.
    const ssize_t r = ::recv(fd, p, n, MSG_DONTWAIT);
    if (r == 0) return Io::kEof;
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      *err = errno;
      return Io::kError;
    }
    *got = static_cast<size_t>(r);
    return Io::kOk;
  }
}

Io ReadFull(int fd, void* p, size_t n, Deadline deadline, int* err) {
  auto* b = static_cast<uint8_t*>(p);
  for (size_t have = 0; have < n;) {
    size_t got = 0;
    const Io r = ReadSome(fd, b + have, n - have, deadline, &got, err);
    if (r != Io::kOk) return r;
    have += got;
  }
  return Io::kOk;
}

Io WriteAll(int fd, std::string_view data, Deadline deadline, int* err) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a closed peer into EPIPE rather than a SIGPIPE, which by default ends the
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      // A peer that has gone is kEof here, with *err set as well.
      return errno == EPIPE || errno == ECONNRESET ? Io::kEof : Io::kError;
    }
    const int w = WaitFor(fd, POLLOUT, deadline, err);
    if (w == 0) return Io::kTimeout;
    if (w < 0) return Io::kError;
  }
  return Io::kOk;
}

std::string PeerHost(int fd) {
  std::string host;
  uint16_t port = 0;
  return Host(fd, &host, &port) ? host : std::string();
}

std::string PeerSource(int fd) {
  std::string host, zone;
  uint16_t port = 0;
  return Host(fd, &host, &port, &zone) ? host + zone : std::string();
}

std::string PeerText(int fd) {
  std::string host;
  uint16_t port = 0;
  if (!Host(fd, &host, &port)) return "unknown";
  // Only IPv6 text has colons, so brackets keep its port apart.
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

}  // namespace platform::serve
