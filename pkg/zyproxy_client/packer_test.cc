#include "pkg/zyproxy_client/packer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "pkg/zyproxy_client/test_ingest.h"
#include "zyflow/batch.h"

namespace zyproxy_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using testing::CountLines;
using testing::FakeIngest;

TEST(AdjustSampleRateTest, ScalesOnceThenMultipliesAndSaturates) {
  struct Case {
    uint32_t rate;
    bool adjusted;
    double multiplier;
    uint32_t want;
    bool saturated;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {10, false, 1.5, 1500, false},
      {10, true, 1.5, 15, false},
      {100, false, 1000.0 / 750.0, 13333, false},
      {0, false, 4, 0, false},
      {42949672, false, 1, 4294967200u, false},
      // 1,024,000 x 100 x 50 is 5,120,000,000: wrapping would store 825,032,704.
      {1024000, false, 50, 4294967295u, true},
      {42949673, false, 1, 4294967295u, true},     // the scaling by 100 overflows
      {4294967295u, true, 1, 4294967295u, false},  // at the top but not beyond
      {4294967295u, true, 1.0000001, 4294967295u, true},
      {7, true, nan, 7, false},
      {7, true, -2, 7, false},
      {7, true, 0.5, 3, false},  // truncated toward zero
  };
  for (const auto& c : cases) {
    zyflow::Record r = zyflow::NewBVF();
    r->SetSampleRate(c.rate);
    r->SetSampleAdj(c.adjusted);
    const auto change = adjustSampleRate(*r, c.multiplier);
    EXPECT_EQ(r->SampleRate(), c.want) << c.rate << " x " << c.multiplier;
    EXPECT_TRUE(r->SampleAdj());
    EXPECT_EQ(change.original, c.rate);
    EXPECT_EQ(change.adjusted, c.want);
    EXPECT_EQ(change.saturated, c.saturated) << c.rate << " x " << c.multiplier;
  }
}

// A group of `n` records of one app protocol and rate.
Group Records(uint32_t app_protocol, uint32_t rate, double multiplier = 1.0, int i = 0, int n = 1) {
  Group g = NewGroup();
  for (int k = 0; k < n; ++k) {
    zyflow::BVF r = g->Add();
    r.SetAppProtocol(app_protocol);
    r.SetSampleRate(rate);
    r.SetTimestampNano(1700000000000000000 + i + k);
    r.SetIpv4SrcAddr(0x0A000001u);
  }
  g->SetSampleRate(multiplier);
  return g;
}
Group Record(uint32_t app_protocol, uint32_t rate, double multiplier = 1.0, int i = 0) {
  return Records(app_protocol, rate, multiplier, i);
}

class PackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tags_ = "^cid=12^did=" + std::to_string(++serial_);
    metrics_ = common::metrics::NewClientDeviceMetrics(log_, tags_, "v9", leader_);
    options_.destination_url = "http://127.0.0.1:1/bvf";
    options_.client_id = "12:edge 1:34";
    options_.email = "ops@example.com";
    options_.token = "s3cret";
    options_.company_id = 12;
    options_.device_id = 34;
    options_.metrics_tags = tags_;
  }
  void TearDown() override { metrics_->Unregister(); }

  std::unique_ptr<Packer> Make(size_t http_capacity = kHttpQueueLen) {
    http_ = std::make_shared<HttpQueue>(http_capacity);
    auto p = Packer::New(options_, packer_q_, http_, *metrics_, log_);
    EXPECT_TRUE(p) << p.error().What();
    return std::move(*p);
  }
  std::vector<HttpPost> Drain() {
    std::vector<HttpPost> out;
    while (auto p = http_->TryReceive()) out.push_back(std::move(*p));
    return out;
  }
  static std::vector<uint32_t> Rates(const HttpPost& post) {
    auto batch = zyflow::ReadPackedBatch(std::string_view(post.Data).substr(kBatchPrefixLen));
    EXPECT_TRUE(batch);
    std::vector<uint32_t> rates;
    for (int i = 0; batch && i < batch->Msgs().Len(); ++i) {
      rates.push_back(batch->Msgs().At(i).SampleRate());
    }
    return rates;
  }

  static inline int serial_ = 0;
  std::string tags_;
  std::shared_ptr<platform::zlog::StringWriter> log_writer_ =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log_{log_writer_};
  common::metrics::ClientLeaderMetrics leader_;
  std::unique_ptr<common::metrics::ClientDeviceMetrics> metrics_;
  PackerOptions options_;
  std::shared_ptr<PackerQueue> packer_q_ = std::make_shared<PackerQueue>(kPackerQueueLen);
  std::shared_ptr<HttpQueue> http_;
};

