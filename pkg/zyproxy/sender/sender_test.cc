#include "pkg/zyproxy/sender/sender.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>

#include "pkg/common/raw/raw.h"
#include "pkg/proxy/flow/test_util.h"
#include "pkg/zyproxy/launcher/launcher.h"
#include "test/fakes/fake_device.h"

namespace zyproxy::sender {
namespace {

namespace ft = proxy::flow::testing;
using namespace std::chrono_literals;
using test::fakes::FakeDevice;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using Bytes = std::vector<uint8_t>;

// ---- Helpers ----

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::vector<nlohmann::json> LinesWith(const ft::LogCapture& logs, std::string_view m) {
  std::vector<nlohmann::json> out;
  for (const auto& line : logs.Lines()) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_object() && j.value("m", "") == m) out.push_back(j);
  }
  return out;
}

// A NetFlow v9 packet that holds only the template `id`: always sent, whatever the budget.
Bytes V9Template(uint32_t source, uint16_t id) {
  return ft::Netflow9Packet(source, {ft::Set(0, ft::TemplateRecord(id, {4, 4}))});
}
Bytes Raw(size_t payload, uint8_t fill) {
  return common::raw::MakeRawPacket(common::raw::TYPE_DATA, Bytes(payload, fill));
}
const Bytes kUndetectable = {'h', 'e', 'l', 'l', 'o', '!'};
bool IsControl(const Bytes& d) {
  return d.size() == 24 && d[0] == 'T' && d[1] == 'R' && d[2] == 'V' && d[3] == 'X';
}

// Records each pause and moves its own time by it, without waiting.
class RecordingPauser final : public Pauser {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    if (during) during(d);
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
    now_ += d;
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  // Moves the time on without a pause (a client serving meanwhile).
  void Advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  // Runs at the start of each pause, on the sleeper's task.
  std::function<void(std::chrono::nanoseconds)> during;

 private:
  std::mutex mu_;
  time_point now_{};
  std::vector<std::chrono::nanoseconds> pauses_;
};

// A client that is no process: it ends when told to or on Terminate.
class FakeDestination final : public util::Destination {
 public:
  std::string Description() const override { return "pid: 7, 127.0.0.1:4000"; }
  util::ClientAddress Endpoint() const override { return {"127.0.0.1", 4000}; }
  util::ExitNotice& Exited() override { return exited_; }
  void Terminate() override { terminated.fetch_add(1); }
  std::atomic<int> terminated{0};

 private:
  util::ExitNotice exited_;
};

// The writer to the client, recording each datagram.
class RecordingSend final : public typedSend {
 public:
  void closeSender() override { closed.fetch_add(1); }
  platform::Status connect(std::stop_token, const std::string&) override { return {}; }
  platform::Status send(const MsgOrDiscard& item) override {
    if (fail) {
      if (onFail) onFail();
      return platform::Fail("write udp: connection refused");
    }
    std::lock_guard lock(mu);
    item.ToUdp([&](std::span<const uint8_t> d) { datagrams.emplace_back(d.begin(), d.end()); });
    return {};
  }
  std::vector<Bytes> Datagrams() {
    std::lock_guard lock(mu);
    return datagrams;
  }
  std::atomic<int> closed{0};
  std::atomic<bool> fail{false};
  std::function<void()> onFail;  // runs on each refused write
  std::mutex mu;
  std::vector<Bytes> datagrams;
};

class SenderTest : public ::testing::Test {
 public:
  SenderTest() {
    static int64_t next_did = 7000;
    did_ = ++next_did;
    metrics_ = common::metrics::NewProxyDeviceMetrics(300, did_, 1, "UDP");
    device_ = std::make_shared<FakeDevice>(300, did_, "edge", nullptr);
  }
  ~SenderTest() override { metrics_->Unregister(); }

  // A sender whose client is a FakeDestination reached through a RecordingSend.
  std::shared_ptr<Sender> NewFake(std::function<platform::Status()> on_connect = nullptr) {
    SenderOptions o;
    o.directSend = send_;
    o.connect.replaceWhileHeardWithin = replaceWithin_;
    o.connectFcn = [this, on_connect](std::stop_token, typedSend&, util::Destination&) {
      connects_.fetch_add(1);
      return on_connect ? on_connect() : platform::Status{};
    };
    ClientLauncherFunc launch =
        [this](const util::DeviceInfo&,
               const ProxyFlowType& t) -> platform::Result<std::shared_ptr<util::Destination>> {
      launches_.push_back(t.String());
      if (launchError_) return platform::Fail(*launchError_);
      return dest_;
    };
    auto s = Sender::NewZyproxySender(Config{}, "10.0.0.1", device_, launch, metrics_, nullptr,
                                      logs_.Logger(), {}, o);
    return *s;
  }

  // The log of a test whose lines are more than a call site's burst.
  Logger Unlimited() const { return logs_.Logger().WithLineNet(nullptr); }

  // Runs Forward on a task; the result within `bound`, or nothing.
  std::optional<bool> RunForward(Sender& s, std::stop_token stop = {},
                                 std::function<void()> meanwhile = nullptr,
                                 std::chrono::seconds bound = 30s) {
    auto f = std::async(std::launch::async, [&] { return s.Forward(stop); });
    if (meanwhile) meanwhile();
    if (f.wait_for(bound) != std::future_status::ready) {
      s.Close();
      ADD_FAILURE() << "Forward did not end";
      return std::nullopt;
    }
    return f.get();
  }

  int64_t did_;
  std::shared_ptr<common::metrics::ProxyDeviceMetrics> metrics_;
  std::shared_ptr<FakeDevice> device_;
  std::shared_ptr<FakeDestination> dest_ = std::make_shared<FakeDestination>();
  std::shared_ptr<RecordingSend> send_ = std::make_shared<RecordingSend>();
  // How recently the device must have sent for a client that ends to be replaced.
  std::chrono::milliseconds replaceWithin_ = 60s;
  std::vector<std::string> launches_;
  std::optional<std::string> launchError_;
  std::atomic<int> connects_{0};
  ft::LogCapture logs_;
};

// ---- Status ----

TEST(SleepTowardTickTest, LongerForSlowerStreamsWhileTheQueueHasRoom) {
  struct Case {
    double rate;
    size_t capacity;
    std::chrono::nanoseconds sleep;
  } cases[] = {
      {0, 10000, 20ms},                             // nothing arrived: no more than a linger
      {-1, 10000, 20ms},     {1250, 10000, 100ms},  // a quarter of the queue lasts 2 s
      {25000, 10000, 100ms},                        // ... 100 ms
      {50000, 10000, 50ms},                         // ... 50 ms
      {1e6, 10000, 20ms},                           // a flood: never less than a linger
      {1250, 100, 20ms},                            // a small queue: 20 ms
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SleepTowardTick(c.rate, c.capacity), c.sleep)
        << c.rate << " a second, " << c.capacity;
  }
}

