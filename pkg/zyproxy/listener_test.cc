#include "pkg/zyproxy/listener.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "pkg/zyproxy/test_fakes.h"
#include "platform/net/read_pause.h"
#include "platform/serve/serve_testing.h"
#include "platform/zlog/writer.h"

namespace zyproxy {
namespace {

using namespace zyproxy::testing;
using ::testing::HasSubstr;
using namespace platform::serve::testing;

struct Got {
  std::string source;
  std::vector<uint8_t> bytes;
};

// A listener whose forward target records what it is given; `batches` takes the datagrams
// several at a time, as the forwarder does.
struct Harness {
  explicit Harness(bool agent = false, bool batches = false, ZyproxyListener::Options options = {})
      : listener(ZyproxyListener::Targets{
                     [this](const IpAddr& a, proxy::flow::SharedBytes d) {
                       std::lock_guard lock(mu);
                       got.push_back({a.String(), {d.view.begin(), d.view.end()}});
                     },
                     [this] { senders_closed = true; },
                     batches ? ZyproxyListener::ForwardManyFunc([this](std::span<Datagram> batch) {
                       std::lock_guard lock(mu);
                       // Held on, as queued datagrams are, so that a buffer given out twice shows.
                       for (auto& d : batch) held.push_back(std::move(d));
                     })
                             : nullptr},
                 agent, Logger(log), std::move(options)) {}
  ~Harness() { listener.Close(); }

  std::vector<Got> Await(size_t n) {
    Eventually([&] {
      std::lock_guard lock(mu);
      return got.size() >= n;
    });
    std::lock_guard lock(mu);
    return got;
  }

  std::shared_ptr<platform::zlog::StringWriter> log =
      std::make_shared<platform::zlog::StringWriter>();
  std::mutex mu;
  std::vector<Got> got;
  std::vector<Datagram> held;
  std::atomic<bool> senders_closed{false};
  ZyproxyListener listener;
};

int Port(const std::string& host_port) {
  return std::stoi(host_port.substr(host_port.rfind(':') + 1));
}

void SendUdp(int port, const std::vector<uint8_t>& b) {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
}

int ConnectTcp(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

std::vector<uint8_t> Filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

// A clock that moves only when told, readable from the listener's tasks.
struct ManualClock {
  std::atomic<int64_t> ns{1'000'000'000'000};
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  platform::zlog::Throttle::Now Fn() {
    return [this] {
      return platform::zlog::Throttle::Clock::time_point(std::chrono::nanoseconds(ns.load()));
    };
  }
};

size_t CountLines(const platform::zlog::StringWriter& w, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : w.Lines()) n += line.find(needle) != std::string::npos;
  return n;
}

TEST(ListenerTest, FlowDatagramsBySize) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", "off", std::nullopt, "", ""));
  EXPECT_EQ(h.listener.HttpAddr(), "");
  const int port = Port(h.listener.UdpAddr());
  // Sizes in order of sending; the last is a marker that all before it were read.
  const std::vector<std::pair<size_t, bool>> cases = {{0, false},   {1, false},    {2, true},
                                                      {4096, true}, {4097, false}, {3, true}};
  for (const auto& [size, fwd] : cases) SendUdp(port, Filled(size, static_cast<uint8_t>(size)));
  auto got = h.Await(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].bytes, Filled(2, 2));
  EXPECT_EQ(got[1].bytes, Filled(4096, 0));  // 4096 & 0xff
  EXPECT_EQ(got[2].bytes, Filled(3, 3));
  for (const auto& g : got) EXPECT_EQ(g.source, "127.0.0.1");
  auto text = h.log->Text();
  EXPECT_THAT(text, HasSubstr(R"(\"regular flow\": UDP packet exceeds payload length)"));
  EXPECT_THAT(text, HasSubstr(R"("payload_length":4096)"));
  EXPECT_THAT(text, HasSubstr(R"("max_packet_size":4096)"));
}

// A burst larger than one read, with datagrams that are not handed on among them: every
// forwarded datagram keeps its own bytes, in order, though reads reuse the buffers left over.
TEST(ListenerTest, BurstsAreHandedOnInBatchesInOrder) {
  Harness h(/*agent=*/false, /*batches=*/true);
  int size = 1 << 20;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", "off", size, "", ""));
  const int port = Port(h.listener.UdpAddr());
  std::vector<std::vector<uint8_t>> want;
  for (int i = 0; i < 300; ++i) {
    if (i % 7 == 3) {
      SendUdp(port, Filled(i % 2 ? 1 : 4097, 0xee));  // too short, too long: both left out
      continue;
    }
    std::vector<uint8_t> d = Filled(2 + i % 50, static_cast<uint8_t>(i));
    d[0] = static_cast<uint8_t>(i >> 8);
    SendUdp(port, d);
    want.push_back(d);
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(h.mu);
    return h.held.size() >= want.size();
  }));
  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.held.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::vector<uint8_t>(h.held[i].data.view.begin(), h.held[i].data.view.end()),
              want[i]);
    EXPECT_EQ(h.held[i].addr.String(), "127.0.0.1");
  }
  EXPECT_TRUE(h.got.empty());  // nothing went one by one
}