TEST_F(PackerTest, GroupsByAppProtocolAndScalesOnlySampledFlow) {
  std::vector<std::string> steps;
  std::mutex steps_mu;
  options_.dns_tagger = [&](std::span<zyflow::BVF> records) {
    std::lock_guard lock(steps_mu);
    steps.push_back("tag " + std::to_string(records.size()));
  };
  options_.ip_masker = [&](std::span<zyflow::BVF> records) {
    std::lock_guard lock(steps_mu);
    steps.push_back("mask " + std::to_string(records.size()));
    for (auto& r : records) r.SetIpv4SrcAddr(r.Ipv4SrcAddr() & 0xFFFFFF00u);
  };
  auto packer = Make();
  // Groups that an enriching task prepared, and groups that none did, are filed alike, and every
  // rate is scaled once.
  auto prepared = [&](Group g) {
    std::thread([&] { packer->Prepare(*g); }).join();
    return g;
  };
  packer->Add(prepared(Record(0xFFFFFFFFu, 10, 1.5)));  // unset: flow
  packer->Add(Record(0x80000000u, 10, 1.0));            // top bit set: flow
  packer->Add(Record(0, 3, 2.0));
  packer->Add(prepared(Record(5, 10, 1.5)));  // interface counters: unsampled
  packer->Add(prepared(Record(9, 2, 1.0)));   // sampled as well
  packer->flushFullData(packer->FlushLimit());
  packer->WaitGroups();

  auto posts = Drain();
  ASSERT_EQ(posts.size(), 3u);
  std::map<uint32_t, HttpPost*> by_app;
  for (auto& p : posts) by_app[p.AppProtocol] = &p;
  ASSERT_TRUE(by_app.count(0) && by_app.count(5) && by_app.count(9));
  EXPECT_THAT(Rates(*by_app[0]), ElementsAre(1500, 1000, 600));
  EXPECT_THAT(Rates(*by_app[5]), ElementsAre(10));
  EXPECT_THAT(Rates(*by_app[9]), ElementsAre(200));
  EXPECT_EQ(metrics_->Sampled->Count(), 4);
  EXPECT_EQ(metrics_->Unsampled->Count(), 1);
  EXPECT_EQ(metrics_->OrigSampleRate->Count(), 4);
  // The tagger runs before the masker, for the two sampled groups only.
  std::sort(steps.begin(), steps.end());
  EXPECT_THAT(steps, ElementsAre("mask 1", "mask 3", "tag 1", "tag 3"));
  auto batch = zyflow::ReadPackedBatch(std::string_view(by_app[0]->Data).substr(80));
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->Msgs().At(0).Ipv4SrcAddr(), 0x0A000000u);

  const HttpPost& p = *by_app[5];
  EXPECT_EQ(p.Url, "http://127.0.0.1:1/bvf");
  EXPECT_EQ(p.RecordCount, 1);
  EXPECT_EQ(p.ContentType, "application/bvf");
  EXPECT_EQ(p.SenderId, "12:edge 1:34");
  EXPECT_EQ(p.UserEmail, "ops@example.com");
  EXPECT_EQ(p.UserPassword, "s3cret");
  EXPECT_EQ(p.CompanyId, 12);
  EXPECT_EQ(p.DeviceId, 34u);
  EXPECT_EQ(p.ServerId, 0);
}

