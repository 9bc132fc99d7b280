#include "pkg/zyproxy_client/decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/netflow9/netflow9.h"
#include "platform/zlog/writer.h"

namespace zyproxy_client {
namespace {

using common::flowadaptor::FlowAdaptor;
using Bytes = std::vector<uint8_t>;

// Test datagrams name their behaviour in the first byte after the version (bytes 0-1 are the
// version the template test reads):
//   byte 2: number of records to make (0xff: reject the datagram)
//   byte 3: an id written into every record's InBytes, so lists can be told apart
//   byte 4: 1 when the decode must wait for the gate to open
// The fake tracks how many decodes run at once and what ran while what.
class FakeAdaptor final : public FlowAdaptor {
 public:
  bool Decode(std::span<const uint8_t> d, common::flowadaptor::RecordGroup& out) override {
    const uint8_t id = d.size() > 3 ? d[3] : 0;
    {
      std::unique_lock lock(mu_);
      running_.push_back(id);
      max_running_ = std::max(max_running_, running_.size());
      seen_with_[id] = running_.size() - 1;
      log_.push_back("start " + std::to_string(id));
      cv_.notify_all();
      if (d.size() > 4 && d[4] == 1) cv_.wait(lock, [&] { return gate_open_; });
      running_.erase(std::find(running_.begin(), running_.end(), id));
      log_.push_back("end " + std::to_string(id));
      cv_.notify_all();
    }
    if (d.size() > 2 && d[2] == 0xff) {
      out.Add().SetInBytes(id);  // gives up halfway: the caller takes the record back
      return false;
    }
    for (int i = 0; d.size() > 2 && i < d[2]; ++i) out.Add().SetInBytes(id);
    return true;
  }

  void OpenGate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  // Waits until `n` decodes run at once; false when that does not happen within 10 s.
  bool WaitRunning(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return running_.size() >= n; });
  }
  // Waits up to `limit` for the decode of `id` to start; true when it did.
  bool WaitStarted(uint8_t id, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return seen_with_.count(id) > 0; });
  }
  // Other decodes running when the decode of `id` started.
  size_t RunningBeside(uint8_t id) {
    std::lock_guard lock(mu_);
    return seen_with_.at(id);
  }
  size_t MaxRunning() {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool gate_open_ = false;
  std::vector<uint8_t> running_;
  size_t max_running_ = 0;
  std::map<uint8_t, size_t> seen_with_;
  std::vector<std::string> log_;
};

// A NetFlow v9 (version 9) or IPFIX (version 10) datagram: header with the fake's control bytes,
// the source id, then sets given as (set id, body length).
Bytes Datagram(uint16_t version, uint8_t id, uint8_t records, bool blocks,
               std::vector<std::pair<uint16_t, uint16_t>> sets = {}, uint32_t source_id = 7) {
  const size_t header = version == 9 ? 20 : 16;
  Bytes d(header, 0);
  d[0] = static_cast<uint8_t>(version >> 8);
  d[1] = static_cast<uint8_t>(version);
  d[2] = records;
  d[3] = id;
  d[4] = blocks ? 1 : 0;
  for (int i = 0; i < 4; ++i) d[header - 4 + i] = static_cast<uint8_t>(source_id >> (24 - 8 * i));
  for (auto [set_id, body] : sets) {
    const uint16_t len = static_cast<uint16_t>(body + 4);
    d.insert(d.end(), {static_cast<uint8_t>(set_id >> 8), static_cast<uint8_t>(set_id),
                       static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)});
    d.insert(d.end(), body, 0);
  }
  return d;
}

Bytes Data(uint8_t id, bool blocks = false, uint8_t records = 1) {
  return Datagram(10, id, records, blocks, {{256, 8}});
}
Bytes Template(uint8_t id) { return Datagram(10, id, 1, false, {{2, 8}}); }

struct Decoded {
  uint8_t id;
  size_t records;
  double rate;
};