// A stream that stops leaves its backlog's slabs in the flow socket's store; beyond those it
// keeps for a steady stream they are given back once the socket has been quiet for
// kSlabsGiveBackQuiet (on the listener's clock), and their blocks beyond the reserve with them.
// Datagrams that keep coming, each sooner than that after the one before, put it off however
// long they go on.
TEST(ListenerTest, SlabsABacklogLeftAreGivenBackOnceTheSocketIsQuiet) {
  ManualClock clock;
  ZyproxyListener::Options o;
  o.flow_keep_slabs = 16;
  o.log_now = clock.Fn();
  Harness h(/*agent=*/false, /*batches=*/true, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", "off", 1 << 20, "", ""));
  const int port = Port(h.listener.UdpAddr());
  const size_t reserve = h.listener.FlowSlabStats().ready;
  ASSERT_GT(reserve, 0u);
  ASSERT_EQ(h.listener.FlowSlabStats().blocks, reserve);
  auto handed_on = [&](size_t n) {
    return Eventually([&] {
      std::lock_guard lock(h.mu);
      return h.held.size() == n;
    });
  };
  // 2,560 datagrams of 4,000 bytes held on, four to a slab of 16 KiB: 640 slabs, five blocks of
  // 2 MiB. Sent in groups that the socket's buffer holds.
  for (size_t group = 1; group <= 80; ++group) {
    for (int i = 0; i < 32; ++i) SendUdp(port, Filled(4000, static_cast<uint8_t>(i)));
    ASSERT_TRUE(handed_on(32 * group));
  }
  ASSERT_TRUE(Eventually([&] { return h.listener.FlowSlabStats().ready == reserve; }));
  EXPECT_EQ(h.listener.FlowSlabStats().blocks, reserve + 5);
  {
    std::lock_guard lock(h.mu);
    h.held.clear();
  }
  for (int i = 0; i < 5; ++i) {
    clock.Advance(kSlabsGiveBackQuiet - std::chrono::milliseconds(100));
    SendUdp(port, Filled(4000, 0xee));
    ASSERT_TRUE(handed_on(1));
    std::lock_guard lock(h.mu);
    h.held.clear();
  }
  EXPECT_EQ(h.listener.FlowSlabStats().blocks, reserve + 5);
  // Quiet: the reserve, and the block that the slabs kept were cut from.
  clock.Advance(kSlabsGiveBackQuiet);
  EXPECT_TRUE(Eventually([&] { return h.listener.FlowSlabStats().blocks == reserve + 1; }));
  const auto st = h.listener.FlowSlabStats();
  EXPECT_EQ(st.blocks, reserve + 1);
  EXPECT_EQ(st.ready, reserve);
  EXPECT_EQ(st.blocks_mapped_by_copier, 0u);
}

TEST(ListenerTest, MappedIPv4SourceBecomesPlainIPv4) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("[::]:0", std::nullopt, std::nullopt, "", ""));
  SendUdp(Port(h.listener.UdpAddr()), {1, 2, 3});
  auto got = h.Await(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].source, "127.0.0.1");
}

TEST(ListenerTest, SflowAgentAddressOption) {
  // sFlow v5 header: version, address type, agent address, sub-agent, sequence, uptime, samples.
  const std::vector<uint8_t> sflow_v4_agent = {0, 0, 0, 5, 0, 0, 0, 1, 198, 51, 100, 7, 0, 0,
                                               0, 0, 0, 0, 0, 1, 0, 0, 0,   9,  0,   0, 0, 0};
  const std::vector<uint8_t> sflow_bad_type = {0, 0, 0, 5, 0, 0, 0, 3, 198, 51, 100, 7, 0, 0,
                                               0, 0, 0, 0, 0, 1, 0, 0, 0,   9,  0,   0, 0, 0};
  std::vector<uint8_t> netflow_v5(24, 0);
  netflow_v5[1] = 5;
  struct Case {
    const char* name;
    bool option;
    std::vector<uint8_t> datagram;
    const char* source;
    bool warns;
  };
  const Case cases[] = {
      {"agent address used", true, sflow_v4_agent, "198.51.100.7", false},
      {"unknown address type keeps packet source", true, sflow_bad_type, "127.0.0.1", true},
      {"netflow keeps packet source", true, netflow_v5, "127.0.0.1", false},
      {"option off", false, sflow_v4_agent, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.option);
    ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "", ""));
    SendUdp(Port(h.listener.UdpAddr()), c.datagram);
    auto got = h.Await(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].source, c.source);
    EXPECT_EQ(got[0].bytes, c.datagram);
    EXPECT_EQ(h.log->Text().find("Err reading sflow agent addr from UDP (regular flow). Using "
                                 "packet address instead") != std::string::npos,
              c.warns);
  }
}

TEST(ListenerTest, TelemetryUdpIsWrappedInRawFrames) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "", "127.0.0.1:0"));
  SendUdp(Port(h.listener.StUdpAddr()), Filled(100, 0xab));
  auto got = h.Await(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].bytes.size(), 110u);
  const std::vector<uint8_t> head(got[0].bytes.begin(), got[0].bytes.begin() + 10);
  EXPECT_EQ(head, std::vector<uint8_t>({0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 101, 0}));
  EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin() + 10, got[0].bytes.end()), Filled(100, 0xab));
}

