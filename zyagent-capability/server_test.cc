/*
 * Checks the retry loop's timing, the handling of whatever lies at the socket path, and full runs
 * of the server with real gRPC calls. The timing tests run on JumpClock or FakeClock in place of
 * the system clock. The server tests put their sockets in a temporary directory, and those with
 * calls run RunWithRetry on a second thread, stop it through a token and join it before the Server
 * goes away.
 */
#include "zyagent-capability/server.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "grpc/health/v1/health.grpc.pb.h"
#include "kit/v1/health/health.h"

namespace zyagent_capability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using kit::legacy::tick::JumpClock;

TEST(RetryLoop, AttemptTimes) {
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> durations;  // how long each attempt runs
    std::vector<std::chrono::seconds> want_starts;
  };
  // With a first attempt of 45 s, the tick at 30 is overdue when it ends, so the second starts at
  // 45 and the third waits for the tick at 60. With 29 s, the tick at 30 is still ahead and is
  // waited for.
  const Case cases[] = {
      {"failing at once: every 30 s from the start", {0s, 0s, 0s, 0s}, {0s, 30s, 60s, 90s}},
      {"a tick due during a long attempt is taken at once", {45s, 0s, 0s}, {0s, 45s, 60s}},
      {"ticks beyond one are dropped, the phase stays", {95s, 0s, 0s}, {0s, 95s, 120s}},
      {"an attempt ending just before a tick", {29s, 0s}, {0s, 30s}},
  };
  for (const auto& tc : cases) {
    JumpClock clock;
    const auto start = clock.Now();
    std::stop_source stop;
    std::vector<std::chrono::seconds> starts;
    auto st = RetryLoop(stop.get_token(), clock, 30s, [&]() -> platform::Status {
      auto at = std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start);
      size_t i = starts.size();
      starts.push_back(at);
      // Sleeping on the loop's own clock models an attempt of the given length; the empty stop
      // token keeps this sleep from being cut short.
      clock.SleepUntil(clock.Now() + tc.durations[i], {});
      // Requested during the last listed attempt, so the loop ends before another one could index
      // past durations.
      if (starts.size() == tc.durations.size()) stop.request_stop();
      return platform::Fail("attempt " + std::to_string(i));
    });
    EXPECT_EQ(starts, tc.want_starts) << tc.name;
    ASSERT_FALSE(st) << tc.name;
    EXPECT_EQ(st.error().What(), "attempt " + std::to_string(tc.durations.size() - 1)) << tc.name;
  }
}

TEST(RetryLoop, StopDuringTheWaitEndsWithTheLastOutcome) {
  kit::legacy::tick::FakeClock clock;
  std::stop_source stop;
  int attempts = 0;
  platform::Status st;
  std::jthread t([&] {
    st = RetryLoop(stop.get_token(), clock, 30s, [&]() -> platform::Status {
      ++attempts;
      return platform::Ok();
    });
  });
  // The sleeper's wake time is the first tick, one period after the start, so the first attempt
  // has returned and the loop is waiting when the stop comes.
  EXPECT_EQ(clock.AwaitSleeper() - kit::legacy::tick::Clock::time_point{}, 30s);
  stop.request_stop();
  t.join();
  EXPECT_EQ(attempts, 1);
  EXPECT_TRUE(st);
}

// Process id and counter keep directories apart between parallel test processes and between
// instances in one process: the first and second in process 4242 end in "capsrv.4242.0" and
// "capsrv.4242.1". Removal covers the contents, so sockets and files left by a test go with it.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            ("capsrv." + std::to_string(getpid()) + "." + std::to_string(counter_++));
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  fs::path operator/(const std::string& s) const { return path_ / s; }

 private:
  static inline int counter_ = 0;
  fs::path path_;
};

// A socket file left behind, as by a process that died.
void MakeStaleSocket(const fs::path& p) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof(a.sun_path) - 1);
  // bind creates the file, and closing the descriptor does not remove it, which is what leaves the
  // socket stale.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

