#include "platform/net/read_pause.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>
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

// The longest pause half a buffer holds at the fastest a socket can be sent to, 2,000,000,000
// charged bytes a second (2,000,000 a millisecond), rounded down to whole milliseconds.
TEST(HeldPauseTest, HalfTheBufferAtTheTopRate) {
  const struct {
    int granted;
    uint64_t rate;
    std::chrono::milliseconds held;
  } cases[] = {
      {212992, kTopChargedRate, 0ms},     // the system's default: 106,496 bytes of room
      {3999998, kTopChargedRate, 0ms},    // 1,999,999 of room: not a whole millisecond
      {4000000, kTopChargedRate, 1ms},    // 2,000,000
      {8 << 20, kTopChargedRate, 2ms},    // 4 MiB asked: 4,194,304 of room
      {64 << 20, kTopChargedRate, 16ms},  // 32 MiB asked: 33,554,432
      {1 << 30, kTopChargedRate, 268ms},  // 536,870,912
      {8 << 20, 1'000'000'000, 4ms},      // a slower rate
      {0, kTopChargedRate, 0ms},          // nothing known of the buffer
      {-1, kTopChargedRate, 0ms},         // nor here
      {8 << 20, 0, 0ms},                  // no rate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeldPause(c.granted, c.rate), c.held) << c.granted << " at " << c.rate;
  }
}

// Whatever the stream, no pause is longer than the held one: a steady stream that any pause
// would suit gets none with the system's default buffer, 2 ms of the 20 or 5 asked with 8 MiB,
// and the asked 20 ms with a buffer that holds more than that.
TEST(ReadPauseGaugeTest, NoPauseIsLongerThanHalfTheBufferHoldsAtTheTopRate) {
  const std::vector<std::chrono::milliseconds> kBoth = {20ms, 5ms};
  const struct {
    int granted;
    std::chrono::milliseconds pause;
  } cases[] = {{212992, 0ms}, {8 << 20, 2ms}, {64 << 20, 16ms}, {1 << 30, 20ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.granted);
    ReadPauseGauge gauge(c.granted, kBoth);
    const Clock::time_point start{1h};
    // 2,000 datagrams of 72 bytes a second for 3 s: steady, 2,560 bytes a millisecond.
    for (auto t = 0ms; t < 3s; t += 1ms) {
      gauge.Add(72);
      gauge.Add(72);
      gauge.Read(start + t);
    }
    EXPECT_EQ(gauge.Next(kBoth, start + 3s), c.pause);
  }
}

// The verdicts, on a clock of the test's own. Each case is the stream a reader took, as pieces
// of reads (`count` datagrams of `len` bytes every `every` from `from` until before `to`), and a
// verdict asked for at `at`. The charges are ChargedBytes's: 1,280 bytes for 72, 2,304 for 1,464.
// A default receive buffer leaves 106,496 bytes of room, a large one 4 MiB. The top rate is set
// so low here that it bounds no pause, leaving the other rules to judge.
TEST(ReadPauseGaugeTest, PausesOnlyOnSteadyStreamsWhereHalfTheBufferHoldsTheSocketsBursts) {
  constexpr uint64_t kNoBound = 1;  // a byte a second
  constexpr int kDefault = 212992;  // the system's default receive buffer
  constexpr int kLarge = 8 << 20;   // 4 MiB asked, reported doubled
  struct Reads {
    Clock::duration from, to, every;
    size_t count, len;
  };
  const std::vector<std::chrono::milliseconds> kShort = {5ms}, kBoth = {20ms, 5ms};
  // A burst of `count` datagrams of 1,464 bytes over 10 ms from `at`.
  auto burst = [](Clock::duration at, size_t count) {
    return Reads{at, at + 10ms, 1ms, count / 10, 1464};
  };
  // 2,000 datagrams of 72 bytes a second: steady, and 12,800 bytes in 5 ms.
  auto steady = [](Clock::duration from, Clock::duration to) {
    return Reads{from, to, 1ms, 2, 72};
  };
  struct Case {
    const char* name;
    int granted;
    std::vector<Reads> reads;
    std::optional<Clock::duration> dropped;  // when the kernel's drops were seen
    Clock::duration at;
    std::vector<std::chrono::milliseconds> lengths, pauses;
    std::chrono::milliseconds pause;
  } cases[] = {
      {"5,000/s of 1,464 B: 57,600 B in 5 ms",
       kDefault,
       {{0s, 3s, 1ms, 5, 1464}},
       {},
       3s,
       kShort,
       kShort,
       5ms},
      {"20,000/s of 1,464 B: 230,400 B in 5 ms",
       kDefault,
       {{0s, 3s, 1ms, 20, 1464}},
       {},
       3s,
       kShort,
       kShort,
       0ms},
      {"83 of 72 B every 5 ms: 106,240 B, within half",
       kDefault,
       {{0s, 3s, 5ms, 83, 72}},
       {},
       3s,
       kShort,
       kShort,
       5ms},
      {"84 of 72 B every 5 ms: 107,520 B, beyond half",
       kDefault,
       {{0s, 3s, 5ms, 84, 72}},
       {},
       3s,
       kShort,
       kShort,
       0ms},
      // What is steady: 100 datagrams in each of the last ten whole stretches of 100 ms.
      {"1,000/s: steady", kDefault, {{0s, 3s, 1ms, 1, 1464}}, {}, 3s, kShort, kShort, 5ms},
      {"100/s for ten minutes: never steady",
       kDefault,
       {{0s, 600s, 10ms, 1, 1464}},
       {},
       600s,
       kShort,
       kShort,
       0ms},
      {"1,000/s but for 40 ms within the last second",
       kDefault,
       {{0s, 2500ms, 1ms, 1, 1464}, {2540ms, 3s, 1ms, 1, 1464}},
       {},
       3s,
       kShort,
       kShort,
       0ms},
      {"and a second after that gap",
       kDefault,
       {{0s, 2500ms, 1ms, 1, 1464}, {2540ms, 3600ms, 1ms, 1, 1464}},
       {},
       3600ms,
       kShort,
       kShort,
       5ms},
      {"a new stream within its first second",
       kDefault,
       {steady(0s, 900ms)},
       {},
       900ms,
       kShort,
       kShort,
       0ms},
      {"and after it", kDefault, {steady(0s, 1s)}, {}, 1s, kShort, kShort, 5ms},
      // The first reads of a burst that nothing foretold: a reader that paused here would let
      // the burst fill the buffer.
      {"the first reads of a burst after ten minutes of 100/s",
       kDefault,
       {{0s, 600s, 10ms, 1, 1464}, {600s, 600s + 2ms, 1ms, 2, 1464}},
       {},
       600s + 2ms,
       kShort,
       kShort,
       0ms},
      {"the first read of a burst after a quiet spell",
       kDefault,
       {burst(0s, 1000), burst(1s, 1000), burst(2s, 1000), {3s, 3s + 1ms, 1ms, 2, 1464}},
       {},
       3s,
       kShort,
       kShort,
       0ms},
      // A steady stream that a burst came on: the burst is remembered for two hours, in
      // stretches of a minute.
      {"a burst on a steady stream within two hours is remembered",
       kDefault,
       {burst(0s, 1000), steady(7190s, 7198s)},
       {},
       7198s,
       kShort,
       kShort,
       0ms},
      {"a burst over two hours and a minute ago is forgotten",
       kDefault,
       {burst(0s, 1000), steady(7320s, 7328s)},
       {},
       7328s,
       kShort,
       kShort,
       5ms},
      {"drops within the memory",
       kDefault,
       {steady(10s, 11s), steady(7190s, 7198s)},
       10s,
       7198s,
       kShort,
       kShort,
       0ms},
      {"drops beyond it",
       kDefault,
       {steady(10s, 11s), steady(7320s, 7328s)},
       10s,
       7328s,
       kShort,
       kShort,
       5ms},
      {"20,000/s of 1,464 B, large buffer: 921,600 B in 20 ms, the long pause",
       kLarge,
       {{0s, 3s, 1ms, 20, 1464}},
       {},
       3s,
       kBoth,
       kBoth,
       20ms},
      {"250,000/s of 1,464 B, large buffer: 2,880,000 B in 5 ms, the short one",
       kLarge,
       {{0s, 3s, 1ms, 250, 1464}},
       {},
       3s,
       kBoth,
       kBoth,
       5ms},
      {"5,000 at 500,000/s once a second on a steady stream, large buffer: none",
       kLarge,
       {burst(0s, 5000), burst(1s, 5000), burst(2s, 5000), steady(0s, 3s)},
       {},
       3s,
       kBoth,
       kBoth,
       0ms},
      // 1,500/s: 69,120 B in 20 ms, 172,800 B in 50 ms. A pause of 37 ms is judged on the 50.
      {"a pause between two lengths is judged on the longer",
       kDefault,
       {{0s, 3s, 2ms, 3, 1464}},
       {},
       3s,
       {20ms, 50ms},
       {37ms, 20ms},
       20ms},
      {"no buffer size known", 0, {{0s, 3s, 1ms, 1, 72}}, {}, 3s, kShort, kShort, 0ms},
      {"no pause asked for", kLarge, {{0s, 3s, 1ms, 1, 72}}, {}, 3s, kShort, {}, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{1h};
    // Every read of every piece, in the order of time.
    std::vector<std::pair<Clock::duration, const Reads*>> reads;
    for (const Reads& r : c.reads) {
      for (auto t = r.from; t < r.to; t += r.every) reads.emplace_back(t, &r);
    }
    std::stable_sort(reads.begin(), reads.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    ReadPauseGauge gauge(c.granted, c.lengths, kNoBound);
    bool dropped = false;
    for (const auto& [t, r] : reads) {
      if (c.dropped && !dropped && t >= *c.dropped) {
        gauge.Dropped(start + t);
        dropped = true;
      }
      for (size_t i = 0; i < r->count; ++i) gauge.Add(r->len);
      gauge.Read(start + t);
    }
    EXPECT_EQ(gauge.Next(c.pauses, start + c.at), c.pause);
  }
}

}  // namespace
}  // namespace platform::net
