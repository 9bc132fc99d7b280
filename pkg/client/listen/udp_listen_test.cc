#include "pkg/client/listen/udp_listen.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/raw/raw.h"
#include "platform/net/read_pause.h"
#include "platform/zlog/writer.h"

namespace client::listen {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

sockaddr_storage V4Addr(const char* ip, uint16_t port = 5000) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in*>(&ss);
  a->sin_family = AF_INET;
  a->sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a->sin_addr);
  return ss;
}

sockaddr_storage V6Addr(const char* ip, uint16_t port = 5000) {
  sockaddr_storage ss{};
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  ::inet_pton(AF_INET6, ip, &a->sin6_addr);
  return ss;
}

std::vector<uint8_t> Bytes(size_t n, uint8_t fill = 0x41) { return std::vector<uint8_t>(n, fill); }

std::vector<uint8_t> Control() {
  auto c = common::proxyclient::DiscardedFlowMsg(250, 1000);
  return {c.begin(), c.end()};
}

TEST(ReadPauseTest, PausesLongerForSlowerStreamsWithinTheBuffersRoom) {
  struct Case {
    size_t read;
    std::chrono::nanoseconds since_previous_wake;
    std::chrono::milliseconds longest;
    std::chrono::milliseconds pause;
  } cases[] = {
      {0, 20ms, 50ms, 0ms},      // a wake-up with nothing to read
      {1, 10s, 50ms, 20ms},      // the first datagram after a quiet spell: a flood may follow
      {15, 300ms, 50ms, 20ms},   // 50 a second: too few to judge by
      {10, 5ms, 50ms, 20ms},     // a short wake-up at 2,000 a second: too few as well
      {32, 6400us, 50ms, 20ms},  // a burst of 32 every 6.4 ms: 5,000 a second
      {64, 20ms, 50ms, 20ms},    // 3,200 a second: still the shortest pause
      {63, 20ms, 50ms, 20ms},    // ... and a little slower (20.3 ms, in whole milliseconds)
      {16, 20ms, 50ms, 50ms},    // 800 a second: 64 take 80 ms, the buffer allows 50
      {32, 20ms, 50ms, 40ms},    // 1,600 a second: a pause brings 64
      {25, 20ms, 40ms, 40ms},    // 1,250 a second, with the room of a smaller buffer
      {2000, 1s, 50ms, 32ms},    // a large read spread over a long interval
      {512, 20ms, 50ms, 20ms},   // 25,600 a second: the most a pause may gather
      {513, 20ms, 50ms, 0ms},    // just beyond it
      {32, 100us, 50ms, 0ms},    // a burst right after the last: 320,000 a second
      {64, 0ns, 50ms, 0ms},      // no time between two wake-ups
      {100, 1s, 0ms, 0ms},       // a buffer too small for any pause
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReadPause(c.read, c.since_previous_wake, c.longest), c.pause)
        << c.read << " datagrams, " << c.since_previous_wake.count() << " ns, longest "
        << c.longest.count() << " ms";
  }
}

TEST(ReadPauseTest, LongestPauseGrowsWithTheBufferGranted) {
  struct Case {
    int granted;
    std::chrono::milliseconds longest;
  } cases[] = {
      {208 << 10, 0ms},  // a default buffer: no pause
      {(4 << 20) - 1, 0ms},
      {4 << 20, 20ms},
      {(8 << 20) + 1, 40ms},
      {12 << 20, 50ms},
      {64 << 20, 50ms},  // what a 32 MiB request is reported as
      {std::numeric_limits<int>::max(), 50ms},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LongestReadPause(c.granted), c.longest) << c.granted;
  }
}

