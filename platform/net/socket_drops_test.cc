#include "platform/net/socket_drops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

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

}  // namespace
}  // namespace platform::net