std::vector<uint8_t> DialoutHeader(uint16_t flags, uint32_t len) {
  return {0,
          1,
          0,
          1,
          0,
          1,
          static_cast<uint8_t>(flags >> 8),
          static_cast<uint8_t>(flags),
          static_cast<uint8_t>(len >> 24),
          static_cast<uint8_t>(len >> 16),
          static_cast<uint8_t>(len >> 8),
          static_cast<uint8_t>(len)};
}

void SendAll(int fd, const std::vector<uint8_t>& b) {
  size_t off = 0;
  while (off < b.size()) {
    ssize_t n = ::send(fd, b.data() + off, b.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

TEST(ListenerTest, TelemetryTcpMessages) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  int fd = ConnectTcp(port);
  SendAll(fd, DialoutHeader(0, 0));
  auto big = DialoutHeader(0, 66560);
  auto payload = Filled(66560, 7);
  big.insert(big.end(), payload.begin(), payload.end());
  SendAll(fd, big);
  auto got = h.Await(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].bytes, std::vector<uint8_t>({0x88, 0x89, 0x90, 0x91, 0x92, 0, 0, 0, 1, 0}));
  EXPECT_EQ(got[0].source, "127.0.0.1");
  ASSERT_EQ(got[1].bytes.size(), 66570u);
  EXPECT_EQ(std::vector<uint8_t>(got[1].bytes.begin() + 5, got[1].bytes.begin() + 10),
            std::vector<uint8_t>({0, 1, 4, 1, 0}));  // 66561 = 0x10401
  ::close(fd);

  // A message that breaks the framing closes its connection: the peer reads the end of stream.
  struct Bad {
    const char* name;
    std::vector<uint8_t> header;
    const char* logged;
  };
  const Bad bad[] = {
      {"too long", DialoutHeader(0, 66561), "Error raw dialout packet too long 66561"},
      {"flags set", DialoutHeader(1, 4), "invalid dialout flags: 1"}};
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.name);
    int c = ConnectTcp(port);
    SendAll(c, b.header);
    char buf[8];
    EXPECT_EQ(::recv(c, buf, sizeof buf, 0), 0);
    ::close(c);
    EXPECT_THAT(h.log->Text(), HasSubstr(b.logged));
  }
  // A short payload followed by the end of stream.
  int c = ConnectTcp(port);
  auto shortmsg = DialoutHeader(0, 10);
  shortmsg.push_back(1);
  SendAll(c, shortmsg);
  ::shutdown(c, SHUT_WR);
  char buf[8];
  EXPECT_EQ(::recv(c, buf, sizeof buf, 0), 0);
  ::close(c);
  EXPECT_TRUE(
      Eventually([&] { return h.log->Text().find("EOF reading raw TCP") != std::string::npos; }));
  EXPECT_EQ(h.Await(2).size(), 2u);
}

// Whether the listener closed `fd` (the end of the stream or a reset) within 10 s.
bool ClosedByListener(int fd) { return DrainUntilClosed(fd, std::chrono::seconds(10)).closed; }