TEST(StatusTest, Line) {
  Status s;
  s.device.CompanyId = 100;
  s.device.DeviceId = 110;
  s.device.Name = "edge";
  s.FlowType = "netflow.v9";
  s.Destination = "pid: 42, 127.0.0.1:40010";
  s.rates = Rates{1.5, 0.25, 2, 0};
  s.Sources = {"10.0.0.1", "10.0.0.2"};
  s.LastSeenTime.time = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 10h;
  s.LastSeenDuration.d = 1500ms;
  s.ForwarderHighwater = 3;
  s.LimiterInHighwater = 2;
  s.LimiterOutHighwater = 1;
  EXPECT_EQ(statusToString(s),
            "* 100:edge:110 -> pid: 42, 127.0.0.1:40010 (In1: 1.500000, Out1: 0.250000, "
            "In15: 2.000000, Out15: 0.000000). Last seen 2026-03-01T10:00:00.000000 (1.5s ago). "
            "Sources: 10.0.0.1, 10.0.0.2. Channel highwater: 3, 2, 1. Flow: netflow.v9");
}

TEST_F(SenderTest, BeforeConnectingThereIsNoDestination) {
  auto s = NewFake();
  s->NewSource("10.0.0.2");
  s->NewSource("10.0.0.1");  // known already
  EXPECT_EQ(s->HostPort(), "");
  const std::string line = s->GetClientInfo();
  EXPECT_THAT(line,
              HasSubstr("* 300:edge:" + std::to_string(did_) + " -> pending flow detection ("));
  EXPECT_THAT(line, HasSubstr("Sources: 10.0.0.1, 10.0.0.2. "));
  EXPECT_THAT(line, ::testing::EndsWith("Flow: "));
}

// ---- Flow-type detection ----

TEST_F(SenderTest, FailedDetectionStartsNoClient) {
  struct Case {
    std::string name;
    std::vector<Bytes> datagrams;
    bool close_first;
    bool stopped;
    bool want;
    std::string want_log;
  } cases[] = {
      {"ten undetectable datagrams", std::vector<Bytes>(10, kUndetectable), false, false, true,
       "Failed to detect flow type for device"},
      {"nine raw frames and an undetectable one",
       [] {
         std::vector<Bytes> d(9, Raw(10, 1));
         d.push_back(kUndetectable);
         return d;
       }(),
       false, false, true, "Failed to detect flow type for device"},
      {"closed during detection",
       {kUndetectable},
       true,
       false,
       false,
       "Sender shut down during autodetection loop for device"},
      {"the proxy stops during detection",
       {kUndetectable},
       false,
       true,
       true,
       "Failed to detect flow type for device"},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    launches_.clear();
    auto s = NewFake();
    for (const auto& d : c.datagrams) s->SendUDP(proxy::flow::SharedBytes::From(d));
    if (c.close_first) s->Close();
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    EXPECT_EQ(RunForward(*s, stop.get_token()), c.want) << c.name;
    EXPECT_THAT(launches_, IsEmpty()) << c.name;
    EXPECT_THAT(LinesWith(logs_, c.want_log), SizeIs(1)) << c.name;
    EXPECT_THAT(LinesWith(logs_, "Sender exited"), SizeIs(1)) << c.name;
    EXPECT_EQ(s->FlowType(), "") << c.name;
  }
}

TEST_F(SenderTest, SecondCloseBeforeTheFirstIsTakenFindsTheSlotFull) {
  auto s = NewFake();
  s->Close();
  EXPECT_THAT(LinesWith(logs_, "Sender.Close full shutdown channel"), IsEmpty());
  s->Close();
  auto full = LinesWith(logs_, "Sender.Close full shutdown channel");
  ASSERT_THAT(full, SizeIs(1));
  EXPECT_EQ(full[0]["destination_address"], "pending flow detection");
}

// ---- Forwarding and shutdown ----

// The shutdown is asked for while connecting, so the loop starts its shutdown right after the
// replay: the limiter hands over the interval in progress at once (the interval is the default
// 15 s), control message first, and the sender drains, closes the socket and ends the client.
TEST_F(SenderTest, ShutdownFlushesTheReplayedDatagramsInOrder) {
  const Bytes r1 = Raw(20, 0xaa), t1 = V9Template(1, 256), t2 = V9Template(2, 257);
  std::shared_ptr<Sender> s;
  s = NewFake([&] {
    s->Close();
    return platform::Status{};
  });
  for (const auto& d : {r1, kUndetectable, t1, t2}) s->SendUDP(proxy::flow::SharedBytes::From(d));

  EXPECT_EQ(RunForward(*s), false);
  EXPECT_THAT(launches_, ElementsAre("netflow.v9"));
  EXPECT_EQ(s->FlowType(), "netflow.v9");
  auto sent = send_->Datagrams();
  ASSERT_THAT(sent, SizeIs(4));
  EXPECT_TRUE(IsControl(sent[0]));
  // The undetectable datagram went to the limiter too, which never sends what it cannot read.
  EXPECT_EQ(sent[1], r1);
  EXPECT_EQ(sent[2], t1);
  EXPECT_EQ(sent[3], t2);
  EXPECT_THAT(LinesWith(logs_, "Processing 3 messages used in autodetection"), SizeIs(1));
  EXPECT_THAT(LinesWith(logs_, "Accumulated 1 items during autodetect"), SizeIs(1));
  EXPECT_THAT(LinesWith(logs_, "Sender drained"), SizeIs(1));
  EXPECT_THAT(LinesWith(logs_, "Sender shutdown complete"), SizeIs(1));
  EXPECT_EQ(send_->closed.load(), 1);
  EXPECT_EQ(dest_->terminated.load(), 1);
  EXPECT_EQ(metrics_->InPackets->Count(), 4);
  EXPECT_EQ(metrics_->OutPackets->Count(), 4);
  EXPECT_EQ(s->HostPort(), "127.0.0.1:4000");
  EXPECT_THAT(s->GetClientInfo(), HasSubstr("-> pid: 7, 127.0.0.1:4000 ("));
}

