#include "pkg/zyproxy/device_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "pkg/proxy/flow/test_util.h"
#include "pkg/zyproxy/test_fakes.h"
#include "platform/zlog/writer.h"

namespace zyproxy {
namespace {

using namespace std::chrono_literals;
using namespace zyproxy::testing;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Records each pause and moves its own time by it, without waiting.
class RecordingPauser final : public sender::Pauser {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  bool Sleep(std::chrono::nanoseconds d, std::stop_token stop) override {
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
    now_ += d;
    return !stop.stop_requested();
  }
  std::vector<std::chrono::nanoseconds> pauses() {
    std::lock_guard lock(mu_);
    return pauses_;
  }

 private:
  std::mutex mu_;
  time_point now_{};
  std::vector<std::chrono::nanoseconds> pauses_;
};

// The senders a factory makes share one restart table: a device whose sender gave up leaves its
// pause there, and the device's next sender waits it out before its first start (a table of
// each sender's own would start it at once, every time).
TEST(LauncherSenderFactoryTest, SendersOfADeviceWaitOutThePauseTheFactoryKeeps) {
  auto log = std::make_shared<platform::zlog::StringWriter>();
  auto launcher = launcher::Launcher::NewLauncher("127.0.0.1", 42000, Logger(log));
  ASSERT_TRUE(launcher) << launcher.error().What();
  // Every start fails at once, as a client that cannot be had: each sender gives up after one.
  (*launcher)->StopStarting();
  RecordingPauser pauser;
  sender::SenderOptions options;
  options.connect.pauser = &pauser;
  const SenderFactory factory = LauncherSenderFactory(**launcher, options);
  auto device = std::make_shared<FakeDevice>(100, "edge", 11);
  auto other = std::make_shared<FakeDevice>(100, "core", 12);
  auto run_sender = [&](std::shared_ptr<FakeDevice> d) {
    SenderParams p;
    p.l = Logger(log);
    p.source = "127.0.0.1";
    p.device = d;
    std::shared_ptr<DeviceSender> s = factory(p);
    if (!s) return;
    s->SendUDP(SharedBytes::From(proxy::flow::testing::V5Packet(1)));
    EXPECT_FALSE(s->Forward(std::stop_token()));
  };
  run_sender(device);
  EXPECT_THAT(pauser.pauses(), IsEmpty());
  run_sender(device);
  run_sender(device);
  EXPECT_THAT(pauser.pauses(), ElementsAre(1s, 2s));
  run_sender(other);  // another device has no pause to wait
  EXPECT_THAT(pauser.pauses(), ElementsAre(1s, 2s));
}

// The senders a factory makes count in the forwarder's books (SenderParams), the ones the status
// reads and whose bound covers every device, not in books of their own. Every client start fails
// at once, and the books run on the pauser's clock without a task of their own.
class LauncherSenderFactoryBooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto l = launcher::Launcher::NewLauncher("127.0.0.1", 42000, Logger(log_));
    ASSERT_TRUE(l) << l.error().What();
    launcher_ = std::move(*l);
    launcher_->StopStarting();
    sender::SenderOptions options;
    options.connect.pauser = &pauser_;
    factory_ = LauncherSenderFactory(*launcher_, options);
  }

  std::shared_ptr<DeviceSender> NewSender(std::shared_ptr<FakeDevice> d, size_t capacity) {
    SenderParams p;
    p.l = Logger(log_);
    p.config.BufferedChannelCapacity = capacity;
    p.source = "127.0.0.1";
    p.device = std::move(d);
    p.queue_drops = drops_;
    p.restart_lines = restarts_;
    return factory_(p);
  }

  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  RecordingPauser pauser_;
  std::shared_ptr<platform::zlog::KeyedLines> drops_ =
      sender::NewQueueDropLines(Logger(log_), [this] { return pauser_.Now(); }, {});
  std::shared_ptr<platform::zlog::KeyedLines> restarts_ =
      sender::NewRestartLines(Logger(log_), [this] { return pauser_.Now(); }, {});
  std::unique_ptr<launcher::Launcher> launcher_;
  SenderFactory factory_;
};

// Datagrams lost at the full queues of two devices' senders add up in the one drop book.
TEST_F(LauncherSenderFactoryBooksTest, QueueDropsOfTwoDevicesLandInTheForwardersBook) {
  auto edge = NewSender(std::make_shared<FakeDevice>(100, "edge", 11), 1);
  auto core = NewSender(std::make_shared<FakeDevice>(100, "core", 12), 1);
  ASSERT_TRUE(edge && core);
  // The first datagram takes the queue's one place; nothing takes it out without Forward.
  auto send = [](DeviceSender& s, int n) {
    for (int i = 0; i < n; ++i) s.SendUDP(SharedBytes::From(proxy::flow::testing::V5Packet(1)));
  };
  send(*edge, 3);
  send(*core, 5);
  EXPECT_EQ(drops_->Total(), 6u);
  size_t keys = 0;
  const auto largest = drops_->Largest(5, keys);
  EXPECT_EQ(keys, 2u);
  ASSERT_EQ(largest.size(), 2u);
  EXPECT_EQ(largest[0].name, "100:core:12");
  EXPECT_EQ(largest[0].total, 4u);
  EXPECT_EQ(largest[1].name, "100:edge:11");
  EXPECT_EQ(largest[1].total, 2u);
  EXPECT_EQ(restarts_->Total(), 0u);
  edge->Close();
  core->Close();
}

// A client that could not be had is a restart step of its device, told in the one restart book.
TEST_F(LauncherSenderFactoryBooksTest, RestartStepsOfTwoDevicesLandInTheForwardersBook) {
  for (auto d : {std::make_shared<FakeDevice>(100, "edge", 11),
                 std::make_shared<FakeDevice>(100, "core", 12)}) {
    auto s = NewSender(d, 16);
    ASSERT_TRUE(s);
    s->SendUDP(SharedBytes::From(proxy::flow::testing::V5Packet(1)));
    EXPECT_FALSE(s->Forward(std::stop_token()));
  }
  EXPECT_EQ(restarts_->Total(), 2u);
  size_t keys = 0;
  const auto largest = restarts_->Largest(5, keys);
  EXPECT_EQ(keys, 2u);
  ASSERT_EQ(largest.size(), 2u);
  std::vector<std::string> names{largest[0].name, largest[1].name};
  EXPECT_THAT(names, UnorderedElementsAre("100:edge:11", "100:core:12"));
  EXPECT_EQ(largest[0].total, 1u);
  EXPECT_EQ(largest[1].total, 1u);
  EXPECT_EQ(drops_->Total(), 0u);
}

}  // namespace
}  // namespace zyproxy