// A connection from `source` (a loopback address) to `port`, or -1.
int ConnectTcpFrom(const char* source, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Routers that delivered a message hold their places: at the cap, one more is closed at once.
TEST(ListenerTest, TelemetryTcpConnectionsBeyondTheCapAreClosed) {
  ManualClock clock;
  ZyproxyListener::Options o;
  o.st_tcp_max_connections = 2;
  o.log_now = clock.Fn();
  Harness h(false, false, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  int a = ConnectTcp(port), b = ConnectTcp(port);
  SendAll(a, DialoutHeader(0, 0));
  SendAll(b, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(2).size(), 2u);
  ASSERT_EQ(h.listener.GetStTcpStats().open, 2u);
  for (int i = 0; i < 3; ++i) {
    int extra = ConnectTcp(port);
    EXPECT_TRUE(ClosedByListener(extra));
    ::close(extra);
  }
  EXPECT_EQ(h.listener.GetStTcpStats().refused, 3u);
  EXPECT_EQ(h.listener.GetStTcpStats().evicted, 0u);
  EXPECT_EQ(CountLines(*h.log, "Zyproxy refused a raw tcp connection: too many connections"), 1u);
  // The two served go on; once one leaves, a new one is served in its place.
  SendAll(a, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(3).size(), 3u);
  ::close(b);
  ASSERT_TRUE(Eventually([&] { return h.listener.GetStTcpStats().open == 1; }));
  int c = ConnectTcp(port);
  SendAll(c, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(4).size(), 4u);
  EXPECT_EQ(h.listener.GetStTcpStats().refused, 3u);
  clock.Advance(std::chrono::seconds(10));
  int late = ConnectTcp(port);  // the cap again: the next line tells of the two held back
  EXPECT_TRUE(ClosedByListener(late));
  EXPECT_EQ(CountLines(*h.log, R"("suppressed":2)"), 1u);
  for (int fd : {a, c, late}) ::close(fd);
}

// Connections that never send a message cannot keep a router out: at the cap the oldest of
// them makes room, while routers that delivered messages are kept.
TEST(ListenerTest, TelemetryTcpIdleFloodAboveTheCapLeavesRoomForARouter) {
  ZyproxyListener::Options o;
  o.st_tcp_max_connections = 4;
  o.st_tcp_per_source = 0;
  Harness h(false, false, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  const int router = ConnectTcp(port);
  SendAll(router, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(1).size(), 1u);
  std::vector<int> idle;
  for (int i = 0; i < 20; ++i) idle.push_back(ConnectTcp(port));
  const int fresh = ConnectTcp(port);
  SendAll(fresh, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(2).size(), 2u);
  SendAll(router, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(3).size(), 3u);
  // Connections are taken in the order they came, and each made room by ending the oldest idle
  // one: all but the last two idle ones were ended.
  for (size_t i = 0; i < 18; ++i) EXPECT_TRUE(ClosedByListener(idle[i])) << i;
  const auto stats = h.listener.GetStTcpStats();
  EXPECT_EQ(stats.evicted, 18u);
  EXPECT_EQ(stats.refused, 0u);
  // An ended connection is counted open until its thread has left the gate, which follows the
  // shutdown its peer sees.
  EXPECT_TRUE(Eventually([&] { return h.listener.GetStTcpStats().open == 4; }))
      << h.listener.GetStTcpStats().open;
  EXPECT_TRUE(
      Eventually([&] { return CountLines(*h.log, "ended to make room for a newer one") == 1; }));
  for (int fd : idle) ::close(fd);
  ::close(router);
  ::close(fresh);
}

// An address whose routers hold every place gives up the one silent the longest to another
// address's router.
TEST(ListenerTest, TelemetryTcpAddressHoldingTheCapMakesRoomForAnother) {
  ZyproxyListener::Options o;
  o.st_tcp_max_connections = 2;
  Harness h(false, false, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  const int a = ConnectTcpFrom("127.0.0.2", port), b = ConnectTcpFrom("127.0.0.2", port);
  SendAll(a, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(1).size(), 1u);
  SendAll(b, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(2).size(), 2u);
  SendAll(a, DialoutHeader(0, 0));  // b is now the one silent the longest
  ASSERT_EQ(h.Await(3).size(), 3u);
  const int other = ConnectTcpFrom("127.0.0.3", port);
  SendAll(other, DialoutHeader(0, 0));
  auto got = h.Await(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].source, "127.0.0.3");
  EXPECT_TRUE(ClosedByListener(b));
  SendAll(a, DialoutHeader(0, 0));
  ASSERT_EQ(h.Await(5).size(), 5u);
  EXPECT_EQ(h.listener.GetStTcpStats().evicted, 1u);
  for (int fd : {a, b, other}) ::close(fd);
}

// One address holds at most its share of the port; other addresses are served meanwhile.
TEST(ListenerTest, TelemetryTcpSourceBeyondItsShareIsRefused) {
  ZyproxyListener::Options o;
  o.st_tcp_max_connections = 8;
  o.st_tcp_per_source = 2;
  Harness h(false, false, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  const int a = ConnectTcpFrom("127.0.0.2", port), b = ConnectTcpFrom("127.0.0.2", port);
  ASSERT_TRUE(Eventually([&] { return h.listener.GetStTcpStats().open == 2; }));
  const int third = ConnectTcpFrom("127.0.0.2", port);
  EXPECT_TRUE(ClosedByListener(third));
  EXPECT_EQ(h.listener.GetStTcpStats().refused, 1u);
  const int other = ConnectTcpFrom("127.0.0.3", port);
  SendAll(other, DialoutHeader(0, 0));
  SendAll(a, DialoutHeader(0, 0));
  auto got = h.Await(2);
  ASSERT_EQ(got.size(), 2u);
  std::vector<std::string> sources = {got[0].source, got[1].source};
  std::sort(sources.begin(), sources.end());
  EXPECT_EQ(sources, (std::vector<std::string>{"127.0.0.2", "127.0.0.3"}));
  EXPECT_EQ(h.listener.GetStTcpStats().refused, 1u);
  for (int fd : {a, b, third, other}) ::close(fd);
}

TEST(ListenerTest, TelemetryTcpConnectionsAreClosedAtTheirDeadlines) {
  ManualClock clock;
  ZyproxyListener::Options o;
  o.st_tcp_idle_timeout = std::chrono::milliseconds(200);
  o.st_tcp_message_timeout = std::chrono::milliseconds(200);
  o.log_now = clock.Fn();
  Harness h(false, false, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;  // and then nothing
    const char* logged;
    size_t forwarded;  // messages forwarded so far
  };
  auto partial_message = DialoutHeader(0, 100);
  partial_message.resize(partial_message.size() + 10, 1);
  const Case cases[] = {
      {"silent", {}, "Closing raw TCP connection: no message within 200ms", 0},
      {"half a header",
       {0, 1, 0, 1, 0},
       "Closing raw TCP connection: no whole header within 200ms",
       0},
      {"a message cut short", partial_message,
       "Closing raw TCP connection: no whole message within 200ms", 0},
      // A router's session that went quiet is closed as well.
      {"silent after a message", DialoutHeader(0, 0),
       "Closing raw TCP connection: no message within 200ms", 1},
  };
  uint64_t closed = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Advance(std::chrono::seconds(10));  // each line is the first of its interval
    const size_t lines = CountLines(*h.log, c.logged);
    int fd = ConnectTcp(port);
    SendAll(fd, c.sent);
    EXPECT_TRUE(ClosedByListener(fd));
    ::close(fd);
    EXPECT_EQ(h.listener.GetStTcpStats().timed_out, ++closed);
    EXPECT_EQ(CountLines(*h.log, c.logged), lines + 1);
    std::lock_guard lock(h.mu);
    EXPECT_EQ(h.got.size(), c.forwarded);
  }
}

// A header may announce up to 66,560 bytes; the buffer grows with what arrives instead.
TEST(ListenerTest, TelemetryTcpBufferGrowsWithTheBytesReceived) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  std::vector<uint8_t> payload(66000);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7 + i / 256);
  std::vector<int> fds;
  for (int i = 0; i < 4; ++i) {
    fds.push_back(ConnectTcp(port));
    auto head = DialoutHeader(0, 66000);
    head.insert(head.end(), payload.begin(), payload.begin() + 100);
    SendAll(fds.back(), head);
  }
  // Each holds the first read's room: 10 bytes of frame head and 4096 of payload.
  ASSERT_TRUE(Eventually([&] { return h.listener.GetStTcpStats().buffered_bytes >= 4 * 4106; }));
  EXPECT_EQ(h.listener.GetStTcpStats().buffered_bytes, 4u * 4106u);
  // The rest of one message, in pieces: it arrives whole, as one frame of its exact size.
  for (size_t off = 100; off < payload.size(); off += 9000) {
    const size_t end = std::min(payload.size(), off + 9000);
    SendAll(fds[0], std::vector<uint8_t>(payload.begin() + off, payload.begin() + end));
  }
  auto got = h.Await(1);
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].bytes.size(), 66010u);
  EXPECT_EQ(std::vector<uint8_t>(got[0].bytes.begin(), got[0].bytes.begin() + 10),
            std::vector<uint8_t>({0x88, 0x89, 0x90, 0x91, 0x92, 0, 1, 0x01, 0xd1, 0}));
  EXPECT_TRUE(std::equal(payload.begin(), payload.end(), got[0].bytes.begin() + 10));
  ASSERT_TRUE(Eventually([&] { return h.listener.GetStTcpStats().buffered_bytes == 3 * 4106; }));
  for (int fd : fds) ::close(fd);
}

