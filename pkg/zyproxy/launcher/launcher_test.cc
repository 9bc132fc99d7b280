#include "pkg/zyproxy/launcher/launcher.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/proxy/flow/test_util.h"
#include "test/fakes/fake_device.h"
#include "test/fakes/loopback.h"

namespace zyproxy::launcher {
namespace {

using namespace std::chrono_literals;
using test::fakes::FakeDevice;
using test::fakes::Spec;
using ::testing::HasSubstr;

std::shared_ptr<FakeDevice> DeviceRunning(util::ClientCmdspec spec) {
  return std::make_shared<FakeDevice>(
      1, 2, "fake", [spec](std::string_view, uint32_t, const auto&) { return spec; });
}

// The JSON lines whose message is `m`.
std::vector<nlohmann::json> LinesWith(const proxy::flow::testing::LogCapture& logs,
                                      std::string_view m) {
  std::vector<nlohmann::json> out;
  for (const auto& line : logs.Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("m", "") == m) out.push_back(j);
  }
  return out;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A fresh path under the test's temporary directory for a client to mark itself ready in: a
// signal sent before the client's shell installed its trap would kill it outright.
std::filesystem::path ReadyFile(std::string_view name) {
  auto p = std::filesystem::path(::testing::TempDir()) / ("launcher_ready_" + std::string(name));
  std::filesystem::remove(p);
  return p;
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ClientHostTest, WildcardHostsGiveLoopback) {
  struct Case {
    std::string proxy_host, host, want;
  } cases[] = {
      {"", "0.0.0.0", "127.0.0.1"},
      {"", "", "127.0.0.1"},
      {"", "::", "::1"},
      {"", "[::]", "::1"},
      {"", "10.1.2.3", "10.1.2.3"},
      {"192.0.2.7", "0.0.0.0", "192.0.2.7"},
      {"192.0.2.7", "10.1.2.3", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientHost(c.proxy_host, c.host), c.want) << c.proxy_host << " / " << c.host;
  }
}

TEST(NewLauncherTest, BasePortRange) {
  struct Case {
    int64_t base;
    std::string error;  // empty: accepted
  } cases[] = {
      {1023, "base port 1023 is outside valid range 1024-65534"},
      {1024, ""},
      {65534, ""},
      // 65535 would leave its client no port for the health listener.
      {65535, "base port 65535 is outside valid range 1024-65534"},
      {65536, "base port 65536 is outside valid range 1024-65534"},
      {-1, "base port -1 is outside valid range 1024-65534"},
  };
  for (const auto& c : cases) {
    auto l = Launcher::NewLauncher("127.0.0.1", c.base, {});
    if (c.error.empty()) {
      EXPECT_TRUE(l.has_value()) << c.base;
    } else {
      ASSERT_FALSE(l.has_value()) << c.base;
      EXPECT_EQ(l.error().What(), c.error);
    }
  }
}

class LauncherTest : public ::testing::Test {
 protected:
  // The processes of most tests listen on nothing: starts do not wait for them unless asked to.
  std::unique_ptr<Launcher> New(int64_t base, std::chrono::milliseconds listen_wait = 0ms) {
    auto l = Launcher::NewLauncher("127.0.0.1", base, logs_.Logger(), listen_wait);
    EXPECT_TRUE(l.has_value());
    return l ? std::move(*l) : nullptr;
  }
  proxy::flow::testing::LogCapture logs_;
};

TEST_F(LauncherTest, PortsFollowTheCursorAndAnEndedClientReleasesItsPort) {
  // The launcher passes over a port held on the machine, so the three clients' ports and their
  // health ports are found free first.
  const uint16_t base = test::fakes::FreePortRun(24010, 6);
  ASSERT_NE(base, 0);
  const auto port = [base](int i) { return static_cast<uint32_t>(base + 2 * i); };
  auto launcher = New(base);
  auto dev = DeviceRunning(Spec("sleep", {"30"}));  // a bare name, found on the search path
  auto a = launcher->StartClient(*dev, common::proxyclient::kProxyNetflowV9);
  auto b = launcher->StartClient(*dev, common::proxyclient::kProxyNetflowV9);
  ASSERT_TRUE(a && b) << (a ? b.error().What() : a.error().What());
  EXPECT_EQ((*a)->Endpoint().port, port(0));
  EXPECT_EQ((*b)->Endpoint().port, port(1));
  EXPECT_EQ((*a)->Endpoint().host, "127.0.0.1");
  const pid_t pid_a = static_cast<ProcessInfo&>(**a).Pid();
  EXPECT_EQ((*a)->Description(),
            "pid: " + std::to_string(pid_a) + ", 127.0.0.1:" + std::to_string(port(0)));

  (*a)->Terminate();  // sleep dies of SIGUSR1
  ASSERT_TRUE((*a)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
  auto c = launcher->StartClient(*dev, common::proxyclient::kProxyNetflowV9);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ((*c)->Endpoint().port, port(2));

  auto killed = LinesWith(logs_, "client killed (signaled)");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["signal"], "user defined signal 1");
  auto done = LinesWith(logs_, "Done with client process");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["port"], port(0));
  EXPECT_EQ(done[0]["device_id"], 2);
  EXPECT_THAT(
      LinesWith(logs_, "Launching new agent for 1:fake:2 (port " + std::to_string(port(1)) + ")"),
      ::testing::SizeIs(1));
  // Terminate on an ended process sends nothing.
  (*a)->Terminate();
  EXPECT_THAT(LinesWith(logs_, "process already gone"), ::testing::SizeIs(1));

