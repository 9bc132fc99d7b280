#include "pkg/zyproxy/sender/limiter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/proxy/flow/ipfix_processor.h"
#include "pkg/proxy/flow/message.h"
#include "pkg/proxy/flow/test_util.h"

namespace zyproxy::sender {
namespace {

namespace ft = proxy::flow::testing;
using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Template 256 (two 4-byte fields) and a data set of `records` records, in one IPFIX message.
std::vector<uint8_t> TemplateAndData(int records) {
  return ft::IpfixMessage(1, {ft::Set(2, ft::TemplateRecord(256, {4, 4})),
                              ft::Set(256, ft::Be().Zeros(8 * records).b)});
}

Msg MsgOf(std::vector<uint8_t> d) { return Msg(SharedBytes::From(std::move(d))); }

struct Out {
  std::vector<MsgOrDiscard> items;
  const Discard* control() const { return items.empty() ? nullptr : items[0].discard(); }
};

Out DrainReservoir(Reservoir& r) {
  Out o;
  while (auto item = r.Next()) o.items.push_back(std::move(*item));
  return o;
}

class SamplerTest : public ::testing::Test {
 protected:
  SamplerTest()
      : tags_(std::string("^test=") +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {}
  ft::LogCapture logs_;
  std::string tags_;
  LimiterMeters meters_;
};

TEST_F(SamplerTest, TenfoldOverloadKeepsTheQuotaAndEveryTemplate) {
  // 100 flows a second over 15 s: a quota of 1,500 flows; 500 datagrams of 30 flows offer 15,000.
  IntervalQuotaManager quotas(15s, DefaultSamplingConfig, 100);
  proxy::flow::IPFixMessageProcessor counter(logs_.Logger(), tags_);
  Sampler sampler(logs_.Logger(), quotas, counter, DefaultRandom(), meters_);
  for (int i = 0; i < 500; ++i) sampler.OnDatagram(MsgOf(TemplateAndData(30)));
  auto r = sampler.EndInterval();
  Out out = DrainReservoir(*r);

  ASSERT_NE(out.control(), nullptr);
  EXPECT_EQ(out.control()->total, 15000u);
  EXPECT_EQ(out.control()->discard, 13500u);
  size_t templates = 0, data = 0;
  uint64_t kept = 0;
  for (size_t i = 1; i < out.items.size(); ++i) {
    const MsgWithFlags* m = out.items[i].msg();
    ASSERT_NE(m, nullptr);
    if (m->weight == 0) {
      ++templates;
      EXPECT_EQ(m->msg.data.size(), 32u);  // the template message alone
      EXPECT_EQ(data, 0u) << "templates go out first";
    } else {
      ++data;
      kept += m->weight;
    }
  }
  EXPECT_EQ(templates, 500u);
  EXPECT_EQ(kept, 1500u);
  EXPECT_EQ(out.control()->discard + kept, out.control()->total);
  EXPECT_EQ(sampler.flowsIn(), 15000u);
  // The next interval's quota comes from the quota manager.
  EXPECT_EQ(sampler.current().targetWeight(), 1500u);
}

TEST_F(SamplerTest, RulesOfSubMessagesAndRawFrames) {
  meters_.device = common::metrics::NewProxyDeviceMetrics(9100, 9101, 1, "UDP");
  prommetrics::zymetrics::ProxyFlowMetrics flows;
  meters_.flows = flows.GetClientMetrics(9101, 1);
  IntervalQuotaManager quotas(15s, DefaultSamplingConfig, 2);  // 30 flows
  auto counter =
      proxy::flow::NewMessageProcessor(common::proxyclient::kProxyNetflowV5, logs_.Logger(), tags_);
  Sampler sampler(logs_.Logger(), quotas, *counter, DefaultRandom(), meters_);

  auto frame = common::raw::MakeRawPacket(common::raw::TYPE_DATA, ft::Hex("0102"));
  sampler.OnDatagram(MsgOf(frame));
  sampler.OnDatagram(MsgOf(ft::V5Packet(20)));
  sampler.OnDatagram(MsgOf(ft::Hex("0005 0000 00")));  // invalid
  sampler.OnDatagram(MsgOf(ft::Hex("0005 0000 01")));  // invalid, not logged again
  sampler.OnDatagram(MsgOf(ft::V5Packet(25)));         // does not fit beside the first
  EXPECT_EQ(sampler.flowsIn(), 45u);
  EXPECT_EQ(sampler.invalid(), 2u);
  EXPECT_EQ(flows.InFlows->Value(), 45);
  EXPECT_EQ(meters_.device->InFlows->Count(), 45);
  EXPECT_EQ(meters_.device->InvalidMessages->Count(), 2);
  EXPECT_EQ(meters_.device->Sampled->Count(), 4);  // raw frames are not inspected
  EXPECT_THAT(logs_.Messages(),
              ElementsAre("Received an invalid message from 'client_id': [0005000000]"));

  // Emitting through a smoother records the outbound meters.
  TrackedChan<MsgOrDiscard> out(100, meters_.device->DroppedMessages);
  Smoother smoother(15s, quotas.MinQuota(), DefaultRandom(), out, meters_);
  smoother.OnReservoir(sampler.EndInterval(), Clock::time_point{});
  smoother.Drain();
  std::vector<size_t> sizes;
  while (auto item = out.c.TryReceive()) {
    item->ToUdp([&](std::span<const uint8_t> d) { sizes.push_back(d.size()); });
  }
  // The control message, the raw frame (a must), one of the two v5 datagrams.
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], 24u);
  EXPECT_EQ(sizes[1], frame.size());
  EXPECT_EQ(meters_.device->DiscardFlows->Count() + meters_.device->OutFlows->Count(), 45);
  // The discarded flows reach the process-wide count as the flows in do.
  EXPECT_GT(flows.SamplerDiscards->Value(), 0);
  EXPECT_EQ(flows.SamplerDiscards->Value(), meters_.device->DiscardFlows->Count());
  EXPECT_EQ(meters_.device->DiscardPackets->Count(), 1);
  EXPECT_EQ(meters_.device->SampleRateAdjustment->Count(), 1);
  // 1000 × 45 / 20 or 1000 × 45 / 25, whichever was kept.
  EXPECT_THAT(meters_.device->SampleRateAdjustment->Max(), ::testing::AnyOf(2250, 1800));
  meters_.device->Unregister();
}

TEST_F(SamplerTest, IgnoredDatagramsAndTheInvalidOnlyCheck) {
  IntervalQuotaManager quotas(15s, DefaultSamplingConfig, 100);
  auto counter =
      proxy::flow::NewMessageProcessor(common::proxyclient::kProxySflow, logs_.Logger(), tags_);
  Sampler sampler(logs_.Logger(), quotas, *counter, DefaultRandom(), meters_);
  auto last = ft::SflowDatagram(2, 0, 2);
  last[15] = 9;  // another sub-agent id
  sampler.OnDatagram(MsgOf(ft::SflowDatagram(1, 0, 1)));
  sampler.OnDatagram(MsgOf(last));
  Out out = DrainReservoir(*sampler.EndInterval());
  ASSERT_EQ(out.items.size(), 2u);
  EXPECT_EQ(out.control()->total, 0u);
  EXPECT_EQ(std::vector<uint8_t>(out.items[1].msg()->msg.data.view.begin(),
                                 out.items[1].msg()->msg.data.view.end()),
            last);

  // Invalid input alone since the last check ends the limiter; input with flows does not.
  EXPECT_FALSE(sampler.OnlyInvalidSinceLastCheck());  // no invalid input yet
  sampler.OnDatagram(MsgOf(ft::Hex("00000004 00000001")));
  sampler.OnDatagram(MsgOf(ft::SflowDatagram(1, 1, 0)));
  EXPECT_FALSE(sampler.OnlyInvalidSinceLastCheck());
  sampler.OnDatagram(MsgOf(ft::Hex("00000004 00000001")));
  EXPECT_TRUE(sampler.OnlyInvalidSinceLastCheck());
  EXPECT_EQ(logs_.Messages().back(), "Sender receiving only invalid messages; retrying autodetect");
}

// A selection of n datagrams of 1 flow each.
std::unique_ptr<Reservoir> Selection(int n) {
  auto r = std::make_unique<Reservoir>(1000, DefaultRandom());
  for (int i = 0; i < n; ++i) r->Add(Msg(SharedBytes::From({static_cast<uint8_t>(i)})), 1);
  return r;
}

TEST(Smoother, PacesASelectionOverTheInterval) {
  LimiterMeters meters;
  TrackedChan<MsgOrDiscard> out(100, nullptr);
  Smoother s(15s, 0, DefaultRandom(), out, meters);
  const Clock::time_point t0 = Clock::time_point{} + 15s;
  s.OnReservoir(Selection(4), t0);
  EXPECT_EQ(s.period(), 3s);

  // When each item leaves, in seconds after pacing starts; ticks as a ticker of period p gives.
  std::vector<std::string> emitted;
  for (auto now = t0; now <= t0 + 15s; now += 500ms) {
    if (auto next = s.NextTick(now - 1ns); !next || *next > now) continue;
    s.OnTick(now);
    while (auto item = out.c.TryReceive()) {
      const auto secs = std::chrono::duration<double>(now - t0).count();
      emitted.push_back(fmt::format("{}s {}", secs, item->discard() ? "control" : "datagram"));
    }
  }
  EXPECT_THAT(emitted, ElementsAre("3s control", "3s datagram", "6s datagram", "9s datagram",
                                   "12s datagram"));
  EXPECT_EQ(s.NextTick(t0 + 12s), std::nullopt);  // nothing more to pace
}

TEST(Smoother, NewSelectionFlushesTheOldOneAndEmptyOnesSendNothing) {
  LimiterMeters meters;
  TrackedChan<MsgOrDiscard> out(100, nullptr);
  Smoother s(15s, 0, DefaultRandom(), out, meters);
  const Clock::time_point t0{};
  s.OnReservoir(Selection(4), t0);
  s.OnTick(t0 + 3s);
  EXPECT_EQ(out.c.Size(), 2u);
  s.OnReservoir(Selection(0), t0 + 14s);  // the three left go out at once
  EXPECT_EQ(out.c.Size(), 5u);
  EXPECT_EQ(s.NextTick(t0 + 14s), std::nullopt);
  s.Drain();
  EXPECT_EQ(out.c.Size(), 5u);
}

// Waits (bounded) until `done` holds.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 10000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// The limiter driven by Step as a sender drives it: the test steps it wherever it waits.
class LimiterTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReservoirLimiter> Start(uint64_t rate, bool autodetect = true) {
    LimiterOptions o;
    o.in = in_;
    o.out = out_;
    o.rate = rate;
    o.interval = 15s;
    o.counter = std::make_unique<proxy::flow::V5MessageProcessor>();
    o.autodetect = autodetect;
    o.log = logs_.Logger();
    o.clock = &clock_;
    return ReservoirLimiter::New(std::move(o));
  }
  // Waits (bounded) until `done` holds; a driven limiter is stepped before each look.
  template <typename F>
  bool Until(ReservoirLimiter& l, F done) {
    return Eventually([&] {
      l.Step();
      return done();
    });
  }
  // Advances the clock to `t` after the start and waits until the smoother has acted on it.
  void AdvanceTo(std::chrono::nanoseconds t, ReservoirLimiter& l) {
    clock_.Advance(t - (clock_.Now() - Clock::time_point{}));
    l.Step();
    ASSERT_TRUE(Eventually([&] { return l.SmootherSeen() >= clock_.Now(); }));
  }

