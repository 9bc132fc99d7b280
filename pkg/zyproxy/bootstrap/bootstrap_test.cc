#include "pkg/zyproxy/bootstrap/bootstrap.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "pkg/common/tx/http/http.h"
#include "platform/net/net_testing.h"
#include "platform/serve/serve_testing.h"
#include "platform/zlog/writer.h"

namespace zyproxy::bootstrap {
namespace {

using namespace std::chrono_literals;
using namespace platform::serve::testing;

struct Captured {
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer};
  size_t Count(const std::string& m) const {
    size_t n = 0;
    for (const auto& line : writer->Lines()) {
      n += line.find("\"m\":\"" + m + "\"") != std::string::npos;
    }
    return n;
  }
};

lookup::DeviceRecord Device(const char* id, const char* name, std::vector<std::string> ips) {
  lookup::DeviceRecord d;
  d.device_id_base = id;
  d.device_name = name;
  d.device_ips = std::move(ips);
  return d;
}

std::vector<lookup::DeviceRecord> Devices() {
  return {Device("42", "edge", {"192.0.2.1", "192.0.2.9"}), Device("43", "core", {}),
          Device("44", "bad", {"not-an-ip"}), Device("45", "v6", {"2001:db8::1"})};
}

TEST(SelectTest, ListedIdsAgainstTheCompanysDevices) {
  struct Case {
    const char* ids;
    std::map<int64_t, std::string> want;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"42", {{42, "192.0.2.1"}}, {}},
      {"42, 42", {{42, "192.0.2.1"}}, {}},
      {"42,x,45", {{42, "192.0.2.1"}, {45, "2001:db8::1"}}, {"Invalid Device ID to bootstrap: x"}},
      {"43", {}, {"Missing Device ID 43 to bootstrap: 43"}},
      {" 99 ", {}, {"Missing Device ID 99 to bootstrap:  99 "}},
      {"0", {{42, "192.0.2.1"}, {44, "not-an-ip"}, {45, "2001:db8::1"}}, {}},
      {"", {}, {"Invalid Device ID to bootstrap: "}},
  };
  for (const Case& c : cases) {
    Captured log;
    const Selection sel = Select(c.ids, Devices(), log.log);
    EXPECT_EQ(sel.addresses, c.want) << c.ids;
    for (const auto& e : c.errors) EXPECT_EQ(log.Count(e), 1u) << c.ids << ": " << e;
    EXPECT_EQ(log.writer->Lines().size(), c.errors.size()) << c.ids;
  }
  const Selection all = Select("0", Devices(), Captured().log);
  EXPECT_EQ(all.ids_by_name,
            (std::map<std::string, int64_t>{{"bad", 44}, {"edge", 42}, {"v6", 45}}));
}

// A wait that lets `rounds` waits pass at once, records every wait, and then blocks until
// stopped.
class FakeWait {
 public:
  explicit FakeWait(int rounds) : rounds_(rounds) {}
  WaitFunc Func() {
    return [this](std::chrono::milliseconds d, std::stop_token stop) {
      std::unique_lock lock(mu_);
      waits_.push_back(d);
      cv_.notify_all();
      if (rounds_-- > 0) return true;
      cv_.wait(lock, stop, [] { return false; });
      return false;
    };
  }
  // Waits until `n` waits were asked for.
  std::vector<std::chrono::milliseconds> AwaitWaits(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 10s, [&] { return waits_.size() >= n; });
    return waits_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int rounds_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST(BootstrapTest, KeepAlivesLeaveAfterTheStartDelayAndEveryInterval) {
  FakeWait wait(3);
  std::mutex mu;
  std::multiset<std::string> sent;
  std::vector<std::vector<uint8_t>> datagrams;
  Captured c;
  Options o;
  o.wait = wait.Func();
  auto b = Bootstrap(
      "0", Devices(),
      [&](const std::string& ip, std::vector<uint8_t> d) {
        std::lock_guard lock(mu);
        sent.insert(ip);
        datagrams.push_back(std::move(d));
      },
      [](int64_t) { return std::string(); }, "", c.log, o);
  const auto waits = wait.AwaitWaits(4);
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{3000ms, 60000ms, 60000ms, 60000ms}));
  b.reset();
  EXPECT_EQ(sent, (std::multiset<std::string>{"192.0.2.1", "192.0.2.1", "192.0.2.1", "2001:db8::1",
                                              "2001:db8::1", "2001:db8::1"}));
  std::vector<uint8_t> want(100, 0);
  want[1] = 0x15;
  for (const auto& d : datagrams) EXPECT_EQ(d, want);
  EXPECT_EQ(c.Count("cannot parse device 44 sending not-an-ip as UDP Addr"), 1u)
      << c.writer->Text();
  EXPECT_EQ(c.Count("Booting up device ID 42 @ 192.0.2.1"), 1u);
  EXPECT_EQ(c.Count("Booting up device ID 45 @ 2001:db8::1"), 1u);
  EXPECT_EQ(b, nullptr);
}

uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A client's metric endpoint: answers each request with its method, target and body.
class ExpoStandIn {
 public:
  // `answer_bytes` > 0: every answer's body is that many bytes instead.
  explicit ExpoStandIn(size_t answer_bytes = 0) : answer_bytes_(answer_bytes) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 8);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        const int c = accept(fd_, nullptr, nullptr);
        if (c >= 0) Answer(c);
      }
    });
  }
  ~ExpoStandIn() {
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }
  // Requests answered so far.
  int Answered() const { return answered_.load(); }

 private:
  void Answer(int c) {
    std::string in;
    char buf[4096];
    size_t body_at = std::string::npos;
    size_t want = 0;
    for (;;) {
      if (body_at == std::string::npos && (body_at = in.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        const size_t cl = in.find("Content-Length: ");
        if (cl != std::string::npos && cl < body_at) want = std::stoul(in.substr(cl + 16));
      }
      if (body_at != std::string::npos && in.size() >= body_at + want) break;
      pollfd q{c, POLLIN, 0};
      if (poll(&q, 1, 5000) <= 0) break;
      const ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
    }
    const std::string line = in.substr(0, in.find("\r\n"));
    const std::string body = answer_bytes_ > 0
                                 ? std::string(answer_bytes_, 'e')
                                 : line.substr(0, line.rfind(' ')) + " " +
                                       (body_at == std::string::npos ? "" : in.substr(body_at));
    const std::string reply =
        "HTTP/1.1 200 OK\r\nX-Stub: 1\r\nConnection: close\r\nContent-Length: " +
        std::to_string(body.size()) + "\r\n\r\n" + body;
    ++answered_;  // before the reply, which the test waits for
    for (size_t done = 0; done < reply.size();) {
      const ssize_t n = send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    close(c);
  }

  const size_t answer_bytes_;
  std::atomic<int> answered_{0};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

TEST(MetricProxyTest, RequestsGoToTheChosenClientsExpo) {
  ExpoStandIn expo;
  const std::string dead = "127.0.0.1:" + std::to_string(FreePort());
  std::mutex mu;
  std::map<int64_t, int> asked;
  auto host_port = [&](int64_t id) -> std::string {
    std::lock_guard lock(mu);
    ++asked[id];
    if (id == 42) return expo.HostPort();
    if (id == 46) return dead;
    return "";
  };
  Captured c;
  Options o;
  o.start_delay = 0ms;
  o.wait = [](std::chrono::milliseconds d, std::stop_token stop) {
    if (d.count() == 0) return true;
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    return false;
  };
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  auto b = Bootstrap(
      "42", Devices(), [](const std::string&, std::vector<uint8_t>) {}, host_port, listen, c.log,
      o);
  ASSERT_TRUE(b->WaitMetricProxy(10s));
  ASSERT_NE(b->MetricProxyPort(), 0) << c.writer->Text();
  const std::string base = "http://127.0.0.1:" + std::to_string(b->MetricProxyPort());
  common::tx::http::TransportOptions t;
  t.total_timeout = 20s;
  common::tx::http::RoundTripper client(t);
  struct Case {
    std::string method, path, body;
    long status;
    std::string answer;
  };
  const Case cases[] = {
      {"GET", "/whatever?id=42&x=1", "", 200, "GET /expo?id=42&x=1 "},
      {"GET", "/?id=42", "", 200, "GET /expo?id=42 "},
      {"POST", "/?name=edge", "abc", 200, "POST /expo?name=edge abc"},
      {"GET", "/", "", 404, "No device with Name= Found\n"},
      {"GET", "/?name=ghost&id=42", "", 404, "No device with Name=ghost Found\n"},
      // An answer quotes no more than 64 bytes of what was asked.
      {"GET", "/?name=" + std::string(300, 'g'), "", 404,
       "No device with Name=" + std::string(64, 'g') + "... Found\n"},
      // Known to the name map only when bootstrapped: 45 was not listed.
      {"GET", "/?name=v6", "", 404, "No device with Name=v6 Found\n"},
      {"GET", "/?id=43", "", 404, "No sender with DID=43, Name= Found\n"},
      {"GET", "/?id=43", "", 404, "No sender with DID=43, Name= Found\n"},
      {"GET", "/?id=46", "", 500, "Try again for sendder with DID=46, Name= Found\n"},
      {"GET", "/?id=46", "", 500, "Try again for sendder with DID=46, Name= Found\n"},
  };
  for (const Case& cs : cases) {
    common::tx::http::Request req;
    req.method = cs.method;
    req.url = base + cs.path;
    req.body = cs.body;
    auto got = client.RoundTrip(req);
    ASSERT_TRUE(got.has_value()) << cs.path << ": " << got.error().What();
    EXPECT_EQ(got->status, cs.status) << cs.path;
    EXPECT_EQ(got->body, cs.answer) << cs.path;
    if (cs.status == 200) {
      bool stub_header = false;
      for (const auto& [k, v] : got->headers) stub_header |= k == "X-Stub" && v == "1";
      EXPECT_TRUE(stub_header) << cs.path;
    }
  }
  // 42 is cached after its first answer; 43 (no sender) and 46 (stale entry dropped) are asked
  // for afresh each time.
  EXPECT_EQ(asked, (std::map<int64_t, int>{{42, 1}, {43, 2}, {46, 2}}));
  EXPECT_EQ(c.Count("Metrics proxy Listening on: http://" + listen), 1u) << c.writer->Text();
}

// Bodies are forwarded up to what a client's "/expo" takes; a larger one is answered 413 without
// reaching the client.
TEST(MetricProxyTest, BodiesUpToWhatAClientTakesAreForwarded) {
  ExpoStandIn expo;
  Captured c;
  Options o;
  o.start_delay = 0ms;
  FakeWait wait(1);  // the start delay passes; the keep-alive interval never does
  o.wait = wait.Func();
  const std::string listen = "127.0.0.1:" + std::to_string(FreePort());
  auto b = Bootstrap(
      "42", Devices(), [](const std::string&, std::vector<uint8_t>) {},
      [&](int64_t) { return expo.HostPort(); }, listen, c.log, o);
  ASSERT_TRUE(b->WaitMetricProxy(10s));
  ASSERT_NE(b->MetricProxyPort(), 0) << c.writer->Text();
  common::tx::http::TransportOptions t;
  t.total_timeout = 20s;
  common::tx::http::RoundTripper client(t);
  struct Case {
    size_t body_len;
    long status;
    int answered;  // by the client's endpoint, after the request
  };
  const Case cases[] = {
      {(1u << 20) + 1, 200, 1},
      {4u << 20, 200, 2},
      {(4u << 20) + 1, 413, 2},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.body_len);
    common::tx::http::Request req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(b->MetricProxyPort()) + "/?id=42";
    req.body = std::string(cs.body_len, 'm');
    auto got = client.RoundTrip(req);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(got->status, cs.status);
    if (cs.status == 200) {
      EXPECT_EQ(got->body, "POST /expo?id=42 " + req.body);
    } else {
      EXPECT_EQ(got->body, "request body too large\n");
    }
    EXPECT_EQ(expo.Answered(), cs.answered);
  }
}

// A metric proxy on a free loopback port in front of `expo` for device 42.
struct ProxyFixture {
  Captured c;
  FakeWait wait{1};  // the start delay passes; the keep-alive interval never does
  std::unique_ptr<Bootstrapper> b;
  uint16_t port = 0;

  ProxyFixture(ExpoStandIn& expo, Options o) : ProxyFixture(expo.HostPort(), std::move(o)) {}
  ProxyFixture(const std::string& expo, Options o) {
    o.start_delay = 0ms;
    o.wait = wait.Func();
    b = Bootstrap(
        "42", Devices(), [](const std::string&, std::vector<uint8_t>) {},
        [expo](int64_t) { return expo; }, "127.0.0.1:" + std::to_string(FreePort()), c.log, o);
    EXPECT_TRUE(b->WaitMetricProxy(10s));
    port = b->MetricProxyPort();
    EXPECT_NE(port, 0) << c.writer->Text();
  }
};

int Dial(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  return fd;
}

// Connections that send nothing, or half a request head, hold no worker: a push is answered
// while they stay connected, with the default bounds and when they outnumber the bound.
TEST(MetricProxyTest, SilentPeersDoNotHoldUpAPush) {
  struct Case {
    const char* name;
    size_t connections;  // the proxy's bound (0: the default)
    int silent, half_heads;
  };
  const Case cases[] = {
      {"8 silent and 8 half heads", 0, 8, 8},
      {"24 silent above a bound of 8", 8, 24, 0},
  };
  ExpoStandIn expo;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options o;
    if (cs.connections > 0) o.metric_connections = cs.connections;
    ProxyFixture f(expo, o);
    std::vector<int> peers;
    for (int i = 0; i < cs.silent + cs.half_heads; ++i) {
      const int fd = Dial(f.port);
      if (i >= cs.silent) {
        const std::string half = "GET /?id=42 HTTP/1.1\r\nHost: x\r\n";
        ASSERT_EQ(send(fd, half.data(), half.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(half.size()));
      }
      peers.push_back(fd);
    }
    // Well inside the 30 s the old workers were held by each silent peer.
    common::tx::http::TransportOptions t;
    t.total_timeout = 20s;
    common::tx::http::RoundTripper client(t);
    common::tx::http::Request req;
    req.url = "http://127.0.0.1:" + std::to_string(f.port) + "/?id=42";
    auto got = client.RoundTrip(req);
    ASSERT_TRUE(got.has_value()) << got.error().What();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "GET /expo?id=42 ");
    if (cs.connections > 0) {
      // Those ended for room go as their close runs.
      EXPECT_TRUE(WaitFor([&] { return f.b->MetricProxyConnections() <= cs.connections; }));
    }
    for (int fd : peers) close(fd);
  }
}

