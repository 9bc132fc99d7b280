#include "pkg/zyproxy/sender/reservoir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "pkg/proxy/flow/test_util.h"
#include "pkg/zyproxy/sender/quota.h"

namespace zyproxy::sender {
namespace {

using proxy::flow::testing::Hex;
using ::testing::ElementsAre;

// Gives the queued values and records the bound of each draw.
class ScriptedRandom final : public RandomSource {
 public:
  ScriptedRandom() = default;
  explicit ScriptedRandom(std::initializer_list<uint64_t> values) : values_(values) {}
  uint64_t UniformInclusive(uint64_t max) override {
    maxes.push_back(max);
    EXPECT_FALSE(values_.empty()) << "unexpected draw";
    if (values_.empty()) return 0;
    uint64_t v = values_.front();
    values_.pop_front();
    EXPECT_LE(v, max);
    return v;
  }
  std::vector<uint64_t> maxes;

 private:
  std::deque<uint64_t> values_;
};

Msg Named(uint8_t id) { return Msg(SharedBytes::From({id})); }
uint8_t Id(const Msg& m) { return m.data.view[0]; }

std::vector<int> Weights(const std::vector<reservoirSample>& list) {
  std::vector<int> out;
  for (const auto& s : list) out.push_back(static_cast<int>(s.weight));
  return out;
}

// Items of `r` in order: "D<discard>/<total>" for the control notice, "<id>:<weight>" else.
std::vector<std::string> Drain(Reservoir& r) {
  std::vector<std::string> out;
  while (auto item = r.Next()) {
    if (const Discard* d = item->discard()) {
      out.push_back("D" + std::to_string(d->discard) + "/" + std::to_string(d->total));
    } else {
      out.push_back(std::to_string(Id(item->msg()->msg)) + ":" +
                    std::to_string(item->msg()->weight));
    }
  }
  return out;
}

TEST(Reservoir, FullQuotaDrawsOverDiscardsAndWinners) {
  ScriptedRandom random{3, 1};
  Reservoir r(100, random);
  for (uint8_t id = 1; id <= 3; ++id) r.Add(Named(id), 30);
  EXPECT_EQ(r.currentWeight(), 90u);
  r.Add(Named(4), 30);  // draws 3 of 0..3: loses
  EXPECT_EQ(r.discardFlows(), 30u);
  r.Add(Named(5), 30);  // draws 1 of 0..4: takes winner 1's place
  EXPECT_THAT(random.maxes, ElementsAre(3, 4));
  EXPECT_EQ(r.currentWeight(), 90u);
  EXPECT_EQ(r.discardFlows(), 60u);
  EXPECT_EQ(r.discardPackets(), 2u);
  EXPECT_THAT(Drain(r), ElementsAre("D60/150", "1:30", "5:30", "3:30"));
}

// A datagram handed out is no longer held by the reservoir, which lives on until the next
// interval: its bytes (a slab shared with other datagrams) are free as soon as it is sent.
TEST(Reservoir, LetsGoOfEachDatagramItHandsOut) {
  ScriptedRandom random;
  Reservoir r(100, random);
  std::vector<std::weak_ptr<const void>> held;
  for (uint8_t id = 1; id <= 3; ++id) {
    Msg m = Named(id);
    held.push_back(m.data.owner);
    if (id == 1) {
      r.AddMust(std::move(m), 10);
    } else {
      r.Add(std::move(m), 10);
    }
  }
  Reservoir fallback_only(100, random);
  Msg f = Named(9);
  held.push_back(f.data.owner);
  fallback_only.SetFallback(std::move(f));
  for (Reservoir* each : {&r, &fallback_only}) {
    while (auto item = each->Next()) {
    }
  }
  for (size_t i = 0; i < held.size(); ++i) EXPECT_TRUE(held[i].expired()) << i;
}

TEST(Reservoir, EvictionUntilTheNewcomerFits) {
  // Winners of 40, 40 and 20; a newcomer of 50 draws winner 2 (20: 100 + 50 - 20 > 100), which
  // is evicted (the last winner moves into its slot), then winner 0 (40), whose place it takes.
  ScriptedRandom random{2, 0};
  Reservoir r(100, random);
  r.Add(Named(1), 40);
  r.Add(Named(2), 40);
  r.Add(Named(3), 20);
  r.Add(Named(4), 50);
  EXPECT_THAT(random.maxes, ElementsAre(3, 3));
  EXPECT_THAT(Weights(r.winners()), ElementsAre(50, 40));
  EXPECT_EQ(r.currentWeight(), 90u);
  EXPECT_EQ(r.discardFlows(), 60u);
  EXPECT_EQ(r.discardPackets(), 2u);
}

TEST(Reservoir, OversizedAndMusts) {
  ScriptedRandom random{1, 0};
  Reservoir r(100, random);
  r.Add(Named(1), 150);
  EXPECT_EQ(r.oversizedPackets(), 1u);
  EXPECT_EQ(r.discardFlows(), 150u);
  r.Add(Named(2), 30);
  r.Add(Named(3), 30);
  // Template sets of 90 flows after winners of 60: winners go at random until 100 fit.
  r.AddMust(Named(4), 50);
  r.AddMust(Named(5), 40);
  EXPECT_THAT(random.maxes, ElementsAre(1, 0));
  EXPECT_TRUE(r.winners().empty());
  EXPECT_EQ(r.currentWeight(), 90u);
  // Musts may hold more than the quota; a candidate that does not fit beside them is discarded.
  r.AddMust(Named(6), 5);
  r.Add(Named(7), 10);
  EXPECT_EQ(r.currentWeight(), 95u);
  EXPECT_THAT(Drain(r), ElementsAre("D220/315", "4:50", "5:40", "6:5"));
}

TEST(Reservoir, WhatAnIntervalSends) {
  ScriptedRandom random{};
  Reservoir empty(100, random);
  empty.Add(Named(1), 150);  // discarded, but nothing is to be sent: not even the notice
  EXPECT_THAT(Drain(empty), ElementsAre());

  Reservoir fallback(100, random);
  fallback.SetFallback(Named(1));
  fallback.SetFallback(Named(2));
  EXPECT_EQ(fallback.Size(), 1u);
  EXPECT_THAT(Drain(fallback), ElementsAre("D0/0", "2:0"));

  Reservoir both(100, random);
  both.SetFallback(Named(1));
  both.Add(Named(2), 10);
  EXPECT_THAT(Drain(both), ElementsAre("D0/10", "2:10"));  // the fallback only stands in
}

TEST(MsgOrDiscard, DatagramsOfEachItem) {
  auto sizes = [](const MsgOrDiscard& item) {
    std::vector<size_t> out;
    item.ToUdp([&](std::span<const uint8_t> d) { out.push_back(d.size()); });
    return out;
  };
  auto frame = [](size_t total) {
    std::vector<uint8_t> payload(total - common::raw::HeaderLen - 1, 0xab);
    return common::raw::MakeRawPacket(common::raw::TYPE_DATA, payload);
  };
  EXPECT_THAT(sizes(MsgWithFlags{Msg(SharedBytes::From(frame(10000))), 0}),
              ElementsAre(4096, 4096, 1808));
  EXPECT_THAT(sizes(MsgWithFlags{Msg(SharedBytes::From(frame(4096))), 0}), ElementsAre(4096));
  // Not a complete frame: one datagram whatever its size.
  auto cut = frame(10000);
  cut.pop_back();
  EXPECT_THAT(sizes(MsgWithFlags{Msg(SharedBytes::From(cut)), 0}), ElementsAre(9999));

  std::vector<uint8_t> control;
  MsgOrDiscard(Discard{7, 1, 150, 240}).ToUdp([&](std::span<const uint8_t> d) {
    control.assign(d.begin(), d.end());
  });
  EXPECT_EQ(control, Hex("54525658 00000001 0000000000000096 00000000000000f0"));
}

TEST(IntervalQuotaManager, QuotasPerInterval) {
  IntervalQuotaManager m(std::chrono::seconds(15), DefaultSamplingConfig, 2'000'000);
  EXPECT_EQ(m.MinQuota(), 30'000'000u);
  EXPECT_EQ(m.GetUpdatedQuotas(0), (UpdatedQuotas{30'000'000, 15'000'000, 15'000'000, 0}));
  // Nothing is carried: a quota left unused does not raise the next one.
  EXPECT_EQ(m.GetUpdatedQuotas(15'000'000), (UpdatedQuotas{30'000'000, 15'000'000, 15'000'000, 0}));

  IntervalQuotaManager small(std::chrono::milliseconds(1500), DefaultSamplingConfig, 2000);
  EXPECT_EQ(small.MinQuota(), 2000u);
  EXPECT_EQ(small.GetUpdatedQuotas(500).actual, 2000u);
  EXPECT_EQ(
      IntervalQuotaManager(std::chrono::milliseconds(999), DefaultSamplingConfig, 2000).MinQuota(),
      0u);
  // With a carry limit, unused quota is carried up to it.
  IntervalQuotaManager carry(std::chrono::seconds(10), SamplingConfig{1000, 500}, 100);
  EXPECT_EQ(carry.GetUpdatedQuotas(800), (UpdatedQuotas{1000, 1500, 0, 500}));
  // Products saturate.
  IntervalQuotaManager huge(std::chrono::seconds(15), SamplingConfig{UINT64_MAX, 0}, UINT64_MAX);
  EXPECT_EQ(huge.MinQuota(), UINT64_MAX);
}

}  // namespace
}  // namespace zyproxy::sender