TEST(DatagramSorterTest, ControlMessagesOnlyFromThisHost) {
  struct Case {
    const char* name;
    sockaddr_storage local;
    sockaddr_storage source;
    bool allowed;
  };
  const Case cases[] = {
      {"loopback v4", V4Addr("0.0.0.0"), V4Addr("127.0.0.1"), true},
      {"other loopback v4", V4Addr("0.0.0.0"), V4Addr("127.3.2.1"), true},
      {"loopback v6", V6Addr("::"), V6Addr("::1"), true},
      {"mapped loopback", V6Addr("::"), V6Addr("::ffff:127.0.0.1"), true},
      {"remote to wildcard", V4Addr("0.0.0.0"), V4Addr("10.1.2.3"), false},
      {"remote v6", V6Addr("::"), V6Addr("2001:db8::1"), false},
      {"own bound address", V4Addr("10.1.2.3"), V4Addr("10.1.2.3", 40000), true},
      {"own address mapped", V6Addr("::ffff:10.1.2.3"), V4Addr("10.1.2.3"), true},
      {"neighbour of bound", V4Addr("10.1.2.3"), V4Addr("10.1.2.4"), false},
  };
  const auto control = Control();
  const auto flow = Bytes(24);
  for (const auto& c : cases) {
    DatagramSorter sorter(c.local);
    EXPECT_EQ(sorter.ControlSourceAllowed(c.source), c.allowed) << c.name;
    auto out = sorter.Sort(control, c.source, {});
    EXPECT_EQ(out.kind,
              c.allowed ? DatagramSorter::Kind::kFlow : DatagramSorter::Kind::kControlDenied)
        << c.name;
    // Anything that is not a control message passes whatever its source.
    EXPECT_EQ(sorter.Sort(flow, c.source, {}).kind, DatagramSorter::Kind::kFlow) << c.name;
  }
}

TEST(DatagramSorterTest, MalformedFrameStartsAreDroppedAndTheNextDatagramIsFresh) {
  DatagramSorter sorter(V4Addr("0.0.0.0"));
  const auto src = V4Addr("127.0.0.1");
  std::vector<uint8_t> eight(common::raw::HEADER.begin(), common::raw::HEADER.end());
  eight.insert(eight.end(), {0, 0, 0});
  std::vector<uint8_t> zero_len(common::raw::HEADER.begin(), common::raw::HEADER.end());
  zero_len.insert(zero_len.end(), {0, 0, 0, 0, 0, 1, 2});
  std::vector<uint8_t> huge(common::raw::HEADER.begin(), common::raw::HEADER.end());
  huge.insert(huge.end(), {0x7f, 0xff, 0xff, 0xff, 0});
  huge.resize(4096);
  for (const auto& bad : {eight, zero_len, huge}) {
    const uint64_t before = sorter.FrameDrops();
    EXPECT_EQ(sorter.Sort(bad, src, {}).kind, DatagramSorter::Kind::kPending);
    EXPECT_EQ(sorter.FrameDrops(), before + 1);
    EXPECT_FALSE(sorter.InFrame());
    EXPECT_EQ(sorter.Sort(Bytes(100), src, {}).kind, DatagramSorter::Kind::kFlow);
  }
}

// A bound listener on loopback with a sending socket and captured log lines.
class UdpListenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_writer_ = std::make_shared<platform::zlog::StringWriter>();
    dialout_ = std::make_shared<PayloadQueue>(16);
    tags_ = "^cid=1^did=" + std::to_string(reinterpret_cast<uintptr_t>(this));
    Bind(kReceiveBufferBytes);
    sender_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int big = 1 << 20;
    ::setsockopt(sender_, SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  }
  // (Re)places the listener with one that asks for a receive buffer of `receive_buffer` bytes
  // (and judges its pauses on `judged`, when given). The clock of the listener's throttled lines
  // and pause gauge stands still unless a test moves it.
  void Bind(int receive_buffer, int judged = 0) {
    listener_.reset();
    auto l = UdpListen::New(
        "127.0.0.1", 0, dialout_, tags_, kit::v1::logger::Logger(log_writer_), receive_buffer,
        [this] { return platform::zlog::Throttle::Clock::time_point(clock_.load()); }, judged);
    ASSERT_TRUE(l) << l.error().What();
    listener_ = std::move(*l);
    const std::string addr = listener_->Addr();
    dest_.sin_family = AF_INET;
    dest_.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    dest_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  }
  void TearDown() override {
    listener_.reset();
    ::close(sender_);
  }

  void Send(const std::vector<uint8_t>& bytes) {
    ASSERT_EQ(::sendto(sender_, bytes.data(), bytes.size(), 0,
                       reinterpret_cast<const sockaddr*>(&dest_), sizeof dest_),
              static_cast<ssize_t>(bytes.size()));
  }

  static bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return done();
  }

  size_t CountLines(std::string_view needle) const {
    size_t n = 0;
    for (const auto& line : log_writer_->Lines()) n += line.find(needle) != std::string::npos;
    return n;
  }

  std::atomic<std::chrono::milliseconds> clock_{std::chrono::seconds(1000)};
  void Advance(std::chrono::milliseconds d) { clock_ = clock_.load() + d; }
  std::shared_ptr<platform::zlog::StringWriter> log_writer_;
  std::shared_ptr<PayloadQueue> dialout_;
  std::string tags_;
  std::unique_ptr<UdpListen> listener_;
  sockaddr_in dest_{};
  int sender_ = -1;
};