// Reads the output to its end.
std::vector<Decoded> Drain(DecodedQueue& out) {
  std::vector<Decoded> got;
  while (auto group = out.Receive()) {
    RecordGroup& g = **group;
    Decoded d{0, g.size(), 0};
    if (!g.empty()) {
      d.id = static_cast<uint8_t>(g[0].InBytes());
      d.rate = g.entries()[0].sample_rate;
      for (const BVF& e : g.entries()) {
        EXPECT_EQ(e.record.InBytes(), d.id);
        EXPECT_EQ(e.sample_rate, d.rate);
      }
    }
    got.push_back(d);
  }
  return got;
}

class DecodersTest : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAdaptor> fake_ = std::make_shared<FakeAdaptor>();
  std::shared_ptr<SampledDatagramQueue> in_ = std::make_shared<SampledDatagramQueue>(64);
  std::shared_ptr<platform::zlog::StringWriter> log_writer_ =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log_{log_writer_};
};

TEST_F(DecodersTest, OneTaskDecodesInOrderAndPairsRecordsWithTheirMultiplier) {
  fake_->OpenGate();
  in_->Send({Data(1, false, 2), 1.0});
  in_->Send({Data(2, false, 0xff), 2.0});  // rejected: no list
  in_->Send({Data(3, false, 0), 3.0});     // accepted, no records: an empty list
  in_->Send({Data(4, false, 3), 1.5});
  in_->Close();

  StreamingFlowAdaptor decoder(fake_);
  auto out = decoder.Decode(in_);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(decoder.Decode(in_), nullptr);
  std::vector<Decoded> got = Drain(*out);
  decoder.Wait();

  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].id, 1);
  EXPECT_EQ(got[0].records, 2u);
  EXPECT_EQ(got[0].rate, 1.0);
  EXPECT_EQ(got[1].records, 0u);
  EXPECT_EQ(got[2].id, 4);
  EXPECT_EQ(got[2].records, 3u);
  EXPECT_EQ(got[2].rate, 1.5);
  EXPECT_EQ(fake_->MaxRunning(), 1u);
}

TEST_F(DecodersTest, OneTaskDrainsEverythingQueuedBeforeTheClose) {
  fake_->OpenGate();
  StreamingFlowAdaptor decoder(fake_);
  auto out = decoder.Decode(in_);
  for (uint8_t i = 1; i <= 50; ++i) ASSERT_TRUE(in_->Send({Data(i), 1.0}));
  in_->Close();
  std::vector<Decoded> got = Drain(*out);
  decoder.Wait();
  ASSERT_EQ(got.size(), 50u);
  for (uint8_t i = 1; i <= 50; ++i) EXPECT_EQ(got[i - 1].id, i);
}

TEST_F(DecodersTest, StopEndsDecodersWhoseOutputIsNotRead) {
  fake_->OpenGate();
  for (uint8_t i = 1; i <= 5; ++i) in_->Send({Data(i), 1.0});
  StreamingFlowAdaptor one(fake_);
  auto out1 = one.Decode(in_);
  IPFIXStreamingAdaptor parallel(fake_, nullptr, 2, log_);
  auto in2 = std::make_shared<SampledDatagramQueue>(8);
  for (uint8_t i = 1; i <= 5; ++i) in2->Send({Data(i), 1.0});
  in2->Send({Template(9), 1.0});
  auto out2 = parallel.Decode(in2);
  // Neither input is closed and nobody reads: both decoders are stuck on a full output.
  ASSERT_TRUE(fake_->WaitStarted(2, std::chrono::seconds(10)));
  one.Stop();
  parallel.Stop();
  EXPECT_TRUE(out1->Closed());
  EXPECT_TRUE(out2->Closed());
  EXPECT_LE(out1->Size(), kHandOffLen);
}

// What the parallel decoder must decode alone, with nothing else in flight.
struct SerialCase {
  const char* name;
  Bytes datagram;
};

class SerialisingTest : public DecodersTest, public ::testing::WithParamInterface<SerialCase> {};