  ft::LogCapture logs_;
  ManualClock clock_;
  std::shared_ptr<platform::Chan<Msg>> in_ = std::make_shared<platform::Chan<Msg>>(100);
  std::shared_ptr<TrackedChan<MsgOrDiscard>> out_ =
      std::make_shared<TrackedChan<MsgOrDiscard>>(100, nullptr);
};

TEST_F(LimiterTest, EmitsTheIntervalsSelectionPacedOverTheNextInterval) {
  auto l = Start(100);
  for (uint16_t n : {1, 2, 3, 4}) in_->Send(MsgOf(ft::V5Packet(n)));
  ASSERT_TRUE(Until(*l, [&] { return l->Sampled() == 4; }));
  AdvanceTo(15s, *l);
  ASSERT_TRUE(Until(*l, [&] { return l->Paced() == 1; }));

  std::vector<std::string> seen;
  for (auto t : {17'999ms, 18'000ms, 20'999ms, 21'000ms, 24'000ms, 27'000ms, 29'999ms}) {
    AdvanceTo(t, *l);
    while (auto item = out_->c.TryReceive()) {
      std::vector<uint8_t> bytes;
      item->ToUdp([&](std::span<const uint8_t> d) { bytes.assign(d.begin(), d.end()); });
      seen.push_back(
          std::to_string(t.count()) + " " +
          (item->discard() ? proxy::flow::HexBytes(bytes) : std::to_string(item->msg()->weight)));
    }
  }
  EXPECT_THAT(seen, ElementsAre("18000 54525658"
                                "00000001"
                                "0000000000000000"
                                "000000000000000a",
                                "18000 1", "21000 2", "24000 3", "27000 4"));
  in_->Close();
  ASSERT_TRUE(Until(*l, [&] { return out_->c.Closed(); }));
  EXPECT_EQ(logs_.Messages().front(), "Limiting flow via reservoir sampling to 100 fps");
}

TEST_F(LimiterTest, ClosingTheInputSendsThePartialSelectionAtOnce) {
  auto l = Start(100);
  for (uint16_t n : {5, 6, 7}) in_->Send(MsgOf(ft::V5Packet(n)));
  in_->Close();
  ASSERT_TRUE(Until(*l, [&] { return out_->c.Closed(); }));
  std::vector<std::string> seen;
  while (auto item = out_->c.TryReceive()) {
    seen.push_back(item->discard() ? "control " + std::to_string(item->discard()->total)
                                   : std::to_string(item->msg()->weight));
  }
  EXPECT_THAT(seen, ElementsAre("control 18", "5", "6", "7"));
}

TEST_F(LimiterTest, OnlyInvalidInputForAMinuteEndsTheLimiter) {
  auto l = Start(100);
  in_->Send(MsgOf(ft::Hex("0009 0001 00")));
  ASSERT_TRUE(Until(*l, [&] { return l->Sampled() == 1; }));
  clock_.Advance(60s);
  ASSERT_TRUE(Until(*l, [&] { return out_->c.Closed(); }));
  EXPECT_EQ(out_->c.Size(), 0u);  // nothing was selected, so nothing is sent
  EXPECT_FALSE(in_->Closed());
}

TEST_F(LimiterTest, WithoutAutodetectInvalidInputDoesNotEndIt) {
  auto l = Start(100, /*autodetect=*/false);
  in_->Send(MsgOf(ft::Hex("0009 0001 00")));
  ASSERT_TRUE(Until(*l, [&] { return l->Sampled() == 1; }));
  // The minute check runs at 61 s; the interval that ends at 75 s shows the sampler went past it.
  AdvanceTo(61s, *l);
  ASSERT_TRUE(Until(*l, [&] { return l->Paced() == 1; }));
  AdvanceTo(76s, *l);
  ASSERT_TRUE(Until(*l, [&] { return l->Paced() == 2; }));
  EXPECT_FALSE(out_->c.Closed());
}

TEST(PacingGapTest, GathersAboutABurstBetweenTheLingerAndTheLongestGap) {
  struct Case {
    std::chrono::nanoseconds period;
    std::chrono::nanoseconds linger;
    std::chrono::nanoseconds gap;
  } cases[] = {
      {200us, 20ms, 20ms},                  // 5,000 a second: 100 due per linger
      {312500ns, 20ms, 20ms},               // 3,200 a second: 64 due per linger
      {800us, 20ms, 51200us},               // 1,250 a second: 64 due
      {10ms, 20ms, 100ms},                  // 100 a second: the longest gap
      {std::chrono::nanoseconds::max(), 20ms, 100ms},  // nothing paced
      {800us, 200ms, 200ms},                // a linger beyond the longest gap holds
      {1ns, 0ns, 64ns},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PacingGap(c.period, c.linger), c.gap)
        << c.period.count() << " ns period, " << c.linger.count() << " ns linger";
  }
}

