// For tests: loopback peers that collect what is sent to them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform::net::testing {

// A TCP listener on 127.0.0.1 that accepts connections one after another and keeps each one's
// bytes. With `read` false it accepts but never reads (a stalled peer).
class TcpSink {
 public:
  // Port 0 lets the kernel pick a free port, which getsockname reads back, so sinks in parallel
  // tests don't collide.
  explicit TcpSink(bool read = true, int rcvbuf = 0) : read_(read) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen, because on Linux accepted connections take their buffer size from the
    // listener. A small one makes a stalled peer's window fill sooner.
    if (rcvbuf > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 64);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, as Loop uses fd_ from its first step.
    thread_ = std::jthread([this](std::stop_token st) { Loop(st); });
  }
  ~TcpSink() {
    thread_.request_stop();
    // The join comes before the closes: until Loop has returned it may still poll fd_ or add to
    // held_, which no lock guards.
    thread_.join();
    for (int c : held_) close(c);
    close(fd_);
  }
  int port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // The bytes of each finished connection, in order.
  std::vector<std::string> Connections() const {
    std::lock_guard lock(mu_);
    return done_;
  }
  // Counts a connection as soon as it is accepted, so it can run ahead of the finished ones.
  size_t Accepted() const { return accepted_.load(); }
  // Waits (bounded) until `n` connections have finished.
  std::vector<std::string> WaitConnections(
      size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return done_.size() >= n; });
    // Returned after a timeout too, so the caller must check that it holds `n` entries.
    return done_;
  }
  bool WaitAccepted(size_t n, std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + wait;
    // Polls because Loop does not signal cv_ on an accept, only when a connection finishes.
    while (accepted_.load() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return accepted_.load() >= n;
  }

 private:
  // Serves one connection at a time; later ones wait in the listen backlog until the current one
  // ends. The 20 ms polls let a stop request be noticed even when no peer does anything.
  void Loop(std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 20) != 1) continue;
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      accepted_.fetch_add(1);
      if (!read_) {
        // Kept open but unread, so the sender's writes stall once the buffers fill. Such a
        // connection never reaches done_.
        held_.push_back(c);
        continue;
      }
      std::string data;
      char buf[65536];
      while (!st.stop_requested()) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 20) != 1) continue;
        ssize_t n = recv(c, buf, sizeof buf, 0);
        // Zero is the peer's orderly close and a negative value an error; either way the bytes so
        // far are recorded.
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
      }
      close(c);
      // Locked only once the connection is complete, so a reader of done_ never sees part of one.
      std::lock_guard lock(mu_);
      done_.push_back(std::move(data));
      cv_.notify_all();
    }
  }

  bool read_;
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> held_;
  std::atomic<size_t> accepted_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> done_;
  std::jthread thread_;
};

// A UDP socket on 127.0.0.1 that keeps every datagram.
class UdpSink {
 public:
  UdpSink() {
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 8 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Datagrams until none arrives for `quiet` (at most `wait` in all).
  std::vector<std::string> Receive(std::chrono::milliseconds quiet = std::chrono::milliseconds(300),
                                   std::chrono::milliseconds wait = std::chrono::seconds(10)) {
    std::vector<std::string> out;
    auto until = std::chrono::steady_clock::now() + wait;
    // Larger than the biggest UDP payload over IPv4 (65,507 bytes), so no datagram is cut short.
    static char buf[70000];
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(quiet.count())) != 1) {
        // Silence ends the wait only after a first datagram. With the defaults, one arriving at 2
        // s returns at about 2.3 s, while none at all returns empty after about 10 s.
        if (!out.empty()) break;
        continue;
      }
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      // Zero is a valid empty datagram, kept as an empty string.
      if (n >= 0) out.emplace_back(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace platform::net::testing