std::shared_ptr<netflow::session::Session> SessionWithOptions() {
  auto session = netflow::session::New();
  auto ipfix_options = std::make_shared<netflow::ipfix::OptionsTemplateRecord>();
  ipfix_options->template_id = 300;
  session->AddTemplate(7, ipfix_options);
  auto v9_options = std::make_shared<netflow::netflow9::OptionsTemplateRecord>();
  v9_options->template_id = 301;
  session->AddTemplate(7, v9_options);
  auto plain = std::make_shared<netflow::ipfix::TemplateRecord>();
  plain->template_id = 256;
  session->AddTemplate(7, plain);
  return session;
}

TEST_P(SerialisingTest, WaitsForRunningDecodesAndHoldsBackLaterOnes) {
  // Four slots and three decodes held at the gate: a free slot remains, so only the rule keeps
  // the datagram from starting beside them.
  IPFIXStreamingAdaptor decoder(fake_, SessionWithOptions(), 4, log_);
  auto out = decoder.Decode(in_);
  for (uint8_t i = 1; i <= 3; ++i) in_->Send({Data(i, /*blocks=*/true), 1.0});
  ASSERT_TRUE(fake_->WaitRunning(3));
  Bytes serial = GetParam().datagram;
  serial[3] = 10;  // its id
  in_->Send({serial, 2.0});
  in_->Send({Data(11), 3.0});

  EXPECT_FALSE(fake_->WaitStarted(10, std::chrono::milliseconds(100)));
  fake_->OpenGate();
  in_->Close();
  std::vector<Decoded> got = Drain(*out);
  decoder.Wait();

  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(fake_->RunningBeside(10), 0u);
  EXPECT_EQ(fake_->RunningBeside(11), 0u);
  const std::vector<std::string> log = fake_->Log();
  auto at = [&](const std::string& event) {
    return std::find(log.begin(), log.end(), event) - log.begin();
  };
  for (const char* before : {"end 1", "end 2", "end 3"}) EXPECT_LT(at(before), at("start 10"));
  EXPECT_LT(at("end 10"), at("start 11"));
  // The serialised list came from the dispatcher, after the three and before the last.
  EXPECT_EQ(got[3].id, 10);
  EXPECT_EQ(got[3].rate, 2.0);
  EXPECT_EQ(got[4].id, 11);
  EXPECT_NE(log_writer_->Text().find("IPFIXStreamingAdaptor received serialization message"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, SerialisingTest,
    ::testing::Values(SerialCase{"IpfixTemplateSet", Datagram(10, 0, 1, false, {{2, 8}})},
                      SerialCase{"IpfixOptionsTemplateSet", Datagram(10, 0, 1, false, {{3, 8}})},
                      SerialCase{"V9TemplateSet", Datagram(9, 0, 1, false, {{0, 8}})},
                      SerialCase{"V9OptionsTemplateSet", Datagram(9, 0, 1, false, {{1, 8}})},
                      SerialCase{"IpfixOptionsData", Datagram(10, 0, 1, false, {{300, 8}})},
                      SerialCase{"V9OptionsDataAfterPlainData",
                                 Datagram(9, 0, 1, false, {{256, 8}, {301, 4}})}),
    [](const auto& info) { return std::string(info.param.name); });

// What the parallel decoder decodes beside other decodes.
struct ParallelCase {
  const char* name;
  Bytes datagram;
  const char* logged;  // error text logged for the template test, or null
};

class ParallelTest : public DecodersTest, public ::testing::WithParamInterface<ParallelCase> {};

TEST_P(ParallelTest, DecodesBesideRunningDecodes) {
  IPFIXStreamingAdaptor decoder(fake_, SessionWithOptions(), 3, log_);
  auto out = decoder.Decode(in_);
  in_->Send({Data(1, /*blocks=*/true), 1.0});
  in_->Send({Data(2, /*blocks=*/true), 1.0});
  Bytes d = GetParam().datagram;
  if (d.size() > 4) {
    d[3] = 3;
    d[4] = 1;  // held at the gate as well
  }
  in_->Send({d, 1.0});
  EXPECT_TRUE(fake_->WaitRunning(3));
  fake_->OpenGate();
  in_->Close();
  std::vector<Decoded> got = Drain(*out);
  decoder.Wait();

  EXPECT_EQ(got.size(), 3u);
  EXPECT_EQ(fake_->MaxRunning(), 3u);
  const std::string text = log_writer_->Text();
  if (GetParam().logged != nullptr) {
    EXPECT_NE(text.find("IPFIXStreamingAdaptor failed to parse message checking for templates"),
              std::string::npos);
    EXPECT_NE(text.find(GetParam().logged), std::string::npos) << text;
  } else {
    EXPECT_EQ(text.find("failed to parse"), std::string::npos) << text;
  }
}

Bytes WithSetLength(Bytes d, size_t set_at, uint16_t length) {
  d[set_at + 2] = static_cast<uint8_t>(length >> 8);
  d[set_at + 3] = static_cast<uint8_t>(length);
  return d;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ParallelTest,
    ::testing::Values(
        ParallelCase{"PlainTemplateData", Datagram(10, 0, 1, false, {{256, 8}}), nullptr},
        ParallelCase{"UnknownTemplateData", Datagram(10, 0, 1, false, {{999, 8}}), nullptr},
        ParallelCase{"OptionsTemplateOfAnotherSource",
                     Datagram(10, 0, 1, false, {{300, 8}}, /*source_id=*/8), nullptr},
        ParallelCase{"ReservedSetIds", Datagram(9, 0, 1, false, {{4, 4}, {255, 4}}), nullptr},
        ParallelCase{"Version5", Datagram(5, 0, 1, false), "unsupported netflow version 5"},
        ParallelCase{"SetLengthTwo", WithSetLength(Datagram(10, 0, 1, false, {{2, 8}}), 16, 2),
                     "error scanning message"},
        ParallelCase{"SetLongerThanDatagram",
                     WithSetLength(Datagram(10, 0, 1, false, {{2, 8}}), 16, 13),
                     "error scanning message"}),
    [](const auto& info) { return std::string(info.param.name); });

// Datagrams from outside that fail the template check: a line an interval, not one each.
TEST_F(DecodersTest, TemplateCheckFailuresAreLoggedOnceAnInterval) {
  fake_->OpenGate();
  IPFIXStreamingAdaptor decoder(fake_, SessionWithOptions(), 2, log_, nullptr, [] {
    return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(1000));
  });
  auto out = decoder.Decode(in_);
  for (uint8_t i = 1; i <= 6; ++i) in_->Send({Datagram(5, i, 1, false), 1.0});
  in_->Close();
  Drain(*out);
  decoder.Wait();
  size_t lines = 0;
  for (const auto& line : log_writer_->Lines()) {
    lines += line.find("IPFIXStreamingAdaptor failed to parse message checking for templates") !=
             std::string::npos;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_NE(log_writer_->Text().find("unsupported netflow version 5"), std::string::npos);
}

TEST_F(DecodersTest, ParallelDecodesNeverExceedTheirSlotsAndDrainOnClose) {
  IPFIXStreamingAdaptor decoder(fake_, nullptr, 3, log_);
  auto out = decoder.Decode(in_);
  for (uint8_t i = 1; i <= 40; ++i) {
    // Every fourth datagram is rejected; the first three hold at the gate.
    in_->Send({Datagram(10, i, i % 4 == 0 ? 0xff : 2, i <= 3, {{256, 8}}), 1.0});
  }
  in_->Close();
  ASSERT_TRUE(fake_->WaitRunning(3));
  fake_->OpenGate();
  std::vector<Decoded> got = Drain(*out);
  decoder.Wait();

  EXPECT_EQ(fake_->MaxRunning(), 3u);
  ASSERT_EQ(got.size(), 30u);
  std::vector<int> ids;
  for (const Decoded& d : got) {
    EXPECT_EQ(d.records, 2u);
    ids.push_back(d.id);
  }
  std::sort(ids.begin(), ids.end());
  std::vector<int> want;
  for (int i = 1; i <= 40; ++i) {
    if (i % 4 != 0) want.push_back(i);
  }
  EXPECT_EQ(ids, want);
}

// What DecodeInline delivered: the records of each group as (id, multiplier), from any task.
class Delivered {
 public:
  DeliverGroup Sink() {
    return [this](Group g) {
      std::vector<std::pair<int, double>> records;
      for (const BVF& e : g->entries()) {
        records.emplace_back(static_cast<int>(e.record.InBytes()), e.sample_rate);
      }
      std::lock_guard lock(mu_);
      groups_.push_back(std::move(records));
    };
  }
  std::vector<std::vector<std::pair<int, double>>> Groups() {
    std::lock_guard lock(mu_);
    return groups_;
  }
  // Every record delivered, sorted.
  std::vector<std::pair<int, double>> Records() {
    std::vector<std::pair<int, double>> all;
    for (const auto& g : Groups()) all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::pair<int, double>>> groups_;
};

std::vector<InlineDatagram> Items(const std::vector<std::pair<Bytes, double>>& datagrams) {
  std::vector<InlineDatagram> items;
  for (const auto& [d, rate] : datagrams) items.push_back({d, rate});
  return items;
}

TEST_F(DecodersTest, OneTaskInlineKeepsOrderAndCollectsDatagramsIntoGroups) {
  fake_->OpenGate();
  StreamingFlowAdaptor decoder(fake_);
  // 20 + 11 records (and the one the second datagram gave back) take one block of the group's
  // arena, well under half of it; the 100 of the fifth datagram pass kGroupRecords (128) and half
  // the arena, so the group goes on; the rest make a last group.
  const std::vector<std::pair<Bytes, double>> datagrams = {
      {Data(1, false, 20), 1.0}, {Data(2, false, 0xff), 2.0}, {Data(3, false, 11), 3.0},
      {Data(4, false, 0), 4.0},  {Data(5, false, 100), 0.5},  {Data(6, false, 10), 6.0},
  };
  const auto items = Items(datagrams);
  Delivered delivered;
  decoder.DecodeInline(items, delivered.Sink());

  const auto groups = delivered.Groups();
  ASSERT_EQ(groups.size(), 2u);
  ASSERT_EQ(groups[0].size(), 131u);
  EXPECT_EQ(groups[0].front(), std::make_pair(1, 1.0));
  EXPECT_EQ(groups[0][19], std::make_pair(1, 1.0));
  EXPECT_EQ(groups[0][20], std::make_pair(3, 3.0));
  EXPECT_EQ(groups[0][31], std::make_pair(5, 0.5));
  ASSERT_EQ(groups[1].size(), 10u);
  EXPECT_EQ(groups[1].front(), std::make_pair(6, 6.0));
  EXPECT_EQ(fake_->MaxRunning(), 1u);
}

TEST_F(DecodersTest, InlineKeepsLongRunsOnTheCallerUnlessAllowedToShare) {
  IPFIXStreamingAdaptor decoder(fake_, SessionWithOptions(), 3, log_);
  decoder.AllowParallel(false);
  // 96 data datagrams, three pieces' worth; the first of each piece holds at the gate.
  std::vector<std::pair<Bytes, double>> datagrams;
  for (uint8_t i = 1; i <= 96; ++i) datagrams.push_back({Data(i, i % 32 == 1, 2), 1.0});
  const auto items = Items(datagrams);
  Delivered delivered;
  std::thread caller([&] { decoder.DecodeInline(items, delivered.Sink()); });
  ASSERT_TRUE(fake_->WaitStarted(1, std::chrono::seconds(10)));
  // Shared, the second piece would start on a helper while the first waits at the gate.
  EXPECT_FALSE(fake_->WaitStarted(33, std::chrono::milliseconds(300)));
  fake_->OpenGate();
  caller.join();
  EXPECT_EQ(fake_->MaxRunning(), 1u);
  EXPECT_EQ(delivered.Records().size(), 192u);
}

TEST_F(DecodersTest, InlineSplitsLongRunsAmongTasksAndDecodesTemplatesAlone) {
  IPFIXStreamingAdaptor decoder(fake_, SessionWithOptions(), 3, log_);
  // A run of 96 data datagrams is cut into three pieces of 32 (ids 1, 33 and 65 start them and
  // hold at the gate until all three run), then a template, then a run of 10 decoded inline.
  static_assert(IPFIXStreamingAdaptor::kInlinePiece == 32);
  std::vector<std::pair<Bytes, double>> datagrams;
  for (uint8_t i = 1; i <= 96; ++i) {
    const bool first_of_piece = i % 32 == 1;
    datagrams.push_back({Datagram(10, i, i % 4 == 0 ? 0xff : 2, first_of_piece, {{256, 8}}),
                         static_cast<double>(i)});
  }
  datagrams.push_back({Template(100), 100.0});
  for (uint8_t i = 101; i <= 110; ++i) {
    datagrams.push_back({Data(i, false, 2), static_cast<double>(i)});
  }
  const auto items = Items(datagrams);
  Delivered delivered;
  std::thread caller([&] {
    decoder.DecodeInline(items, delivered.Sink());
    decoder.DecodeInline(std::span(items).first(1), delivered.Sink());
  });
  const bool three_at_once = fake_->WaitRunning(3);
  fake_->OpenGate();
  caller.join();
  decoder.Wait();

  EXPECT_TRUE(three_at_once);
  EXPECT_EQ(fake_->MaxRunning(), 3u);
  EXPECT_EQ(fake_->RunningBeside(100), 0u);
  const std::vector<std::string> log = fake_->Log();
  auto at = [&](const std::string& event) {
    return std::find(log.begin(), log.end(), event) - log.begin();
  };
  for (int i = 1; i <= 96; ++i) EXPECT_LT(at("end " + std::to_string(i)), at("start 100")) << i;
  for (int i = 101; i <= 110; ++i) EXPECT_GT(at("start " + std::to_string(i)), at("end 100")) << i;

  std::vector<std::pair<int, double>> want;
  for (int i = 1; i <= 96; ++i) {
    if (i % 4 == 0) continue;
    want.insert(want.end(), 2, {i, static_cast<double>(i)});
  }
  want.push_back({100, 100.0});
  for (int i = 101; i <= 110; ++i) want.insert(want.end(), 2, {i, static_cast<double>(i)});
  want.insert(want.end(), 2, {1, 1.0});  // the second call
  std::sort(want.begin(), want.end());
  EXPECT_EQ(delivered.Records(), want);
  // The start line once, however many calls.
  const std::string text = log_writer_->Text();
  const std::string line = "Running IPFIXStreamingAdaptor with 3 parallel decode tasks";
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;
}

TEST(TemplateTest, Errors) {
  struct Case {
    const char* name;
    Bytes datagram;
    const char* error;
  } cases[] = {
      {"empty", {}, "message too short"},
      {"three bytes", {0, 10, 0}, "message too short"},
      {"v9 header cut",
       {0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       "message too short"},
      {"ipfix header cut", {0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "message too short"},
      {"version 0", {0, 0, 0, 0}, "unsupported netflow version 0"},
      {"version 5", Datagram(5, 0, 0, false), "unsupported netflow version 5"},
      {"length 3", WithSetLength(Datagram(10, 0, 0, false, {{256, 8}}), 16, 3),
       "error scanning message"},
      {"second set overruns", WithSetLength(Datagram(9, 0, 0, false, {{256, 4}, {0, 8}}), 28, 13),
       "error scanning message"},
  };
  for (const Case& c : cases) {
    platform::Result<bool> got = hasTemplateOrOptionsData(c.datagram, nullptr);
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().What(), c.error) << c.name;
  }
}

TEST(TemplateTest, Answers) {
  auto session = SessionWithOptions();
  Bytes trailing = Datagram(10, 0, 0, false, {{256, 4}});
  trailing.insert(trailing.end(), {0, 2, 0, 4});  // four bytes left: not a set
  struct Case {
    const char* name;
    Bytes datagram;
    bool want;
  } cases[] = {
      {"header only", Datagram(10, 0, 0, false), false},
      {"data then template", Datagram(10, 0, 0, false, {{256, 4}, {2, 4}}), true},
      {"four trailing bytes", trailing, false},
      {"v9 options template under v9 source id", Datagram(9, 0, 0, false, {{301, 4}}), true},
      {"plain template data", Datagram(9, 0, 0, false, {{256, 4}}), false},
  };
  for (const Case& c : cases) {
    platform::Result<bool> got = hasTemplateOrOptionsData(c.datagram, session.get());
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zyproxy_client
