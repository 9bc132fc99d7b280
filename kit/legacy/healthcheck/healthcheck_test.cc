#include "kit/legacy/healthcheck/healthcheck.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "kit/legacy/healthcheck/pprof.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "platform/serve/serve_testing.h"

namespace kit::legacy::healthcheck {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using namespace platform::serve::testing;
namespace reuse = common::reuse;

// Keeps what is logged.
class RecordingLogger : public logging::Logger {
 public:
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  bool Has(std::string_view text) {
    for (const auto& l : Lines()) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

 protected:
  bool Enabled(logging::Severity) const override { return true; }
  void Write(logging::Severity s, std::string_view prefix, std::string_view msg,
             platform::zlog::SourceLocation) override {
    std::lock_guard lock(mu_);
    lines_.push_back(std::to_string(static_cast<int>(s)) + " " + std::string(prefix) +
                     std::string(msg));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Connects to `addr` from the loopback address `from`.
int Connect(const std::string& addr, const char* from = "127.0.0.1") {
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &src.sin_addr);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src), 0);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, n);
  return out;
}

// Sends `request` (closing the sending side when asked) and reads the reply until the close.
std::string Ask(const std::string& addr, const std::string& request, bool close_write = false) {
  int fd = Connect(addr);
  if (!request.empty()) ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  if (close_write) ::shutdown(fd, SHUT_WR);
  std::string reply = ReadAll(fd);
  ::close(fd);
  return reply;
}

// Runs a health server on its own task; the address it bound is known once it listens.
class Server {
 public:
  Server(StatusReport status, CommandHandler cmd, ServerOptions options = FastOptions(),
         reuse::ListenFunc listen = reuse::Listen, std::string host = "127.0.0.1:0",
         std::chrono::nanoseconds initial_sleep = 0ns) {
    auto bound = std::make_shared<std::promise<std::string>>();
    addr_ = bound->get_future();
    reuse::ListenFunc recording = [listen, bound, this](std::string_view net, std::string_view a) {
      ++listens;
      auto l = listen(net, a);
      if (l) bound->set_value((*l)->Addr());
      return l;
    };
    task_ = std::jthread([=, this](std::stop_token st) {
      RunWithContextListener(st, initial_sleep, recording, host, status, cmd, log, options);
      done = true;
    });
  }
  ~Server() { Stop(); }
  static ServerOptions FastOptions() {
    ServerOptions o;
    o.first_byte_timeout = 50ms;
    o.line_timeout = 200ms;
    o.pprof_bind_addr = "";
    return o;
  }
  std::string Addr() { return addr_.get(); }
  void Stop() {
    if (!task_.joinable()) return;
    task_.request_stop();
    task_.join();
  }

  RecordingLogger log;
  std::atomic<int> listens{0};
  std::atomic<bool> done{false};

 private:
  std::shared_future<std::string> addr_;
  std::jthread task_;
};

