#include "platform/net/read_pause.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <vector>

namespace platform::net {
namespace {

using namespace std::chrono_literals;
using Clock = ReadPauseGauge::Clock;

// What the kernel charges a receive buffer is the second reader: one datagram of each size is
// queued on a loopback socket and the socket's charge read back. The estimate may be above it (a
// pause is then a little shorter than it could be) but never below (a pause could then overflow
// the buffer), nor so far above that it forbids pauses the buffer holds.
TEST(ChargedBytesTest, CoversWhatTheKernelChargesForOneDatagram) {
  for (const size_t len : {1, 72, 200, 500, 1000, 1464, 3000, 4096, 9000, 60000}) {
    SCOPED_TRACE(len);
    const int rx = ::socket(AF_INET, SOCK_DGRAM, 0), tx = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(rx, 0);
    ASSERT_GE(tx, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t alen = sizeof a;
    ASSERT_EQ(::getsockname(rx, reinterpret_cast<sockaddr*>(&a), &alen), 0);
    const std::vector<char> payload(len, 'x');
    ASSERT_EQ(::sendto(tx, payload.data(), len, 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
              static_cast<ssize_t>(len));
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    std::array<uint32_t, SK_MEMINFO_VARS> info{};
    socklen_t info_len = sizeof info;
    ASSERT_EQ(::getsockopt(rx, SOL_SOCKET, SO_MEMINFO, info.data(), &info_len), 0);
    const size_t charged = info[SK_MEMINFO_RMEM_ALLOC];
    ASSERT_GT(charged, len);
    EXPECT_GE(ChargedBytes(len), charged);
    EXPECT_LE(ChargedBytes(len), 2 * charged);
    ::close(rx);
    ::close(tx);
  }
}

// The verdicts, on a clock of the test's own: each case feeds one window of `datagrams` of `len`
// bytes spread over `window` and asks for the pauses of the reader that gave them. The charges
// are ChargedBytes's: 1,280 bytes for 72, 2,304 for 1,464, 8,448 for 4,096.
TEST(ReadPauseGaugeTest, PausesOnlyWhenHalfTheBufferHoldsThePause) {
  constexpr int kDefault = 212992;  // the system's default receive buffer
  constexpr int kLarge = 8 << 20;   // 4 MiB asked, reported doubled
  const std::vector<std::chrono::milliseconds> kShort = {5ms}, kBoth = {20ms, 5ms};
  struct Case {
    const char* name;
    int granted;
    size_t datagrams, len;
    Clock::duration window;
    std::vector<std::chrono::milliseconds> pauses;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"5,000/s of 1,464 B, default buffer: 57,600 B a pause", kDefault, 25, 1464, 5ms, kShort,
       5ms},
      {"20,000/s of 1,464 B, default buffer: 230,400 B", kDefault, 100, 1464, 5ms, kShort, 0ms},
      {"50,000/s of 72 B, default buffer: 320,000 B", kDefault, 250, 72, 5ms, kShort, 0ms},
      {"83 of 72 B in a pause: 106,240 B, within half", kDefault, 83, 72, 5ms, kShort, 5ms},
      {"84 of 72 B in a pause: 107,520 B, beyond half", kDefault, 84, 72, 5ms, kShort, 0ms},
      {"a long window of the same: rate, not count", kDefault, 830, 72, 50ms, kShort, 5ms},
      {"20,000/s of 1,464 B, large buffer: the long pause", kLarge, 100, 1464, 5ms, kBoth, 20ms},
      {"50,000/s of 4,096 B, large buffer: the short one", kLarge, 250, 4096, 5ms, kBoth, 5ms},
      {"200,000/s of 4,096 B, large buffer: none", kLarge, 1000, 4096, 5ms, kBoth, 0ms},
      {"the first datagram after a quiet spell", kDefault, 1, 1464, 10s, kShort, 5ms},
      {"no buffer size known", 0, 1, 72, 1s, kShort, 0ms},
      {"no pause asked for", kLarge, 1, 72, 1s, {}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{1h};
    ReadPauseGauge gauge(c.granted, start);
    for (size_t i = 0; i < c.datagrams; ++i) gauge.Add(c.len);
    EXPECT_EQ(gauge.Next(c.pauses, start + c.window), c.pause);
  }
}

// A window shorter than the shortest pause gives no verdict and goes on; each verdict starts a new
// window, so that a stream judged fast is judged again on what it sends next, not on its past.
TEST(ReadPauseGaugeTest, JudgesEachWindowOnItsOwn) {
  constexpr int kDefault = 212992;
  const std::vector<std::chrono::milliseconds> pauses = {5ms};
  struct Step {
    size_t datagrams;  // of 72 bytes, read since the step before
    Clock::duration after;
    std::chrono::milliseconds pause;
  };
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      // 1 datagram 100 us after the last: too short to judge, though it is slow; 3 ms later the
      // window has 2 datagrams over 3.1 ms and still says nothing; at 5.1 ms it does.
      {"short windows wait for a verdict", {{1, 100us, 0ms}, {1, 3ms, 0ms}, {0, 2ms, 5ms}}},
      // 250 in 5 ms is too fast; the next window, 5 ms with 2 datagrams, is judged alone.
      {"a fast window is forgotten", {{250, 5ms, 0ms}, {2, 5ms, 5ms}}},
      // 60 in 5 ms fit; 80 more within 3 ms do not make a verdict yet, and 10 more over the next
      // 2 ms make 90 in 5 ms: 115,200 B, beyond half the buffer.
      {"a window that grows fast", {{60, 5ms, 5ms}, {80, 3ms, 0ms}, {10, 2ms, 0ms}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clock::time_point now{1h};
    ReadPauseGauge gauge(kDefault, now);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      for (size_t d = 0; d < c.steps[i].datagrams; ++d) gauge.Add(72);
      now += c.steps[i].after;
      EXPECT_EQ(gauge.Next(pauses, now), c.steps[i].pause) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace platform::net