TEST_F(UdpListenTest, DatagramsUpTo4096BytesArriveWholeLongerOnesAreDroppedAndCounted) {
  auto queue = listener_->Start(100);
  Send(Bytes(4097, 0x01));
  Send(Bytes(4096, 0x02));
  Send(Bytes(1, 0x03));
  Send(Bytes(5000, 0x04));
  auto first = queue->ReceiveFor(5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes(4096, 0x02));
  auto second = queue->ReceiveFor(5s);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, Bytes(1, 0x03));
  ASSERT_TRUE(WaitFor([&] { return listener_->GetStats().too_long == 2; }));
  EXPECT_EQ(common::metrics::DeferredMeter("client_UDPTooLong" + tags_).Count(), 2);
  const std::string logs = log_writer_->Text();
  EXPECT_THAT(logs, HasSubstr("\"m\":\"Error reading from UDP: message too long\""));
  EXPECT_THAT(logs, HasSubstr("\"max_packet_size\":4096"));
  EXPECT_THAT(logs, HasSubstr("message too long: packet from 127.0.0.1:"));
  EXPECT_THAT(logs, HasSubstr("exceeds payload length 4096"));
}

TEST_F(UdpListenTest, SplitFrameBecomesOnePayloadAndFlowPassesAround) {
  auto queue = listener_->Start(100);
  std::vector<uint8_t> payload(8990);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
  const auto frame = common::raw::MakeRawPacket(common::raw::TYPE_DATA, payload);
  ASSERT_EQ(frame.size(), 9000u);
  Send(Bytes(300, 0x11));
  Send({frame.begin(), frame.begin() + 4096});
  Send({frame.begin() + 4096, frame.begin() + 8192});
  Send({frame.begin() + 8192, frame.end()});
  Send(Bytes(200, 0x22));
  auto got = dialout_->ReceiveFor(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 8990u);
  EXPECT_EQ(*got, payload);
  auto a = queue->ReceiveFor(5s);
  auto b = queue->ReceiveFor(5s);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, Bytes(300, 0x11));
  EXPECT_EQ(*b, Bytes(200, 0x22));
  EXPECT_EQ(listener_->GetStats().frames, 1u);
}

TEST_F(UdpListenTest, UnknownFrameTypeIsLoggedAndDropped) {
  auto queue = listener_->Start(10);
  Send(common::raw::MakeRawPacket(1, Bytes(50)));
  Send(Bytes(10));
  ASSERT_TRUE(queue->ReceiveFor(5s));
  EXPECT_EQ(listener_->GetStats().unknown_type, 1u);
  EXPECT_THAT(log_writer_->Text(), HasSubstr("Unknown raw packet type: 1"));
  EXPECT_FALSE(dialout_->TryReceive());
}

// Frames from anyone who can reach the port: a stream of them costs a line an interval.
TEST_F(UdpListenTest, LinesSetOffByFramesAreThrottled) {
  auto queue = listener_->Start(10);
  for (int i = 0; i < 5; ++i) Send(common::raw::MakeRawPacket(1, Bytes(50)));
  for (int i = 0; i < 20; ++i) {  // the dial-out queue holds 16
    Send(common::raw::MakeRawPacket(common::raw::TYPE_DATA, Bytes(10)));
  }
  Send(Bytes(10));
  ASSERT_TRUE(queue->ReceiveFor(5s));
  EXPECT_EQ(listener_->GetStats().unknown_type, 5u);
  EXPECT_EQ(listener_->GetStats().st_full, 4u);
  EXPECT_EQ(CountLines("Unknown raw packet type: 1"), 1u);
  EXPECT_EQ(CountLines("ST chan full"), 1u);
  Advance(10s);
  Send(common::raw::MakeRawPacket(1, Bytes(50)));
  ASSERT_TRUE(WaitFor([&] { return CountLines("Unknown raw packet type: 1") == 2; }));
  EXPECT_EQ(CountLines(R"("suppressed":4)"), 1u);
}