// An accept that finds no descriptor free does not end the telemetry port: the loop pauses
// between tries, says so in one line, and once descriptors are free again the connection that
// waited is served.
TEST(ListenerTest, TelemetryTcpAcceptOutlastsRunningOutOfDescriptors) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, std::nullopt, "127.0.0.1:0", ""));
  const int port = Port(h.listener.StTcpAddr());
  {
    // A connection's thread has run before descriptors run out (the sanitizer's first checks
    // on a thread need one), and is gone with its descriptor.
    const int warm = ConnectTcp(port);
    SendAll(warm, DialoutHeader(0, 0));
    ASSERT_EQ(h.Await(1).size(), 1u);
    ::close(warm);
    ASSERT_TRUE(Eventually([&] { return h.listener.GetStTcpStats().open == 0; }));
  }
  // Made now, connected once every descriptor is in use: its connection waits in the backlog.
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(client, 0);
  OutOfDescriptors out(client, static_cast<uint16_t>(port));
  const FaultStretch stretch =
      CountAcceptFaults([&] { return h.listener.GetStTcpStats().accept_faults; });
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_TRUE(stretch.faulted);
  // Over the stretch, a loop that pauses between tries makes a handful (one that spins makes
  // hundreds of thousands).
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u);
  EXPECT_EQ(CountLines(*h.log, "Zyproxy TCP ST accept on 127.0.0.1:" + std::to_string(port) +
                                   "; trying again"),
            1u);
  SendAll(client, DialoutHeader(0, 0));
  EXPECT_EQ(h.Await(2).size(), 2u);
  ::close(client);
}

// One line an interval for datagrams that are too long, however many arrive.
TEST(ListenerTest, OversizedDatagramLinesAreThrottled) {
  ManualClock clock;
  ZyproxyListener::Options o;
  o.log_now = clock.Fn();
  Harness h(false, false, o);
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", std::nullopt, 1 << 20, "", ""));
  const int port = Port(h.listener.UdpAddr());
  const char* line = "UDP packet exceeds payload length";
  for (int i = 0; i < 10; ++i) SendUdp(port, Filled(8000, 1));
  SendUdp(port, Filled(2, 2));  // a marker: the ones before it were read
  ASSERT_EQ(h.Await(1).size(), 1u);
  EXPECT_EQ(CountLines(*h.log, line), 1u);
  clock.Advance(std::chrono::seconds(10));
  SendUdp(port, Filled(8000, 1));
  ASSERT_TRUE(Eventually([&] { return CountLines(*h.log, line) == 2; }));
  EXPECT_EQ(CountLines(*h.log, R"("suppressed":9)"), 1u);
}

// A forward target that can hold the reader: the datagram after Hold() blocks it (at most 10 s)
// until Release(), so that what arrives meanwhile waits in the socket's buffer or is dropped.
struct HoldingTarget {
  ZyproxyListener::Targets Targets() {
    return {[this](const IpAddr&, proxy::flow::SharedBytes d) {
              std::unique_lock lock(mu);
              ++received;
              last.assign(d.view.begin(), d.view.end());
              if (!hold) return;
              hold = false;
              holding = true;
              cv.notify_all();
              cv.wait_for(lock, std::chrono::seconds(10), [&] { return !holding; });
            },
            nullptr, nullptr};
  }
  void Hold() {
    std::lock_guard lock(mu);
    hold = true;
  }
  bool Holding() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
  }
  void Release() {
    std::lock_guard lock(mu);
    holding = false;
    cv.notify_all();
  }
  bool LastIs(const std::vector<uint8_t>& d) {
    std::lock_guard lock(mu);
    return last == d;
  }
  size_t Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
  size_t received = 0;
  std::vector<uint8_t> last;
};