TEST(Server, AttemptsThatCannotListen) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& p, const TempDir& d)> prepare;
    std::string want;  // with {} for the path
    bool kept;         // the entry at the path is still there, unchanged
  };
  // The first three rows fail while the path is being cleared and must leave the entry as it was.
  // In the last one there is nothing to clear, so the error comes from the trial bind instead and
  // has no kResetSocket kind.
  const Case cases[] = {
      {"a directory", [](const fs::path& p, const TempDir&) { fs::create_directory(p); },
       "failed to reset socket file: remove {}: is a directory", true},
      {"a regular file", [](const fs::path& p, const TempDir&) { std::ofstream(p) << "keep me"; },
       "failed to reset socket file: remove {}: not a socket", true},
      {"a link to a socket",
       [](const fs::path& p, const TempDir& d) {
         MakeStaleSocket(d / "real");
         fs::create_symlink(d / "real", p);
       },
       "failed to reset socket file: remove {}: not a socket", true},
      {"a missing parent directory", [](const fs::path&, const TempDir&) {},
       "listen unix {}: bind: no such file or directory", false},
  };
  for (const auto& tc : cases) {
    TempDir d;
    fs::path p = std::string(tc.name) == "a missing parent directory" ? d / "no/such" : d / "sock";
    tc.prepare(p, d);
    Server s(ServerOptions{p.string()});
    auto st = s.Serve();
    ASSERT_FALSE(st) << tc.name;
    std::string want = tc.want;
    want.replace(want.find("{}"), 2, p.string());
    EXPECT_EQ(st.error().What(), want) << tc.name;
    EXPECT_EQ(st.error().Is(kResetSocket), tc.kept) << tc.name;
    std::error_code ec;
    // symlink_status looks at the link itself; following it would test the socket it points to.
    EXPECT_EQ(fs::exists(fs::symlink_status(p, ec)), tc.kept) << tc.name;
    if (fs::exists(fs::symlink_status(d / "real", ec))) {
      EXPECT_TRUE(fs::is_socket(fs::symlink_status(d / "real"))) << "the link's target stays";
    }
  }
}

TEST(Server, SocketPathFromTheEnvironmentAtEveryAttempt) {
  TempDir d;
  std::string value;
  int reads = 0;
  ServerOptions o;
  // The server keeps a copy of this function, but the captures are references, so later changes to
  // value are seen and each read is counted.
  o.getenv = [&](const char* name) {
    EXPECT_STREQ(name, "TARVEX_SERVER_SOCKET_PATH");
    ++reads;
    return value;
  };
  Server s(o);
  for (int i = 0; i < 2; ++i) {
    auto st = s.Serve();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), "missing TARVEX_SERVER_SOCKET_PATH");
  }
  EXPECT_EQ(reads, 2);
  // Once found, the path stays.
  value = (d / "dir").string();
  fs::create_directory(value);
  // Fails because the path is a directory, yet the path itself has been accepted. The next attempt
  // therefore skips the environment, and reads stops at 3 with "elsewhere" never used.
  EXPECT_FALSE(s.Serve());
  value = "elsewhere";
  EXPECT_FALSE(s.Serve());
  EXPECT_EQ(reads, 3);
  EXPECT_EQ(s.SocketPath(), (d / "dir").string());
}

TEST(Server, ADirectoryFailsEveryTickAndStays) {
  TempDir d;
  fs::path p = d / "sock";
  fs::create_directory(p);
  JumpClock clock;
  const auto start = clock.Now();
  std::stop_source stop;
  std::vector<std::chrono::seconds> at;
  ServerOptions o{p.string()};
  o.clock = &clock;
  o.on_attempt = [&](const platform::Status& st) {
    EXPECT_FALSE(st);
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start));
    if (at.size() == 3) stop.request_stop();
  };
  Server s(o);
  auto st = s.RunWithRetry(stop.get_token());
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{0s, 30s, 60s}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kResetSocket));
  EXPECT_TRUE(fs::is_directory(p));
}

