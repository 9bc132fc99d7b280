#include "pkg/client/listen/http_listen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <thread>

#include "pkg/common/tx/http/http.h"
#include "platform/serve/serve_testing.h"
#include "platform/zlog/writer.h"

namespace client::listen {
namespace {

using ::testing::HasSubstr;
using namespace platform::serve::testing;
namespace tx = common::tx::http;

class HttpListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_writer_ = std::make_shared<platform::zlog::StringWriter>();
    auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(log_writer_));
    ASSERT_TRUE(l) << l.error().What();
    listener_ = std::move(*l);
    base_ = "http://" + listener_->Addr();
  }

  platform::Result<tx::Response> Get(const std::string& path) {
    tx::Request req;
    req.url = base_ + path;
    return transport_.RoundTrip(req);
  }

  std::shared_ptr<platform::zlog::StringWriter> log_writer_;
  std::unique_ptr<HttpListen> listener_;
  std::string base_;
  tx::RoundTripper transport_{tx::TransportOptions{}};
};

TEST_F(HttpListenTest, ServesRoutesOverKeptConnections) {
  ServeMux mux;
  mux.Handle("/echo", [](const HttpRequest& r, HttpResponse& w) {
    w.headers.emplace_back("X-Method", r.method);
    w.body = std::string(r.target) + "|" + r.Header("x-probe").value_or("-") + "|" + r.body;
  });
  ASSERT_TRUE(listener_->StartWithHandler(mux));

  tx::Request post;
  post.method = "POST";
  post.url = base_ + "/echo?a=1";
  post.AddHeader("X-Probe", "p");
  post.body = std::string(70000, 'z');
  auto r = transport_.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "/echo?a=1|p|" + std::string(70000, 'z'));

  auto missing = Get("/nope");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "404 page not found\n");
  listener_->Stop();
  EXPECT_THAT(log_writer_->Text(), HasSubstr("HttpListen.Start: HTTP listener server shut down"));
  EXPECT_THAT(log_writer_->Text(), Not(HasSubstr("Could not gracefully shutdown")));
}

TEST_F(HttpListenTest, StartRules) {
  auto nil = listener_->StartWithHandler(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_TRUE(nil.error().Is(ErrNilHandler));
  auto h = [](const HttpRequest&, HttpResponse& w) { w.body = "x"; };
  ASSERT_TRUE(listener_->StartWithHandler(h));
  auto twice = listener_->StartWithHandler(h);
  ASSERT_FALSE(twice);
  EXPECT_TRUE(twice.error().Is(ErrServerAlreadyStarted));
  EXPECT_EQ(twice.error().What(), "HTTP listener server already started");
  listener_->Stop();
  auto after = listener_->StartWithHandler(h);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(ErrServerClosed));
  EXPECT_FALSE(Get("/"));  // nothing listens any more
}

TEST_F(HttpListenTest, StopLetsARequestInProgressFinish) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  ASSERT_TRUE(listener_->StartWithHandler([&](const HttpRequest&, HttpResponse& w) {
    entered.count_down();
    released.wait();
    w.body = "late";
  }));
  auto reply = std::async(std::launch::async, [&] { return Get("/slow"); });
  entered.wait();
  std::thread stopper([&] { listener_->Stop(); });
  release.set_value();
  stopper.join();
  auto r = reply.get();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->body, "late");
  EXPECT_THAT(log_writer_->Text(), Not(HasSubstr("Could not gracefully shutdown")));
}

TEST_F(HttpListenTest, HandlerExceptionIsA500) {
  ASSERT_TRUE(listener_->StartWithHandler(
      [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("boom"); }));
  auto r = Get("/x");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_THAT(log_writer_->Text(), HasSubstr("boom"));
}

TEST_F(HttpListenTest, OversizedBodyIsRefused) {
  auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(),
                           HttpListen::Options{.max_body_bytes = 1000});
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->StartWithHandler([](const HttpRequest&, HttpResponse& w) { w.body = "ok"; }));
  tx::Request post;
  post.method = "POST";
  post.url = "http://" + (*l)->Addr() + "/";
  post.body = std::string(1001, 'a');
  auto r = transport_.RoundTrip(post);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 413);
  post.body.resize(1000);
  r = transport_.RoundTrip(post);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// Sends raw bytes on a new connection and reads until the server closes it (or 5 s pass).