TEST_F(SenderTest, EndsOfForwarding) {
  struct Case {
    std::string name;
    std::function<void(SenderTest&, Sender&, std::stop_source&)> during;
    std::string want_log;
  } cases[] = {
      {"the client exits with the proxy's stop",
       [](SenderTest& t, Sender& s, std::stop_source& proxy_stop) {
         ASSERT_TRUE(Eventually([&] { return !s.HostPort().empty(); }));
         proxy_stop.request_stop();
         t.dest_->Exited().MakeReady();
       },
       "Sender exiting; client exited"},
      {"the client of a quiet device exits",
       [](SenderTest& t, Sender& s, std::stop_source&) {
         ASSERT_TRUE(Eventually([&] { return !s.HostPort().empty(); }));
         t.dest_->Exited().MakeReady();
       },
       "Sender exiting; client exited"},
      {"a write to the client fails",
       [](SenderTest& t, Sender& s, std::stop_source&) {
         t.send_->fail = true;
         s.SendUDP(proxy::flow::SharedBytes::From(V9Template(3, 258)));
       },
       "Sender.Forward send error"},
  };
  device_->sampling_interval_ms = 20;
  for (const auto& c : cases) {
    logs_.Clear();
    dest_ = std::make_shared<FakeDestination>();
    send_ = std::make_shared<RecordingSend>();
    // Heard from too long ago at once: a client that ends is not replaced.
    replaceWithin_ = 0ms;
    auto s = NewFake();
    s->SendUDP(proxy::flow::SharedBytes::From(V9Template(1, 256)));
    std::stop_source proxy_stop;
    EXPECT_EQ(RunForward(*s, proxy_stop.get_token(), [&] { c.during(*this, *s, proxy_stop); }),
              false)
        << c.name;
    EXPECT_THAT(LinesWith(logs_, c.want_log), SizeIs(1)) << c.name;
    EXPECT_EQ(dest_->terminated.load(), 1) << c.name;
    EXPECT_EQ(send_->closed.load(), 1) << c.name;
  }
}

// A client that ends while it serves the device is replaced, and what the sender held or had yet
// to write goes to the next one.
TEST_F(SenderTest, ClientThatEndsWhileServingIsReplaced) {
  const Bytes t1 = V9Template(1, 256), t2 = V9Template(2, 257);
  device_->sampling_interval_ms = 20;
  for (bool write_refused : {false, true}) {
    SCOPED_TRACE(write_refused ? "a write is refused as the client ends" : "the end comes first");
    logs_.Clear();
    send_ = std::make_shared<RecordingSend>();
    std::mutex mu;
    std::vector<std::shared_ptr<FakeDestination>> clients;
    auto client = [&](size_t i) {
      std::lock_guard lock(mu);
      return i < clients.size() ? clients[i] : nullptr;
    };
    SenderOptions o;
    o.directSend = send_;
    o.connect.restart.first = 10ms;
    o.connectFcn = [&](std::stop_token, typedSend&, util::Destination&) {
      send_->fail = false;  // the new client takes datagrams
      return platform::Status{};
    };
    ClientLauncherFunc launch =
        [&](const util::DeviceInfo&,
            const ProxyFlowType&) -> platform::Result<std::shared_ptr<util::Destination>> {
      std::lock_guard lock(mu);
      clients.push_back(std::make_shared<FakeDestination>());
      return std::shared_ptr<util::Destination>(clients.back());
    };
    auto s = *Sender::NewZyproxySender(Config{}, "10.0.0.1", device_, launch, metrics_, nullptr,
                                       logs_.Logger(), {}, o);
    auto times_sent = [&](const Bytes& d) {
      const auto all = send_->Datagrams();
      return std::count(all.begin(), all.end(), d);
    };
    s->SendUDP(proxy::flow::SharedBytes::From(t1));
    EXPECT_EQ(RunForward(*s, {},
                         [&] {
                           ASSERT_TRUE(Eventually([&] { return times_sent(t1) == 1; }));
                           auto first = client(0);
                           if (write_refused) {
                             // The ended client's socket refuses the write just before its end
                             // is noticed.
                             send_->onFail = [first] { first->Exited().MakeReady(); };
                             send_->fail = true;
                           } else {
                             first->Exited().MakeReady();
                             ASSERT_TRUE(Eventually([&] { return client(1) != nullptr; }));
                           }
                           s->SendUDP(proxy::flow::SharedBytes::From(t2));
                           EXPECT_TRUE(Eventually([&] { return times_sent(t2) == 1; }));
                           s->Close();
                         }),
              false);
    EXPECT_NE(client(1), nullptr);
    EXPECT_EQ(client(2), nullptr);
    EXPECT_EQ(times_sent(t2), 1);
    EXPECT_THAT(LinesWith(logs_, "Client exited while serving the device; starting another"),
                SizeIs(1));
    EXPECT_THAT(LinesWith(logs_, "Sender.Forward send error"), IsEmpty());
    EXPECT_THAT(LinesWith(logs_, "Sender dropped messages during shutdown"), IsEmpty());
  }
}

