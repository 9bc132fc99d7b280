#include "pkg/common/util/port_tracker.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test/fakes/loopback.h"

namespace common::util {
namespace {

// A step of a script: take a port (expecting `want`, or none when 0) or free `port`.
struct Step {
  enum Kind { kGet, kFree } kind;
  uint32_t port;
};
Step Get(uint32_t want) { return {Step::kGet, want}; }
Step Free(uint32_t port) { return {Step::kFree, port}; }

TEST(PortTrackerTest, Scripts) {
  struct Case {
    std::string name;
    uint16_t base;
    std::vector<Step> steps;
  } cases[] = {
      {"a released port waits for the cursor",
       40010,
       {Get(40010), Get(40012), Free(40010), Get(40014)}},
      {"wraps to the base below the top",
       65528,
       {Get(65528), Get(65530), Get(65532), Get(65534), Free(65530), Get(65530)}},
      {"never hands out 65535", 65531, {Get(65531), Get(65533), Get(0), Free(65531), Get(65531)}},
      {"the highest base has one port", 65534, {Get(65534), Get(0), Free(65534), Get(65534)}},
      {"frees outside the range change nothing",
       65534,
       {Get(65534), Free(131070), Free(65535), Free(65532), Get(0)}},
      {"a full cycle refuses",
       65530,
       {Get(65530), Get(65532), Get(65534), Get(0), Free(65532), Get(65532), Get(0)}},
  };
  for (const auto& c : cases) {
    PortTracker t(c.base, 2);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.kind == Step::kFree) {
        t.FreePort(s.port);
        continue;
      }
      const std::optional<uint16_t> got = t.GetPort();
      if (s.port == 0) {
        EXPECT_FALSE(got.has_value()) << c.name << " step " << i << " gave " << *got;
      } else {
        ASSERT_TRUE(got.has_value()) << c.name << " step " << i;
        EXPECT_EQ(*got, s.port) << c.name << " step " << i;
      }
    }
  }
}

// The cursor passes over the ports the check refuses; a cycle it refuses whole gives nothing
// and leaves the cursor where it was.
TEST(PortTrackerTest, RefusedPortsArePassedOver) {
  std::set<uint16_t> refuse = {40012, 40014};
  PortTracker t(40010, 2, [&](uint16_t port) { return !refuse.contains(port); });
  size_t refused = 9;
  EXPECT_EQ(t.GetPort(&refused), 40010);
  EXPECT_EQ(refused, 0u);
  EXPECT_EQ(t.GetPort(&refused), 40016);
  EXPECT_EQ(refused, 2u);
  refuse.clear();
  EXPECT_EQ(t.GetPort(), 40018);  // the refused ports wait for the cursor like released ones

  PortTracker top(65530, 2, [&](uint16_t port) { return !refuse.contains(port); });
  refuse = {65530, 65532, 65534};
  EXPECT_EQ(top.GetPort(&refused), std::nullopt);
  EXPECT_EQ(refused, 3u);
  refuse = {65532};
  EXPECT_EQ(top.GetPort(&refused), 65530);
  EXPECT_EQ(top.GetPort(&refused), 65534);
  EXPECT_EQ(refused, 1u);
}

// A socket held on the loopback address, closed when the holder goes.
class Holder {
 public:
  enum Kind { kUdp, kTcpListen, kUdpReusePort, kUdpWildcard };
  Holder(Kind kind, uint16_t port) {
    const bool tcp = kind == kTcpListen;
    fd_ = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (kind == kUdpReusePort) setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(kind == kUdpWildcard ? INADDR_ANY : INADDR_LOOPBACK);
    ok_ =
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && (!tcp || listen(fd_, 1) == 0);
  }
  ~Holder() { close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// A port that another socket holds, on the client's address or the wildcard one, for its flows,
// its "/hc" or its health listener, is passed over; a UDP socket on the port above stands in the
// way of nothing the client binds.
TEST(BindableOnTest, PortsHeldOnTheSystemArePassedOver) {
  // Below the ephemeral range, where no outgoing connection takes a port meanwhile.
  const uint16_t base = test::fakes::FreePortRun(24610, 6);
  ASSERT_NE(base, 0);
  struct Case {
    std::string name;
    std::vector<std::pair<Holder::Kind, int>> held;  // kind and offset from the base
    int want;                                        // offset of the port handed out
    size_t refused;
  } cases[] = {
      {"nothing held", {}, 0, 0},
      {"UDP on the port", {{Holder::kUdp, 0}}, 2, 1},
      {"UDP with SO_REUSEPORT on the port", {{Holder::kUdpReusePort, 0}}, 2, 1},
      {"UDP on the wildcard address", {{Holder::kUdpWildcard, 0}}, 2, 1},
      {"a TCP listener on the port", {{Holder::kTcpListen, 0}}, 2, 1},
      {"a TCP listener on the health port", {{Holder::kTcpListen, 1}}, 2, 1},
      {"UDP on the health port", {{Holder::kUdp, 1}}, 0, 0},
      {"two ports in a row", {{Holder::kUdp, 0}, {Holder::kTcpListen, 3}}, 4, 2},
  };
  for (const auto& c : cases) {
    std::vector<std::unique_ptr<Holder>> holders;
    for (const auto& [kind, offset] : c.held) {
      holders.push_back(std::make_unique<Holder>(kind, static_cast<uint16_t>(base + offset)));
      ASSERT_TRUE(holders.back()->ok()) << c.name;
    }
    PortTracker t(base, 2, BindableOn("127.0.0.1"));
    size_t refused = 0;
    const std::optional<uint16_t> got = t.GetPort(&refused);
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, base + c.want) << c.name;
    EXPECT_EQ(refused, c.refused) << c.name;
  }
}

// Only a port in use is refused: on an address that is not this machine's every bind fails, and
// the client is left to report that itself rather than the tracker to run out of ports.
TEST(BindableOnTest, AnAddressNotOfThisMachineRefusesNoPort) {
  for (const std::string host : {"192.0.2.1", "2001:db8::1"}) {
    PortTracker t(40010, 2, BindableOn(host));
    size_t refused = 9;
    EXPECT_EQ(t.GetPort(&refused), 40010) << host;
    EXPECT_EQ(refused, 0u) << host;
  }
}

}  // namespace
}  // namespace common::util
