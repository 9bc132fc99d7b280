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

}  // namespace
}  // namespace zyproxy