  for (auto* d : {&b, &c}) {
    (**d)->Terminate();
    EXPECT_TRUE((**d)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
  }
}

TEST_F(LauncherTest, ClientThatIgnoresUsr1IsAbortedAfterTheGracePeriod) {
  auto launcher = New(24110);
  const auto ready = ReadyFile("ignores");
  auto dev = DeviceRunning(
      Spec("/bin/sh", {"-c", "trap '' USR1; : > '" + ready.string() + "'; exec sleep 30"}));
  auto p = launcher->StartClient(*dev, common::proxyclient::kProxyIpfix);
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  const auto start = std::chrono::steady_clock::now();
  (*p)->Terminate();
  (*p)->Terminate();  // a second request starts no second timer
  ASSERT_TRUE((*p)->Exited().WaitUntil(start + 20s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 4500ms);

  auto grace = LinesWith(logs_, "grace period exceeded, aborting client process with SIGABRT");
  ASSERT_EQ(grace.size(), 1u);
  EXPECT_EQ(grace[0]["grace_period_ms"], 4500);
  EXPECT_EQ(grace[0]["l"], "warn");
  auto killed = LinesWith(logs_, "client killed (signaled)");
  ASSERT_EQ(killed.size(), 1u);
  EXPECT_EQ(killed[0]["signal"], "aborted");
  EXPECT_THAT(LinesWith(logs_, "signaling client process to terminate"), ::testing::SizeIs(2));
  EXPECT_THAT(LinesWith(logs_, "client process exited in time"), ::testing::IsEmpty());
}

TEST_F(LauncherTest, ClientThatStopsInTimeIsNotAborted) {
  auto launcher = New(24210);
  const auto ready = ReadyFile("stops");
  auto dev = DeviceRunning(Spec("/bin/sh", {"-c", "trap 'exit 60' USR1; : > '" + ready.string() +
                                                      "'; while :; do sleep 0.05; done"}));
  auto p = launcher->StartClient(*dev, common::proxyclient::kProxyIpfix);
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
  (*p)->Terminate();
  ASSERT_TRUE((*p)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
  ASSERT_TRUE(
      Eventually([&] { return !LinesWith(logs_, "client process exited in time").empty(); }));
  EXPECT_THAT(LinesWith(logs_, "grace period exceeded, aborting client process with SIGABRT"),
              ::testing::IsEmpty());
}

TEST_F(LauncherTest, FailedStartsReleaseTheirPort) {
  // Base 65533 or 65534 gives exactly one port, so a start gets a port only after the one before
  // it was released; whichever of them is free (with its health port) on the machine.
  uint16_t one = test::fakes::FreePortRun(65533, 2, 1, 65536);
  ASSERT_NE(one, 0) << "ports 65533-65535 are held on this machine";
  struct Case {
    std::string name;
    FakeDevice::MakeSpec make;
    std::string error;
  } cases[] = {
      {"missing program",
       [](std::string_view, uint32_t, const auto&) -> platform::Result<util::ClientCmdspec> {
         return Spec("/nonexistent/zyproxy", {});
       },
       "fork/exec /nonexistent/zyproxy: No such file or directory"},
      {"program not on the search path",
       [](std::string_view, uint32_t, const auto&) -> platform::Result<util::ClientCmdspec> {
         return Spec("zyproxy-no-such-program", {});
       },
       "exec: \"zyproxy-no-such-program\": executable file not found in $PATH"},
      {"launch spec refused",
       [](std::string_view, uint32_t, const auto&) -> platform::Result<util::ClientCmdspec> {
         return platform::Fail("unsupported flow type: x");
       },
       "unsupported flow type: x"},
  };
  auto launcher = New(one);
  for (const auto& c : cases) {
    FakeDevice dev(1, 2, "fake", c.make);
    auto p = launcher->StartClient(dev, common::proxyclient::kProxySflow);
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().What(), c.error) << c.name;
  }
  EXPECT_THAT(LinesWith(logs_, fmt::format("Error starting agent for 1:fake:2 (port {})", one)),
              ::testing::SizeIs(2));
  EXPECT_THAT(LinesWith(logs_, "Not launching process"), ::testing::SizeIs(1));

  auto dev = DeviceRunning(Spec("sleep", {"30"}));
  auto p = launcher->StartClient(dev.operator*(), common::proxyclient::kProxySflow);
  ASSERT_TRUE(p) << p.error().What();
  EXPECT_EQ((*p)->Endpoint().port, one);
  // The one port is taken now.
  auto none = launcher->StartClient(*dev, common::proxyclient::kProxySflow);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "no free ports available");
  EXPECT_THAT(LinesWith(logs_, "Not launching process"), ::testing::SizeIs(2));
  (*p)->Terminate();
  EXPECT_TRUE((*p)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
}

TEST_F(LauncherTest, ArgumentsAndEnvironmentReachTheClient) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "launcher_env";
  std::filesystem::create_directories(dir);
  const auto out = dir / "out";
  std::filesystem::remove(out);
  auto launcher = New(24310);
  // A repeated name keeps its later value; the host and port come from the launcher.
  FakeDevice dev(1, 2, "fake", [&](std::string_view host, uint32_t port, const auto& ft) {
    return Spec("/bin/sh",
                {"-c", "printf '%s|%s|%s|%s' \"$0\" \"$1\" \"$TOKEN\" \"$(cat)\" > " + out.string(),
                 std::string(host) + ":" + std::to_string(port), ft.String()},
                {"TOKEN=first", "PATH=/usr/bin:/bin", "TOKEN=second"});
  });
  auto p = launcher->StartClient(dev, common::proxyclient::kProxyNetflowV5);
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_TRUE((*p)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
  // Standard input is empty.
  EXPECT_EQ(ReadFile(out), "127.0.0.1:24310|netflow.v5|second|");
  auto exited = LinesWith(logs_, "client exited");
  ASSERT_EQ(exited.size(), 1u);
  EXPECT_EQ(exited[0]["exit_code"], 0);
  // The launch line names the client and port, never the environment.
  for (const auto& line : logs_.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("second")));
}

// A client that listens on `port` `delay` seconds after it starts, having created `marker` just
// before; it creates `started`, when given, as soon as it runs.
util::ClientCmdspec ListensAfter(uint32_t port, double delay, const std::filesystem::path& marker,
                                 const std::filesystem::path& started = {}) {
  return Spec("/usr/bin/python3",
              {"-c",
               "import socket, sys, time\n"
               "if sys.argv[4]: open(sys.argv[4], 'w').close()\n"
               "time.sleep(float(sys.argv[2]))\n"
               "open(sys.argv[3], 'w').close()\n"
               "s = socket.socket()\n"
               "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
               "s.bind(('127.0.0.1', int(sys.argv[1])))\n"
               "s.listen()\n"
               "time.sleep(30)\n",
               std::to_string(port), std::to_string(delay), marker.string(), started.string()});
}

// A start returns once its client listens on its port, has ended, or the wait's bound passed.
TEST_F(LauncherTest, StartWaitsUntilTheClientListens) {
  struct Case {
    std::string name;
    std::chrono::milliseconds bound;
    std::function<util::ClientCmdspec(uint32_t port, const std::filesystem::path& marker)> spec;
    std::chrono::milliseconds at_least, below;
    bool marked;  // the client got past its marker before the start returned
  } cases[] = {
      {"listens after 300 ms", 20s,
       [](uint32_t port, const auto& marker) { return ListensAfter(port, 0.3, marker); }, 300ms,
       15s, true},
      {"ends without listening", 20s,
       [](uint32_t, const auto&) {
         return Spec("/bin/sh", {"-c", "exit 3"});
       },
       0ms, 15s, false},
      {"never listens", 300ms, [](uint32_t, const auto&) { return Spec("sleep", {"30"}); }, 300ms,
       15s, false},
  };
  // Ports below the ephemeral range, which neither another test's free port nor a dial's own
  // port can take.
  int64_t base = 23110;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto marker = ReadyFile("listen_" + std::to_string(base));
    auto launcher = New(base, c.bound);
    FakeDevice dev(1, 2, "fake", [&](std::string_view, uint32_t port, const auto&) {
      return c.spec(port, marker);
    });
    const auto start = std::chrono::steady_clock::now();
    auto p = launcher->StartClient(dev, common::proxyclient::kProxyNetflowV5);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(p) << p.error().What();
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
    EXPECT_EQ(std::filesystem::exists(marker), c.marked);
    (*p)->Terminate();
    EXPECT_TRUE((*p)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
    base += 100;
  }
}

// Starts asked for together run one after the other: the second client's process begins only
// once the first one listens.
TEST_F(LauncherTest, ClientsStartOneAfterTheOther) {
  const auto first_runs = ReadyFile("order_first_runs");
  const auto first_listens = ReadyFile("order_first");
  const auto second_saw = ReadyFile("order_second");
  auto launcher = New(23510, 20s);  // below the ephemeral range, as above
  FakeDevice first(1, 2, "first", [&](std::string_view, uint32_t port, const auto&) {
    return ListensAfter(port, 0.3, first_listens, first_runs);
  });
  FakeDevice second(1, 3, "second", [&](std::string_view, uint32_t, const auto&) {
    return Spec("/bin/sh", {"-c", "if [ -e '" + first_listens.string() +
                                      "' ]; then echo after; "
                                      "else echo before; fi > '" +
                                      second_saw.string() + "'"});
  });
  platform::Result<std::shared_ptr<util::Destination>> a = platform::Fail("not started");
  std::thread t([&] { a = launcher->StartClient(first, common::proxyclient::kProxyNetflowV5); });
  // The first client runs (so its start is the one under way) before the second is asked for.
  const bool first_launched = Eventually([&] { return std::filesystem::exists(first_runs); });
  auto b = launcher->StartClient(second, common::proxyclient::kProxyNetflowV5);
  t.join();
  ASSERT_TRUE(first_launched);
  ASSERT_TRUE(a && b) << (a ? b.error().What() : a.error().What());
  ASSERT_TRUE((*b)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(ReadFile(second_saw), "after\n");
  (*a)->Terminate();
  EXPECT_TRUE((*a)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
}

// Once starting stops, no start waits: the one under way stops waiting for its client to listen,
// the one waiting its turn and every later one fail as the launcher being closed.
TEST_F(LauncherTest, StopStartingEndsTheStartsThatWait) {
  const uint16_t base = test::fakes::FreePortRun(23610, 4);
  ASSERT_NE(base, 0);
  auto launcher = New(base, 60s);
  // Clients that never listen.
  auto never_listens = [](std::string id) {
    return [id](std::string_view, uint32_t, const auto&) {
      util::ClientCmdspec s = Spec("sleep", {"30"});
      s.client_id = id;
      return s;
    };
  };
  FakeDevice slow(1, 2, "slow", never_listens("1:slow:2"));
  FakeDevice next(1, 3, "next", never_listens("1:next:3"));
  using Started = platform::Result<std::shared_ptr<util::Destination>>;
  auto a = std::async(std::launch::async, [&] {
    return launcher->StartClient(slow, common::proxyclient::kProxyNetflowV5);
  });
  ASSERT_TRUE(Eventually([&] {
    return !LinesWith(logs_, fmt::format("Launching new agent for 1:slow:2 (port {})", base))
                .empty();
  }));
  auto b = std::async(std::launch::async, [&] {
    return launcher->StartClient(next, common::proxyclient::kProxyNetflowV5);
  });
  ASSERT_TRUE(Eventually([&] {
    return !LinesWith(logs_, fmt::format("Launching new agent for 1:next:3 (port {})", base + 2))
                .empty();
  }));
  launcher->StopStarting();
  ASSERT_EQ(a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(b.wait_for(10s), std::future_status::ready);
  Started started = a.get();
  ASSERT_TRUE(started) << started.error().What();
  Started waiting = b.get();
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error().What(), "launcher closed");
  Started later = launcher->StartClient(next, common::proxyclient::kProxyNetflowV5);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().What(), "launcher closed");
  (*started)->Terminate();
  EXPECT_TRUE((*started)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
}

// At the proxy's stop every client still running is asked to stop, given the bound to end, and
// then killed and reaped, whatever state it is in; none is left behind.
TEST_F(LauncherTest, StopClientsLeavesNoClientBehind) {
  struct Case {
    std::string name;
    std::string trap, run;   // the client marks itself ready between the two
    bool stop_it;            // SIGSTOP once ready
    bool terminated_before;  // its sender asked it to stop already
    std::string want_end;    // "exit <code>" or the signal's name
  } cases[] = {
      {"a stopped client", "trap '' USR1", "exec sleep 30", true, false, "killed"},
      {"a stopped client asked to stop before", "trap '' USR1", "exec sleep 30", true, true,
       "killed"},
      {"a client that ignores SIGUSR1", "trap '' USR1", "exec sleep 30", false, false, "killed"},
      {"a client that ends on SIGUSR1", "trap 'exit 60' USR1", "while :; do sleep 0.05; done",
       false, false, "exit 60"},
  };
  int64_t base = 24510;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    auto launcher = New(base);
    base += 10;
    const auto ready = ReadyFile("stop_clients");
    auto dev =
        DeviceRunning(Spec("/bin/sh", {"-c", c.trap + "; : > '" + ready.string() + "'; " + c.run}));
    auto p = launcher->StartClient(*dev, common::proxyclient::kProxyIpfix);
    ASSERT_TRUE(p) << p.error().What();
    const pid_t pid = static_cast<ProcessInfo&>(**p).Pid();
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(ready); }));
    if (c.stop_it) {
      ASSERT_EQ(kill(pid, SIGSTOP), 0);
      ASSERT_TRUE(Eventually([&] {
        return ReadFile("/proc/" + std::to_string(pid) + "/stat").find(") T ") != std::string::npos;
      }));
    }
    if (c.terminated_before) (*p)->Terminate();

