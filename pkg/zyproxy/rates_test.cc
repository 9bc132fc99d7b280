#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pkg/zyproxy/forwarder.h"
#include "pkg/zyproxy/test_fakes.h"
#include "platform/prometheus/exposition.h"
#include "platform/zlog/writer.h"
#include "test/fakes/loopback.h"

namespace zyproxy {
namespace {

using namespace zyproxy::testing;
using ::testing::HasSubstr;
using ::testing::Not;
using Map = std::map<int64_t, uint64_t>;

struct Harness {
  explicit Harness(std::shared_ptr<kit::v1::metrics::Manager> manager = nullptr) {
    ZyproxyForwarder::Deps deps;
    deps.lookup = registry.Func();
    deps.new_sender = senders.Factory();
    deps.prom_manager = std::move(manager);
    fwdr = std::make_unique<ZyproxyForwarder>(stop.get_token(), Logger(log), *metrics,
                                              SenderConfig{}, std::move(deps));
  }
  ~Harness() {
    fwdr.reset();
    metrics->Unregister();
  }
  // Registers device `did` at `address` with its client on `port`.
  void Connect(const char* address, int64_t did, uint32_t port) {
    registry.Add(address, std::make_shared<FakeDevice>(100, "d" + std::to_string(did), did));
    size_t before = senders.Count();
    fwdr->Forward(Addr(address), Bytes({1, 1}));
    // The factory has made the sender a moment before the forwarder lists it.
    ASSERT_TRUE(Eventually([&] {
      return senders.Count() == before + 1 && fwdr->GetDeviceIDs().size() == before + 1;
    }));
    senders.At(before)->SetPort(port);
  }
  std::shared_ptr<platform::zlog::StringWriter> log =
      std::make_shared<platform::zlog::StringWriter>();
  std::unique_ptr<common::metrics::ProxyMetrics> metrics = common::metrics::NewProxyMetrics(false);
  std::stop_source stop;
  FakeRegistry registry;
  SenderLog senders;
  std::unique_ptr<ZyproxyForwarder> fwdr;
};

TEST(RatesTest, FlowsOutDeltas) {
  using namespace std::chrono;
  Harness h;
  h.Connect("192.0.2.1", 1, 0);
  h.Connect("192.0.2.2", 2, 0);
  ZyproxyForwarder::FpsState st;
  st.prev_in = 1000;
  st.prev_out = {{1, 5000}, {2, 100}};
  st.prev_time = steady_clock::time_point{} + seconds(100);
  // 10 s later: device 1 restarted (5000 -> 200), device 2 grew by 300, device 3 is new.
  h.fwdr->UpdateRates(st, 3000, Map{{1, 200}, {2, 400}, {3, 50}},
                      steady_clock::time_point{} + seconds(110));
  auto r = h.fwdr->Rates();
  EXPECT_DOUBLE_EQ(r.in_total, 200.0);  // (3000 - 1000) / 10
  EXPECT_DOUBLE_EQ(r.out_total, (200 + 300 + 50) / 10.0);
  EXPECT_EQ(r.flows_out, (Map{{1, 200}, {2, 300}, {3, 50}}));
  EXPECT_EQ(st.prev_out, (Map{{1, 200}, {2, 400}, {3, 50}}));

  // No time passed: nothing changes.
  h.fwdr->UpdateRates(st, 9999, Map{{1, 900}}, steady_clock::time_point{} + seconds(110));
  EXPECT_THAT(h.log->Text(), HasSubstr("skipping FPS update -- zero seconds passed"));
  EXPECT_EQ(h.fwdr->Rates().updates, 1u);

  // No senders answered: out_total 0, in_total the flows-in rate.
  h.fwdr->UpdateRates(st, 3500, Map{}, steady_clock::time_point{} + seconds(115));
  EXPECT_DOUBLE_EQ(h.fwdr->Rates().in_total, 100.0);
  EXPECT_DOUBLE_EQ(h.fwdr->Rates().out_total, 0.0);
  // The answer held fewer devices than the map: device 3 has no sender and is forgotten, the
  // others keep their totals.
  EXPECT_EQ(st.prev_out, (Map{{1, 200}, {2, 400}}));
}

// Answers each connection once with a fixed reply after reading the command line.
class OneLineServer {
 public:
  explicit OneLineServer(std::string reply) : reply_(std::move(reply)) {
    auto l = test::fakes::ListenLoopback(8);
    fd_ = l.fd;
    port_ = l.port;
    t_ = std::jthread([this] {
      for (;;) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        std::string got;
        char b;
        // The command ends with its line feed; without one the reply would wait for the end of
        // the stream, which the asker never sends.
        while (::recv(c, &b, 1, 0) == 1 && b != '\n') got += b;
        commands_.push_back(got);
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  ~OneLineServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  int port() const { return port_; }
  std::vector<std::string> commands_;

 private:
  std::string reply_;
  int fd_;
  int port_;
  std::jthread t_;
};

TEST(RatesTest, ClientFlowsOutFromHealthPorts) {
  Harness h;
  OneLineServer good(R"({"flowsOut":1234})");
  OneLineServer bad("GOOD\n");
  h.Connect("192.0.2.1", 1, static_cast<uint32_t>(good.port() - 1));
  h.Connect("192.0.2.2", 2, static_cast<uint32_t>(bad.port() - 1));
  auto out = h.fwdr->GetClientFlowsOut("127.0.0.1", std::chrono::seconds(5));
  EXPECT_EQ(out, (Map{{1, 1234}}));
  EXPECT_EQ(good.commands_, std::vector<std::string>{"total_flows_out"});
  EXPECT_THAT(h.log->Text(), HasSubstr("device skipped - failed to get flows out count"));
  EXPECT_THAT(h.log->Text(), HasSubstr(R"("device_id":2)"));
}

// The health port of many clients at once: reads each command line and answers it, or holds
// the connection unanswered until the asker lets it go; counts the connections open together.
class SharedHealthPort {
 public:
  explicit SharedHealthPort(bool answer) : answer_(answer) {
    auto l = test::fakes::ListenLoopback(128, SOCK_NONBLOCK);
    fd_ = l.fd;
    port_ = l.port;
    (void)!::pipe(wake_);
    t_ = std::jthread([this] { Serve(); });
  }
  ~SharedHealthPort() {
    (void)!::write(wake_[1], "x", 1);
    t_.join();
    for (int fd : {fd_, wake_[0], wake_[1]}) ::close(fd);
  }
  int port() const { return port_; }
  int max_open() const { return max_open_.load(); }
  int accepted() const { return accepted_.load(); }

 private:
  void Serve() {
    std::map<int, std::string> conns;  // connection -> what it sent so far
    for (;;) {
      std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {fd_, POLLIN, 0}};
      for (const auto& [c, got] : conns) fds.push_back({c, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) <= 0) continue;
      if (fds[0].revents != 0) break;
      // Connections let go before new ones are counted.
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        const int c = fds[i].fd;
        char buf[256];
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        bool done = n <= 0;
        if (n > 0) {
          conns[c].append(buf, static_cast<size_t>(n));
          if (answer_ && conns[c].find('\n') != std::string::npos) {
            const std::string reply = R"({"flowsOut":7})";
            ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            done = true;
          }
        }
        if (done) {
          ::close(c);
          conns.erase(c);
        }
      }
      if (fds[1].revents != 0) {
        for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
          conns[c];
          ++accepted_;
          max_open_ = std::max(max_open_.load(), static_cast<int>(conns.size()));
        }
      }
    }
    for (const auto& [c, got] : conns) ::close(c);
  }

