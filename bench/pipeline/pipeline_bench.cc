// The client's record pipeline in one process, without the socket: NetFlow v5 datagrams of 28
// records decoded into record groups (one group per datagram, the smallest groups the client
// makes), the parsed queue, one enrichment worker, the packer queue, the packer with its group
// tasks and HTTP senders, and uploads to a loopback server that reads and discards them.
//
//   DecodeV5IntoGroup   the decoder alone, into a pooled group
//   GroupedPipelineV5   all of it, every iteration a fresh pipeline drained to the end
//
// Counters: records_per_second (wall) and records_per_cpu_second, the records the process
// handles per second of CPU time over all its threads, that is per core if CPU-bound; and
// cpu_us_per_record.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZY_BENCH=ON
//   cmake --build build/release --target pipeline_bench
//   build/release/bench/pipeline/pipeline_bench
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "pkg/client/enrichment/enrichment.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/metrics/names.h"
#include "pkg/flow/netflowv5/v5.h"
#include "pkg/zyproxy_client/decoders.h"
#include "pkg/zyproxy_client/packer.h"
#include "pkg/zyproxy_client/record.h"
#include "platform/zlog/writer.h"

namespace {

using namespace std::chrono_literals;
using zyproxy_client::Group;

constexpr int kRecordsPerDatagram = 28;
constexpr int kDatagrams = 2000;
constexpr uint32_t kDeviceId = 42;

std::vector<uint8_t> V5Datagram(uint32_t seq) {
  std::vector<uint8_t> d;
  auto u8 = [&](uint8_t v) { d.push_back(v); };
  auto u16 = [&](uint16_t v) { u8(v >> 8), u8(v & 0xff); };
  auto u32 = [&](uint32_t v) { u16(v >> 16), u16(v & 0xffff); };
  u16(5), u16(kRecordsPerDatagram), u32(100000), u32(1700000000), u32(0), u32(seq);
  u8(0), u8(0), u16(0);
  for (int i = 0; i < kRecordsPerDatagram; ++i) {
    u32(0x0a000000u | static_cast<uint32_t>(i)), u32(0xc0a80000u | seq % 65536), u32(0);
    u16(1), u16(2), u32(5), u32(1500), u32(90000), u32(99000);
    u16(static_cast<uint16_t>(1024 + i)), u16(443), u8(0), u8(0x18), u8(6), u8(0);
    u16(64512), u16(64513), u8(24), u8(16), u16(0);
  }
  return d;
}

std::shared_ptr<const customs::CustomColumn> Columns() {
  return customs::NewCustomColumn({{"dscp", 1},
                                   {"flow_start_timestamp", 2},
                                   {"flow_end_timestamp", 3},
                                   {"flow_duration", 4},
                                   {"device_sample_rate", 5},
                                   {"APP", 6}});
}

double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

kit::v1::logger::Logger QuietLog() {
  return kit::v1::logger::Logger(std::make_shared<platform::zlog::StringWriter>(),
                                 kit::v1::logger::Level::kWarn);
}

void BM_DecodeV5IntoGroup(benchmark::State& state) {
  flow::netflowv5::Config c;
  c.log = QuietLog();
  c.custom_cols = Columns();
  c.metric_tags = "^bench=decode";
  flow::netflowv5::V5 v5(std::move(c));
  auto pool = zyproxy_client::GroupPool::New(4);
  const auto datagram = V5Datagram(1);
  for (auto _ : state) {
    Group g = pool->Get();
    if (!zyproxy_client::DecodeInto(v5, datagram, 1.0, *g)) state.SkipWithError("rejected");
    benchmark::DoNotOptimize(g->size());
  }
  state.counters["records_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRecordsPerDatagram, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeV5IntoGroup);

void BM_GroupedPipelineV5(benchmark::State& state) {
  auto server = client::listen::HttpListen::New("127.0.0.1", 0, QuietLog()).value();
  if (!server->StartWithHandler([](const client::listen::HttpRequest&,
                                   client::listen::HttpResponse& w) { w.status = 200; })) {
    state.SkipWithError("cannot serve");
    return;
  }
  std::vector<std::vector<uint8_t>> datagrams;
  for (int i = 0; i < kDatagrams; ++i) datagrams.push_back(V5Datagram(static_cast<uint32_t>(i)));

  const std::string tags = common::metrics::MkCidDidTags(int64_t{7}, int64_t{kDeviceId});
  const auto log = QuietLog();
  std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics =
      common::metrics::NewClientDeviceMetrics(log, tags, "v5", {});
  client::enrichment::FlowEnrichmentOptions o;
  o.device_subtype = "router";
  o.custom_columns = Columns();
  o.ifc_resolver = std::make_shared<client::interfaces::NullLookup>();
  o.sample_rate = 10;
  o.logger = log;
  o.metrics = metrics;
  o.metrics_tags = tags;
  auto fe = std::move(*client::enrichment::NewFlowEnrichment(std::move(o)));
  flow::netflowv5::Config c;
  c.log = log;
  c.custom_cols = Columns();
  c.metric_tags = tags;
  flow::netflowv5::V5 v5(std::move(c));
  auto pool = zyproxy_client::GroupPool::New(256);

  double cpu = 0;
  int64_t records = 0;
  for (auto _ : state) {
    const double cpu0 = ProcessCpuSeconds();
    auto parsed = std::make_shared<zyproxy_client::GroupQueue>(10000);
    auto packer_q = std::make_shared<zyproxy_client::PackerQueue>(zyproxy_client::kPackerQueueLen);
    auto http_q = std::make_shared<zyproxy_client::HttpQueue>(zyproxy_client::kHttpQueueLen);
    zyproxy_client::PackerOptions po;
    po.destination_url = "http://" + server->Addr() + "/bvf";
    po.client_id = "7:bench:42";
    po.device_id = kDeviceId;
    po.metrics_tags = tags;
    auto packer = zyproxy_client::Packer::New(po, packer_q, http_q, *metrics, log).value();
    packer->Start();
    std::jthread worker([&] {
      const common::DeviceID id{kDeviceId};
      while (auto group = parsed->Receive()) {
        zyproxy_client::RecordGroup& g = **group;
        g.RemoveIf([&](zyproxy_client::BVF& pair) {
          return !client::enrichment::ProcessParsedRecord(*fe, id, pair.record, g.arena(), log);
        });
        if (!g.empty()) packer_q->Send(std::move(*group));
      }
      packer_q->Close();
    });
    for (const auto& d : datagrams) {
      Group g = pool->Get();
      zyproxy_client::DecodeInto(v5, d, 1.0, *g);
      for (auto& e : g->entries()) e.record.SetDeviceId(kDeviceId);
      parsed->Send(std::move(g));
    }
    parsed->Close();
    worker.join();
    packer->Wait();
    cpu += ProcessCpuSeconds() - cpu0;
    records += int64_t{kDatagrams} * kRecordsPerDatagram;
  }
  if (metrics->TotalFlowsOut->Count() != records) state.SkipWithError("records went missing");
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["records_per_cpu_second"] = static_cast<double>(records) / cpu;
  state.counters["cpu_us_per_record"] = cpu * 1e6 / static_cast<double>(records);
  fe->Unregister();
  metrics->Unregister();
}
BENCHMARK(BM_GroupedPipelineV5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
