#include "platform/net/socket_drops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/net/read_pause.h"

namespace platform::net {
namespace {

// A read's header whose control buffer holds one message of `level`/`type` with `count`, or
// none when `count` is empty.
struct Header {
  Header(std::optional<uint32_t> count, int level = SOL_SOCKET, int type = SO_RXQ_OVFL) {
    h.msg_control = control.bytes;
    h.msg_controllen = 0;
    if (!count) return;
    h.msg_controllen = sizeof control.bytes;
    cmsghdr* c = CMSG_FIRSTHDR(&h);
    c->cmsg_level = level;
    c->cmsg_type = type;
    c->cmsg_len = CMSG_LEN(sizeof(uint32_t));
    std::memcpy(CMSG_DATA(c), &*count, sizeof *count);
  }
  DropCountControl control{};
  msghdr h{};
};

TEST(DropCounterTest, CountsWhatTheRunningCountGrewBy) {
  struct Step {
    std::optional<uint32_t> carried;
    uint32_t drops;
    int type = SO_RXQ_OVFL;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"none dropped yet", {{std::nullopt, 0}, {std::nullopt, 0}}},
      {"first drops", {{std::nullopt, 0}, {5, 5}}},
      {"grows and holds", {{3, 3}, {3, 0}, {10, 7}, {10, 0}}},
      {"wraps past 2^32", {{0xfffffff0u, 0xfffffff0u}, {5, 21}}},
      {"another control message", {{7, 0, SO_TIMESTAMP}, {2, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DropCounter counter;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      Header m(c.steps[i].carried, SOL_SOCKET, c.steps[i].type);
      EXPECT_EQ(counter.Read(m.h), c.steps[i].drops) << "step " << i;
    }
  }
}

// A socket with the smallest receive buffer takes bursts it does not read: what it could not
// hold is what the datagrams read after them tell of, and what the socket tells when asked.
TEST(DropCounterTest, CountsTheDatagramsAFullSocketLost) {
  const int rx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int tx = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  ASSERT_GE(tx, 0);
  const int smallest = 1;  // the kernel grants its least: a few datagrams
  ASSERT_EQ(::setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest), 0);
  ASSERT_TRUE(EnableDropCount(rx));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len), 0);

  const std::vector<char> datagram(200, 'x');
  int sent = 0;
  auto send = [&] {
    ASSERT_EQ(::sendto(tx, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&a),
                       sizeof a),
              static_cast<ssize_t>(datagram.size()));
    ++sent;
  };
  DropCounter counter;
  uint64_t drops = 0;
  int received = 0;
  // Reads what the socket holds; with `wait`, waits (bounded) for at least one datagram first.
  auto read_all = [&](bool wait) {
    if (wait) {
      pollfd p{rx, POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    }
    for (;;) {
      char buf[512];
      iovec iov{buf, sizeof buf};
      DropCountControl control;
      msghdr h{};
      h.msg_iov = &iov;
      h.msg_iovlen = 1;
      h.msg_control = control.bytes;
      h.msg_controllen = sizeof control.bytes;
      if (::recvmsg(rx, &h, MSG_DONTWAIT) < 0) break;
      ++received;
      drops += counter.Read(h);
    }
  };
  // Twice: the second burst's count comes on top of the first one's.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const int lost_before = sent - received;
    for (int i = 0; i < 200; ++i) send();
    read_all(/*wait=*/true);
    // The count of those lost comes with the next datagram the socket takes.
    send();
    read_all(/*wait=*/true);
    EXPECT_GT(sent - received, lost_before);
    EXPECT_EQ(drops, static_cast<uint64_t>(sent - received));
    // The socket itself tells the same count at once.
    EXPECT_EQ(DropsNow(rx), std::optional<uint32_t>(sent - received));
  }
  ::close(rx);
  ::close(tx);
}