// A client that ends while the sender waits for its "/hc" (its port taken, say) ends the wait at
// once; after a pause the next client is started and gets what was queued meanwhile, as long as
// starts are left and the proxy is not stopping.
TEST_F(SenderTest, ClientThatEndsBeforeAnsweringIsReplaced) {
  const Bytes t1 = V9Template(1, 256), t2 = V9Template(2, 257);
  struct Case {
    std::string name;
    int ending;  // clients that end before answering, ahead of one that answers
    bool stop_meanwhile;
    bool close_meanwhile;
    size_t want_launches;
    std::vector<std::chrono::nanoseconds> want_pauses;
    std::vector<Bytes> want_sent;  // besides control messages
    size_t want_replaced;
    int64_t want_lost;  // counted as lost to the shutdown
  } cases[] = {
      {"the first client ends", 1, false, false, 2, {1s, 250ms}, {t1, t2}, 1, 0},
      // The pause doubles with each client that ends so soon.
      {"two clients end", 2, false, false, 3, {1s, 250ms, 1s, 500ms}, {t1, t2, t2}, 2, 0},
      // The sender gives up: the datagram of the detection and the three queued are lost.
      {"every client allowed ends", 3, false, false, 3, {1s, 250ms, 1s, 500ms, 1s}, {}, 2, 4},
      {"the proxy stops as the client ends", 1, true, false, 1, {1s}, {}, 0, 2},
      {"the sender is closed as the client ends", 1, false, true, 1, {1s}, {}, 0, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    send_ = std::make_shared<RecordingSend>();
    RecordingPauser pauser;
    std::stop_source proxy_stop;
    SenderOptions o;
    o.connect.pauser = &pauser;
    o.connect.restart.first = 250ms;
    o.directSend = send_;
    std::shared_ptr<Sender> s;
    int launched = 0;
    // Each try of the wait for "/hc" is refused; an ending client ends during the first one,
    // after a datagram arrived, and the wait goes on until its stop token ends it.
    o.connectFcn = [&](std::stop_token stop, typedSend&, util::Destination& d) -> platform::Status {
      if (launched > c.ending) {
        s->Close();
        return {};
      }
      s->SendUDP(proxy::flow::SharedBytes::From(t2));
      if (c.stop_meanwhile) proxy_stop.request_stop();
      if (c.close_meanwhile) s->Close();
      d.Exited().MakeReady();
      for (int retry = 0; retry < 30; ++retry) {
        if (!pauser.Sleep(1s, stop)) break;
      }
      return platform::Fail("got status 503");
    };
    ClientLauncherFunc launch =
        [&](const util::DeviceInfo&,
            const ProxyFlowType&) -> platform::Result<std::shared_ptr<util::Destination>> {
      ++launched;
      return std::shared_ptr<util::Destination>(std::make_shared<FakeDestination>());
    };
    s = *Sender::NewZyproxySender(Config{}, "10.0.0.1", device_, launch, metrics_, nullptr,
                                  logs_.Logger(), {}, o);
    s->SendUDP(proxy::flow::SharedBytes::From(t1));
    const int64_t lost_before = metrics_->ShutdownMessages->Count();
    EXPECT_EQ(RunForward(*s, proxy_stop.get_token()), false);
    EXPECT_EQ(metrics_->ShutdownMessages->Count() - lost_before, c.want_lost);
    EXPECT_EQ(static_cast<size_t>(launched), c.want_launches);
    EXPECT_EQ(pauser.pauses(), c.want_pauses);
    std::vector<Bytes> data;
    for (const auto& d : send_->Datagrams()) {
      if (!IsControl(d)) data.push_back(d);
    }
    EXPECT_EQ(data, c.want_sent);
    EXPECT_THAT(LinesWith(logs_, "Client exited before it answered; starting another"),
                SizeIs(c.want_replaced));
    EXPECT_THAT(LinesWith(logs_, "Connect failed"), SizeIs(c.want_sent.empty() ? 1 : 0));
  }
}

// A device whose clients keep ending soon after their start is restarted after a pause that
// doubles up to 5 min; a client that served 5 min sets it back to 1 s, one that served less
// (but more than a minute) is replaced after 1 s and leaves the pause where it was. One line a
// step, with its pause.
TEST_F(SenderTest, ClientsThatKeepEndingBackOff) {
  using std::chrono::minutes;
  using std::chrono::nanoseconds;
  struct Case {
    std::string name;
    std::vector<nanoseconds> served;  // each client's time on the clock before it ends
    std::vector<nanoseconds> want_pauses;
  } cases[] = {
      {"each ends at once",
       std::vector<nanoseconds>(11, 0s),
       {1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 300s, 300s}},
      {"one that served 5 min resets", {0s, 0s, 0s, minutes(5), 0s, 0s}, {1s, 2s, 4s, 1s, 1s, 2s}},
      {"one that served 2 min keeps the pause", {0s, 0s, minutes(2), 0s}, {1s, 2s, 1s, 4s}},
      {"one that served long ends once", {minutes(30)}, {1s}},
      {"one that ended at 59 s counts as soon", {59s, 59s}, {1s, 2s}},
  };
  device_->sampling_interval_ms = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.Clear();
    RecordingPauser pauser;
    SenderOptions o;
    o.connect.pauser = &pauser;
    o.directSend = send_;
    std::shared_ptr<Sender> s;
    size_t launched = 0;
    std::shared_ptr<FakeDestination> client;
    // Each client answers, serves for its time and ends; the one after the last is kept.
    o.connectFcn = [&](std::stop_token, typedSend&, util::Destination&) -> platform::Status {
      if (launched > c.served.size()) {
        s->Close();
        return {};
      }
      pauser.Advance(c.served[launched - 1]);
      client->Exited().MakeReady();
      return {};
    };
    ClientLauncherFunc launch =
        [&](const util::DeviceInfo&,
            const ProxyFlowType&) -> platform::Result<std::shared_ptr<util::Destination>> {
      ++launched;
      client = std::make_shared<FakeDestination>();
      return std::shared_ptr<util::Destination>(client);
    };
    s = *Sender::NewZyproxySender(Config{}, "10.0.0.1", device_, launch, metrics_, nullptr,
                                  Unlimited(), {}, o);
    s->SendUDP(proxy::flow::SharedBytes::From(V9Template(1, 256)));
    EXPECT_EQ(RunForward(*s), false);
    EXPECT_EQ(launched, c.served.size() + 1);
    EXPECT_EQ(pauser.pauses(), c.want_pauses);
    std::vector<nanoseconds> logged;
    for (const auto& line :
         LinesWith(logs_, "Client exited while serving the device; starting another")) {
      logged.push_back(std::chrono::duration_cast<nanoseconds>(
          std::chrono::duration<double, std::milli>(line["pause_ms"].get<double>())));
    }
    EXPECT_EQ(logged, c.want_pauses);
  }
}

