#include "platform/serve/thread_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/serve/fd_limit.h"
#include "platform/serve/serve_testing.h"

namespace platform::serve {
namespace {

using namespace std::chrono_literals;
using namespace platform::serve::testing;

int ListenLoopback(uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::listen(fd, 4096), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int Connect(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// A line-echo service: each request is the bytes of one read, answered as they came; `big`
// answers every request with 64 MiB instead. What ended each connection is recorded.
struct Echo {
  std::mutex mu;
  std::vector<Io> ends;
  std::atomic<uint64_t> lines{0};
  std::atomic<int> last_fd{-1};
  bool big = false;

  ThreadServer::Options Options(Limits limits) {
    ThreadServer::Options o;
    o.limits = limits;
    o.accept_fault = [this](const std::string&, uint64_t) { ++lines; };
    o.refused = [this](const std::string&, size_t, uint64_t) { ++lines; };
    return o;
  }
  void Serve(ThreadServer::Conn& c) {
    last_fd = c.fd();
    Io r;
    for (;;) {
      char buf[256];
      size_t got = 0;
      int err = 0;
      r = c.ReadFirst(buf, sizeof buf, &got, &err);
      if (r != Io::kOk) break;
      // A request is whole at its newline; what is short of one waits for more.
      std::string req(buf, got);
      while (req.back() != '\n') {
        r = c.ReadMore(buf, sizeof buf, &got, &err);
        if (r != Io::kOk) break;
        req.append(buf, got);
      }
      if (r != Io::kOk) break;
      r = c.Write(big ? std::string(64u << 20, 'x') : req, &err);
      if (r != Io::kOk) break;
    }
    std::lock_guard lock(mu);
    ends.push_back(r);
  }
  std::vector<Io> Ends() {
    std::lock_guard lock(mu);
    return ends;
  }
};

struct Fixture {
  Echo echo;
  uint16_t port = 0;
  int lfd = -1;
  std::unique_ptr<ThreadServer> server;

  explicit Fixture(Limits limits, bool big = false) {
    echo.big = big;
    lfd = ListenLoopback(&port);
    server = std::make_unique<ThreadServer>(lfd, echo.Options(limits),
                                            [this](ThreadServer::Conn& c) { echo.Serve(c); });
    EXPECT_TRUE(server->Start());
  }
  ~Fixture() {
    server->Stop();
    ::close(lfd);
  }
};

TEST(ThreadServerTest, AnIdleFloodAboveTheCapLeavesRoomForAPeerThatSpeaks) {
  Fixture f(Limits{.max_connections = 8, .idle_timeout = 60s});
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i) idle.push_back(Connect(f.port));
  const int speaker = Connect(f.port);
  ASSERT_EQ(::send(speaker, "ping\n", 5, 0), 5);
  EXPECT_EQ(DrainUntilClosed(speaker, 10s, 5).bytes, "ping\n");
  // The idle peers beyond the cap were ended to make room, and the server holds the cap.
  size_t closed = 0;
  for (int fd : idle) closed += DrainUntilClosed(fd, 200ms).closed ? 1 : 0;
  EXPECT_GE(closed, 33u);
  EXPECT_LE(f.server->GetStats().open, 8u);
  EXPECT_GE(f.server->GetStats().evicted, 33u);
  EXPECT_LE(f.echo.lines.load(), 1u) << "one line an interval for refusals";
  for (int fd : idle) ::close(fd);
  ::close(speaker);
}

// Refusals past a source's share are each counted by the service's hook, while the line that
// tells of them goes out once an interval.
TEST(ThreadServerTest, EveryRefusalReachesTheServiceWhateverTheLinesHoldBack) {
  Echo echo;
  ThreadServer::Options o =
      echo.Options(Limits{.max_connections = 8, .per_source = 1, .idle_timeout = 60s});
  std::mutex mu;
  std::vector<std::string> whys;
  o.refusal = [&](const std::string& why) {
    std::lock_guard lock(mu);
    whys.push_back(why);
  };
  uint16_t port = 0;
  const int lfd = ListenLoopback(&port);
  ThreadServer server(lfd, o, [&](ThreadServer::Conn& c) { echo.Serve(c); });
  ASSERT_TRUE(server.Start());
  const int held = Connect(port);
  ASSERT_EQ(::send(held, "ping\n", 5, 0), 5);
  ASSERT_EQ(DrainUntilClosed(held, 10s, 5).bytes, "ping\n");
  for (int i = 0; i < 5; ++i) {
    const int fd = Connect(port);
    EXPECT_TRUE(DrainUntilClosed(fd, 10s).closed);
    ::close(fd);
  }
  EXPECT_EQ(server.GetStats().refused, 5u);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(whys, std::vector<std::string>(5, "too many connections"));
  }
  EXPECT_EQ(echo.lines.load(), 1u);
  ::close(held);
  server.Stop();
  ::close(lfd);
}

// At the cap, a peer that closes its connection and opens another is served at once, while the
// old one's handler has not yet read the close, where the service allows it. The service's state
// of each connection is made at its accept and let go when the connection is done.
TEST(ThreadServerTest, APeerThatReconnectsAtTheCapTakesItsClosedConnectionsPlace) {
  const struct {
    const char* name;
    size_t max_closing;
    bool admitted;
  } cases[] = {{"allowed", 1, true}, {"not allowed", 0, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> go{false};
    std::atomic<int> made{0}, let_go{0}, served{0};
    ThreadServer::Options o;
    o.limits = Limits{.max_connections = 1, .idle_timeout = 60s, .max_closing = c.max_closing};
    o.admitted = [&](ThreadServer::Conn&) {
      ++made;
      return std::shared_ptr<void>(nullptr, [&](void*) { ++let_go; });
    };
    uint16_t port = 0;
    const int lfd = ListenLoopback(&port);
    ThreadServer server(lfd, o, [&](ThreadServer::Conn& conn) {
      // The first connection, established (a peer the gate keeps), is held before it reads on.
      if (served.load() == 0) {
        conn.slot().Set(Gate::Phase::kEstablished);
        ++served;
        WaitFor([&] { return go.load(); });
      }
      char buf[256];
      size_t got = 0;
      int err = 0;
      while (conn.ReadFirst(buf, sizeof buf, &got, &err) == Io::kOk) {
        conn.Write(std::string_view(buf, got), &err);
      }
    });
    ASSERT_TRUE(server.Start());
    const int old = Connect(port);
    ASSERT_TRUE(WaitFor([&] { return served.load() == 1; }));
    ::shutdown(old, SHUT_WR);
    const int next = Connect(port);
    ASSERT_EQ(::send(next, "ping\n", 5, MSG_NOSIGNAL), 5);
    const Drained d = DrainUntilClosed(next, 10s, 5);
    EXPECT_EQ(d.bytes, c.admitted ? "ping\n" : "");
    EXPECT_EQ(d.closed, !c.admitted);
    EXPECT_EQ(server.GetStats().released, c.admitted ? 1u : 0u);
    EXPECT_EQ(server.GetStats().refused, c.admitted ? 0u : 1u);
    go = true;
    ::close(next);
    EXPECT_TRUE(DrainUntilClosed(old, 10s).closed);
    ::close(old);
    EXPECT_TRUE(WaitFor([&] { return let_go.load() == made.load(); }));
    EXPECT_EQ(made.load(), c.admitted ? 2 : 1);
    EXPECT_TRUE(WaitFor([&] { return server.GetStats().open == 0; }));
    server.Stop();
    ::close(lfd);
  }
}

TEST(ThreadServerTest, DeadlinesEndPeersThatStall) {
  struct Case {
    const char* name;
    Limits limits;
    bool big;
    // What the peer does: sends nothing, sends a request a byte at a time without its end, or
    // sends a request and never reads the answer.
    enum { kSilent, kTrickle, kNoRead } peer;
    Io want;
  };
  const Case cases[] = {
      {"silent past the idle limit", Limits{.idle_timeout = 200ms}, false, Case::kSilent,
       Io::kTimeout},
      {"a request that never ends", Limits{.idle_timeout = 60s, .request_timeout = 300ms}, false,
       Case::kTrickle, Io::kTimeout},
      {"a peer that does not read", Limits{.idle_timeout = 60s, .write_timeout = 300ms}, true,
       Case::kNoRead, Io::kTimeout},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(c.limits, c.big);
    const int fd = Connect(f.port);
    if (c.peer == Case::kNoRead) {
      int small = 4096;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      ASSERT_EQ(::send(fd, "go\n", 3, 0), 3);
    }
    std::atomic<bool> stop{false};
    std::thread trickle;
    if (c.peer == Case::kTrickle) {
      trickle = std::thread([&] {
        while (!stop && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(20ms);
      });
    }
    // The server gives the peer up well before the test's bound.
    WaitFor([&] { return !f.echo.Ends().empty(); });
    stop = true;
    if (trickle.joinable()) trickle.join();
    ASSERT_EQ(f.echo.Ends().size(), 1u);
    EXPECT_EQ(f.echo.Ends()[0], c.want);
    ::close(fd);
  }
}

TEST(ThreadServerTest, RunningOutOfDescriptorsPausesAcceptingAndThenGoesOn) {
  Fixture f(Limits{.max_connections = 8, .idle_timeout = 60s});
  {
    // The server's threads have run before descriptors run out (the sanitizer's first type
    // check on a thread needs one).
    const int warm = Connect(f.port);
    ASSERT_EQ(::send(warm, "warm\n", 5, 0), 5);
    ASSERT_EQ(DrainUntilClosed(warm, 10s, 5).bytes, "warm\n");
    ::close(warm);
    // Its descriptor is closed before descriptors run out, not after.
    WaitFor([&] { return !f.echo.Ends().empty(); });
    ASSERT_EQ(f.echo.Ends().size(), 1u);
    const int served = f.echo.last_fd;
    WaitFor([&] { return ::fcntl(served, F_GETFD) == -1; });
    ASSERT_EQ(::fcntl(served, F_GETFD), -1);
  }
  f.echo.lines = 0;
  // The peer's socket is made now and connects once every descriptor is in use, so that its
  // connection waits in the backlog.
  const int waiting = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  OutOfDescriptors out(waiting, f.port);
  const FaultStretch stretch = CountAcceptFaults([&] { return f.server->AcceptFaults(); });
  const uint64_t lines = f.echo.lines.load();
  ASSERT_TRUE(out.Restore());
  ASSERT_EQ(out.connected(), 0);
  EXPECT_GE(stretch.faults, 3u);
  // Paused between tries (a spinning loop makes hundreds of thousands in that time).
  EXPECT_LT(stretch.faults_later - stretch.faults, 50u);
  EXPECT_EQ(lines, 1u) << "one line for the whole stretch";
  ASSERT_EQ(::send(waiting, "hi\n", 3, 0), 3);
  EXPECT_EQ(DrainUntilClosed(waiting, 10s, 3).bytes, "hi\n");
  ::close(waiting);
}

TEST(FdLimitTest, RaisesTheSoftLimitToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_max, 512);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  const FdLimit got = RaiseFdLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  EXPECT_EQ(got.before, low.rlim_cur);
  EXPECT_EQ(got.after, old.rlim_max);
  EXPECT_EQ(now.rlim_cur, old.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &old);
}

}  // namespace
}  // namespace platform::serve
