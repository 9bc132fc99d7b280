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

using common::flowadaptor::DecodeResult;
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
  DecodeResult Decode(std::span<const uint8_t> d) override {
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
    DecodeResult r;
    if (d.size() > 2 && d[2] == 0xff) return r;
    r.accepted = true;
    for (int i = 0; d.size() > 2 && i < d[2]; ++i) {
      zyflow::Record rec = zyflow::NewBVF();
      rec->SetInBytes(id);
      r.records.push_back(std::move(rec));
    }
    return r;
  }

  void OpenGate() {
    std::lock_guard lock(mu_);
    gate_open_ = true;
    cv_.notify_all();
  }
  void WaitRunning(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return running_.size() >= n; });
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
  while (auto list = out.Receive()) {
    Decoded d{0, list->size(), 0};
    if (!list->empty()) {
      d.id = static_cast<uint8_t>((*list)[0]->InBytes());
      d.rate = (*list)[0].SampleRate;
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

}  // namespace
}  // namespace zyproxy_client
