// FilterInterfaceData over 50,000 interfaces with traffic from a published counter poll, keeping
// the default 500; MarshalDeviceData of a device with 5,000 interfaces as the metadata poller
// fills them.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/client/api/interface.h"
#include "pkg/client/snmp/interface_limiter/interface_tracker.h"

namespace {

using client::api::InterfaceData;
using client::api::InterfaceMap;

InterfaceData Interface(int i) {
  InterfaceData d;
  d.Index = std::to_string(i);
  d.Description = "GigabitEthernet0/" + std::to_string(i % 48) + "/" + std::to_string(i);
  d.Alias = "customer link " + std::to_string(i);
  d.Speed = 1000;
  d.Type = 6;
  (void)d.SetFromCidr("10." + std::to_string(i / 65536 % 256) + "." +
                      std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + "/30");
  d.VrfName = i % 3 == 0 ? "blue" : "";
  return d;
}

void BM_FilterInterfaceData(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  InterfaceMap metadata;
  for (int i = 1; i <= n; ++i) metadata.emplace(std::to_string(i), Interface(i));
  client::snmp::interface_limiter::InterfaceTracker t(500, {});
  // Two polls, so that every interface has traffic since the previous one.
  for (int poll = 1; poll <= 2; ++poll) {
    t.BeginCounterPoll();
    for (int i = 1; i <= n; ++i) {
      const std::string id = std::to_string(i);
      // The value is the poll number times a per-interface step, so the growth between the polls
      // equals the step: i = 1 reports 7919, then 15838. Because 100003 is prime and i stays below
      // it, no step is zero and no two interfaces share one, which leaves the filter no ties at
      // 50,000 interfaces.
      const uint64_t v = static_cast<uint64_t>(poll) * (static_cast<uint64_t>(i) * 7919 % 100003);
      t.ConsumeCounterData(id, v);
      t.ConsumeCounterData(id, v);
    }
    t.EndCounterPoll();
  }
  for (auto _ : state) {
    auto r = t.FilterInterfaceData(metadata);
    benchmark::DoNotOptimize(r.filtered.size());
  }
  // Items are the interfaces offered to the filter, not the ones it keeps.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FilterInterfaceData)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_MarshalDeviceData(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto d = client::api::NewDeviceData();
  d.Manufacturer = "Cisco IOS XR";
  for (int i = 1; i <= n; ++i) d.InterfaceData->emplace(std::to_string(i), Interface(i));
  size_t bytes = 0;
  for (auto _ : state) {
    auto body = client::api::MarshalDeviceData(d);
    bytes = body->size();
    benchmark::DoNotOptimize(body->data());
  }
  // Each pass marshals the same unchanged device, so the size of the last body stands for all of
  // them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MarshalDeviceData)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