// The kernel drops what the flow socket's buffer cannot hold while the reader is held up; the
// datagrams read afterwards bring the count: on the listener, its meter and a throttled line,
// whose counts add up to the meter.
TEST(ListenerTest, KernelDropsAtTheFlowSocketAreCounted) {
  ManualClock clock;
  ZyproxyListener::Options o;
  o.log_now = clock.Fn();
  auto log = std::make_shared<platform::zlog::StringWriter>();
  HoldingTarget target;
  ZyproxyListener listener(target.Targets(), false, Logger(log), o);
  const common::metrics::DeferredMeter meter("proxy_UDPDrops");
  const int64_t meter_before = meter.Count();
  // The kernel grants its smallest buffer: a few datagrams.
  ASSERT_TRUE(listener.Run("127.0.0.1:0", std::nullopt, 1, "", ""));
  const int port = Port(listener.UdpAddr());
  size_t sent = 0;
  auto send = [&](const std::vector<uint8_t>& d) {
    SendUdp(port, d);
    ++sent;
  };
  // Holds the reader, sends a burst, lets it go and sends markers until one is read: the
  // datagrams before it were read or dropped by then. Returns the drops so far (sent, not read).
  auto round = [&](uint8_t n) -> uint64_t {
    target.Hold();
    send(Filled(200, 1));
    EXPECT_TRUE(target.Holding());
    for (int i = 0; i < 200; ++i) send(Filled(200, 2));
    target.Release();
    bool marked = false;
    for (uint8_t attempt = 0; attempt < 20 && !marked; ++attempt) {
      const std::vector<uint8_t> marker = {0xee, n, attempt};
      send(marker);
      marked = Eventually([&] { return target.LastIs(marker); }, std::chrono::seconds(1));
    }
    EXPECT_TRUE(marked);
    return sent - target.Received();
  };
  const char* line = "UDP socket (regular flow) full";
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log->Lines()) {
      if (l.find(line) != std::string::npos) out.push_back(l);
    }
    return out;
  };

  const uint64_t first = round(1);
  ASSERT_GT(first, 0u);
  EXPECT_EQ(listener.GetUdpDrops().flow, first);
  EXPECT_EQ(listener.GetUdpDrops().telemetry, 0u);
  EXPECT_EQ(meter.Count() - meter_before, static_cast<int64_t>(first));
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_THAT(lines()[0], HasSubstr(fmt::format(R"("dropped":{},"total":{})", first, first)));

  // Within the interval the line is held back. Once the interval is up the reader tells of every
  // drop since, though nothing more arrives.
  const uint64_t second = round(2);
  ASSERT_GT(second, first);
  EXPECT_EQ(listener.GetUdpDrops().flow, second);
  EXPECT_EQ(meter.Count() - meter_before, static_cast<int64_t>(second));
  EXPECT_EQ(lines().size(), 1u);
  clock.Advance(std::chrono::seconds(10));
  ASSERT_TRUE(Eventually([&] { return lines().size() == 2; }, std::chrono::seconds(10)));
  EXPECT_THAT(lines()[1],
              HasSubstr(fmt::format(R"("dropped":{},"total":{})", second - first, second)));
  EXPECT_THAT(lines()[1], HasSubstr(R"("suppressed":1)"));
  // Lines had been held back: the next interval is twice as long.
  const uint64_t third = round(3);
  ASSERT_GT(third, second);
  clock.Advance(std::chrono::seconds(20));
  ASSERT_TRUE(Eventually([&] { return lines().size() == 3; }, std::chrono::seconds(10)));
  EXPECT_THAT(lines()[2],
              HasSubstr(fmt::format(R"("dropped":{},"total":{})", third - second, third)));
  // What is held back at the stop is told then.
  const uint64_t fourth = round(4);
  ASSERT_GT(fourth, third);
  EXPECT_EQ(lines().size(), 3u);
  listener.Close();
  ASSERT_EQ(lines().size(), 4u);
  EXPECT_THAT(lines()[3],
              HasSubstr(fmt::format(R"("dropped":{},"total":{})", fourth - third, fourth)));
  EXPECT_EQ(listener.GetUdpDrops().flow, fourth);
  EXPECT_EQ(meter.Count() - meter_before, static_cast<int64_t>(fourth));
}