    const auto start = std::chrono::steady_clock::now();
    launcher->StopClients(300ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 300ms + kReapWait);
    EXPECT_TRUE((*p)->Exited().Ready());
    // Reaped: the id names no process, not even a zombie.
    EXPECT_EQ(kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    if (c.want_end.starts_with("exit ")) {
      auto exited = LinesWith(logs_, "client exited");
      ASSERT_EQ(exited.size(), 1u);
      EXPECT_EQ("exit " + exited[0]["exit_code"].dump(), c.want_end);
      EXPECT_THAT(LinesWith(logs_, "client process still running at stop, killing it"),
                  ::testing::IsEmpty());
    } else {
      auto killed = LinesWith(logs_, "client killed (signaled)");
      ASSERT_EQ(killed.size(), 1u);
      EXPECT_EQ(killed[0]["signal"], c.want_end);
      EXPECT_THAT(LinesWith(logs_, "client process still running at stop, killing it"),
                  ::testing::SizeIs(1));
    }
    // One request to stop, whoever made it.
    EXPECT_THAT(LinesWith(logs_, "signaling client process to terminate"), ::testing::SizeIs(1));
    // The launcher starts no client after its stop.
    auto later = launcher->StartClient(*dev, common::proxyclient::kProxyIpfix);
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error().What(), "launcher closed");
  }
}

