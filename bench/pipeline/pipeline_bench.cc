// The client's record pipeline in one process, without the socket: NetFlow v5 datagrams of 28
// records decoded into record groups (one group per datagram, the smallest groups the client
// makes), the parsed queue, one enrichment worker, the packer queue, the packer with its group
// tasks and HTTP senders, and uploads to a loopback server that reads and discards them.
//
//   DecodeV5IntoGroup   the decoder alone, into a pooled group
//   DecodeAndEnrich     the reading task's work per datagram: decode, then enrich each record
//                       (v5, v9, IPFIX); cpu_per_record printed with an SI prefix (300n = 300 ns)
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

#include "netflow/ipfix/wire_builder.h"
#include "pkg/client/enrichment/bgp_step.h"
#include "pkg/client/enrichment/enrichment.h"
#include "pkg/client/enrichment/ultimate_exit.h"
#include "pkg/client/interfaces/interfaces.h"
#include "pkg/client/listen/http_listen.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/metrics/names.h"
#include "pkg/flow/ipfix2/ipfix2.h"
#include "pkg/flow/ipfix2/test_wire.h"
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

// Enrichment as the client sets it up for a router without interface metadata.
client::enrichment::FlowEnrichmentOptions EnrichmentOptions(
    const kit::v1::logger::Logger& log,
    const std::shared_ptr<common::metrics::ClientDeviceMetrics>& metrics, const std::string& tags) {
  client::enrichment::FlowEnrichmentOptions o;
  o.device_subtype = "router";
  o.custom_columns = Columns();
  o.ifc_resolver = std::make_shared<client::interfaces::NullLookup>();
  o.sample_rate = 10;
  o.logger = log;
  o.metrics = metrics;
  o.metrics_tags = tags;
  return o;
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

// A NetFlow v9 or IPFIX template datagram and a data datagram of 30 records of 15 fields.
std::pair<std::vector<uint8_t>, std::vector<uint8_t>> TemplatedDatagrams(bool v9) {
  const std::vector<std::pair<uint16_t, uint16_t>> fields = {
      {8, 4}, {12, 4}, {1, 8},  {2, 4},  {4, 1},  {7, 2},  {11, 2}, {5, 1},
      {9, 1}, {13, 1}, {10, 4}, {14, 4}, {22, 4}, {21, 4}, {61, 1}};
  flow::ipfix2::testing::Rec all;
  for (int i = 0; i < 30; ++i) {
    all.U32(0x0A010000 + i).U32(0x0A020000 + i).U64(1000 + i).U32(10).U8(6).U16(40000 + i);
    all.U16(443).U8(184).U8(24).U8(16).U32(3).U32(7).U32(4000).U32(9000).U8(0);
  }
  if (v9) {
    std::vector<flow::ipfix2::testing::V9Field> spec;
    for (auto [t, l] : fields) spec.push_back({t, l});
    using flow::ipfix2::testing::V9Builder;
    return {V9Builder(1, 10000, 1700000000).Template(256, spec).Finish(),
            V9Builder(1, 10000, 1700000000).Data(256, all.bytes()).Finish()};
  }
  std::vector<netflow::ipfix::SpecifierSpec> spec;
  for (auto [t, l] : fields) spec.emplace_back(t, l);
  using netflow::ipfix::WireBuilder;
  return {WireBuilder(1, 1700000000).TemplateSet({{256, spec}}).Finish(),
          WireBuilder(1, 1700000000).DataSet(256, all.bytes()).Finish()};
}

// The work of the client's reading task per datagram: decode into a pooled group, then per
// record the device id and enrichment as the client wires it (no interface metadata), as
// Client::sendDecoded does. Arg: 0 NetFlow v5 (28 records), 1 NetFlow v9, 2 IPFIX (30 each).
void BM_DecodeAndEnrich(benchmark::State& state) {
  const std::string tags = common::metrics::MkCidDidTags(int64_t{7}, int64_t{kDeviceId});
  const auto log = QuietLog();
  std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics =
      common::metrics::NewClientDeviceMetrics(log, tags, "v5", {});
  client::enrichment::FlowEnrichmentOptions o = EnrichmentOptions(log, metrics, tags);
  o.is_agent = true;
  client::enrichment::BGPConfig bgp;
  bgp.Metrics = &metrics->BGPEnrichment;
  bgp.MetricsTags = tags;
  o.bgp = client::enrichment::NewBGP(log, o.custom_columns, o.ifc_resolver, std::move(bgp));
  o.ultimate_exit =
      std::make_shared<client::enrichment::UltimateExit>(client::enrichment::UltimateExitConfig{
          metrics->UEEnrichment.EnrichedFlows, o.ifc_resolver, false, nullptr});
  auto fe = std::move(*client::enrichment::NewFlowEnrichment(std::move(o)));

  std::shared_ptr<common::flowadaptor::FlowAdaptor> adaptor;
  std::vector<uint8_t> datagram;
  size_t per_datagram = 0;
  if (state.range(0) == 0) {
    flow::netflowv5::Config c;
    c.log = log;
    c.custom_cols = Columns();
    c.metric_tags = tags;
    adaptor = std::make_shared<flow::netflowv5::V5>(std::move(c));
    datagram = V5Datagram(1);
    per_datagram = kRecordsPerDatagram;
  } else {
    flow::ipfix2::Config c;
    c.CustomCols = Columns();
    c.ConfiguredSampleRate = 10;
    auto ipfix = std::move(*flow::ipfix2::NewIPFix(log, tags, std::move(c)));
    auto [tmpl, data] = TemplatedDatagrams(state.range(0) == 1);
    common::flowadaptor::RecordGroup scratch;
    ipfix->Decode(tmpl, scratch);
    adaptor = std::move(ipfix);
    datagram = std::move(data);
    per_datagram = 30;
  }
  auto pool = zyproxy_client::GroupPool::New(4);
  const common::DeviceID id{kDeviceId};
  size_t decoded_words = 0;
  size_t enriched_words = 0;
  for (auto _ : state) {
    Group g = pool->Get();
    zyproxy_client::DecodeInto(*adaptor, datagram, 1.0, *g);
    zyproxy_client::RecordGroup& group = *g;
    decoded_words = group.arena().Builder().sizeInWords();
    client::enrichment::MeterTally tally(*fe);
    group.RemoveIf([&](zyproxy_client::BVF& pair) {
      pair.record.SetDeviceId(kDeviceId);
      return !client::enrichment::ProcessParsedRecord(*fe, id, pair.record, group.arena(), log,
                                                      &tally);
    });
    tally.Flush();
    if (group.size() != per_datagram) state.SkipWithError("records went missing");
    enriched_words = group.arena().Builder().sizeInWords();
    benchmark::DoNotOptimize(group.size());
  }
  // The arena a datagram's records take, decoded and once enriched: what sizes the groups.
  state.counters["words_decoded"] = static_cast<double>(decoded_words);
  state.counters["words_enriched"] = static_cast<double>(enriched_words);
  state.counters["cpu_per_record"] =
      benchmark::Counter(static_cast<double>(state.iterations() * per_datagram),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  fe->Unregister();
  metrics->Unregister();
}
BENCHMARK(BM_DecodeAndEnrich)->ArgName("v5_v9_ipfix")->Arg(0)->Arg(1)->Arg(2);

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
  client::enrichment::FlowEnrichmentOptions o = EnrichmentOptions(log, metrics, tags);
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