TEST_F(PackerTest, BigGroupIsChunkedInOrderAndCountedOnce) {
  auto packer = Make();
  // Records arrive in groups of 7 that straddle the batch boundaries.
  for (int i = 0; i < 10001; i += 7) packer->Add(Records(0, 1, 1.0, i, std::min(7, 10001 - i)));
  // Full batches leave without waiting for the tick.
  packer->WaitGroups();
  auto full = Drain();
  ASSERT_EQ(full.size(), 2u);
  std::vector<uint64_t> firsts;
  for (const auto& p : full) {
    EXPECT_EQ(p.RecordCount, 4000);
    auto batch = zyflow::ReadPackedBatch(std::string_view(p.Data).substr(80));
    ASSERT_TRUE(batch);
    for (int i = 0; i < batch->Msgs().Len(); ++i) {
      ASSERT_EQ(batch->Msgs().At(i).TimestampNano(),
                batch->Msgs().At(0).TimestampNano() + static_cast<uint64_t>(i));
    }
    firsts.push_back(batch->Msgs().At(0).TimestampNano() - 1700000000000000000);
  }
  // Batches of one app protocol are queued in record order.
  EXPECT_EQ(firsts, (std::vector<uint64_t>{0, 4000}));
  packer->flushFullData(packer->FlushLimit());
  packer->WaitGroups();
  auto posts = Drain();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].RecordCount, 2001);
  auto last = zyflow::ReadPackedBatch(std::string_view(posts[0].Data).substr(80));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Msgs().At(0).TimestampNano(), 1700000000000000000 + 8000);
  EXPECT_EQ(metrics_->TotalFlowsOut->Count(), 10001);

  // An idle tick starts nothing.
  packer->flushFullData(packer->FlushLimit());
  packer->WaitGroups();
  EXPECT_TRUE(Drain().empty());
}

TEST_F(PackerTest, FullHttpQueueDropsBatchesAndLogsOnce) {
  options_.max_flows_per_batch = 1;
  auto packer = Make(2);
  for (int i = 0; i < 5; ++i) packer->Add(Record(5, 1, 1.0, i));
  packer->flushFullData(packer->FlushLimit());
  packer->WaitGroups();
  EXPECT_EQ(Drain().size(), 2u);
  EXPECT_EQ(common::metrics::DeferredMeter("client_HttpSenderMessagesDropped" + tags_).Count(), 3);
  EXPECT_EQ(CountLines(*log_writer_, "Dropping packer flow: Q at 2"), 1u);
  // Flows out counts what was serialised, whether or not the queue took it.
  EXPECT_EQ(metrics_->TotalFlowsOut->Count(), 5);
}

TEST_F(PackerTest, SaturationsAreCounted) {
  auto packer = Make();
  packer->Add(Record(0, 1024000, 50));
  packer->Add(Record(0, 1024000, 50));
  packer->Add(Record(0, 10, 1));
  EXPECT_EQ(common::metrics::DeferredMeter("client_SampleRateSaturated" + tags_).Count(), 2);
  EXPECT_EQ(CountLines(*log_writer_, "does not fit 32 bits"), 1u);
}