std::string Exchange(const std::string& addr, const std::string& bytes) {
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

TEST_F(HttpListenTest, MalformedRequestsCostOnlyTheirConnection) {
  std::atomic<int> handled{0};
  ASSERT_TRUE(listener_->StartWithHandler([&](const HttpRequest&, HttpResponse& w) {
    ++handled;
    w.body = "OK";
  }));
  const std::string cases[] = {
      "garbage\r\n\r\n",
      "GET /hc HTTP/1.1\r\nHost x\r\n\r\n",                                 // header without colon
      "GET /hc HTTP/9.9\r\n\r\n",                                           // unknown version
      "POST /hc HTTP/1.1\r\nContent-Length: -1\r\n\r\n",                    // negative length
      "POST /hc HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n",  // too long
      "POST /hc HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",                 // body cut short
      "POST /hc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",      // bad chunk size
      "GET /hc HTTP/1.1\r\nX: " + std::string(100000, 'a') + "\r\n\r\n",    // oversized header
      std::string("GET /\0hc HTTP/1.1\r\n\r\n", 21),
  };
  for (const auto& c : cases) {
    const std::string reply = Exchange(listener_->Addr(), c);
    EXPECT_THAT(reply, Not(HasSubstr("200 OK"))) << c.substr(0, 40);
  }
  EXPECT_EQ(handled.load(), 0);
  // The server goes on serving.
  EXPECT_THAT(Exchange(listener_->Addr(), "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"),
              HasSubstr("\r\n\r\nOK"));
  EXPECT_EQ(handled.load(), 1);
}

// A connected socket to addr with receive and send time-outs of 5 s; -1 on failure.
int Dial(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the reply's head and `body_len` bytes after it arrived, the peer closes, or the
// 5 s time-out passes.
std::string ReadReply(int fd, size_t body_len) {
  std::string out;
  char buf[4096];
  for (;;) {
    const auto head = out.find("\r\n\r\n");
    if (head != std::string::npos && out.size() >= head + 4 + body_len) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Whether the server ends the connection in order (not with a reset) within 5 s.
bool ClosedInOrder(int fd) {
  const Drained d = DrainUntilClosed(fd, std::chrono::seconds(5));
  return d.closed && !d.reset;
}

// Idle sockets cost neither a thread each nor the room of a request: 2,000 of them are open and
// "/hc" still answers.
TEST(HttpListenLimitsTest, IdleConnectionsNeitherHoldThreadsNorLockOutRequests) {
  int idle_count = 2000;
  HttpListen::Options options;  // the defaults, where the descriptor limit allows
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_cur < 2 * 2000 + 200) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * 2000 + 200);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  if (files.rlim_cur < 2 * 2000 + 200) {
    // Fewer sockets, and a bound below them, still show the same behaviour.
    idle_count = static_cast<int>(files.rlim_cur - 200) / 2;
    options.max_connections = static_cast<size_t>(idle_count) / 4;
  }
  auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(), options);
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->StartWithHandler(
      [](const HttpRequest& r, HttpResponse& w) { w.body = r.Path() == "/hc" ? "OK" : "?"; }));
  const int threads_before = ThreadCount();
  std::vector<int> idle;
  for (int i = 0; i < idle_count; ++i) {
    const int fd = Dial((*l)->Addr());
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  const int hc = Dial((*l)->Addr());
  ASSERT_GE(hc, 0);
  ASSERT_TRUE(SendAll(hc, "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(ReadReply(hc, 2), ::testing::EndsWith("\r\n\r\nOK"));
  ::close(hc);
  EXPECT_LE(ThreadCount(), threads_before + 2) << "a thread per connection";
  EXPECT_LE((*l)->Connections(), options.max_connections + 1);
  for (int fd : idle) ::close(fd);
  (*l)->Stop();
}

// A connection that sends nothing is closed after the idle limit; one that starts a request and
// stalls, after the read deadline, without a reply.
TEST(HttpListenLimitsTest, IdleAndSlowConnectionsAreClosed) {
  auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(),
                           HttpListen::Options{.idle_timeout = std::chrono::milliseconds(500),
                                               .read_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(l);
  std::atomic<int> handled{0};
  ASSERT_TRUE((*l)->StartWithHandler([&](const HttpRequest&, HttpResponse& w) {
    ++handled;
    w.body = "OK";
  }));
  const int silent = Dial((*l)->Addr());
  const int slow = Dial((*l)->Addr());
  ASSERT_GE(silent, 0);
  ASSERT_GE(slow, 0);
  ASSERT_TRUE(SendAll(slow, "GET /hc HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_TRUE(ClosedInOrder(silent));
  EXPECT_TRUE(ClosedInOrder(slow));
  // A kept-alive connection is served, then closed once idle for too long.
  const int kept = Dial((*l)->Addr());
  ASSERT_GE(kept, 0);
  ASSERT_TRUE(SendAll(kept, "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(ReadReply(kept, 2), ::testing::EndsWith("\r\n\r\nOK"));
  EXPECT_TRUE(ClosedInOrder(kept));
  EXPECT_EQ(handled.load(), 1);
  for (int fd : {silent, slow, kept}) ::close(fd);
}

// A body over the cap (4 MiB unless set) is refused with 413 as soon as the cap is passed (or,
// with a declared length, at once): the server never holds more than the cap of it.
TEST(HttpListenLimitsTest, BodiesOverTheCapAreRefusedWithoutBeingHeld) {
  constexpr size_t kCap = 4 << 20;
  auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger());
  ASSERT_TRUE(l);
  std::atomic<int> handled{0};
  ASSERT_TRUE((*l)->StartWithHandler([&](const HttpRequest&, HttpResponse& w) { ++handled; }));
  constexpr size_t k100MiB = size_t{100} << 20;
  struct Case {
    const char* name;
    std::string head;
    size_t sent;  // body bytes sent before the reply is awaited; the rest never come
  };
  const Case cases[] = {
      {"declared 100 MiB",
       "POST /bvf HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(k100MiB) + "\r\n\r\n",
       0},
      {"declared 100 MiB, some sent",
       "POST /bvf HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(k100MiB) + "\r\n\r\n",
       2 * kCap},
      {"chunked past the cap",
       "POST /bvf HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", 2 * kCap},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = Dial((*l)->Addr());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, c.head));
    const bool chunked = c.head.find("chunked") != std::string::npos;
    // The body goes out on its own task: a server that stopped reading must not stall the test.
    std::jthread sender([&] {
      const std::string piece(64 * 1024, 'z');
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", piece.size());
      for (size_t done = 0; done < c.sent; done += piece.size()) {
        if (chunked && !SendAll(fd, size_line)) return;
        if (!SendAll(fd, piece)) return;
        if (chunked && !SendAll(fd, "\r\n")) return;
      }
    });
    const std::string reply = ReadReply(fd, 0);
    EXPECT_THAT(reply, ::testing::StartsWith("HTTP/1.1 413 ")) << reply.substr(0, 80);
    sender.join();
    ::close(fd);
  }
  EXPECT_EQ(handled.load(), 0);
}

// Connections above the bound that send nothing, or only part of a request head, are ended to
// make room: a fresh peer that speaks is served.
TEST(HttpListenLimitsTest, FloodsAboveTheBoundLeaveRoomForAPeerThatSpeaks) {
  struct Case {
    const char* name;
    std::string sent;  // by each of the flood's connections
  };
  const Case cases[] = {
      {"silent", ""},
      {"half a request head", "GET /hc HTTP/1.1\r\nHost: x\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(),
                             HttpListen::Options{.max_connections = 4});
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->StartWithHandler([](const HttpRequest&, HttpResponse& w) { w.body = "OK"; }));
    std::vector<int> flood;
    for (int i = 0; i < 16; ++i) {
      const int fd = Dial((*l)->Addr());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, c.sent));
      flood.push_back(fd);
    }
    const int speaker = Dial((*l)->Addr());
    ASSERT_GE(speaker, 0);
    ASSERT_TRUE(SendAll(speaker, "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(ReadReply(speaker, 2), ::testing::EndsWith("\r\n\r\nOK"));
    size_t closed = 0;
    for (int fd : flood)
      closed += DrainUntilClosed(fd, std::chrono::milliseconds(200)).closed ? 1 : 0;
    EXPECT_GE(closed, 13u);
    EXPECT_LE((*l)->Connections(), 4u);
    for (int fd : flood) ::close(fd);
    ::close(speaker);
  }
}

// A connection whose handler runs is never ended for a newcomer of its own address: at the bound
// (or the source's share) the newcomer is refused instead, in one line, and the busy ones get their
// answers.
TEST(HttpListenLimitsTest, BusyConnectionsAreNotEndedForNewcomers) {
  struct Case {
    const char* name;
    HttpListen::Options options;
  };
  const Case cases[] = {
      {"at the bound", HttpListen::Options{.max_connections = 2}},
      {"over the source's share", HttpListen::Options{.max_connections = 64, .per_source = 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto writer = std::make_shared<platform::zlog::StringWriter>();
    auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(writer), c.options);
    ASSERT_TRUE(l);
    std::latch entered(2);
    std::promise<void> release;
    auto released = release.get_future().share();
    ASSERT_TRUE((*l)->StartWithHandler([&](const HttpRequest&, HttpResponse& w) {
      entered.count_down();
      released.wait();
      w.body = "OK";
    }));
    int busy[2];
    for (int& fd : busy) {
      fd = Dial((*l)->Addr());
      ASSERT_GE(fd, 0);
      ASSERT_TRUE(SendAll(fd, "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"));
    }
    entered.wait();
    for (int i = 0; i < 3; ++i) {
      const int late = Dial((*l)->Addr());
      ASSERT_GE(late, 0);
      const Drained seen = DrainUntilClosed(late, std::chrono::seconds(10));
      EXPECT_TRUE(seen.closed);
      EXPECT_EQ(seen.bytes.size(), 0u);
      ::close(late);
    }
    release.set_value();
    for (int fd : busy) {
      EXPECT_THAT(ReadReply(fd, 2), ::testing::EndsWith("\r\n\r\nOK"));
      ::close(fd);
    }
    EXPECT_EQ((*l)->Refused(), 3u);
    size_t lines = 0;
    for (const auto& line : writer->Lines()) {
      lines += line.find("connection refused") != std::string::npos;
    }
    EXPECT_EQ(lines, 1u) << "one line an interval";
    (*l)->Stop();
  }
}

// A peer that asks for a large answer and does not read it is closed once the answer has not
// gone out within the deadline; its connection, and the answer, are let go.
TEST(HttpListenLimitsTest, APeerThatDoesNotReadIsClosed) {
  constexpr size_t kAnswer = 64u << 20;
  auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(),
                           HttpListen::Options{.read_timeout = std::chrono::milliseconds(300)});
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->StartWithHandler(
      [](const HttpRequest&, HttpResponse& w) { w.body.assign(kAnswer, 'm'); }));
  const int fd = Dial((*l)->Addr());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(SendAll(fd, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(WaitFor([&] { return (*l)->Connections() == 1; }));
  EXPECT_TRUE(WaitFor([&] { return (*l)->Connections() == 0; }));
  const Drained seen = DrainUntilClosed(fd, std::chrono::seconds(10));
  EXPECT_TRUE(seen.closed);
  EXPECT_LT(seen.bytes.size(), kAnswer);
  ::close(fd);
}

// Out of descriptors, the listener pauses between accepts (no spin), says so in one line, and
// takes the waiting connection once descriptors are free again.
TEST(HttpListenLimitsTest, RunningOutOfDescriptorsPausesAcceptingAndThenGoesOn) {
  auto writer = std::make_shared<platform::zlog::StringWriter>();
  auto l = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger(writer));
  ASSERT_TRUE(l);
  ASSERT_TRUE((*l)->StartWithHandler([](const HttpRequest&, HttpResponse& w) { w.body = "OK"; }));
  // The listener's threads have run, and closed their connections, before descriptors run out.
  // Twice: a connection's last references (its strand's among them) go just after the listener
  // stops counting it, so the first one's teardown is over once the second has been served.
  for (int i = 0; i < 2; ++i) {
    const int warm = Dial((*l)->Addr());
    ASSERT_GE(warm, 0);
    ASSERT_TRUE(SendAll(warm, "GET /hc HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
    ASSERT_THAT(ReadReply(warm, 2), ::testing::EndsWith("\r\n\r\nOK"));
    ::close(warm);
    ASSERT_TRUE(WaitFor([&] { return (*l)->Connections() == 0; }));
  }
  const auto FaultLines = [&] {
    size_t n = 0;
    for (const auto& line : writer->Lines()) {
      n += line.find("out of descriptors") != std::string::npos;
    }
    return n;
  };
  // Made now, connected once every descriptor is in use: its connection waits in the backlog.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(waiting, 0);
  const std::string addr = (*l)->Addr();
  OutOfDescriptors out(waiting, static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  const FaultStretch stretch = CountAcceptFaults([&] { return (*l)->AcceptFaults(); });
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_TRUE(stretch.faulted);
  // Paused between tries (a spinning loop makes hundreds of thousands in that time).
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u);
  EXPECT_EQ(FaultLines(), 1u) << "one line for the whole stretch";
  ASSERT_TRUE(SendAll(waiting, "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_THAT(ReadReply(waiting, 2), ::testing::EndsWith("\r\n\r\nOK"));
  ::close(waiting);
  (*l)->Stop();
}

// An IPv4 peer of a dual-stack listener is named (to handlers and the gate) by its IPv4
// address, so IPv4 peers do not share one source as IPv4-mapped IPv6 addresses of one /64.
TEST(HttpListenBindTest, AnIPv4PeerOfADualStackListenerIsNamedByItsIPv4Address) {
  auto l = HttpListen::New("::", 0, kit::v1::logger::Logger(),
                           HttpListen::Options{.max_connections = 64, .per_source = 1});
  ASSERT_TRUE(l) << l.error().What();
  ASSERT_TRUE((*l)->StartWithHandler([](const HttpRequest& r, HttpResponse& w) {
    w.body = r.remote.substr(0, r.remote.rfind(':'));
  }));
  const std::string port = (*l)->Addr().substr((*l)->Addr().rfind(':') + 1);
  // Two IPv4 peers at once, where each address has a share of one.
  int fds[2];
  const char* from[] = {"127.0.0.2", "127.0.0.3"};
  for (int i = 0; i < 2; ++i) {
    fds[i] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    ::setsockopt(fds[i], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(BindSource(fds[i], from[i]), 0);
    ASSERT_EQ(ConnectLoopback(fds[i], static_cast<uint16_t>(std::stoi(port))), 0);
  }
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(from[i]);
    ASSERT_TRUE(SendAll(fds[i], "GET /hc HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(ReadReply(fds[i], std::strlen(from[i])),
                ::testing::EndsWith(std::string("\r\n\r\n") + from[i]));
    ::close(fds[i]);
  }
  EXPECT_EQ((*l)->Refused(), 0u);
  (*l)->Stop();
}

TEST(HttpListenBindTest, SharesAPortAndReportsBindFailures) {
  auto a = HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger());
  ASSERT_TRUE(a);
  const std::string addr = (*a)->Addr();
  auto b = HttpListen::New("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)),
                           kit::v1::logger::Logger());
  EXPECT_TRUE(b) << b.error().What();
  auto bad = HttpListen::New("256.0.0.1", 0, kit::v1::logger::Logger());
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("create reusable TCP listener: listen on 256.0.0.1:0"));
}

}  // namespace
}  // namespace client::listen