// A sender that gives up leaves its device remembered with its pause: the device's next sender
// waits it out before its first start, keeping what arrives meanwhile up to its queue's bound and
// counting what is beyond as dropped. Another device does not wait.
TEST_F(SenderTest, DeviceComesBackAfterItsPause) {
  // Above the sender's batch, so that only the queue the pause fills can overflow.
  constexpr size_t kCapacity = 100;
  device_->sampling_interval_ms = 20;
  RecordingPauser pauser;
  auto restarts = std::make_shared<RestartBackoff>(RestartPolicy{}, [&] { return pauser.Now(); });
  // The proxy's book of drop lines, which its own task reads while a sender sleeps.
  auto drop_lines = NewQueueDropLines(Unlimited(), [&] { return pauser.Now(); }, {});
  send_ = std::make_shared<RecordingSend>();
  std::shared_ptr<Sender> s;
  size_t launched = 0;
  bool answer = false;
  auto new_sender = [&](std::shared_ptr<FakeDevice> device) {
    SenderOptions o;
    o.connect.pauser = &pauser;
    o.directSend = send_;
    o.restarts = restarts;
    o.dropLines = drop_lines;
    o.connectFcn = [&](std::stop_token, typedSend&, util::Destination& d) -> platform::Status {
      if (answer) return {};
      d.Exited().MakeReady();
      return platform::Fail("connection refused");
    };
    ClientLauncherFunc launch =
        [&](const util::DeviceInfo&,
            const ProxyFlowType&) -> platform::Result<std::shared_ptr<util::Destination>> {
      ++launched;
      return std::shared_ptr<util::Destination>(std::make_shared<FakeDestination>());
    };
    Config config;
    config.BufferedChannelCapacity = kCapacity;
    return *Sender::NewZyproxySender(config, "10.0.0.1", device, launch, metrics_, nullptr,
                                     Unlimited(), {}, o);
  };

  // Three clients end before they answer: pauses of 1 s and 2 s between them, then the sender
  // gives up with 4 s left for the device.
  s = new_sender(device_);
  s->SendUDP(proxy::flow::SharedBytes::From(V9Template(1, 256)));
  EXPECT_EQ(RunForward(*s), false);
  EXPECT_EQ(launched, 3u);
  EXPECT_THAT(pauser.pauses(), ElementsAre(1s, 2s));
  auto failed = LinesWith(logs_, "Connect failed");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0]["pause_ms"], 4000);

  // The device's next sender: datagrams that arrive during the pause wait for its client.
  answer = true;
  launched = 0;
  s = new_sender(device_);
  std::vector<Bytes> during;
  for (uint16_t i = 0; i < kCapacity + 3; ++i) during.push_back(V9Template(10 + i, 256 + i));
  const int64_t dropped_before = metrics_->DroppedMessages->Count();
  auto dropped = [&] { return metrics_->DroppedMessages->Count() - dropped_before; };
  int64_t dropped_in_pause = -1;
  std::vector<nlohmann::json> drop_lines_in_pause;
  pauser.during = [&](std::chrono::nanoseconds) {
    EXPECT_EQ(launched, 0u) << "a client was started before the pause";
    for (const auto& d : during) s->SendUDP(proxy::flow::SharedBytes::From(d));
    dropped_in_pause = dropped();
    drop_lines->Flush();
    drop_lines_in_pause = LinesWith(logs_, "Sender queue full: datagrams of the device dropped");
  };
  const Bytes first = V9Template(2, 257);
  s->SendUDP(proxy::flow::SharedBytes::From(first));
  auto data = [&] {
    std::vector<Bytes> out;
    for (const auto& d : send_->Datagrams()) {
      if (!IsControl(d)) out.push_back(d);
    }
    return out;
  };
  // Each datagram is either sent on or counted as dropped: the queues after the first share its
  // bound, and a busy machine may let them fill as well.
  const int64_t total = 1 + kCapacity + 3;
  EXPECT_EQ(RunForward(*s, {},
                       [&] {
                         EXPECT_TRUE(Eventually([&] {
                           return static_cast<int64_t>(data().size()) + dropped() >= total;
                         }));
                         s->Close();
                       }),
            false);
  pauser.during = nullptr;
  EXPECT_EQ(launched, 1u);
  EXPECT_THAT(pauser.pauses(), ElementsAre(1s, 2s, 4s));
  auto waited = LinesWith(logs_, "Waiting out the device's restart pause");
  ASSERT_THAT(waited, SizeIs(1));
  EXPECT_EQ(waited[0]["pause_ms"], 4000);
  // The three beyond the queue's bound were dropped during the pause, and told then in the
  // device's line; what it held reached the client in order.
  EXPECT_EQ(dropped_in_pause, 3);
  ASSERT_THAT(drop_lines_in_pause, SizeIs(1));
  EXPECT_EQ(drop_lines_in_pause[0]["dropped"], 3);
  EXPECT_EQ(drop_lines_in_pause[0]["total"], 3);
  EXPECT_EQ(drop_lines_in_pause[0]["device_id"], did_);
  EXPECT_EQ(drop_lines_in_pause[0]["l"], "error");
  std::vector<Bytes> want = {first};
  want.insert(want.end(), during.begin(), during.begin() + kCapacity);
  const std::vector<Bytes> got = data();
  // `got` is `want` with some left out, in want's order.
  auto next = want.begin();
  for (const Bytes& d : got) {
    next = std::find(next, want.end(), d);
    ASSERT_NE(next, want.end()) << "a datagram out of order or beyond the bound";
    ++next;
  }
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], first);
  EXPECT_EQ(static_cast<int64_t>(got.size()) + dropped(), total);

  // Another device has no pause to wait.
  auto other = std::make_shared<FakeDevice>(300, did_ + 100000, "other", nullptr);
  logs_.Clear();
  launched = 0;
  s = new_sender(other);
  s->SendUDP(proxy::flow::SharedBytes::From(V9Template(3, 258)));
  EXPECT_EQ(RunForward(*s, {},
                       [&] {
                         EXPECT_TRUE(Eventually([&] { return launched == 1; }));
                         s->Close();
                       }),
            false);
  EXPECT_THAT(pauser.pauses(), SizeIs(3));
  EXPECT_THAT(LinesWith(logs_, "Waiting out the device's restart pause"), IsEmpty());
}

// A close or the proxy's stop ends a restart pause at once, and no client is started after it.
TEST_F(SenderTest, StopEndsTheRestartPause) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "the sender is closed" : "the proxy stops");
    logs_.Clear();
    SenderOptions o;
    o.directSend = send_;
    o.connect.restart.first = std::chrono::hours(1);  // on the real clock
    std::atomic<int> launched{0};
    o.connectFcn = [&](std::stop_token, typedSend&, util::Destination& d) -> platform::Status {
      d.Exited().MakeReady();
      return {};
    };
    ClientLauncherFunc launch =
        [&](const util::DeviceInfo&,
            const ProxyFlowType&) -> platform::Result<std::shared_ptr<util::Destination>> {
      launched.fetch_add(1);
      return std::shared_ptr<util::Destination>(std::make_shared<FakeDestination>());
    };
    auto s = *Sender::NewZyproxySender(Config{}, "10.0.0.1", device_, launch, metrics_, nullptr,
                                       Unlimited(), {}, o);
    s->SendUDP(proxy::flow::SharedBytes::From(V9Template(1, 256)));
    std::stop_source proxy_stop;
    EXPECT_EQ(RunForward(*s, proxy_stop.get_token(),
                         [&] {
                           ASSERT_TRUE(Eventually([&] {
                             return !LinesWith(
                                         logs_,
                                         "Client exited while serving the device; starting another")
                                         .empty();
                           }));
                           if (close) {
                             s->Close();
                           } else {
                             proxy_stop.request_stop();
                           }
                         }),
              false);
    EXPECT_EQ(launched.load(), 1);
  }
}

// What a device's queues refuse goes on the device's counter in the book of drop lines: one
// datagram at a time or many, counted on the meter as well; the count outlives the sender, and the
// device's next sender adds to it.
TEST_F(SenderTest, QueueDropsAreToldInTheDevicesLines) {
  std::atomic<int64_t> now_ns{0};
  auto drop_lines = NewQueueDropLines(
      Unlimited(), [&] { return Pauser::time_point(std::chrono::nanoseconds(now_ns.load())); }, {});
  auto new_sender = [&] {
    SenderOptions o;
    o.directSend = send_;
    o.dropLines = drop_lines;
    Config config;
    config.BufferedChannelCapacity = 10;
    return *Sender::NewZyproxySender(config, "10.0.0.1", device_, nullptr, metrics_, nullptr,
                                     Unlimited(), {}, o);
  };
  const int64_t meter_before = metrics_->DroppedMessages->Count();
  auto datagrams = [](size_t n) {
    std::vector<proxy::flow::SharedBytes> out;
    for (size_t i = 0; i < n; ++i) out.push_back(proxy::flow::SharedBytes::From(ft::V5Packet(1)));
    return out;
  };
  const char* kLine = "Sender queue full: datagrams of the device dropped";
  {
    auto s = new_sender();  // never runs: its queue fills
    auto many = datagrams(15);
    s->SendUDPMany(many);
    for (auto& d : datagrams(2)) s->SendUDP(std::move(d));
    drop_lines->Flush();
  }
  auto lines = LinesWith(logs_, kLine);
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["dropped"], 7);
  EXPECT_EQ(lines[0]["total"], 7);
  EXPECT_EQ(lines[0]["device_id"], did_);
  {
    auto s = new_sender();
    auto many = datagrams(12);
    s->SendUDPMany(many);
    drop_lines->Flush();  // within the device's interval: held
    EXPECT_THAT(LinesWith(logs_, kLine), SizeIs(1));
    now_ns += std::chrono::nanoseconds(10s).count();
    drop_lines->Flush();
  }
  lines = LinesWith(logs_, kLine);
  ASSERT_THAT(lines, SizeIs(2));
  EXPECT_EQ(lines[1]["dropped"], 2);
  EXPECT_EQ(lines[1]["total"], 9);
  EXPECT_EQ(metrics_->DroppedMessages->Count() - meter_before, 9);
  EXPECT_EQ(drop_lines->Total(), 9u);
}