// Serves the health service on a socket where a stale one lay, answers a call, and stops.
TEST(Server, ReplacesAStaleSocketServesAndStops) {
  TempDir d;
  fs::path p = d / "cap.sock";
  MakeStaleSocket(p);
  auto checker = kit::v1::health::Checks({});
  checker->Run(kit::v1::health::Context());
  std::vector<platform::Status> outcomes;
  std::mutex mu;
  ServerOptions o{p.string()};
  o.on_attempt = [&](const platform::Status& st) {
    std::lock_guard lock(mu);
    outcomes.push_back(st);
  };
  Server s(o);
  s.RegisterService(checker->GRPCService());
  std::stop_source stop;
  platform::Status result = platform::Fail("not run");
  std::jthread loop([&] { result = s.RunWithRetry(stop.get_token()); });

  auto stub = grpc::health::v1::Health::NewStub(
      ::grpc::CreateChannel("unix:" + p.string(), ::grpc::InsecureChannelCredentials()));
  ::grpc::ClientContext ctx;
  // The call may be made before the server listens; it then waits for the connection instead of
  // failing, up to the deadline.
  ctx.set_wait_for_ready(true);
  ctx.set_deadline(std::chrono::system_clock::now() + 60s);
  grpc::health::v1::HealthCheckResponse resp;
  auto st = stub->Check(&ctx, {}, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // 1 is SERVING in the health protocol.
  EXPECT_EQ(resp.status(), 1);
  struct stat sb {};
  ASSERT_EQ(::lstat(p.c_str(), &sb), 0);
  EXPECT_TRUE(S_ISSOCK(sb.st_mode));

  stop.request_stop();
  loop.join();
  EXPECT_TRUE(result) << result.error().What();
  std::lock_guard lock(mu);
  // One successful outcome means the server was stopped in its first attempt and the loop did not
  // start a second.
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_TRUE(outcomes[0]);
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
}

}  // namespace
}  // namespace zyagent_capability

namespace zyagent_capability {
namespace {

// gRPC's bounds on the capability socket end what oversteps them: a connection that never
// begins HTTP/2, and a request above the receive limit; calls within them are served.
TEST(Server, BoundsEndWhatOverstepsThem) {
  TempDir d;
  fs::path p = d / "cap.sock";
  auto checker = kit::v1::health::Checks({});
  checker->Run(kit::v1::health::Context());
  ServerOptions o{p.string()};
  // Both limits are set far below their defaults: a silent connection would otherwise have 30 s,
  // and a 4096-byte request would pass under the 4 MiB limit.
  o.limits.handshake_timeout = 300ms;
  o.limits.max_receive_message_bytes = 1024;
  Server s(o);
  s.RegisterService(checker->GRPCService());
  std::stop_source stop;
  std::jthread loop([&] { (void)s.RunWithRetry(stop.get_token()); });
  auto stub = grpc::health::v1::Health::NewStub(
      ::grpc::CreateChannel("unix:" + p.string(), ::grpc::InsecureChannelCredentials()));
  auto check = [&](const std::string& service) {
    ::grpc::ClientContext ctx;
    ctx.set_wait_for_ready(true);
    ctx.set_deadline(std::chrono::system_clock::now() + 60s);
    grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    grpc::health::v1::HealthCheckResponse resp;
    return stub->Check(&ctx, req, &resp).error_code();
  };
  ASSERT_EQ(check(""), ::grpc::StatusCode::OK);

  struct Case {
    const char* name;
    std::function<bool()> ended;
  };
  const Case cases[] = {
      {"a connection that sends nothing is closed",
       [&] {
         const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
         sockaddr_un a{};
         a.sun_family = AF_UNIX;
         std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
         if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
           ::close(fd);
           return false;
         }
         // The server's own settings may come first; then the end of the stream, well before
         // the test's bound.
         bool closed = false;
         // 20 s is well above the 300 ms limit but below the 30 s default, so the row fails if the
         // option does not reach gRPC.
         const auto until = std::chrono::steady_clock::now() + 20s;
         while (!closed && std::chrono::steady_clock::now() < until) {
           pollfd pf{fd, POLLIN, 0};
           if (::poll(&pf, 1, 100) <= 0) continue;
           char buf[256];
           const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
           // Zero bytes is an orderly close; a reset ends the connection just as well.
           closed = n == 0 || (n < 0 && errno == ECONNRESET);
         }
         ::close(fd);
         return closed;
       }},
      {"a request above the receive limit is refused",
       [&] { return check(std::string(4096, 'x')) == ::grpc::StatusCode::RESOURCE_EXHAUSTED; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.ended());
  }
  // Calls within the bounds are still served.
  EXPECT_EQ(check(""), ::grpc::StatusCode::OK);
  // loop is destroyed before stop and s, so its join finishes while both still exist.
  stop.request_stop();
}

}  // namespace
}  // namespace zyagent_capability