TEST_F(UdpListenTest, FullQueueDropsLogsOnceAndCountsEveryDrop) {
  auto queue = listener_->Start(2);
  for (int i = 0; i < 5; ++i) Send(Bytes(10 + i));
  ASSERT_TRUE(WaitFor([&] { return listener_->GetStats().dropped_full == 3; }));
  EXPECT_EQ(listener_->GetStats().queued, 2u);
  EXPECT_EQ(common::metrics::DeferredMeter("client_UDPDrops" + tags_).Count(), 3);
  const auto lines = log_writer_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("Dropped UDP message, buffer full") != std::string::npos;
                          }),
            1);
  EXPECT_EQ(queue->TryReceive(), Bytes(10));
  EXPECT_EQ(queue->TryReceive(), Bytes(11));
}

// A burst that outruns the receive buffer while the reader is busy is dropped by the kernel. Each
// datagram read carries the socket's running count of such drops, so once a datagram sent after
// the burst has been read, every datagram sent is either delivered or counted, exactly once: in the
// status, on the meter and in a line at most once an interval, which carries the drops since the
// line before and the total. Drops the interval held back are told once it is up, though nothing
// arrives after them, and at the stop, so that the lines' counts add up to what the kernel dropped.
// Three rounds of a held reader and a burst, on a clock that stands still unless moved.
TEST_F(UdpListenTest, DatagramsTheKernelDropsOnAFullReceiveBufferAreCounted) {
  Bind(1);  // the kernel grants its smallest buffer: room for a few datagrams of 1,000 bytes
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
  uint64_t delivered = 0;
  std::vector<uint8_t> last;
  listener_->StartDirect([&](DatagramBatch batch) {
    std::unique_lock lock(mu);
    // The first datagram after Hold holds the reader while the burst arrives.
    if (hold && !batch.empty()) {
      hold = false;
      holding = true;
      cv.notify_all();
      cv.wait_for(lock, 10s, [&] { return !holding; });
      holding = false;
    }
    for (std::span<const uint8_t> d : batch) {
      ++delivered;
      last.assign(d.begin(), d.end());
    }
  });
  // The reader is let go and stopped before what its sink uses goes, whatever assertion ends the
  // test.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } stop_reader{[&] {
    {
      std::lock_guard lock(mu);
      holding = false;
    }
    cv.notify_all();
    listener_->Stop();
  }};
  uint64_t sent = 0;
  // Holds the reader, sends a burst, lets it go and sends markers until the last one sent is the
  // last one read (each copy lost meanwhile is itself counted). Returns the drops so far.
  auto round = [&](uint8_t n) -> uint64_t {
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    Send(Bytes(10, 0x01));
    ++sent;
    {
      std::unique_lock lock(mu);
      EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
    }
    for (int i = 0; i < 100; ++i, ++sent) Send(Bytes(1000, static_cast<uint8_t>(i)));
    {
      std::lock_guard lock(mu);
      holding = false;
    }
    cv.notify_all();
    bool marked = false;
    for (uint8_t attempt = 0; attempt < 50 && !marked; ++attempt) {
      const std::vector<uint8_t> marker = {0xEE, n, attempt};
      Send(marker);
      ++sent;
      for (int i = 0; i < 100 && !marked; ++i) {
        {
          std::lock_guard lock(mu);
          marked = last == marker;
        }
        if (!marked) std::this_thread::sleep_for(2ms);
      }
    }
    EXPECT_TRUE(marked);
    std::lock_guard lock(mu);
    return sent - delivered;
  };
  const char* line = "Dropped UDP messages, socket receive buffer full";
  auto lines = [&] {
    std::vector<std::string> out;
    for (const auto& l : log_writer_->Lines()) {
      if (l.find(line) != std::string::npos) out.push_back(l);
    }
    return out;
  };
  auto field = [](const std::string& l, const std::string& name) -> uint64_t {
    const auto at = l.find("\"" + name + "\":");
    return at == std::string::npos ? 0 : std::stoull(l.substr(at + name.size() + 3));
  };
  const auto meter = [&] {
    return common::metrics::DeferredMeter("client_UDPDrops" + tags_).Count();
  };

  const uint64_t first = round(1);
  {
    const UdpListen::Stats stats = listener_->GetStats();
    EXPECT_GT(stats.dropped_socket, 0u);
    EXPECT_EQ(stats.dropped_socket, first);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(stats.queued, delivered);
    }
    EXPECT_EQ(stats.dropped_full, 0u);
    EXPECT_EQ(listener_->Drops(), stats.dropped_socket);
    EXPECT_EQ(meter(), static_cast<int64_t>(stats.dropped_socket));
  }
  // The first drops are told at once; a marker lost after them waits for the interval.
  ASSERT_EQ(lines().size(), 1u);
  const uint64_t told_first = field(lines()[0], "dropped");
  EXPECT_GT(told_first, 0u);
  EXPECT_LE(told_first, first);
  EXPECT_EQ(field(lines()[0], "total"), told_first);

  // Within the interval the line is held back. Once it is up, the reader tells of every drop
  // since, though nothing more arrives.
  const uint64_t second = round(2);
  ASSERT_GT(second, first);
  EXPECT_EQ(listener_->GetStats().dropped_socket, second);
  EXPECT_EQ(meter(), static_cast<int64_t>(second));
  EXPECT_EQ(lines().size(), 1u);
  Advance(10s);
  ASSERT_TRUE(WaitFor([&] { return lines().size() == 2; }));
  EXPECT_EQ(field(lines()[1], "dropped"), second - told_first);
  EXPECT_EQ(field(lines()[1], "total"), second);
  EXPECT_GT(field(lines()[1], "suppressed"), 0u);

  // What is held back at the stop is told then.
  const uint64_t third = round(3);
  ASSERT_GT(third, second);
  EXPECT_EQ(lines().size(), 2u);
  EXPECT_EQ(meter(), static_cast<int64_t>(third));  // (the stop takes the meter away)
  stop_reader.run();
  const auto told = lines();
  ASSERT_EQ(told.size(), 3u);
  EXPECT_EQ(field(told[2], "dropped"), third - second);
  EXPECT_EQ(field(told[2], "total"), third);
  uint64_t sum = 0;
  for (const auto& l : told) sum += field(l, "dropped");
  EXPECT_EQ(sum, third);
  EXPECT_EQ(listener_->GetStats().dropped_socket, third);
}