// A device's restart steps go through the book of restart lines it is given: a step's own line
// while the book lets it out, and past the book's budget the device named with its restarts and
// latest pause.
TEST_F(SenderTest, RestartStepsGoThroughTheRestartLines) {
  RecordingPauser pauser;
  platform::zlog::KeyedLines::Options lo;
  lo.summary = "Clients restarted";
  lo.count_field = "restarts";
  lo.value_fields = {"pause_ms", "served_ms"};
  lo.keys_field = "devices";
  lo.lines = 2;
  lo.window = std::chrono::hours(1);
  lo.now = [&] { return pauser.Now(); };
  auto restart_lines = std::make_shared<platform::zlog::KeyedLines>(Unlimited(), lo);
  SenderOptions o;
  o.connect.pauser = &pauser;
  o.directSend = send_;
  o.restartLines = restart_lines;
  device_->sampling_interval_ms = 20;
  std::shared_ptr<Sender> s;
  size_t launched = 0;
  std::shared_ptr<FakeDestination> client;
  // Five clients end at once; the sixth is kept.
  o.connectFcn = [&](std::stop_token, typedSend&, util::Destination&) -> platform::Status {
    if (launched > 5) {
      s->Close();
      return {};
    }
    client->Exited().MakeReady();
    return {};
  };
  ClientLauncherFunc launch =
      [&](const util::DeviceInfo&,
          const ProxyFlowType&) -> platform::Result<std::shared_ptr<util::Destination>> {
    ++launched;
    client = std::make_shared<FakeDestination>();
    return std::shared_ptr<util::Destination>(client);
  };
  s = *Sender::NewZyproxySender(Config{}, "10.0.0.1", device_, launch, metrics_, nullptr,
                                Unlimited(), {}, o);
  s->SendUDP(proxy::flow::SharedBytes::From(V9Template(1, 256)));
  EXPECT_EQ(RunForward(*s), false);
  EXPECT_THAT(pauser.pauses(), ElementsAre(1s, 2s, 4s, 8s, 16s));
  auto steps = LinesWith(logs_, "Client exited while serving the device; starting another");
  ASSERT_THAT(steps, SizeIs(2));
  EXPECT_EQ(steps[0]["restarts"], 1);
  EXPECT_EQ(steps[1]["pause_ms"], 2000);
  restart_lines->Close();
  auto named = LinesWith(logs_, "Clients restarted");
  ASSERT_THAT(named, SizeIs(1));
  // The first held came after the pauses of 1 and 2 s, the close after all five (31 s).
  EXPECT_EQ(named[0]["devices"],
            nlohmann::json::parse(
                fmt::format(R"({{"300:edge:{}":{{"restarts":3,"pause_ms":16000,"served_ms":0,)"
                            R"("waited_ms":28000}}}})",
                            did_)));
}

TEST_F(SenderTest, LaunchErrorEndsTheSenderWithoutConnecting) {
  launchError_ = "no free ports available";
  auto s = NewFake();
  s->SendUDP(proxy::flow::SharedBytes::From(ft::V5Packet(2)));
  EXPECT_EQ(RunForward(*s), false);
  EXPECT_EQ(connects_.load(), 0);
  auto lines = LinesWith(logs_, "Failed to start a client for device");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0]["error"], "no free ports available");
  EXPECT_EQ(lines[0]["l"], "error");
  EXPECT_EQ(s->FlowType(), "netflow.v5");
}

// ---- Connecting ----

TEST(ConnectWithRetriesTest, BackOffGrowsAndStopsAfterThirtySeconds) {
  RecordingPauser pauser;
  ConnectOptions o;
  o.pauser = &pauser;
  int attempts = 0;
  auto st = connectWithRetries({}, o, [&] {
    ++attempts;
    return platform::Status(platform::Fail("refused " + std::to_string(attempts)));
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "refused " + std::to_string(attempts));
  auto pauses = pauser.pauses();
  EXPECT_EQ(attempts, static_cast<int>(pauses.size()) + 1);
  // Each wait is 1 s * 1.5^k, randomised by ±50 %.
  const double low[] = {0.5, 0.75, 1.125, 1.6875, 2.53125, 3.796875, 5.6953125};
  const double high[] = {1.5, 2.25, 3.375, 5.0625, 7.59375, 11.390625, 17.0859375};
  ASSERT_GE(pauses.size(), 4u);
  ASSERT_LE(pauses.size(), 7u);
  std::chrono::duration<double> total{0};
  for (size_t k = 0; k < pauses.size(); ++k) {
    const double sec = std::chrono::duration<double>(pauses[k]).count();
    EXPECT_GE(sec, low[k]) << k;
    EXPECT_LE(sec, high[k]) << k;
    total += pauses[k];
  }
  EXPECT_LE(total.count(), 30.0);
}

TEST(ConnectWithRetriesTest, StopEndsTheTries) {
  RecordingPauser pauser;
  ConnectOptions o;
  o.pauser = &pauser;
  std::stop_source stop;
  stop.request_stop();
  int attempts = 0;
  auto st = connectWithRetries(stop.get_token(), o, [&] {
    ++attempts;
    return platform::Status(platform::Fail("refused"));
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(attempts, 1);
  EXPECT_THAT(pauser.pauses(), IsEmpty());
}

// A client that takes the connection and never answers holds each try only for the time-out.
TEST(CheckAvailabilityTest, HungClientTimesOut) {
  const int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(l, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ASSERT_EQ(listen(l, 16), 0);  // the kernel completes connections nobody accepts
  socklen_t len = sizeof(a);
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));

  RecordingPauser pauser;
  ConnectOptions o;
  o.pauser = &pauser;
  o.hcRetries = 2;
  o.hcTimeout = 200ms;
  auto st = checkAvailability({}, address, o);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              ::testing::StartsWith("failed to connect to HTTP http://" + address + ": "));
  EXPECT_THAT(pauser.pauses(), ElementsAre(1s, 1s));

  // A stop (the client has ended) ends the request in flight, not only the tries after it.
  o.hcRetries = 0;
  o.hcTimeout = 60s;
  std::stop_source stop;
  auto checking = std::async(std::launch::async,
                             [&] { return checkAvailability(stop.get_token(), address, o); });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  ASSERT_EQ(checking.wait_for(20s), std::future_status::ready);
  st = checking.get();
  close(l);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(), HasSubstr("context canceled"));
}

