/*
 * Runs the log writer against real datagram sockets at temporary paths and compares the exact
 * bytes that arrive. It covers framing, a socket replaced under a connected writer, a queue that
 * nobody empties, and a path that does not exist. The fixture sets the time zone before each test
 * because the frames carry local time.
 */
#include "platform/syslog/syslog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/syslog/syslog_testing.h"

namespace platform::syslog {
namespace {

class SyslogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(SyslogTest, FramesMessages) {
  // 1700000000 is 2023-11-14 22:13:20 UTC; days below 10 are padded with a blank.
  struct Case {
    const char* name;
    Options opts;
    int severity;
    std::string message;
    std::string want;
  };
  // Makes a clock that returns `t` on each call, so the stamp is known in advance.
  auto fixed = [](std::time_t t) { return [t] { return t; }; };
  // The number in angle brackets is facility OR severity: kUser (8) with kErr (3) gives <11>, and
  // kKern (0) with kInfo (6) gives <6>.
  const Case cases[] = {
      {"kern facility with pid and added line end",
       {kKern, "metrics", true, true, fixed(1700000000)},
       kInfo,
       "counter a: count: 5",
       "<6>Nov 14 22:13:20 metrics[" + std::to_string(getpid()) + "]: counter a: count: 5\n"},
      {"line end not doubled",
       {kKern, "m", false, true, fixed(1700000000)},
       kInfo,
       "x\n",
       "<6>Nov 14 22:13:20 m: x\n"},
      {"user facility, no line end added, single-digit day",
       {kUser, "prog", false, false, fixed(1699000000)},
       kErr,
       "100% done",
       "<11>Nov  3 08:26:40 prog: 100% done"},
  };
  for (const Case& c : cases) {
    testing::LogSocket sock;
    ASSERT_TRUE(sock.ok());
    auto w = Dial(sock.path(), c.opts);
    ASSERT_TRUE(w) << w.error().What();
    ASSERT_TRUE((*w)->Write(c.severity, c.message)) << c.name;
    EXPECT_EQ(sock.Next().value_or("<none>"), c.want) << c.name;
  }
}

TEST_F(SyslogTest, ReconnectsOnceAfterTheSocketWasReplaced) {
  auto sock = std::make_unique<testing::LogSocket>();
  ASSERT_TRUE(sock->ok());
  std::string path = sock->path();
  auto w = Dial(path, {kKern, "t", false, true, [] { return std::time_t{0}; }});
  ASSERT_TRUE(w);
  // The log daemon restarts: the old socket goes, a new one is bound at the same path.
  std::string dir = path.substr(0, path.rfind('/'));
  sock.reset();
  // The reset removed the directory along with the socket, so it has to exist again before the
  // bind.
  mkdir(dir.c_str(), 0700);
  int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The writer is still connected to the closed socket. Its first send fails, it connects to the
  // new socket by path, and the repeated send delivers the message within this one call.
  EXPECT_TRUE((*w)->Write(kInfo, "after restart"));
  char buf[256];
  // A successful send has already queued the datagram, so there is no need to wait; if nothing
  // came, the comparison fails instead of the test hanging.
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "<6>Jan  1 00:00:00 t: after restart\n");
  close(fd);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

TEST_F(SyslogTest, ADaemonThatStopsReadingFailsWritesInsteadOfHoldingThem) {
  testing::LogSocket sock;
  ASSERT_TRUE(sock.ok());
  Options o;
  // Kept short because the failing write waits twice, about 40 ms in all: the new connection meets
  // the same full queue.
  o.send_timeout = std::chrono::milliseconds(20);
  auto w = Dial(sock.path(), o);
  ASSERT_TRUE(w);
  // Nothing reads the socket: once its queue is full a write fails within the time-out.
  Status st = Ok();
  int sent = 0;
  // The bound ends the loop even if writes never fail.
  while (st && sent < 100000) {
    st = (*w)->Write(kInfo, std::string(1024, 'x'));
    if (st) ++sent;
  }
  EXPECT_FALSE(st);
  EXPECT_GT(sent, 0);
  // Room again: writes go through.
  while (sock.Next(std::chrono::milliseconds(0))) {
  }
  // The same writer is used again, which shows that a timed-out write does not leave it unusable.
  EXPECT_TRUE((*w)->Write(kInfo, "after"));
}

TEST_F(SyslogTest, DialFailsWithoutSocket) {
  auto w = Dial("/nonexistent/dir/log");
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().What().find("/nonexistent/dir/log"), std::string::npos);
}

}  // namespace
}  // namespace platform::syslog