// Batches that would take the upload queue past its bytes push out the oldest ones, which are
// counted on a meter of their own.
TEST_F(PackerTest, UploadQueueOverItsBytesDropsTheOldestBatches) {
  constexpr size_t kCap = 4096;
  constexpr int kBatches = 40;
  http_ = std::make_shared<HttpQueue>(kHttpQueueLen, kCap);
  auto packer = Packer::New(options_, packer_q_, http_, *metrics_, log_).value();
  // One batch of one record per flush, in order; each record's timestamp names its batch.
  for (int i = 0; i < kBatches; ++i) {
    packer->Add(Record(0, 1, 1.0, i));
    packer->flushFullData(0);
    packer->WaitGroups();
    EXPECT_LE(http_->Weight(), kCap);
  }
  std::vector<int64_t> left;
  for (const HttpPost& post : Drain()) {
    auto batch = zyflow::ReadPackedBatch(std::string_view(post.Data).substr(kBatchPrefixLen));
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->Msgs().Len(), 1);
    left.push_back(static_cast<int64_t>(batch->Msgs().At(0).TimestampNano() - 1700000000000000000));
  }
  // What is left is the newest batches, in order, the last one among them.
  ASSERT_FALSE(left.empty());
  ASSERT_LT(left.size(), static_cast<size_t>(kBatches)) << "nothing was dropped";
  for (size_t k = 0; k < left.size(); ++k) {
    EXPECT_EQ(left[k], kBatches - static_cast<int64_t>(left.size()) + static_cast<int64_t>(k));
  }
  const auto dropped = static_cast<int64_t>(kBatches - left.size());
  EXPECT_EQ(packer->OverBytes().batches, dropped);
  EXPECT_EQ(packer->OverBytes().records, dropped);
  EXPECT_EQ(common::metrics::DeferredMeter("client_HttpSenderBytesDropped" + tags_).Count(),
            dropped);
  EXPECT_EQ(common::metrics::DeferredMeter("client_HttpSenderMessagesDropped" + tags_).Count(), 0);
  EXPECT_EQ(CountLines(*log_writer_, "Dropping oldest upload batches"), 1u);
}

// Every batch made and not posted is counted once, with its records: taken out of the queue for
// its bytes, refused by a full queue, or still queued (no sender runs here).
TEST_F(PackerTest, CountsEveryBatchNotPosted) {
  struct Case {
    const char* name;
    size_t batches, bytes;  // the queue's bounds
    size_t queued;          // batches left in the queue; 0: those the bytes leave room for
  };
  const Case cases[] = {
      {"all queued", kHttpQueueLen, kHttpQueueBytes, 12},
      {"the queue's batches full", 5, kHttpQueueBytes, 5},
      {"the queue's bytes full", kHttpQueueLen, 1024, 0},
  };
  // Twelve batches of 1, 2, 3, 1, 2, 3, ... records: 24 records.
  constexpr int kBatches = 12;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http_ = std::make_shared<HttpQueue>(c.batches, c.bytes);
    auto losses = std::make_shared<UploadLosses>();
    options_.sender.losses = losses;
    auto packer = Packer::New(options_, packer_q_, http_, *metrics_, log_).value();
    for (int i = 0; i < kBatches; ++i) {
      packer->Add(Records(0, 1, 1.0, 100 * i, i % 3 + 1));
      packer->flushFullData(0);
      packer->WaitGroups();
    }
    EXPECT_EQ(packer->NotPosted().dropped.batches, kBatches);
    EXPECT_EQ(packer->NotPosted().dropped.records, 24);
    EXPECT_EQ(packer->NotPosted().in_flight.batches, 0);
    if (c.queued > 0) {
      EXPECT_EQ(http_->Size(), c.queued);
      EXPECT_EQ(packer->OverBytes().batches, 0);
    } else {
      EXPECT_GT(packer->OverBytes().batches, 0);
      EXPECT_EQ(http_->Size() + static_cast<size_t>(packer->OverBytes().batches), 12u);
    }
    // A queued batch that a sender takes is still counted, in its hands and then lost, once.
    auto post = http_->TryReceive();
    ASSERT_TRUE(post);
    losses->Take(post->RecordCount);
    EXPECT_EQ(packer->NotPosted().dropped.batches, kBatches);
    EXPECT_EQ(packer->NotPosted().dropped.records, 24);
    losses->Leave(post->RecordCount, false, UploadLosses::End::kLost);
    EXPECT_EQ(packer->NotPosted().dropped.batches, kBatches);
    EXPECT_EQ(packer->NotPosted().dropped.records, 24);
    // One whose request goes out is in flight, and stays so when given up at the grace's end.
    post = http_->TryReceive();
    ASSERT_TRUE(post);
    const int64_t records = post->RecordCount;
    losses->Take(records);
    losses->Out(records, true);
    for (int given_up = 0; given_up < 2; ++given_up) {
      EXPECT_EQ(packer->NotPosted().dropped.batches, kBatches - 1);
      EXPECT_EQ(packer->NotPosted().dropped.records, 24 - records);
      EXPECT_EQ(packer->NotPosted().in_flight.batches, 1);
      EXPECT_EQ(packer->NotPosted().in_flight.records, records);
      if (given_up == 0) losses->Leave(records, true, UploadLosses::End::kInFlight);
    }
  }
}