// The reader pauses only where its gauge lets it: never on a slow stream, on a steady one once it
// has been steady for a second, not after a burst on it while the burst is remembered (two
// hours), and again once it is forgotten. Each group of datagrams is sent once the ones before it
// were handed on. The pauses are judged on an 8 MiB buffer, as a kernel that granted the 4 MiB
// asked would report it, whatever this host's net.core.rmem_max grants.
TEST_F(UdpListenTest, ReaderPausesOnlyWhereItsGaugeLetsIt) {
  Bind(4 << 20, 8 << 20);
  std::atomic<uint64_t> delivered{0};
  listener_->StartDirect([&](DatagramBatch batch) { delivered += batch.size(); });
  uint64_t sent = 0;
  auto send = [&](size_t n, size_t len) {
    for (size_t i = 0; i < n; ++i) Send(Bytes(len, static_cast<uint8_t>(i)));
    sent += n;
    ASSERT_TRUE(WaitFor([&] { return delivered.load() == sent; }));
  };
  // `n` datagrams of 72 bytes every `every` of the clock for `total`.
  auto stream = [&](size_t n, std::chrono::milliseconds every, std::chrono::milliseconds total) {
    for (auto t = 0ms; t < total; t += every) {
      send(n, 72);
      Advance(every);
    }
  };
  auto pauses = [&] { return listener_->GetStats().read_pauses; };
  // 10 a second for 10 s: too slow for a pause to save a wake-up.
  stream(1, 100ms, 10s);
  EXPECT_EQ(pauses(), 0u);
  // 1,000 a second: steady once each of ten stretches of 100 ms brought 100.
  stream(10, 10ms, 900ms);
  EXPECT_EQ(pauses(), 0u);
  stream(10, 10ms, 300ms);
  EXPECT_GT(pauses(), 0u);
  EXPECT_EQ(listener_->Pauses().pauses, pauses());
  // A burst of 2,000 datagrams within one millisecond of the clock: 4,608,000 bytes as the kernel
  // charges them, more than half of the buffer. Sent 100 at a time, so that the buffer holds them.
  for (int i = 0; i < 20; ++i) send(100, 1464);
  // The steady stream after it is read without pauses for two hours.
  const uint64_t before = pauses();
  stream(10, 10ms, 1500ms);
  Advance(118min);
  stream(10, 10ms, 1500ms);
  EXPECT_EQ(pauses(), before);
  // Once the burst is forgotten the steady stream pauses again.
  Advance(3min);
  stream(10, 10ms, 1500ms);
  EXPECT_GT(pauses(), before);
  EXPECT_EQ(listener_->Pauses().dropped, 0u);
  listener_->Stop();
}