// The flow reader pauses only where its gauge lets it: never with a buffer that a burst at the
// fastest the socket can be sent to would overflow within a millisecond, whatever the stream;
// with a large one never on a slow stream, on a steady one once it has been steady for a second,
// not after a burst on it while the burst is remembered (two hours), and again once it is
// forgotten. Each group of datagrams is sent once the ones before it were handed on, on a clock
// of the test's own.
TEST(ListenerTest, TheFlowReaderPausesOnlyWhereItsGaugeLetsIt) {
  // 256 KiB asked: the kernel grants at most twice that, whose half a burst at the top rate
  // fills in a quarter of a millisecond. Then an 8 MiB buffer, as a kernel that granted the
  // 4 MiB asked reports it, whatever this host's net.core.rmem_max grants: 2 ms pauses.
  for (const int judged : {0, 8 << 20}) {
    SCOPED_TRACE(judged);
    ManualClock clock;
    ZyproxyListener::Options o;
    o.log_now = clock.Fn();
    o.judged_receive_buffer = judged;
    Harness h(false, false, o);
    ASSERT_TRUE(h.listener.Run("127.0.0.1:0", "off", 256 << 10, "", ""));
    const int port = Port(h.listener.UdpAddr());
    size_t sent = 0;
    auto send = [&](size_t n, size_t len) {
      for (size_t i = 0; i < n; ++i) SendUdp(port, Filled(len, static_cast<uint8_t>(i)));
      sent += n;
      ASSERT_EQ(h.Await(sent).size(), sent);
    };
    // `n` datagrams of 72 bytes (1,280 as the kernel charges them) every `every` for `total`.
    auto stream = [&](size_t n, std::chrono::milliseconds every, std::chrono::milliseconds total) {
      for (auto t = 0ms; t < total; t += every) {
        send(n, 72);
        clock.Advance(every);
      }
    };
    auto pauses = [&] { return h.listener.GetUdpDrops().flow_pauses; };
    if (judged == 0) {
      stream(10, 10ms, 3s);
      EXPECT_EQ(pauses(), 0u);
      continue;
    }
    // 10 a second for a minute: too slow for a pause to save a wake-up.
    stream(1, 100ms, 60s);
    EXPECT_EQ(pauses(), 0u);
    // 1,000 a second: steady once each of ten stretches of 100 ms brought 100.
    stream(10, 10ms, 900ms);
    EXPECT_EQ(pauses(), 0u);
    stream(10, 10ms, 300ms);
    EXPECT_GT(pauses(), 0u);
    EXPECT_EQ(h.listener.FlowReadPauses(), pauses());
    // A burst of 2,000 datagrams within one millisecond of the clock: 4,608,000 bytes as the
    // kernel charges them, more than half of the buffer. Sent 40 at a time, so that the buffer
    // holds them.
    for (int i = 0; i < 50; ++i) send(40, 1464);
    // The steady stream after it is read without pauses for two hours.
    const uint64_t before = pauses();
    stream(10, 10ms, 1500ms);
    clock.Advance(118min);
    stream(10, 10ms, 1500ms);
    EXPECT_EQ(pauses(), before);
    // Once the burst is forgotten the steady stream pauses again.
    clock.Advance(3min);
    stream(10, 10ms, 1500ms);
    EXPECT_GT(pauses(), before);
    EXPECT_EQ(h.listener.GetUdpDrops().flow_during_pauses, 0u);
  }
}

// What the kernel drops at the flow socket while the reader pauses, and after the pause until it
// has read what gathered, is told apart from what it drops while the reader is busy: in the
// status's count and the drops line. The reader is held with a full buffer (a steady stream
// before it, so that it pauses once let go, or a slow one) and the flood goes on once it is let
// go. The pauses are judged on a buffer of 1 GiB (20 ms pauses), the real one a small one that
// the flood overflows. Whether a datagram of the flood lands before the reader has caught up with
// the pause is up to the scheduler: on the steady stream the round is played again, the drops
// forgotten, until one does.
TEST(ListenerTest, DropsDuringAPauseAreToldApart) {
  for (const bool steady : {true, false}) {
    SCOPED_TRACE(steady ? "steady" : "slow");
    ManualClock clock;
    ZyproxyListener::Options o;
    o.log_now = clock.Fn();
    o.judged_receive_buffer = 1 << 30;
    auto log = std::make_shared<platform::zlog::StringWriter>();
    HoldingTarget target;
    ZyproxyListener listener(target.Targets(), false, Logger(log), o);
    // 64 KiB asked: the flood of 1,000-byte datagrams overflows it at once.
    ASSERT_TRUE(listener.Run("127.0.0.1:0", std::nullopt, 64 << 10, "", ""));
    const int port = Port(listener.UdpAddr());
    size_t sent = 0;
    auto send = [&](size_t n, size_t len) {
      for (size_t i = 0; i < n; ++i) SendUdp(port, Filled(len, 1));
      sent += n;
    };
    size_t lost = 0;  // by the end of the last round
    auto delivered = [&] { return Eventually([&] { return target.Received() + lost == sent; }); };
    uint8_t markers = 0;
    for (int round = 0; round < (steady ? 8 : 1); ++round) {
      SCOPED_TRACE(round);
      // The drops of the round before (which end the pauses) are forgotten.
      clock.Advance(platform::net::ReadPauseGauge::kMemory + 1min);
      for (auto t = 0ms; t < 1200ms; t += 10ms) {
        send(steady ? 10 : 1, 72);
        ASSERT_TRUE(delivered());
        clock.Advance(10ms);
      }
      const uint64_t pauses_before = listener.GetUdpDrops().flow_pauses;
      if (!steady) EXPECT_EQ(pauses_before, 0u);
      // The reader reads this one alone, decides on its pause, and is held handing it on.
      target.Hold();
      send(1, 72);
      ASSERT_TRUE(target.Holding());
      send(400, 1000);  // far more than the buffer holds
      target.Release();
      // On a steady stream the reader pauses now, with its buffer full: what arrives is dropped.
      const auto flood_end = std::chrono::steady_clock::now() + 300ms;
      while (std::chrono::steady_clock::now() < flood_end) send(20, 1000);
      // Markers until one is read: every drop before it is counted by then.
      bool marked = false;
      for (int attempt = 0; attempt < 20 && !marked; ++attempt) {
        const std::vector<uint8_t> marker = {0xee, markers++};
        SendUdp(port, marker);
        ++sent;
        marked = Eventually([&] { return target.LastIs(marker); }, 1s);
      }
      ASSERT_TRUE(marked);
      lost = sent - target.Received();
      // One pause on the steady stream, the one with the buffer full: the drops end the pauses.
      EXPECT_EQ(listener.GetUdpDrops().flow_pauses, pauses_before + (steady ? 1 : 0));
      if (listener.GetUdpDrops().flow_during_pauses > 0) break;
    }
    listener.Close();
    const ZyproxyListener::UdpDrops drops = listener.GetUdpDrops();
    EXPECT_EQ(drops.flow, sent - target.Received());
    EXPECT_GT(drops.flow, 0u);
    if (steady) {
      EXPECT_GT(drops.flow_during_pauses, 0u);
      EXPECT_LT(drops.flow_during_pauses, drops.flow);
    } else {
      EXPECT_EQ(drops.flow_during_pauses, 0u);
    }
    // The drops lines add up to both counts.
    uint64_t dropped = 0, during = 0;
    for (const auto& l : log->Lines()) {
      if (l.find("UDP socket (regular flow) full") == std::string::npos) continue;
      const auto field = [&](const std::string& name) -> uint64_t {
        const auto at = l.find("\"" + name + "\":");
        return at == std::string::npos ? 0 : std::stoull(l.substr(at + name.size() + 3));
      };
      dropped += field("dropped");
      during += field("during_pauses");
    }
    EXPECT_EQ(dropped, drops.flow);
    EXPECT_EQ(during, drops.flow_during_pauses);
  }
}