// A signal the proxy ignores or blocks (the spawner task inherits its mask from the task that
// made the launcher) is neither ignored nor blocked in the client, which exec keeps otherwise.
TEST_F(LauncherTest, ClientStartsWithDefaultSignalDispositionsAndNothingBlocked) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "launcher_signals";
  std::filesystem::create_directories(dir);
  const auto out = dir / "out";
  std::filesystem::remove(out);
  struct sigaction ignore {};
  struct sigaction old_usr2 {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &old_usr2), 0);
  sigset_t block;
  sigset_t old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  auto launcher = New(24410);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // grep reads the status of its own process, the one exec made of the client.
  auto p = launcher->StartClient(
      *DeviceRunning(Spec(
          "/bin/sh", {"-c", "exec grep -E '^Sig(Blk|Ign)' /proc/self/status > " + out.string()})),
      common::proxyclient::kProxyNetflowV5);
  ASSERT_TRUE(p) << p.error().What();
  ASSERT_TRUE((*p)->Exited().WaitUntil(std::chrono::steady_clock::now() + 10s));
  sigaction(SIGUSR2, &old_usr2, nullptr);
  EXPECT_EQ(ReadFile(out), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

// A proxy process (launcher_probe) starts clients from tasks that end at once; the clients live
// on until the proxy dies, and then each gets SIGTERM.
TEST(LauncherProbeTest, ClientsGetSigtermWhenTheProxyDies) {
  auto dir = std::filesystem::path(::testing::TempDir()) / "launcher_probe";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string probe = std::string(ZY_BINARY_DIR) + "/pkg/zyproxy/launcher/launcher_probe";
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::vector<std::string> args = {probe, "24710", dir.string(), "3"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t proxy = 0;
  ASSERT_EQ(posix_spawn(&proxy, probe.c_str(), &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);

  // Its output: one "client <pid>" line per client, then "ready".
  std::string text;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (text.find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < end) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, 100) > 0) {
      char buf[256];
      const ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      text.append(buf, n);
    }
  }
  close(out[0]);
  ASSERT_THAT(text, HasSubstr("ready\n"));
  std::vector<pid_t> clients;
  std::istringstream lines(text);
  for (std::string word; lines >> word;) {
    if (word == "client") {
      pid_t pid;
      lines >> pid;
      clients.push_back(pid);
    }
  }
  ASSERT_EQ(clients.size(), 3u);
  for (pid_t c : clients) {
    EXPECT_EQ(kill(c, 0), 0) << "client " << c << " ended before the proxy";
    EXPECT_FALSE(std::filesystem::exists(dir / (std::to_string(c) + ".term")));
  }

  ASSERT_EQ(kill(proxy, SIGKILL), 0);
  int status;
  ASSERT_EQ(waitpid(proxy, &status, 0), proxy);
  for (pid_t c : clients) {
    EXPECT_TRUE(Eventually([&] {
      return std::filesystem::exists(dir / (std::to_string(c) + ".term"));
    })) << "client "
        << c << " got no SIGTERM";
    EXPECT_TRUE(Eventually([&] { return kill(c, 0) != 0; })) << "client " << c << " still runs";
  }
}

}  // namespace
}  // namespace zyproxy::launcher