  bool answer_;
  int fd_;
  int port_;
  int wake_[2];
  std::atomic<int> max_open_{0};
  std::atomic<int> accepted_{0};
  std::jthread t_;
};

// However many clients there are, the report asks at most kFlowsOutQueries of them at once, and
// clients that hang cost it no more than its time-out all told.
TEST(RatesTest, ClientFlowsOutAskedByABoundedPool) {
  constexpr int kDevices = 40;
  static_assert(kDevices > static_cast<int>(kFlowsOutQueries));
  struct Case {
    bool answer;
    std::chrono::milliseconds timeout;
    size_t answered;
  };
  for (const Case& c : {Case{true, std::chrono::seconds(20), kDevices},
                        Case{false, std::chrono::milliseconds(1500), 0}}) {
    SCOPED_TRACE(c.answer ? "answering" : "hanging");
    Harness h;
    SharedHealthPort port(c.answer);
    for (int did = 1; did <= kDevices; ++did) {
      const std::string address = "192.0.2." + std::to_string(did);
      h.Connect(address.c_str(), did, static_cast<uint32_t>(port.port() - 1));
    }
    auto out = h.fwdr->GetClientFlowsOut("127.0.0.1", c.timeout);
    EXPECT_EQ(out.size(), c.answered);
    if (c.answered > 0) EXPECT_EQ(out.at(kDevices), 7u);
    EXPECT_GE(port.max_open(), 1);
    EXPECT_LE(port.max_open(), static_cast<int>(kFlowsOutQueries));
    if (!c.answer) {
      // Those not asked before the time ran out are skipped without a connection.
      EXPECT_LE(port.accepted(), static_cast<int>(kFlowsOutQueries));
      EXPECT_THAT(h.log->Text(), HasSubstr("no time left in this report"));
    }
  }
}

TEST(RatesTest, DeviceCountsAtOnce) {
  Harness h;
  h.Connect("192.0.2.1", 1, 0);
  h.fwdr->Forward(Addr("198.51.100.1"), Bytes({1, 1}));
  ASSERT_TRUE(Eventually([&] { return h.fwdr->GetCurrentFails().size() == 1; }));
  std::stop_source stop;
  std::jthread t(
      [&] { h.fwdr->RunDeviceCountUpdater(stop.get_token(), std::chrono::seconds(97)); });
  ASSERT_TRUE(Eventually([&] { return h.fwdr->Rates().connected == 1; }));
  EXPECT_EQ(h.fwdr->Rates().unregistered, 1);
  stop.request_stop();
  t.join();
  EXPECT_THAT(h.log->Text(), HasSubstr("started device count updates every 1m37s"));
  EXPECT_THAT(h.log->Text(), HasSubstr("stopped device count updates"));
}

// The families in the manager, as exposition text.
std::string Exposition(const kit::v1::metrics::Manager& m) {
  auto f = m.Gatherer()->Gather();
  EXPECT_TRUE(f) << f.error().What();
  return f ? platform::prometheus::TextFormat(std::move(*f)) : "";
}

// The value of the first sample of family `name` in exposition `text`; -1 when there is none.
double Sample(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + "{");
  if (at == std::string::npos) return -1;
  const size_t value = text.find("} ", at) + 2;
  return std::stod(text.substr(value, text.find('\n', value) - value));
}

TEST(RatesTest, ReportsArePublishedInTheManager) {
  using namespace std::chrono;
  auto manager = kit::v1::metrics::Manager::New();
  Harness h(manager);
  h.Connect("192.0.2.1", 1, 0);
  h.Connect("192.0.2.2", 2, 0);
  // Three more datagrams of device 1 routed, one of a source whose lookup failed.
  for (int i = 0; i < 3; ++i) h.fwdr->Forward(Addr("192.0.2.1"), Bytes({1, 1}));
  h.fwdr->Forward(Addr("198.51.100.1"), Bytes({1, 1}));
  ASSERT_TRUE(Eventually([&] { return h.fwdr->GetCurrentFails().size() == 1; }));
  h.fwdr->Forward(Addr("198.51.100.1"), Bytes({1, 1}));
  // The second datagram of the failed source is dropped by the routing task, after a pause.
  ASSERT_TRUE(Eventually([&] {
    const std::string text = Exposition(*manager);
    return Sample(text, "failed") == 2 && Sample(text, "good") == 5;
  }));

  std::stop_source stop;
  std::jthread counts(
      [&] { h.fwdr->RunDeviceCountUpdater(stop.get_token(), std::chrono::seconds(97)); });
  ASSERT_TRUE(Eventually([&] { return h.fwdr->Rates().connected == 2; }));
  ZyproxyForwarder::FpsState st;
  st.prev_out = {{1, 100}, {2, 100}};
  st.prev_time = steady_clock::now() - seconds(10);
  h.fwdr->UpdateRates(st, 500, Map{{1, 300}, {2, 100}}, steady_clock::now());
  stop.request_stop();
  counts.join();

  const std::string text = Exposition(*manager);
  // Device counts and datagram outcomes: 2 first datagrams and 3 more routed; the failed
  // source's first datagram (a failed lookup) and its second (known to the failer) dropped.
  for (const char* want : {"connected{", "unregistered{", "processed{", "good{", "failed{",
                           "in_total{", "out_total{", "device_sampling_unused_quota_max{"}) {
    EXPECT_THAT(text, HasSubstr(want)) << want;
  }
  EXPECT_EQ(Sample(text, "connected"), 2);
  EXPECT_EQ(Sample(text, "unregistered"), 1);
  EXPECT_EQ(Sample(text, "good"), 5);
  EXPECT_EQ(Sample(text, "failed"), 2);
  EXPECT_EQ(Sample(text, "processed"), 7);
  // 200 flows out in 10 s, give or take the moments between the two clock readings.
  EXPECT_NEAR(Sample(text, "out_total"), 20.0, 0.1);
  EXPECT_NEAR(Sample(text, "in_total"), 50.0, 0.1);

  // A closed sender takes its device's set and rates along.
  ASSERT_TRUE(h.fwdr->CloseSender(1));
  const std::string after = Exposition(*manager);
  EXPECT_THAT(after, HasSubstr("did=\"2\""));
  EXPECT_THAT(after, Not(HasSubstr("did=\"1\"")));

  // Closing the forwarder unregisters its own families.
  h.fwdr->CloseSenders();
  EXPECT_THAT(Exposition(*manager), Not(HasSubstr("connected{")));
}

}  // namespace
}  // namespace zyproxy