std::string HttpExchange(int port, const std::string& request) {
  int fd = ConnectTcp(port);
  SendAll(fd, std::vector<uint8_t>(request.begin(), request.end()));
  std::string out;
  char buf[1024];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

TEST(ListenerTest, HttpAnswersTheFixedText) {
  Harness h;
  ASSERT_TRUE(h.listener.Run("127.0.0.1:0", "127.0.0.1:0", std::nullopt, "", ""));
  const int port = Port(h.listener.HttpAddr());
  struct Case {
    const char* request;
    const char* status;
    bool good;
  };
  const Case cases[] = {
      {"GET /hc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200", true},
      {"POST /bvf HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc",
       "HTTP/1.1 200", true},
      {"GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 404", false},
      // The body is ignored, so a large one is refused from its length alone: 64 KiB is taken,
      // a byte more is not.
      {"POST /bvf HTTP/1.1\r\nHost: x\r\nContent-Length: 65537\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 413", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    std::string reply = HttpExchange(port, c.request);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << reply;
    const bool ends_good =
        reply.size() >= 18 && reply.substr(reply.size() - 18) == "GOOD\ningest-proxy\n";
    EXPECT_EQ(ends_good, c.good) << reply;
  }
  // A body of exactly 64 KiB still gets the answer.
  const std::string full =
      "POST /bvf HTTP/1.1\r\nHost: x\r\nContent-Length: 65536\r\n"
      "Connection: close\r\n\r\n" +
      std::string(65536, 'b');
  const std::string reply = HttpExchange(port, full);
  EXPECT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 40);
  EXPECT_TRUE(reply.ends_with("GOOD\ningest-proxy\n")) << reply.substr(0, 40);
  EXPECT_TRUE(h.got.empty());  // nothing received over HTTP reaches the forwarder
}

TEST(ListenerTest, CloseEndsTasksThenClosesSenders) {
  Harness h;
  ASSERT_TRUE(
      h.listener.Run("127.0.0.1:0", "127.0.0.1:0", std::nullopt, "127.0.0.1:0", "127.0.0.1:0"));
  int idle = ConnectTcp(Port(h.listener.StTcpAddr()));  // a connection that sends nothing
  ASSERT_TRUE(Eventually([&] {
    return h.log->Text().find("accepted a new raw tcp connection") != std::string::npos;
  }));
  h.listener.Close();
  EXPECT_TRUE(h.senders_closed);
  auto text = h.log->Text();
  EXPECT_THAT(text, HasSubstr("ZyproxyListener.listenUDP (regular flow) finished"));
  EXPECT_THAT(text, HasSubstr("ZyproxyListener.listenUDP (ST data) finished"));
  EXPECT_THAT(text, HasSubstr("ZyproxyListener.listenSTTcp finished"));
  EXPECT_THAT(text, HasSubstr("HTTP listener server shut down"));
  EXPECT_EQ(text.find("Zyproxy TCP ST accept on"), std::string::npos);  // no error at the end
  ::close(idle);
}

TEST(ListenerTest, RunFailsWhenTheFlowAddressCannotBeOpened) {
  Harness h;
  EXPECT_FALSE(h.listener.Run("256.0.0.1:0", std::nullopt, std::nullopt, "", ""));
}

}  // namespace
}  // namespace zyproxy