// What the kernel drops while the reader pauses, and after the pause until it has read what
// gathered, is told apart from what it drops while the reader is busy. The reader is held in its
// sink with a full buffer, a steady stream before it so that it pauses once let go, and a flood
// goes on once it is let go. The pauses are judged on a buffer of 1 GiB (20 ms), the real one is
// small. Whether the flood comes before the reader caught up with its pause is up to the
// scheduler: the round is played again, the drops forgotten, until it does.
TEST_F(UdpListenTest, DropsDuringAPauseAreToldApart) {
  Bind(64 << 10, 1 << 30);
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false, holding = false;
  std::atomic<uint64_t> delivered{0};
  listener_->StartDirect([&](DatagramBatch batch) {
    std::unique_lock lock(mu);
    if (hold && !batch.empty()) {
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return !hold; });
      holding = false;
    }
    delivered += batch.size();
  });
  // The reader is let go and stopped before what its sink uses goes, whatever assertion ends the
  // test.
  struct AtEnd {
    std::function<void()> run;
    ~AtEnd() { run(); }
  } stop_reader{[&] {
    {
      std::lock_guard lock(mu);
      hold = false;
    }
    cv.notify_all();
    listener_->Stop();
  }};
  uint64_t sent = 0;
  auto send = [&](size_t n, size_t len) {
    for (size_t i = 0; i < n; ++i) Send(Bytes(len, 1));
    sent += n;
  };
  uint64_t lost = 0;  // by the end of the last round
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    // The drops of the round before (which end the pauses) are forgotten.
    Advance(std::chrono::duration_cast<std::chrono::milliseconds>(
        platform::net::ReadPauseGauge::kMemory + 1min));
    for (auto t = 0ms; t < 1200ms; t += 10ms) {
      send(10, 72);
      ASSERT_TRUE(WaitFor([&] { return delivered.load() + lost == sent; }));
      Advance(10ms);
    }
    const uint64_t pauses_before = listener_->Pauses().pauses;
    {
      std::lock_guard lock(mu);
      hold = true;
    }
    send(1, 72);
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding; }));
    }
    send(400, 1000);  // far more than the buffer holds
    {
      std::lock_guard lock(mu);
      hold = false;
      cv.notify_all();
    }
    // The reader pauses now, with its buffer full: what arrives meanwhile is dropped.
    const auto flood_end = std::chrono::steady_clock::now() + 300ms;
    while (std::chrono::steady_clock::now() < flood_end) send(20, 1000);
    // Markers until every datagram is read or counted dropped: the count of the drops before a
    // datagram comes with it.
    bool accounted = false;
    for (int attempt = 0; attempt < 20 && !accounted; ++attempt) {
      send(1, 72);
      for (int i = 0; i < 100 && !accounted; ++i) {
        accounted = delivered.load() + listener_->GetStats().dropped_socket == sent;
        if (!accounted) std::this_thread::sleep_for(10ms);
      }
    }
    ASSERT_TRUE(accounted);
    lost = listener_->GetStats().dropped_socket;
    EXPECT_EQ(listener_->Pauses().pauses, pauses_before + 1);
    if (listener_->Pauses().dropped > 0) break;
  }
  const auto pauses = listener_->Pauses();
  EXPECT_GT(pauses.dropped, 0u);
  // The drops while the reader was held, before it paused, are its own.
  EXPECT_LT(pauses.dropped, listener_->GetStats().dropped_socket);
  listener_->Stop();
}