// A close alerts the sender's waker: it ends the wait toward a pacing tick, which the notices
// of arriving datagrams leave alone, and the ordinary wait as well.
TEST(WakerTest, AlertsEndTheWaitsThatNoticesLeaveAlone) {
  using std::chrono::seconds;
  using std::chrono::steady_clock;
  Waker w;
  const auto far = steady_clock::now() + seconds(60);
  const uint64_t alerts = w.Alerts();
  auto toward_tick = std::async(std::launch::async, [&] { w.WaitAlertUntil(alerts, far); });
  for (int i = 0; i < 3; ++i) w.Notify();
  EXPECT_EQ(toward_tick.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  w.Alert();
  EXPECT_EQ(toward_tick.wait_for(seconds(10)), std::future_status::ready);

  // An alert between taking the count and waiting is not missed.
  const uint64_t seen = w.Alerts();
  w.Alert();
  const auto before = steady_clock::now();
  w.WaitAlertUntil(seen, far);
  EXPECT_LT(steady_clock::now() - before, seconds(10));

  // The ordinary wait ends on a notice and on an alert alike.
  for (bool alert : {false, true}) {
    const uint64_t gen = w.Generation();
    auto plain = std::async(std::launch::async, [&] { w.WaitUntil(gen, far); });
    alert ? w.Alert() : w.Notify();
    EXPECT_EQ(plain.wait_for(seconds(10)), std::future_status::ready) << "alert " << alert;
  }
}

TEST(UdpSendTest, SendBeforeConnectFails) {
  udpSend u({});
  auto st = u.send(MsgOrDiscard(Discard{}));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errUDPNotConnected));
  EXPECT_EQ(st.error().What(), "udp not connected");
}

// A UDP socket on loopback that the writer under test is connected to.
struct UdpSink {
  UdpSink() {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    int size = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~UdpSink() { close(fd); }
  std::vector<Bytes> Read(size_t n) {
    std::vector<Bytes> out;
    Bytes buf(70000);
    while (out.size() < n) {
      const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
      if (r < 0) break;
      out.emplace_back(buf.begin(), buf.begin() + r);
    }
    return out;
  }
  int fd = -1;
  uint16_t port = 0;
};

// The batch writer puts on the wire exactly what the one-by-one writer does: control notices,
// data, and a long raw frame in 4096-byte pieces, in order.
TEST(UdpSendTest, SendManyWritesWhatSendWrites) {
  std::vector<MsgOrDiscard> items;
  items.emplace_back(Discard{.packets = 1, .oversizedPackets = 0, .discard = 5, .total = 9});
  items.emplace_back(MsgWithFlags{Msg(proxy::flow::SharedBytes::From({1, 2, 3})), 1});
  items.emplace_back(MsgWithFlags{Msg(proxy::flow::SharedBytes::From(Raw(9000, 7))), 0});
  items.emplace_back(Discard{.packets = 0, .oversizedPackets = 0, .discard = 0, .total = 4});
  items.emplace_back(MsgWithFlags{Msg(proxy::flow::SharedBytes::From({9, 9, 9, 9})), 2});
  const size_t datagrams = 7;  // the frame goes as three

  UdpSink one_by_one, batched;
  udpSend a({}), b({});
  ASSERT_TRUE(a.connect({}, fmt::format("127.0.0.1:{}", one_by_one.port)));
  ASSERT_TRUE(b.connect({}, fmt::format("127.0.0.1:{}", batched.port)));
  for (const auto& item : items) ASSERT_TRUE(a.send(item));
  size_t sent = 0;
  ASSERT_TRUE(b.sendMany(items, sent));
  EXPECT_EQ(sent, items.size());
  const auto want = one_by_one.Read(datagrams);
  ASSERT_EQ(want.size(), datagrams);
  EXPECT_EQ(want[2].size(), 4096u);
  EXPECT_EQ(batched.Read(datagrams), want);

  // Not connected: nothing is sent.
  udpSend c({});
  auto st = c.sendMany(items, sent);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(errUDPNotConnected));
  EXPECT_EQ(sent, 0u);
}

// ---- With real client processes ----

// A port free for UDP and TCP on loopback right now, with the port above it free for TCP (the
// client's health port), so that the launcher hands out this one.
uint16_t FreePort() {
  for (int tries = 0; tries < 50; ++tries) {
    const int u = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(u, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(u, reinterpret_cast<sockaddr*>(&a), &len);
    const int t = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool tcp_free = bind(t, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(t);
    close(u);
    const uint16_t port = ntohs(a.sin_port);
    if (port < 1024 || port >= 65534) continue;
    const int h = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = htons(static_cast<uint16_t>(port + 1));
    tcp_free = tcp_free && bind(h, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(h);
    if (tcp_free) return port;
  }
  return 0;
}

std::vector<std::string> ReadLines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

pid_t Spawn(const std::vector<std::string>& args, const std::string& out_file,
            const std::string& err_file) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0].c_str(), &fa, nullptr, argv.data(), environ) != 0) pid = 0;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// tshark printing the payload of each datagram to one UDP port on lo as it captures it.
class Capture {
 public:
  Capture(const std::filesystem::path& dir, uint16_t port)
      : out_(dir / "payloads.txt"), err_(dir / "tshark.err") {
    pid_ = Spawn({"tshark", "-i", "lo", "-f", "udp dst port " + std::to_string(port), "-l", "-T",
                  "fields", "-e", "udp.payload"},
                 out_.string(), err_.string());
  }
  ~Capture() { Stop(); }
  bool Started() {
    return pid_ > 0 && Eventually([&] {
             std::ifstream in(err_);
             std::stringstream s;
             s << in.rdbuf();
             return s.str().find("Capturing on") != std::string::npos;
           });
  }
  // The payloads captured, in order, once there are `count` (or after a bound: tshark's output
  // lags far behind the wire on a machine busy with other tests).
  std::vector<Bytes> Payloads(size_t count) {
    Eventually([&] { return ReadLines(out_).size() >= count; }, 90s);
    Stop();
    std::vector<Bytes> payloads;
    for (std::string line : ReadLines(out_)) {
      std::erase(line, ':');
      payloads.push_back(ft::Hex(line));
    }
    return payloads;
  }

 private:
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int status;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }

  std::filesystem::path out_;
  std::filesystem::path err_;
  pid_t pid_ = 0;
};

