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

namespace kit::legacy::healthcheck {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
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

int Connect(const std::string& addr) {
  const auto colon = addr.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

int ThreadCount() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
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
  EXPECT_LE(ThreadCount(), threads_before + 4) << "a task per connection beyond the bound";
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
