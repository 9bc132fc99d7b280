/*
 * Resolves addresses and opens sockets whose waits are bounded. Resolve turns a network name and
 * "host:port" into an Addr; Dial connects to it without blocking, waits up to the connect limit,
 * then makes the socket blocking with a send timeout. Conn::Write depends on that timeout to
 * notice a stalled peer. Conn closes the descriptor when destroyed.
 */
#include "platform/net/net.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::net {
namespace {

std::string Errno(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

Result<Addr> Resolve(std::string_view network, std::string_view hostport) {
  Addr a;
  a.text = std::string(hostport);
  int family = AF_UNSPEC;
  if (network == "tcp" || network == "tcp4" || network == "tcp6") {
    a.type = SOCK_STREAM;
  } else if (network == "udp" || network == "udp4" || network == "udp6") {
    a.type = SOCK_DGRAM;
  } else {
    return Fail("unknown network " + std::string(network));
  }
  // The name is one of the six accepted above, so it is not empty. Without a digit either address
  // family will do.
  if (network.back() == '4') family = AF_INET;
  if (network.back() == '6') family = AF_INET6;
  // The last colon, so that "[::1]:80" splits into "[::1]" and "80".
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail("address " + a.text + ": missing port in address");
  }
  std::string host(hostport.substr(0, colon));
  std::string port(hostport.substr(colon + 1));
  // getaddrinfo takes IPv6 addresses without the brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = a.type;
  // The port must be a number; a service name is refused.
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // With a null host and no AI_PASSIVE, getaddrinfo gives the loopback address, so ":80" means
  // this machine.
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Fail("lookup " + a.text + ": " + gai_strerror(rc));
  }
  // Only the first address found is used, copied out before the list is freed.
  std::memcpy(&a.storage, res->ai_addr, res->ai_addrlen);
  a.len = res->ai_addrlen;
  freeaddrinfo(res);
  return a;
}

Conn::~Conn() { close(fd_); }

Status Conn::Write(std::string_view data) {
  size_t off = 0;
  do {
    // send may take part of the data, hence the offset. MSG_NOSIGNAL turns a closed peer into an
    // error instead of a SIGPIPE, which would by default end the process.
    ssize_t n = send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // On a blocking socket this means the send timeout ran out; earlier parts of the data may
      // already have gone.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return Fail("write: i/o timeout");
      return Fail(Errno("write", errno));
    }
    off += static_cast<size_t>(n);
  } while (off < data.size());
  return Ok();
}

// A TCP connect to an unused local port can meet itself when the kernel picks that same port as
// the source; both ends then have one address.
bool ConnectedToItself(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t local_len = sizeof local, peer_len = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
    return false;
  }
  return local_len == peer_len && std::memcmp(&local, &peer, local_len) == 0;
}

Result<std::unique_ptr<Conn>> Dial(const Addr& addr, std::chrono::milliseconds connect_limit,
                                   std::chrono::milliseconds write_limit) {
  int fd = socket(addr.storage.ss_family, addr.type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Errno("socket", errno));
  // Owns the descriptor from here on, so each early return below closes it.
  std::unique_ptr<Conn> conn(new Conn(fd));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr.storage), addr.len) != 0) {
    if (errno != EINPROGRESS) return Fail(Errno("dial " + addr.text, errno));
    pollfd p{fd, POLLOUT, 0};
    int rc = poll(&p, 1, static_cast<int>(connect_limit.count()));
    if (rc == 0) return Fail("dial " + addr.text + ": i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    // A socket also turns writable when the attempt failed; the pending error tells which, with 0
    // for connected.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (rc < 0) err = errno;
    if (err != 0) return Fail(Errno("dial " + addr.text, err));
  }
  // Nobody was listening, so it is reported as a refused connection.
  if (addr.type == SOCK_STREAM && ConnectedToItself(fd)) {
    return Fail(Errno("dial " + addr.text, ECONNREFUSED));
  }
  // Back to blocking writes, each bounded by the write limit.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // A limit of 1500 ms becomes 1 second and 500000 microseconds.
  timeval tv{};
  tv.tv_sec = write_limit.count() / 1000;
  tv.tv_usec = (write_limit.count() % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return conn;
}

}  // namespace platform::net