TEST_F(UdpListenTest, ControlMessageFromLoopbackIsQueued) {
  auto queue = listener_->Start(10);
  Send(Control());
  auto got = queue->ReceiveFor(5s);
  ASSERT_TRUE(got);
  EXPECT_TRUE(common::proxyclient::ParseControlMessage(*got));
  EXPECT_EQ(listener_->GetStats().control_denied, 0u);
}

TEST_F(UdpListenTest, StopTwiceClosesOnceAndStartAfterStopIsClosed) {
  auto queue = listener_->Start(10);
  listener_->Stop();
  listener_->Stop();
  EXPECT_TRUE(queue->Closed());
  EXPECT_FALSE(queue->ReceiveFor(1s));
  auto again = listener_->Start(10);
  EXPECT_TRUE(again->Closed());
  const auto lines = log_writer_->Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("BVF Client stopping UDP listener") != std::string::npos;
                          }),
            1);
  EXPECT_THAT(log_writer_->Text(), HasSubstr("BVF Client UDP listener exiting"));
}

TEST_F(UdpListenTest, DirectDeliveryHandsOnFlowInOrderAndDrainsTheSocketOnStop) {
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  std::atomic<bool> hold{true};
  std::atomic<int> calls{0};
  listener_->StartDirect([&](DatagramBatch batch) {
    calls.fetch_add(1);
    // The first call holds the reader while more datagrams pile up in the socket.
    while (hold.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    for (std::span<const uint8_t> d : batch) got.emplace_back(d.begin(), d.end());
  });
  Send(Bytes(10, 0x01));
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  Send(Bytes(5000, 0x02));  // too long: dropped and counted, never delivered
  Send(common::raw::MakeRawPacket(common::raw::TYPE_DATA, Bytes(20, 0x03)));  // to dial-out
  for (int i = 0; i < 100; ++i) Send(Bytes(20 + i, static_cast<uint8_t>(i)));
  std::jthread stopper([&] { listener_->Stop(); });
  std::this_thread::sleep_for(20ms);
  hold = false;
  stopper.join();
  // Stopped while the socket held them: still delivered, in order.
  std::lock_guard lock(mu);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[0], Bytes(10, 0x01));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[1 + i], Bytes(20 + i, static_cast<uint8_t>(i)));
  EXPECT_EQ(listener_->GetStats().queued, 101u);
  EXPECT_EQ(listener_->GetStats().too_long, 1u);
  EXPECT_EQ(listener_->GetStats().frames, 1u);
  EXPECT_TRUE(dialout_->TryReceive());
}

// A batch is counted once the sink has had it: whoever sees the count sees the datagrams
// delivered, never a count ahead of them.
TEST_F(UdpListenTest, DirectDeliveryCountsABatchOnlyOnceTheSinkHasHadIt) {
  std::atomic<bool> hold{true};
  std::atomic<int> calls{0};
  std::atomic<uint64_t> delivered{0};
  listener_->StartDirect([&](DatagramBatch batch) {
    calls.fetch_add(1);
    while (hold.load()) std::this_thread::sleep_for(1ms);
    delivered.fetch_add(batch.size());
  });
  Send(Bytes(10, 0x01));
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  // The sink holds the batch: nothing is counted yet.
  EXPECT_EQ(listener_->GetStats().queued, 0u);
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return listener_->GetStats().queued == 1; }));
  EXPECT_EQ(delivered.load(), 1u);
  listener_->Stop();
}