// A peer that sends nothing is closed after the idle limit, one whose request stalls after the
// forward time-out, and one that does not read its answer is reset once the answer has not gone
// out by then: its connection, and the answer, are let go.
TEST(MetricProxyTest, PeersThatStallAreClosed) {
  constexpr size_t kAnswer = 16u << 20;  // well past what the kernel buffers hold
  ExpoStandIn expo(kAnswer);
  struct Case {
    const char* name;
    std::string sent;
    std::chrono::milliseconds idle, forward;
    bool not_reading;
  };
  const Case cases[] = {
      {"silent", "", 300ms, 60s, false},
      {"half a request head", "GET /?id=42 HTTP/1.1\r\nHost: x\r\n", 60s, 300ms, false},
      // Kept alive after an answer, the connection would stay past the test's bound: it ends
      // only because the answer did not go out.
      {"not reading a large answer", "GET /?id=42 HTTP/1.1\r\nHost: x\r\n\r\n", 60s, 8s, true},
  };
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    Options o;
    o.metric_idle_timeout = cs.idle;
    o.forward_timeout = cs.forward;
    ProxyFixture f(expo, o);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cs.not_reading) {
      int small = 4096;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(f.port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ASSERT_EQ(send(fd, cs.sent.data(), cs.sent.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(cs.sent.size()));
    if (cs.not_reading) {
      // Not read while the proxy tries to send the answer.
      ASSERT_TRUE(WaitFor([&] { return expo.Answered() == 1; }));
      ASSERT_TRUE(WaitFor([&] { return f.b->MetricProxyConnections() == 0; }));
    }
    const Drained seen = DrainUntilClosed(fd, 20s);
    EXPECT_TRUE(seen.closed);
    EXPECT_LT(seen.bytes.size(), kAnswer);
    close(fd);
  }
}

// Clients that never answer hold every forward: the proxy's other requests are still answered,
// and a further forward is answered 503 at once rather than waiting for a place. Stopping the
// proxy ends the forwards in progress instead of waiting out the forward time-out.
TEST(MetricProxyTest, SlowClientsHoldNeitherOtherRequestsNorTheStop) {
  // A client's metric endpoint that takes requests and never answers them.
  platform::net::testing::TcpSink silent(/*read=*/false);
  auto f = std::make_unique<ProxyFixture>(silent.Address(), [] {
    Options o;
    o.metric_workers = 2;
    o.forward_timeout = 10min;
    return o;
  }());
  const std::string base = "http://127.0.0.1:" + std::to_string(f->port);
  auto ask = [&](const std::string& path, std::chrono::seconds limit) {
    common::tx::http::TransportOptions t;
    t.total_timeout = limit;
    common::tx::http::RoundTripper client(t);
    common::tx::http::Request req;
    req.url = base + path;
    return client.RoundTrip(req);
  };
  std::vector<long> held_answers(2, 0);
  std::vector<std::jthread> held;
  for (size_t i = 0; i < held_answers.size(); ++i) {
    held.emplace_back([&, i] {
      auto got = ask("/?id=42", 60s);
      held_answers[i] = got ? got->status : -1;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return silent.Accepted() == 2u; }));
  struct Case {
    std::string path;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/hc", 404, "No device with Name= Found\n"},
      {"/?id=42", 503, "Metrics proxy busy: 2 requests in progress, try again\n"},
      {"/?name=ghost", 404, "No device with Name=ghost Found\n"},
      {"/?name=edge", 503, "Metrics proxy busy: 2 requests in progress, try again\n"},
  };
  // Several rounds: what is answered never takes a place.
  for (int round = 0; round < 3; ++round) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.path);
      // Far short of the forward time-out: an answer that waited for a place comes too late.
      auto got = ask(c.path, 10s);
      ASSERT_TRUE(got.has_value()) << got.error().What();
      EXPECT_EQ(got->status, c.status);
      EXPECT_EQ(got->body, c.body);
    }
  }
  EXPECT_EQ(silent.Accepted(), 2u);
  // The stop ends the two forwards: their peers get the answers of a failed forward, the first
  // to fail "Try again" as it drops the cached address, the other "No sender".
  std::atomic<bool> stopped{false};
  std::jthread stopper([&] {
    f.reset();
    stopped = true;
  });
  EXPECT_TRUE(WaitFor([&] { return stopped.load(); }));
  stopper.join();
  for (auto& t : held) t.join();
  std::sort(held_answers.begin(), held_answers.end());
  EXPECT_EQ(held_answers, (std::vector<long>{404, 500}));
}

TEST(MetricProxyTest, AListenFailureLeavesOnlyTheMetricProxyOut) {
  ExpoStandIn busy;
  Captured c;
  Options o;
  o.start_delay = 0ms;
  std::atomic<int> sent{0};
  FakeWait wait(1);
  o.wait = wait.Func();
  auto b = Bootstrap(
      "42", Devices(), [&](const std::string&, std::vector<uint8_t>) { ++sent; },
      [](int64_t) { return std::string(); }, busy.HostPort(), c.log, o);
  ASSERT_TRUE(b->WaitMetricProxy(10s));
  EXPECT_EQ(b->MetricProxyPort(), 0);
  EXPECT_EQ(c.Count("Error listening metrics proxy"), 1u) << c.writer->Text();
  wait.AwaitWaits(2);
  EXPECT_EQ(sent.load(), 1);
}

}  // namespace
}  // namespace zyproxy::bootstrap
