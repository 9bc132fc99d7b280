/*
 * Runs the listeners and packet sockets against the real loopback interface. Tests that need a
 * working socket bind port 0 and read the chosen address back, so they depend on no fixed port.
 * The shared-port cases then bind that same address again, with and without the option.
 */
#include "kit/legacy/common/reuse/reuse.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace kit::legacy::common::reuse {
namespace {

// Takes only the port from `addr` and connects to the IPv4 loopback address; returns -1 on
// failure. The caller closes the descriptor.
int Connect(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ReuseTest, TwoReusableListenersShareAPort) {
  auto first = ReusableListener("tcp", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().What();
  const std::string addr = (*first)->Addr();
  // The address now carries the port the kernel chose, so this bind asks for exactly the port
  // already held.
  auto second = ReusableListener("tcp", addr);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ((*second)->Addr(), addr);
  // Without the option the port is taken.
  auto plain = Listen("tcp", addr);
  ASSERT_FALSE(plain);
  EXPECT_THAT(plain.error().What(), ::testing::HasSubstr("Address already in use"));
}

TEST(ReuseTest, TwoReusablePacketSocketsShareAPort) {
  auto first = ReusablePacketSocket("udp", "127.0.0.1:0");
  ASSERT_TRUE(first) << first.error().What();
  const std::string addr = SocketAddr(*first);
  // "udp4" and "udp" meet on the same address, because a numeric IPv4 host resolves to AF_INET
  // under both.
  auto second = ReusablePacketSocket("udp4", addr);
  ASSERT_TRUE(second) << second.error().What();
  EXPECT_EQ(SocketAddr(*second), addr);
  int type = 0;
  socklen_t len = sizeof type;
  ::getsockopt(*second, SOL_SOCKET, SO_TYPE, &type, &len);
  EXPECT_EQ(type, SOCK_DGRAM);
  // A plain socket cannot join them.
  int plain = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_NE(::bind(plain, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(plain);
  ::close(*first);
  ::close(*second);
}

TEST(ReuseTest, PacketSocketRefusesStreamNetworks) {
  // "tcp" is valid only for stream sockets, "udp5" has the right length and prefix but a wrong
  // last character, and "ip" matches nothing.
  for (const char* network : {"tcp", "udp5", "ip"}) {
    auto s = ReusablePacketSocket(network, "127.0.0.1:0");
    ASSERT_FALSE(s) << network;
    EXPECT_THAT(s.error().What(), ::testing::HasSubstr("unknown network"));
  }
  EXPECT_FALSE(ReusableListener("udp", "127.0.0.1:0"));
}

TEST(ReuseTest, KeepAliveOnAcceptedConnections) {
  auto inner = Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(inner);
  TcpKeepAliveListener l(std::move(*inner));
  // The kernel completes the handshake from the listen backlog, so connecting before Accept does
  // not deadlock this single thread.
  int client = Connect(l.Addr());
  ASSERT_GE(client, 0);
  auto c = l.Accept();
  ASSERT_TRUE(c);
  int on = 0, idle = 0, intvl = 0;
  socklen_t len = sizeof on;
  ::getsockopt(*c, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
  ::getsockopt(*c, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
  ::getsockopt(*c, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
  EXPECT_EQ(on, 1);
  EXPECT_EQ(idle, 180);
  EXPECT_EQ(intvl, 180);
  ::close(*c);
  ::close(client);
}

TEST(ReuseTest, StopEndsABlockedAccept) {
  auto l = Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l);
  std::stop_source stop;
  // The request may come before Accept starts or while it blocks; both orders must end in the same
  // "closed" error.
  std::thread stopper([&] { stop.request_stop(); });
  auto c = (*l)->Accept(stop.get_token());
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_THAT(c.error().What(), ::testing::HasSubstr("closed"));
}

TEST(ReuseTest, BadAddresses) {
  // The first has no colon and fails as a missing port; the second gets as far as getaddrinfo,
  // which refuses a port that is not a number.
  for (const char* addr : {"127.0.0.1", "127.0.0.1:notaport"}) {
    EXPECT_FALSE(Listen("tcp", addr)) << addr;
  }
  EXPECT_FALSE(Listen("udp", "127.0.0.1:0"));
}

}  // namespace
}  // namespace kit::legacy::common::reuse
