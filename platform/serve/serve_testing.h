// Helpers for the tests of TCP listeners, for test binaries only (the platform_serve_testing
// target): a peer that reads until the server closes it, a bounded wait for a condition, and
// the steps that run a process out of descriptors while a connection waits in the listener's
// backlog, with the count of accept faults over a stretch.
//
// None of them asserts: a test checks what they return once they are done, and the descriptor
// steps hand the limit back before it does (see OutOfDescriptors).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace platform::serve::testing {

// What a peer read until the server closed its connection or the bound passed.
struct Drained {
  std::string bytes;    // what came before the end (or before the bound, or `want` bytes)
  bool closed = false;  // the server closed: an orderly end of the stream or a reset
  bool reset = false;   // closed by a reset (or another error) rather than an orderly end
};

// Reads from `fd` until the server closes it, `limit` passes (in all), or `want` bytes have
// come.
inline Drained DrainUntilClosed(int fd, std::chrono::milliseconds limit, size_t want = SIZE_MAX) {
  Drained d;
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[64 * 1024];
  while (d.bytes.size() < want) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    // No byte past `want` is taken: what follows stays for the test's next read.
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - d.bytes.size()), MSG_DONTWAIT);
    if (n > 0) {
      d.bytes.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    d.closed = true;
    d.reset = n < 0;
    break;
  }
  return d;
}

// Waits until `done` holds, checking every 5 ms for at most `limit`; false when it did not hold
// in time.
template <typename F>
bool WaitFor(F done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The threads of this process now, from /proc/self/status; -1 when it cannot be read.
inline int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Connects `fd` to `port` on 127.0.0.1: connect()'s result.
inline int ConnectLoopback(int fd, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Binds `fd` to `address` (an IPv4 address of loopback, say "127.0.0.2": Linux routes all of
// 127.0.0.0/8 to lo) and port 0, so that its connection comes from another host's address:
// bind()'s result.
inline int BindSource(int fd, const char* address) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address, &a.sin_addr) != 1) return -1;
  return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
}

// Every descriptor of the process in use while a connection waits in a listener's backlog.
//
// The soft RLIMIT_NOFILE is lowered to 256 and every free descriptor below it is taken by an
// open /dev/null; then `waiting`, a socket the test made beforehand (no descriptor is left to
// make one now), connects to `port` on loopback: the kernel completes the connection, and the
// listener's accept fails for want of a descriptor until Restore().
//
// Before a test gets here, the server must have served a connection and ended it, its teardown
// included: clang's dynamic-type (vptr) check asks the kernel through a pipe whether memory is
// readable the first time the process checks an object's type against a static type, and with
// no descriptor to spare it reports the server's ordinary calls as faults. Where a connection's
// last references go after the server stops counting it (an asio strand, say), serve two in
// turn: the first one's teardown is over once the second has been served. The same holds for a
// kind of call the server would first make once descriptors are out (a logger's line with a
// number, say): the test makes one of its own before.
//
// Restore() puts the limit back first and then closes the fillers: the connection accepted then
// starts its handler (and the sanitizers' checks of a new thread, which open a pipe) with
// descriptors to spare. Call it before any assertion (the sanitizer runtimes need descriptors to
// report, and a failed ASSERT returns); the destructor calls it too.
class OutOfDescriptors {
 public:
  OutOfDescriptors(int waiting, uint16_t port) {
    if (::getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    rlimit low = old_;
    low.rlim_cur = 256;
    if (::setrlimit(RLIMIT_NOFILE, &low) != 0) return;
    lowered_ = true;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers_.push_back(fd);
    connected_ = ConnectLoopback(waiting, port);
  }
  ~OutOfDescriptors() { Restore(); }
  OutOfDescriptors(const OutOfDescriptors&) = delete;
  OutOfDescriptors& operator=(const OutOfDescriptors&) = delete;

  // Puts the limit back, then frees the fillers; true when the limit had been lowered and is
  // back as it was (false: the steps did not run, or the limit stayed low).
  bool Restore() {
    if (lowered_) restored_ = ::setrlimit(RLIMIT_NOFILE, &old_) == 0;
    lowered_ = false;
    for (int fd : fillers_) ::close(fd);
    fillers_.clear();
    return restored_;
  }

  // connect()'s result for the waiting socket: 0 when it connected.
  int connected() const { return connected_; }

 private:
  rlimit old_{};
  bool lowered_ = false;
  bool restored_ = false;
  int connected_ = -1;
  std::vector<int> fillers_;
};

// The accept faults a listener counted while descriptors were out.
struct FaultStretch {
  bool faulted = false;       // it counted 3 within 20 s
  uint64_t faults = 0;        // its count then
  uint64_t faults_later = 0;  // and 500 ms later
};

// Waits (at most 20 s) for `faults()`, a listener's count of failed accepts, to reach 3, then
// counts what it adds over 500 ms: a loop that pauses between tries adds a handful, one that
// spins hundreds of thousands.
template <typename F>
FaultStretch CountAcceptFaults(F faults) {
  FaultStretch s;
  s.faulted = WaitFor([&] { return faults() >= 3; });
  s.faults = faults();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the stretch counted
  s.faults_later = faults();
  return s;
}

}  // namespace platform::serve::testing
