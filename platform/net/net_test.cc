#include "platform/net/net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/net/net_testing.h"

namespace platform::net {
namespace {

using namespace std::chrono_literals;

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// A socket bound to a port and then connected to that same port is connected to itself (what a
// dial to a port nothing listens on can become by chance); a connection to a listener is not.
TEST(ConnectedToItselfTest, TellsASelfConnectionFromAConnectionToAListener) {
  const int self = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(self, 0);
  sockaddr_in a = Loopback(0);
  ASSERT_EQ(::bind(self, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(self, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::connect(self, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_TRUE(ConnectedToItself(self));
  ::close(self);

  testing::TcpSink sink;
  auto addr = Resolve("tcp", sink.Address());
  ASSERT_TRUE(addr);
  auto conn = Dial(*addr, 5s, 5s);
  ASSERT_TRUE(conn) << conn.error().What();
  EXPECT_FALSE(ConnectedToItself((*conn)->fd()));

  const int unconnected = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_FALSE(ConnectedToItself(unconnected));
  ::close(unconnected);
}

}  // namespace
}  // namespace platform::net