// The limiter's owner sleeps until the time Step gives: the interval's end, then each pacing
// tick, then the next interval's end again once the selection is out.
TEST_F(LimiterTest, StepTellsWhenItIsNextDue) {
  auto l = Start(100);
  for (uint16_t n : {1, 2, 3, 4}) in_->Send(MsgOf(ft::V5Packet(n)));
  auto due_at = [&](std::chrono::milliseconds t) -> std::optional<std::chrono::milliseconds> {
    clock_.Advance(t - (clock_.Now() - Clock::time_point{}));
    auto due = l->Step();
    if (!due) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(*due - Clock::time_point{});
  };
  EXPECT_EQ(due_at(0ms), 15'000ms);
  EXPECT_EQ(l->Sampled(), 4u);
  EXPECT_EQ(due_at(15'000ms), 18'000ms);
  EXPECT_EQ(due_at(18'000ms), 21'000ms);
  EXPECT_EQ(out_->c.Size(), 2u);  // the control message and the first datagram
  EXPECT_EQ(due_at(27'000ms), 30'000ms);
  EXPECT_EQ(out_->c.Size(), 5u);
  in_->Close();
  EXPECT_EQ(due_at(28'000ms), std::nullopt);
  EXPECT_TRUE(out_->c.Closed());
}

}  // namespace
}  // namespace zyproxy::sender