TEST(HealthCheckTest, LinesAndTheirReplies) {
  Server server([] { return std::string("up 1\n"); },
                [](std::string_view cmd) { return "cmd[" + std::string(cmd) + "]"; });
  const std::string addr = server.Addr();
  const struct {
    const char* name;
    std::string request;
    bool close_write;
    std::string want;
  } cases[] = {
      {"nothing", "", false, "up 1\n"},
      {"nothing, closed at once", "", true, "up 1\n"},
      {"status", "status\n", false, "up 1\n"},
      {"status with CR LF", "status\r\n", false, "up 1\n"},
      {"status in capitals", "STATUS\n", false, "cmd[STATUS]"},
      {"bare line feed", "\n", false, "cmd[]"},
      {"only the first line", "total_flows_out\nmore\n", false, "cmd[total_flows_out]"},
      {"300 bytes without a line feed", std::string(300, 'x'), false,
       "cmd[" + std::string(200, 'x') + "]"},
      {"two bytes then close", "ab", true, "cmd[ab]"},
      {"two bytes then silence", "ab", false, "cmd[ab]"},
      {"CR without LF is kept", "status\r", true, "cmd[status\r]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Ask(addr, c.request, c.close_write), c.want) << c.name;
  EXPECT_TRUE(server.log.Has("[HealthCheck] HC online at 127.0.0.1:0"));
}

TEST(HealthCheckTest, DefaultsAnswerGoodAndUnknownCommand) {
  Server server(nullptr, nullptr);
  const std::string addr = server.Addr();
  EXPECT_EQ(Ask(addr, ""), "GOOD\n");
  EXPECT_EQ(Ask(addr, "status\n"), "GOOD\n");
  EXPECT_EQ(Ask(addr, "\n"), "Unknown command: \n");
  EXPECT_EQ(Ask(addr, "total_flows_out"), "Unknown command: total_flows_out\n");
}

TEST(HealthCheckTest, FlowsOutThroughTheClientHandler) {
  Server server(nullptr, [](std::string_view cmd) {
    return ::common::proxyclient::FlowsOutCommandReply(cmd, 1234);
  });
  const std::string addr = server.Addr();
  auto dto = ::common::proxyclient::QueryFlowsOut(addr, 5s);
  ASSERT_TRUE(dto) << dto.error().What();
  EXPECT_EQ(dto->FlowsOut, 1234);
  EXPECT_EQ(Ask(addr, "total_flows_out", true), R"({"flowsOut":1234})");
  EXPECT_EQ(Ask(addr, "TOTAL_FLOWS_OUT\n"), "Unknown command: \"TOTAL_FLOWS_OUT\"\n");
}

TEST(HealthCheckTest, NoPortDuringTheStartDelay) {
  tick::FakeClock clock(tick::Clock::time_point{} + 1000h);
  ServerOptions options = Server::FastOptions();
  options.clock = &clock;
  Server server(nullptr, nullptr, options, reuse::Listen, "127.0.0.1:0", INIT_TIME);
  EXPECT_EQ(clock.AwaitSleeper(), clock.Now() + 10s);
  clock.Advance(9s);
  clock.AwaitSleeper();
  EXPECT_EQ(server.listens, 0);
  clock.Advance(1s);
  EXPECT_EQ(Ask(server.Addr(), ""), "GOOD\n");
  EXPECT_EQ(server.listens, 1);
}

TEST(HealthCheckTest, StopDuringTheStartDelayOpensNothing) {
  tick::FakeClock clock;
  ServerOptions options = Server::FastOptions();
  options.clock = &clock;
  Server server(nullptr, nullptr, options, reuse::Listen, "127.0.0.1:0", INIT_TIME);
  clock.AwaitSleeper();
  server.Stop();
  EXPECT_TRUE(server.done);
  EXPECT_EQ(server.listens, 0);
}

TEST(HealthCheckTest, BindFailureEndsTheRun) {
  auto taken = reuse::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string addr = (*taken)->Addr();
  RecordingLogger log;
  RunWithContextListener({}, 0ns, reuse::Listen, addr, nullptr, nullptr, log,
                         Server::FastOptions());
  EXPECT_TRUE(log.Has("[HealthCheck] Error Binding to " + addr + ": listen " + addr));
}

TEST(HealthCheckTest, TwoServersShareAPortThroughTheReuseListener) {
  Server first(nullptr, nullptr, Server::FastOptions(), reuse::ReusableListener);
  const std::string addr = first.Addr();
  Server second(nullptr, nullptr, Server::FastOptions(), reuse::ReusableListener, addr);
  EXPECT_EQ(second.Addr(), addr);
  EXPECT_EQ(Ask(addr, "status\n"), "GOOD\n");
  EXPECT_FALSE(second.log.Has("Error Binding"));
}

TEST(HealthCheckTest, ProfilingAddressInUseLeavesTheHealthPortServing) {
  auto taken = reuse::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(taken);
  ServerOptions options = Server::FastOptions();
  options.pprof_bind_addr = (*taken)->Addr();
  Server server(nullptr, nullptr, options);
  EXPECT_EQ(Ask(server.Addr(), "status\n"), "GOOD\n");
  EXPECT_TRUE(server.log.Has("[HealthCheck] Healthcheck pprof server listener error: "));
}

// A line server on a loopback listener of its own, for the bounds of the port.
struct Bounded {
  RecordingLogger log;
  std::unique_ptr<reuse::Listener> listener;
  std::unique_ptr<LineServer> server;
  std::string addr;

  explicit Bounded(ServerOptions options, StatusReport status = nullptr) {
    auto l = reuse::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    listener = std::move(*l);
    addr = listener->Addr();
    // The sanitizer's first type check of a logger call wants a descriptor: made here, it is
    // not made first by the accept thread once descriptors have run out.
    static_cast<logging::Logger&>(log).Infof("", "ready");
    auto s = LineServer::Start(listener->Fd(), std::move(status), nullptr, log, options);
    EXPECT_TRUE(s) << s.error().What();
    server = std::move(*s);
  }
  ~Bounded() { server->Stop(); }
  size_t Lines(std::string_view text) {
    size_t n = 0;
    for (const auto& l : log.Lines()) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
};

// Peers that send nothing hold no more than the cap (and their source's share), each on a thread
// of its own: a peer that asks is answered at once, though the silent ones wait a minute for
// their first byte.
TEST(LineServerTest, SilentPeersAboveTheCapLeaveRoomForOneThatAsks) {
  const struct {
    const char* name;
    size_t cap, per_source;
    const char* asker;   // the source of the peer that asks
    size_t held;         // silent peers still held
    uint64_t refused;    // refused at their source's share
  } cases[] = {
      // At the cap the oldest silent peer makes room.
      {"cap", 4, 0, "127.0.0.1", 3, 0},
      // One source floods past its share; another is still served.
      {"share", 16, 8, "127.0.0.2", 8, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.first_byte_timeout = 60s;
    o.max_connections = c.cap;
    o.per_source = c.per_source;
    Bounded b(o);
    std::vector<int> silent;
    for (int i = 0; i < 40; ++i) silent.push_back(Connect(b.addr));
    // The server has taken (or turned away) every silent peer before the one that asks.
    ASSERT_TRUE(WaitFor([&] {
      auto st = b.server->GetStats();
      return st.refused + st.evicted + st.open >= 40;
    }));
    const int asker = Connect(b.addr, c.asker);
    ASSERT_EQ(::send(asker, "status\n", 7, MSG_NOSIGNAL), 7);
    const Drained reply = DrainUntilClosed(asker, 20s);
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "GOOD\n");
    ::close(asker);
    size_t closed = 0;
    for (int fd : silent) closed += DrainUntilClosed(fd, 100ms).closed ? 1 : 0;
    EXPECT_EQ(closed, 40 - c.held);
    EXPECT_EQ(b.server->GetStats().refused, c.refused);
    EXPECT_LE(b.Lines("Refusing a connection"), 1u) << "one line an interval";
    for (int fd : silent) ::close(fd);
  }
}

// A peer that does not read its reply is given up at the write deadline, with nothing kept for
// it.
TEST(LineServerTest, APeerThatDoesNotReadIsClosed) {
  ServerOptions o;
  o.write_timeout = 300ms;
  const std::string big(16u << 20, 's');
  Bounded b(o, [&big] { return big; });
  const int fd = Connect(b.addr);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_EQ(::send(fd, "status\n", 7, MSG_NOSIGNAL), 7);
  // The connection leaves the server though its peer still holds it open.
  EXPECT_TRUE(WaitFor([&] { return b.server->GetStats().open == 0; }));
  ::close(fd);
}

// Out of descriptors, the accept loop pauses between tries and says so once; the connection that
// waited is served once descriptors are free again.
TEST(LineServerTest, RunningOutOfDescriptorsPausesAcceptingAndThenGoesOn) {
  Bounded b(ServerOptions{});
  // The server's threads have run, and closed their descriptor, before descriptors run out.
  EXPECT_EQ(Ask(b.addr, "status\n"), "GOOD\n");
  ASSERT_TRUE(WaitFor([&] { return b.server->GetStats().open == 0; }));
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto port = static_cast<uint16_t>(std::stoi(b.addr.substr(b.addr.rfind(':') + 1)));
  OutOfDescriptors out(waiting, port);
  const FaultStretch stretch = CountAcceptFaults([&] { return b.server->AcceptFaults(); });
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_TRUE(stretch.faulted);
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u)
      << "a loop that spins tries thousands of times";
  EXPECT_EQ(b.Lines("Error Accepting request: accept: Too many open files"), 1u);
  ASSERT_EQ(::send(waiting, "status\n", 7, MSG_NOSIGNAL), 7);
  const Drained reply = DrainUntilClosed(waiting, 20s);
  EXPECT_TRUE(reply.closed);
  EXPECT_EQ(reply.bytes, "GOOD\n");
  ::close(waiting);
}

std::string HttpGet(const std::string& addr, const std::string& target,
                    const std::string& method = "GET", const std::string& body = "") {
  std::string req = method + " " + target +
                    " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                    "\r\n\r\n" + body;
  return Ask(addr, req);
}

TEST(PprofTest, Endpoints) {
  RecordingLogger log;
  std::stop_source ctx;
  auto server = PprofServer::Start(ctx.get_token(), reuse::Listen, "127.0.0.1:0", log);
  ASSERT_TRUE(server);
  const std::string addr = server->Addr();
  EXPECT_TRUE(log.Has("pprof listening at 127.0.0.1:0"));

  EXPECT_THAT(HttpGet(addr, "/debug/pprof/"), HasSubstr("profile?seconds=30"));
  EXPECT_THAT(HttpGet(addr, "/debug/pprof/cmdline"), HasSubstr("healthcheck_test"));
  EXPECT_THAT(HttpGet(addr, "/debug/pprof/symbol"), HasSubstr("num_symbols: 1"));
  char pc[32];
  // Names come from the dynamic symbol tables (the executable's own only with -rdynamic).
  std::snprintf(pc, sizeof pc, "%p+0x1", reinterpret_cast<void*>(&::getpid));
  EXPECT_THAT(HttpGet(addr, "/debug/pprof/symbol", "POST", pc), HasSubstr("getpid\n"));
  EXPECT_THAT(HttpGet(addr, "/debug/pprof/trace"), HasSubstr("501 Not Implemented"));
  EXPECT_THAT(HttpGet(addr, "/debug/pprof/nosuch"), HasSubstr("404"));
  EXPECT_THAT(HttpGet(addr, "/other"), HasSubstr("404"));
  const std::string profile = HttpGet(addr, "/debug/pprof/profile?seconds=1");
  EXPECT_THAT(profile, HasSubstr("200 OK"));
  EXPECT_THAT(profile, HasSubstr("application/octet-stream"));
  ctx.request_stop();
  server.reset();
  EXPECT_TRUE(log.Has("pprof finished"));
}

// Every secret flag's value is masked on the command line page, in either form of the flag; the
// other arguments stay as they are.
TEST(PprofTest, CmdlineMasksSecretFlags) {
  const std::string file = ::testing::TempDir() + "pprof_cmdline";
  using namespace std::string_literals;
  {
    std::ofstream out(file, std::ios::binary);
    out << "zyproxy\0-api_token=tok123\0-api_pass\0pw456\0--snmp_community=c0mm\0"
           "-snmp_v3=v3secret\0-st_v1\0stsecret\0-host\0"
           "0.0.0.0\0"s;
  }
  RecordingLogger log;
  std::stop_source ctx;
  auto server = PprofServer::Start(ctx.get_token(), reuse::Listen, "127.0.0.1:0", log,
                                   PprofServer::Options{.cmdline_file = file});
  ASSERT_TRUE(server);
  const std::string reply = HttpGet(server->Addr(), "/debug/pprof/cmdline");
  EXPECT_THAT(reply,
              ::testing::EndsWith("\r\n\r\nzyproxy\0-api_token=*****\0-api_pass\0*****\0"
                                  "--snmp_community=*****\0-snmp_v3=*****\0-st_v1\0*****\0-host\0"
                                  "0.0.0.0"s));
  for (const char* secret : {"tok123", "pw456", "c0mm", "v3secret", "stsecret"}) {
    EXPECT_THAT(reply, Not(HasSubstr(secret)));
  }
  std::remove(file.c_str());
}

TEST(PprofTest, ProfileSecondsDefaultAndBound) {
  const struct {
    const char* value;
    long seconds;
  } cases[] = {
      {"", 30},    {"0", 30},    {"-5", 30},
      {"abc", 30}, {"1", 1},     {"60", 60},
      {"61", 60},  {"3600", 60}, {"99999999999999999999", 60},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProfileSeconds(c.value).count(), c.seconds) << c.value;
  }
}

// Silent connections hold at most the bound of serving tasks, each only until its read deadline,
// so a real request is still answered.
TEST(PprofTest, ConnectionsAreBoundedAndSilentOnesClosed) {
  RecordingLogger log;
  std::stop_source ctx;
  auto server =
      PprofServer::Start(ctx.get_token(), reuse::Listen, "127.0.0.1:0", log,
                         PprofServer::Options{.max_connections = 4, .read_timeout = 200ms});
  ASSERT_TRUE(server);
  const int threads_before = ThreadCount();
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(Connect(server->Addr()));
  const int fd = Connect(server->Addr());
  timeval tv{10, 0};
  for (int s : silent) ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET /debug/pprof/cmdline HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  EXPECT_THAT(ReadAll(fd), HasSubstr("healthcheck_test"));
  // Threads of connections ended to make room may still be on their way out.
  EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads_before + 4; }))
      << "a task per connection beyond the bound: " << ThreadCount();
  for (int s : silent) {
    char b;
    EXPECT_EQ(::recv(s, &b, 1, 0), 0) << "not closed at its read deadline";
    ::close(s);
  }
  ::close(fd);
}

TEST(MemStatsTest, WholeMegabytes) {
  EXPECT_EQ(FormatMemStats({.Sys = 12'999'999,
                            .HeapSys = 4'000'000,
                            .HeapAlloc = 2'500'000,
                            .HeapIdle = 999'999,
                            .HeapReleased = 0}),
            "Sys: 12, HeapSys: 4, HeapAlloc: 2, HeapIdle: 0, HeapReleased: 0");
  EXPECT_THAT(GetMemStats(),
              ::testing::MatchesRegex("Sys: [0-9]+, HeapSys: [0-9]+, HeapAlloc: [0-9]+, HeapIdle: "
                                      "[0-9]+, HeapReleased: [0-9]+"));
}

}  // namespace
}  // namespace kit::legacy::healthcheck
