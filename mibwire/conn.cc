/*
 * Gives sockets reads and writes that block up to a deadline. The descriptors are non-blocking, so
 * each transfer first polls in Wait for the time left and only then calls send or recv. Dial
 * resolves a name, tries its addresses in turn and wraps the first that connects, while ConnFromFd
 * wraps a descriptor already connected. Either way the FdConn owns the descriptor and closes it
 * when destroyed.
 */
#include "mibwire/conn.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace mibwire {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

namespace {

class FdConn : public Conn {
 public:
  FdConn(int fd, bool stream) : fd_(fd), stream_(stream) {
    // Dial's sockets already have this flag, but one given to ConnFromFd may not, and a blocking
    // send or recv could outlast the deadline.
    fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  }
  ~FdConn() override { close(fd_); }

  Status Write(std::span<const uint8_t> data) override {
    size_t done = 0;
    do {
      if (auto s = Wait(POLLOUT, "write"); !s) return s;
      // Without MSG_NOSIGNAL, writing to a stream whose peer has gone would raise SIGPIPE instead
      // of returning EPIPE.
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(fmt::format("write: {}", std::strerror(errno)));
      }
      // A stream may accept only part of the data, say 600 of 1000 octets; the next round then
      // sends the other 400 from offset 600.
      done += static_cast<size_t>(n);
    } while (stream_ && done < data.size());
    return Ok();
  }

  Result<size_t> Read(std::span<uint8_t> buf) override {
    while (true) {
      if (auto s = Wait(POLLIN, "read"); !s) return platform::Fail(s.error());
      const ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return Fail(fmt::format("read: {}", std::strerror(errno)));
      }
      // Zero means the end only on a stream; on a datagram socket it is an empty datagram and is
      // returned as 0.
      if (n == 0 && stream_) return Fail(kEof);
      return static_cast<size_t>(n);
    }
  }

  Status SetDeadline(Clock::time_point deadline) override {
    deadline_ = deadline;
    return Ok();
  }

  bool Stream() const override { return stream_; }

 private:
  Status Wait(short events, const char* op) {
    while (true) {
      // Rounds up so that 0.3 ms left still polls for 1 ms; rounding down would give 0 and a
      // timeout before the deadline.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
      if (left.count() <= 0) return Fail(fmt::format("{}: i/o timeout", op));
      pollfd p{fd_, events, 0};
      // The cap keeps the default deadline, the clock's maximum, within poll's int; after 2^30 ms,
      // about 12.4 days, the loop works out the time left and polls again.
      const int r = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1 << 30)));
      if (r > 0) return Ok();
      if (r < 0 && errno != EINTR) return Fail(fmt::format("{}: {}", op, std::strerror(errno)));
    }
  }

  int fd_;
  bool stream_;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace

std::unique_ptr<Conn> ConnFromFd(int fd, bool stream) {
  return std::make_unique<FdConn>(fd, stream);
}

Result<std::unique_ptr<Conn>> Dial(std::string_view network, std::string_view address,
                                   std::chrono::nanoseconds timeout) {
  addrinfo hints{};
  if (network == "udp" || network == "tcp") {
    hints.ai_family = AF_UNSPEC;
  } else if (network == "udp4" || network == "tcp4") {
    hints.ai_family = AF_INET;
  } else if (network == "udp6" || network == "tcp6") {
    hints.ai_family = AF_INET6;
  } else {
    return Fail(fmt::format("dial {} {}: unknown network {}", network, address, network));
  }
  const bool stream = network.starts_with("tcp");
  hints.ai_socktype = stream ? SOCK_STREAM : SOCK_DGRAM;
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return Fail(fmt::format("dial {} {}: missing port in address", network, address));
  }
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo* list = nullptr;
  if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(fmt::format("dial {} {}: lookup {}: {}", network, address, host, gai_strerror(rc)));
  }
  std::string last = "no address";
  // All addresses share this one deadline, and the lookup above is not counted in it.
  const auto deadline = Conn::Clock::now() + timeout;
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const int fd =
        socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      last = std::strerror(errno);
      continue;
    }
    int rc = connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc < 0 && errno == EINPROGRESS) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - Conn::Clock::now()).count();
      pollfd p{fd, POLLOUT, 0};
      if (left > 0 && poll(&p, 1, static_cast<int>(left)) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        // Writability only says that the connect has finished; SO_ERROR tells whether it worked,
        // and goes into errno for the message below.
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        rc = err == 0 ? 0 : -1;
        errno = err;
      } else {
        rc = -1;
        errno = ETIMEDOUT;
      }
    }
    if (rc == 0) {
      freeaddrinfo(list);
      return std::unique_ptr<Conn>(std::make_unique<FdConn>(fd, stream));
    }
    // Taken before close, which may change errno.
    last = errno == ETIMEDOUT ? "i/o timeout" : std::strerror(errno);
    close(fd);
  }
  freeaddrinfo(list);
  return Fail(fmt::format("dial {} {}: {}", network, address, last));
}

}  // namespace mibwire