TEST_F(PackerTest, SettingsAreChecked) {
  http_ = std::make_shared<HttpQueue>(1);
  options_.dump_interval = 0ms;
  EXPECT_FALSE(Packer::New(options_, packer_q_, http_, *metrics_, log_));
  options_.dump_interval = 1000ms;
  options_.num_http_senders = 0;
  EXPECT_FALSE(Packer::New(options_, packer_q_, http_, *metrics_, log_));
  options_.num_http_senders = 5;
  EXPECT_EQ(Packer::New(options_, packer_q_, http_, *metrics_, log_).value()->FlushLimit(), 8000);
  options_.max_fps = 3;
  options_.dump_interval = 333ms;
  EXPECT_EQ(Packer::New(options_, packer_q_, http_, *metrics_, log_).value()->FlushLimit(), 1);
}

// The whole stage: records in, batches posted to a loopback ingest; closing the packer queue
// flushes what waits, and the HTTP queue closes only after every batch went out.
TEST_F(PackerTest, CloseFlushesPostsAndThenStops) {
  FakeIngest ingest;
  options_.destination_url = ingest.Url();
  options_.dump_interval = 3600s;  // no tick during the test: only the closing flush posts
  options_.max_flows_per_batch = 4000;
  options_.num_http_senders = 3;
  auto packer = Make();
  packer->Start();
  for (int i = 0; i < 10001; ++i) ASSERT_TRUE(packer_q_->Send(Record(0, 1, 1.0, i)));
  for (int i = 0; i < 7; ++i) ASSERT_TRUE(packer_q_->Send(Record(5, 1, 1.0, i)));
  packer_q_->Close();
  packer->Wait();
  EXPECT_TRUE(http_->Closed());
  EXPECT_EQ(http_->Size(), 0u);

  auto reqs = ingest.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  std::map<std::string, int> counts;
  int64_t records = 0;
  for (const auto& r : reqs) {
    counts[r.Header("X-BV-App-Protocol").value_or("?") + "/" +
           r.Header("x-tv-record-count").value_or("?")]++;
    auto batch = zyflow::ReadPackedBatch(std::string_view(r.body).substr(80));
    ASSERT_TRUE(batch);
    records += batch->Msgs().Len();
    EXPECT_EQ(std::to_string(batch->Msgs().Len()), r.Header("x-tv-record-count"));
  }
  EXPECT_EQ(counts, (std::map<std::string, int>{{"0/4000", 2}, {"0/2001", 1}, {"5/7", 1}}));
  EXPECT_EQ(records, 10008);
  EXPECT_THAT(log_writer_->Text(),
              HasSubstr("Starting HTTP write system. Max FPS 4000. Dumping every 1h0m0s."));
  EXPECT_THAT(log_writer_->Text(), HasSubstr("\"http_queue_capacity\":1500"));
  EXPECT_THAT(log_writer_->Text(), HasSubstr("[LogStartStop] DONE httpSendersWG.Wait()"));
}

TEST_F(PackerTest, TicksFlushWhileRecordsFlow) {
  FakeIngest ingest;
  options_.destination_url = ingest.Url();
  options_.dump_interval = 20ms;
  auto packer = Make();
  packer->Start();
  // Records spread over several dump periods reach the ingest before the queue closes.
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(packer_q_->Send(Record(0, 1, 1.0, i)));
  }
  for (int i = 0; i < 500 && ingest.Requests().empty(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ingest.Requests().empty()) << "a tick flushed before the close";
  packer_q_->Close();
  packer->Wait();
  int64_t records = 0;
  for (const auto& r : ingest.Requests()) records += std::stoll(*r.Header("x-tv-record-count"));
  EXPECT_EQ(records, 50);
}

}  // namespace
}  // namespace zyproxy_client
