// Cost of Enrich on flow records that carry five custom values, per record on one core.
//
//   ClientAsBuilt: the client's configuration (NullLookup, no geography, routes or VLAN map);
//     every record is counted as missing interface metadata and gets no new custom value.
//   WithMetadata: an interface source that knows both interfaces and the site market, so every
//     record gets seven more custom values and its custom list is rewritten.
//
// Records are made outside the timed part, 1,024 at a time. Counter: records_per_second (per
// thread, so per core when the threads have a core each).
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "pkg/client/enrichment/enrichment.h"
#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/metrics/names.h"
#include "platform/zlog/writer.h"

namespace {

using namespace client;  // NOLINT: benchmark brevity

constexpr int kBatch = 1024;

// Knows interfaces 1 to 48 of device 110 and its site market.
class KnownInterfaces final : public interfaces::InterfaceLookup {
 public:
  KnownInterfaces() {
    iface_.NetworkBoundary = 1;
    iface_.ConnectivityType = 2;
    iface_.VRF.RouteDistinguisher = 0x10000000a;
    iface_.SpeedMbps = 10000;
  }
  std::shared_ptr<const InterfaceSet> GetBackboneIfs(uint32_t) const override { return nullptr; }
  std::shared_ptr<const VRFMap> GetVRFs(uint32_t) const override { return nullptr; }
  std::shared_ptr<const interfaces::InterfacePkts> LookupASNStatsForDeviceASN(
      uint32_t, uint32_t) const override {
    return nullptr;
  }
  std::pair<datastore::Interface, bool> LookupInterfaceByExactIP(
      std::span<const uint8_t>) const override {
    return {};
  }
  std::pair<datastore::Interface, bool> LookupInterfaceForIP(
      uint32_t, std::span<const uint8_t>) const override {
    return {};
  }
  interfaces::PortInterfaces LookupNetClassForDevicePort(uint32_t device, uint32_t in,
                                                         uint32_t out) const override {
    interfaces::PortInterfaces r;
    r.in_ok = device == 110 && in >= 1 && in <= 48;
    r.out_ok = device == 110 && out >= 1 && out <= 48;
    if (r.in_ok) r.in = iface_;
    if (r.out_ok) r.out = iface_;
    return r;
  }
  std::pair<uint32_t, bool> LookupSiteIDByDevice(uint32_t) const override { return {3, true}; }
  std::pair<uint32_t, bool> LookupSiteMarketByDevice(uint32_t) const override { return {4, true}; }
  void RegisterDevice(uint32_t) override {}
  void UnregisterDevice(uint32_t) override {}

 private:
  datastore::Interface iface_;
};

zyflow::Record MakeRecord(int i) {
  zyflow::Record r = zyflow::NewBVF();
  r->SetTimestampNano(1700000000000000000 + i);
  r->SetDeviceId(110);
  r->SetInBytes(1500u * (i % 97 + 1));
  r->SetInPkts(i % 97 + 1);
  r->SetIpv4SrcAddr(0x0A000000u + i);
  r->SetIpv4DstAddr(0xC0A80000u + (i * 7) % 65536);
  r->SetL4SrcPort(1024 + i % 60000);
  r->SetL4DstPort(443);
  r->SetProtocol(6);
  r->SetInputPort(1 + i % 48);
  r->SetOutputPort(1 + (i + 7) % 48);
  r->SetSampleRate(i % 8 == 0 ? 0 : 100);
  zyflow::Custom_List customs = r->InitCustom(5);
  for (int c = 0; c < 5; ++c) {
    customs.At(c).SetId(1000 + c);
    if (c == 4) {
      customs.At(c).Value().SetStrVal("edge-router-1");
    } else {
      customs.At(c).Value().SetUint32Val(static_cast<uint32_t>(i + c));
    }
  }
  return r;
}

struct Device {
  std::shared_ptr<common::metrics::ClientDeviceMetrics> metrics;
  std::unique_ptr<enrichment::FlowEnrichment> fe;

  Device(std::shared_ptr<const interfaces::InterfaceLookup> lookup, int64_t meter_device_id) {
    // Each pipeline registers its meters under a device id of its own.
    const std::string tags = common::metrics::MkCidDidTags(int64_t{100}, meter_device_id);
    enrichment::Logger log(std::make_shared<platform::zlog::StringWriter>(),
                           platform::zlog::Level::kInfo);
    metrics = common::metrics::NewClientDeviceMetrics(log, tags, "sflow", {});
    enrichment::FlowEnrichmentOptions o;
    o.device_subtype = "router";
    o.custom_columns = customs::NewCustomColumn({{"site_market_id", 10},
                                                 {"src_network_bndry", 11},
                                                 {"dst_network_bndry", 12},
                                                 {"src_connect_type", 13},
                                                 {"dst_connect_type", 14},
                                                 {"INPUT_VRF", 15},
                                                 {"OUTPUT_VRF", 16},
                                                 {"APP_PROTOCOL", 17}});
    o.ifc_resolver = std::move(lookup);
    o.sample_rate = 100;
    o.logger = log;
    o.metrics = metrics;
    o.metrics_tags = tags;
    fe = std::move(*enrichment::NewFlowEnrichment(std::move(o)));
  }
  ~Device() {
    fe->Unregister();
    metrics->Unregister();
  }
};

void Run(benchmark::State& state, const Device& device) {
  std::vector<zyflow::Record> records;
  int64_t done = 0;
  for (auto _ : state) {
    if (records.empty() || done % kBatch == 0) {
      state.PauseTiming();
      records.clear();
      for (int i = 0; i < kBatch; ++i) records.push_back(MakeRecord(i));
      state.ResumeTiming();
    }
    zyflow::Record& r = records[static_cast<size_t>(done % kBatch)];
    benchmark::DoNotOptimize(device.fe->Enrich(r));
    ++done;
  }
  state.counters["records_per_second"] =
      benchmark::Counter(static_cast<double>(done), benchmark::Counter::kAvgThreadsRate);
}

void BM_Enrich_ClientAsBuilt(benchmark::State& state) {
  static Device device(std::make_shared<interfaces::NullLookup>(), 110);
  Run(state, device);
}
BENCHMARK(BM_Enrich_ClientAsBuilt)->Threads(1)->Threads(4)->UseRealTime();

void BM_Enrich_WithMetadata(benchmark::State& state) {
  static Device device(std::make_shared<KnownInterfaces>(), 111);
  Run(state, device);
}
BENCHMARK(BM_Enrich_WithMetadata)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace
