// Loopback stand-ins for tests of outgoing HTTP: a listening socket on a port the kernel picks,
// and a server whose answers are as large as a test asks.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace test::fakes {

// The first of `n` consecutive ports, from `from` upwards in steps of `stride`, that each take a
// UDP and a TCP bind on 127.0.0.1 right now and lie below `below`; 0 when none does. For tests
// that expect port numbers: ports held by another program on the machine are passed over. The
// default bound keeps them below the ephemeral range, where no outgoing connection takes one.
inline uint16_t FreePortRun(uint32_t from, int n, uint32_t stride = 8, uint32_t below = 32768) {
  for (uint32_t base = from; base + n <= below; base += stride) {
    bool free = true;
    for (int i = 0; i < n && free; ++i) {
      for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(base + i));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        free = free && fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (fd >= 0) ::close(fd);
      }
    }
    if (free) return static_cast<uint16_t>(base);
  }
  return 0;
}

struct LoopbackListener {
  int fd = -1;
  int port = 0;
};

// A TCP socket bound on 127.0.0.1 and not listening: connections to its port are refused, and
// no one else takes the port while it is held. `flags` are added to SOCK_STREAM (SOCK_CLOEXEC,
// SOCK_NONBLOCK). The caller closes `fd`.
inline LoopbackListener BindLoopback(int flags = SOCK_CLOEXEC) {
  LoopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | flags, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(l.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&a), &len);
  l.port = ntohs(a.sin_port);
  return l;
}

// A TCP socket listening on 127.0.0.1; `flags` are added to SOCK_STREAM (SOCK_CLOEXEC,
// SOCK_NONBLOCK). The caller closes `fd`.
inline LoopbackListener ListenLoopback(int backlog, int flags = SOCK_CLOEXEC) {
  LoopbackListener l = BindLoopback(flags);
  ::listen(l.fd, backlog);
  return l;
}

// An HTTP/1.1 server on 127.0.0.1, one request per connection: it reads each request whole
// (head and a Content-Length body), records its request line, and answers `status` with a body
// of `length` bytes, sent in pieces for as long as the client reads.
class BigAnswer {
 public:
  BigAnswer(int status, size_t length) : status_(status), length_(length) {
    auto l = ListenLoopback(8);
    fd_ = l.fd;
    port_ = l.port;
    thread_ = std::jthread([this](std::stop_token st) { Serve(st); });
  }
  ~BigAnswer() {
    thread_.request_stop();
    thread_.join();
    ::close(fd_);
  }
  BigAnswer(const BigAnswer&) = delete;
  BigAnswer& operator=(const BigAnswer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // The request lines of the requests read whole, in order.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Waits (at most 20 s) until `n` answers have ended, sent whole or cut off by the client.
  bool AwaitAnswers(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return answers_ >= n; });
  }
  // The body bytes the latest answer got to send.
  size_t sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  void Serve(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (ReadRequest(c, st)) Answer(c, st);
      ::close(c);
    }
  }

  bool ReadRequest(int c, const std::stop_token& st) {
    std::string in;
    while (!st.stop_requested()) {
      pollfd q{c, POLLIN, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) return false;
      in.append(tmp, n);
      const size_t end = in.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t body = 0;
      if (auto cl = in.find("Content-Length: "); cl != std::string::npos && cl < end) {
        body = std::stoul(in.substr(cl + 16));
      }
      if (in.size() < end + 4 + body) continue;
      std::lock_guard lock(mu_);
      lines_.push_back(in.substr(0, in.find("\r\n")));
      return true;
    }
    return false;
  }

  void Answer(int c, const std::stop_token& st) {
    const std::string head =
        "HTTP/1.1 " + std::to_string(status_) +
        " X\r\nConnection: close\r\nContent-Length: " + std::to_string(length_) + "\r\n\r\n";
    ::send(c, head.data(), head.size(), MSG_NOSIGNAL);
    const std::string piece(64 * 1024, 'x');
    size_t sent = 0;
    while (!st.stop_requested() && sent < length_) {
      pollfd q{c, POLLOUT, 0};
      if (::poll(&q, 1, 20) <= 0) continue;
      if (q.revents & (POLLERR | POLLHUP)) break;
      ssize_t n = ::send(c, piece.data(), std::min(piece.size(), length_ - sent), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    {
      std::lock_guard lock(mu_);
      sent_ = sent;
      ++answers_;
    }
    cv_.notify_all();
  }

  const int status_;
  const size_t length_;
  int fd_;
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  size_t sent_ = 0;
  int answers_ = 0;
  std::jthread thread_;
};

}  // namespace test::fakes