// A socket with the smallest receive buffer, a sender, and reads that report what they took.
class TinySocket {
 public:
  TinySocket() {
    rx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tx_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    wake_ = ::eventfd(0, EFD_CLOEXEC);
    const int smallest = 1;  // the kernel grants its least: a few datagrams
    ::setsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &smallest, sizeof smallest);
    socklen_t len = sizeof granted_;
    ::getsockopt(rx_, SOL_SOCKET, SO_RCVBUF, &granted_, &len);
    a_.sin_family = AF_INET;
    a_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rx_, reinterpret_cast<sockaddr*>(&a_), sizeof a_);
    len = sizeof a_;
    ::getsockname(rx_, reinterpret_cast<sockaddr*>(&a_), &len);
  }
  ~TinySocket() {
    ::close(rx_);
    ::close(tx_);
    ::close(wake_);
  }
  bool Ok() const { return rx_ >= 0 && tx_ >= 0 && wake_ >= 0 && granted_ > 0 && a_.sin_port; }
  int fd() const { return rx_; }
  int wake() const { return wake_; }
  int granted() const { return granted_; }
  // `n` datagrams of 200 bytes, far more than the buffer holds when n is 200.
  void Send(int n) {
    const std::vector<char> datagram(200, 'x');
    for (int i = 0; i < n; ++i) {
      ::sendto(tx_, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&a_),
               sizeof a_);
    }
  }
  // One datagram read without waiting: its charge, or none when the socket is dry.
  std::optional<uint64_t> ReadOne() {
    char buf[512];
    if (::recv(rx_, buf, sizeof buf, MSG_DONTWAIT) < 0) return std::nullopt;
    return ChargedBytes(200);
  }
  uint32_t Drops() const { return DropsNow(rx_).value_or(0); }

 private:
  int rx_, tx_, wake_;
  int granted_ = 0;
  sockaddr_in a_{};
};

// The drops a pause let happen are those from its start until the reader caught up with it: a
// read that left the socket dry, or reads that took as much as the buffer holds. Drops after
// that, and drops with no pause before them, are the reader's own.
TEST(PauseDropsTest, APausesDropsLastUntilTheReaderCaughtUp) {
  TinySocket s;
  ASSERT_TRUE(s.Ok());
  PauseDrops pauses(s.fd(), s.granted());
  // Reads until the socket is dry, telling each read: what the pause's drops came to.
  auto read_dry = [&] {
    uint32_t told = 0;
    while (const auto charged = s.ReadOne()) told += pauses.Read(*charged, false);
    return told + pauses.Read(0, true);
  };

  // No pause: a full socket's drops are not a pause's.
  s.Send(200);
  EXPECT_EQ(read_dry(), 0u);
  EXPECT_GT(s.Drops(), 0u);
  EXPECT_FALSE(pauses.CatchingUp());

  // A flood that comes as the pause ends: every datagram lost before the reader caught up is the
  // pause's, as those lost within it are.
  uint32_t before = s.Drops();
  pauses.Pause(s.wake(), std::chrono::milliseconds(1));
  EXPECT_TRUE(pauses.CatchingUp());
  s.Send(200);
  const uint32_t lost = s.Drops() - before;
  ASSERT_GT(lost, 0u);
  EXPECT_EQ(read_dry(), lost);
  EXPECT_FALSE(pauses.CatchingUp());
  // Drops after the reader caught up are its own.
  s.Send(200);
  EXPECT_EQ(read_dry(), 0u);

  // A reader that never finds the socket dry has caught up once it read as much as the buffer
  // holds: whatever waited at the pause's end is read by then.
  before = s.Drops();
  pauses.Pause(s.wake(), std::chrono::milliseconds(1));
  s.Send(200);
  const uint32_t lost_in_pause = s.Drops() - before;
  ASSERT_GT(lost_in_pause, 0u);
  uint32_t told = 0;
  uint64_t taken = 0;
  while (pauses.CatchingUp()) {
    const auto charged = s.ReadOne();
    ASSERT_TRUE(charged.has_value());
    taken += *charged;
    told += pauses.Read(*charged, false);
    s.Send(1);  // the socket never runs dry
  }
  EXPECT_GE(taken, static_cast<uint64_t>(s.granted()));
  EXPECT_GE(told, lost_in_pause);
  const uint32_t at_catch_up = s.Drops() - before;
  EXPECT_EQ(told, at_catch_up);
  s.Send(200);
  EXPECT_EQ(read_dry(), 0u);
  EXPECT_GT(s.Drops() - before, at_catch_up);

  // A stop's wake-up ends the pause at once.
  const uint64_t one = 1;
  ASSERT_EQ(::write(s.wake(), &one, sizeof one), static_cast<ssize_t>(sizeof one));
  const auto start = std::chrono::steady_clock::now();
  pauses.Pause(s.wake(), std::chrono::milliseconds(60'000));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

}  // namespace
}  // namespace platform::net