// A read that fills every slot is followed by another call, an empty one when the socket was dry
// then: the sink can tell reads that each found one batch waiting from a backlog.
TEST_F(UdpListenTest, DirectDeliveryFollowsAFullReadThatLeftTheSocketDryWithAnEmptyBatch) {
  std::mutex mu;
  std::vector<size_t> sizes;
  std::atomic<bool> hold{true};
  std::atomic<int> calls{0};
  listener_->StartDirect([&](DatagramBatch batch) {
    calls.fetch_add(1);
    while (hold.load()) std::this_thread::sleep_for(1ms);
    std::lock_guard lock(mu);
    sizes.push_back(batch.size());
  });
  auto delivered = [&] {
    std::lock_guard lock(mu);
    return sizes;
  };
  Send(Bytes(10, 0x01));
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 1; }));
  // Exactly one full read waits while the first call holds the reader, then twice as many.
  for (size_t i = 0; i < kReadBatch; ++i) Send(Bytes(20, 0x02));
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return delivered().size() == 3; }));
  EXPECT_EQ(delivered(), (std::vector<size_t>{1, kReadBatch, 0}));
  hold = true;
  Send(Bytes(10, 0x03));
  ASSERT_TRUE(WaitFor([&] { return calls.load() == 4; }));
  for (size_t i = 0; i < 2 * kReadBatch + 1; ++i) Send(Bytes(20, 0x04));
  hold = false;
  ASSERT_TRUE(WaitFor([&] { return delivered().size() == 7; }));
  // Full reads in a row, then the short read that ends them: no empty call.
  EXPECT_EQ(delivered(), (std::vector<size_t>{1, kReadBatch, 0, 1, kReadBatch, kReadBatch, 1}));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(delivered().size(), 7u);
  listener_->Stop();
}

TEST(UdpListenBindTest, TwoListenersShareAPortAndAClashIsAnError) {
  kit::v1::logger::Logger log;
  auto a = UdpListen::New("127.0.0.1", 0, nullptr, "", log);
  ASSERT_TRUE(a);
  const std::string addr = (*a)->Addr();
  const int port = std::stoi(addr.substr(addr.rfind(':') + 1));
  auto b = UdpListen::New("127.0.0.1", port, nullptr, "", log);
  ASSERT_TRUE(b) << b.error().What();
  auto bad = UdpListen::New("not-an-address", 0, nullptr, "", log);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("failed to listen on not-an-address:0"));
}

// The receive buffer told to the client is the one the kernel reports (twice the 64 KiB asked,
// which any net.core.rmem_max grants), or the one a test judges the reader on.
TEST(UdpListenBindTest, TellsTheReceiveBufferGrantedOrJudged) {
  kit::v1::logger::Logger log;
  auto granted = UdpListen::New("127.0.0.1", 0, nullptr, "", log, 65536);
  ASSERT_TRUE(granted);
  EXPECT_EQ((*granted)->ReceiveBuffer(), 2 * 65536);
  auto judged = UdpListen::New("127.0.0.1", 0, nullptr, "", log, 65536, {}, 1 << 30);
  ASSERT_TRUE(judged);
  EXPECT_EQ((*judged)->ReceiveBuffer(), 1 << 30);
  EXPECT_EQ(UdpNoop().ReceiveBuffer(), 0);
}

TEST(UdpNoopTest, NeverDeliversAndStopClosesTheQueue) {
  UdpNoop noop;
  noop.Stop();  // without Start: nothing to do
  auto q = noop.Start(5);
  EXPECT_EQ(q->Capacity(), 5u);
  EXPECT_FALSE(q->TryReceive());
  noop.Stop();
  noop.Stop();
  EXPECT_TRUE(q->Closed());
}

TEST_F(UdpListenTest, FullDialoutQueueDropsThePayloadAndFlowGoesOn) {
  auto queue = listener_->Start(10);
  // The fixture's dial-out queue holds 16 payloads and nothing takes them.
  for (int i = 0; i < 17; ++i) {
    Send(common::raw::MakeRawPacket(common::raw::TYPE_DATA, Bytes(10, static_cast<uint8_t>(i))));
  }
  Send(Bytes(30, 0x33));
  auto flow = queue->ReceiveFor(5s);
  ASSERT_TRUE(flow);
  EXPECT_EQ(*flow, Bytes(30, 0x33));
  ASSERT_TRUE(
      WaitFor([&] { return log_writer_->Text().find("ST chan full") != std::string::npos; }));
  EXPECT_EQ(dialout_->Size(), 16u);
  auto first = dialout_->TryReceive();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, Bytes(10, 0));
}

}  // namespace
}  // namespace client::listen
