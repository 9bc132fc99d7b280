// filterDeviceData of the metadata poller on a device of 5,000 interfaces (az09_only mode, the
// default), against the web API's copy of the previous upload:
//
// - BM_FilterUnchanged: every interface equal; the common case of a three-hourly cycle.
// - BM_FilterChurn: one interface in ten with a changed alias, one in a hundred gone and one in a
//   hundred new; descriptions written with other separators, so the comparison's text rules run.
//
// Figures are interfaces compared per second.
#include <benchmark/benchmark.h>

#include <string>

#include "pkg/client/snmp/metadata/poll.h"
#include "platform/zlog/writer.h"

namespace {

using client::api::DeviceData;
using client::api::InterfaceData;
namespace md = client::snmp::metadata;

constexpr int kInterfaces = 5000;

InterfaceData Iface(int i) {
  InterfaceData d;
  d.Index = std::to_string(i);
  d.Description =
      "ge-0/0/" + std::to_string(i) + " core uplink to &quot;pe" + std::to_string(i) + "&quot;";
  d.Alias = "cust " + std::to_string(i % 97) + " access & transit";
  d.Address = "10." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256) + ".1";
  d.Netmask = "255.255.255.0";
  d.AliasAddr = std::vector<client::api::IPAddr>{{"192.0.2.1", "255.255.255.255"}};
  d.Speed = 10000;
  d.Type = 6;
  d.ExtraInfo = std::map<std::string, std::string>{
      {"ifMtu", "9192"}, {"ifAdminStatus", "1"}, {"ifOperStatus", "1"}, {"ifLastChange", "123"}};
  return d;
}

struct Fixture {
  std::shared_ptr<DeviceData> New = std::make_shared<DeviceData>(client::api::NewDeviceData());
  DeviceData old = client::api::NewDeviceData();
  std::unique_ptr<md::Poller> p;

  explicit Fixture(bool churn) {
    // Discrepancy warnings go nowhere: the cost measured is the comparison.
    auto w = std::make_shared<platform::zlog::StringWriter>();
    kit::v1::logger::Logger l(w, platform::zlog::Level::kError);
    p = md::NewPoller(100, false, false, nullptr, "az09_only", nullptr, nullptr, nullptr, l,
                      nullptr, false, {}, {});
    for (int i = 1; i <= kInterfaces; ++i) {
      InterfaceData n = Iface(i), o = Iface(i);
      if (churn) {
        o.Description =
            "ge-0/0/" + std::to_string(i) + " core-uplink-to-\"pe" + std::to_string(i) + "\"";
        if (i % 10 == 0) n.Alias = "moved " + std::to_string(i);
      }
      if (!churn || i % 100 != 0) (*New->InterfaceData)[n.Index] = n;
      if (!churn || i % 100 != 1) (*old.InterfaceData)[o.Index] = o;
    }
  }
};

void BM_FilterUnchanged(benchmark::State& state) {
  Fixture f(false);
  size_t changed = 0;
  for (auto _ : state) {
    auto out = f.p->filterDeviceData(f.New, &f.old);
    changed = out->InterfaceData->size() + out->InterfaceDataDeleted->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["changed"] = static_cast<double>(changed);
  state.SetItemsProcessed(state.iterations() * kInterfaces);
}
BENCHMARK(BM_FilterUnchanged)->Unit(benchmark::kMillisecond);

void BM_FilterChurn(benchmark::State& state) {
  Fixture f(true);
  size_t changed = 0;
  for (auto _ : state) {
    auto out = f.p->filterDeviceData(f.New, &f.old);
    changed = out->InterfaceData->size() + out->InterfaceDataDeleted->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["changed"] = static_cast<double>(changed);
  state.SetItemsProcessed(state.iterations() * kInterfaces);
}
BENCHMARK(BM_FilterChurn)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