class WireTest : public SenderTest {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::path(::testing::TempDir()) /
        ("sender_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    port_ = FreePort();
    ASSERT_NE(port_, 0);
    auto l = launcher::Launcher::NewLauncher("127.0.0.1", port_, launcherLogs_.Logger());
    ASSERT_TRUE(l);
    launcher_ = std::move(*l);
  }

  // A device whose client is flow_client.py with `extra` arguments.
  void ClientWith(std::vector<std::string> extra) {
    const std::string record = (dir_ / "client.record").string();
    device_ = std::make_shared<FakeDevice>(
        300, did_, "edge", [record, extra](std::string_view host, uint32_t port, const auto&) {
          std::vector<std::string> args = {
              std::string(ZY_SOURCE_DIR) + "/test/fakes/flow_client.py",
              "--host",
              std::string(host),
              "--port",
              std::to_string(port),
              "--record",
              record};
          args.insert(args.end(), extra.begin(), extra.end());
          return test::fakes::Spec("/usr/bin/python3", args);
        });
  }

  // The sender connects once the client is up, so that tries that do not wait for real time
  // reach a listening client.
  std::shared_ptr<Sender> NewReal(ConnectOptions connect = {}) {
    SenderOptions o;
    o.connect = connect;
    o.connectFcn = [this, net = connectNetwork(connect)](std::stop_token stop, typedSend& send,
                                                         util::Destination& d) {
      EXPECT_TRUE(Eventually([&] { return RecordCount("start ") == 1; }));
      return net(stop, send, d);
    };
    auto s = Sender::NewZyproxySender(
        Config{}, "10.0.0.1", device_,
        [this](const util::DeviceInfo& d, const ProxyFlowType& t) {
          return launcher_->StartClient(d, t);
        },
        metrics_, nullptr, logs_.Logger(), {}, o);
    return *s;
  }

  std::vector<std::string> Record() { return ReadLines(dir_ / "client.record"); }
  size_t RecordCount(std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : Record()) n += l.starts_with(prefix);
    return n;
  }

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  ft::LogCapture launcherLogs_;
  std::unique_ptr<launcher::Launcher> launcher_;
};

// Detection datagrams are replayed in order ahead of later ones; each interval that sends
// anything starts with its control message.
TEST_F(WireTest, ReplayAndIntervalsOnTheWire) {
  ClientWith({});
  device_->sampling_interval_ms = 300;
  Capture capture(dir_, port_);
  ASSERT_TRUE(capture.Started());
  auto s = NewReal();
  const Bytes r1 = Raw(30, 0x11), t1 = V9Template(1, 256), t2 = V9Template(2, 257),
              t3 = V9Template(3, 258), t4 = V9Template(4, 259);
  for (const auto& d : {r1, kUndetectable, t1, t2}) s->SendUDP(proxy::flow::SharedBytes::From(d));
  auto result = RunForward(*s, {}, [&] {
    ASSERT_TRUE(Eventually([&] { return RecordCount("udp 54525658") >= 1; }));  // "TRVX"
    s->SendUDP(proxy::flow::SharedBytes::From(t3));
    ASSERT_TRUE(Eventually([&] { return RecordCount("udp ") >= 6; }));
    s->SendUDP(proxy::flow::SharedBytes::From(t4));
    ASSERT_TRUE(Eventually([&] { return RecordCount("udp ") >= 8; }));
    s->Close();
  });
  EXPECT_EQ(result, false);

  auto wire = capture.Payloads(RecordCount("udp "));
  ASSERT_FALSE(wire.empty()) << "nothing captured";
  std::vector<Bytes> data;
  size_t controls = 0;
  ASSERT_TRUE(IsControl(wire[0]));
  for (const auto& d : wire) {
    if (IsControl(d)) {
      ++controls;
    } else {
      data.push_back(d);
    }
  }
  EXPECT_THAT(data, ElementsAre(r1, t1, t2, t3, t4));
  EXPECT_GE(controls, 3u);
  // The client got what the wire carried and was stopped with SIGUSR1.
  ASSERT_TRUE(Eventually([&] { return RecordCount("signal SIGUSR1") == 1; }));
  EXPECT_EQ(RecordCount("udp "), wire.size());
  EXPECT_EQ(RecordCount("hc"), 1u);
}

// Ten raw frames make a pass-through: every datagram reaches the client unchanged, a frame above
// 4096 bytes in pieces of 4096, and no control message is sent.
TEST_F(WireTest, RawFramesPassThrough) {
  ClientWith({});
  Capture capture(dir_, port_);
  ASSERT_TRUE(capture.Started());
  auto s = NewReal();
  std::vector<Bytes> frames;
  for (int i = 0; i < 10; ++i)
    frames.push_back(Raw(i == 4 ? 9000 : 10 + i, static_cast<uint8_t>(i)));
  for (const auto& f : frames) s->SendUDP(proxy::flow::SharedBytes::From(f));
  auto result = RunForward(*s, {}, [&] {
    ASSERT_TRUE(Eventually([&] { return RecordCount("udp ") >= 12; }));
    s->Close();
  });
  EXPECT_EQ(result, false);
  EXPECT_EQ(s->FlowType(), "internal");

  std::vector<Bytes> want;
  for (const auto& f : frames) {
    for (size_t off = 0; off < f.size(); off += 4096) {
      want.emplace_back(f.begin() + off, f.begin() + std::min(f.size(), off + 4096));
    }
  }
  ASSERT_EQ(want.size(), 12u);
  EXPECT_EQ(capture.Payloads(want.size()), want);
}

// A client whose "/hc" answers 500 gets the first try and 30 more, 1 s apart; the back-off makes
// no second attempt, since 30 s have passed; the client is stopped.
TEST_F(WireTest, HealthCheckRefusedEndsInConnectFailed) {
  ClientWith({"--hc-status", "500"});
  RecordingPauser pauser;
  ConnectOptions connect;
  connect.pauser = &pauser;
  auto s = NewReal(connect);
  s->SendUDP(proxy::flow::SharedBytes::From(V9Template(1, 256)));
  EXPECT_EQ(RunForward(*s, {}, nullptr, 120s), false);

  EXPECT_EQ(RecordCount("hc"), 31u);
  EXPECT_EQ(pauser.pauses(), std::vector<std::chrono::nanoseconds>(30, 1s));
  auto failed = LinesWith(logs_, "Connect failed");
  ASSERT_THAT(failed, SizeIs(1));
  EXPECT_EQ(failed[0]["error"], "failed to connect to HTTP http://127.0.0.1:" +
                                    std::to_string(port_) + ": got status 500");
  ASSERT_TRUE(Eventually([&] { return RecordCount("signal SIGUSR1") == 1; }));
  EXPECT_EQ(s->HostPort(), "");
}

}  // namespace
}  // namespace zyproxy::sender
