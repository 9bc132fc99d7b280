/*
 * Measures how fast the generated records encode and decode, and how many heap allocations one
 * encode costs. The program's global operator new is replaced by one that bumps a shared counter,
 * and the encode template reads that counter before and after its loop. Sample records come from
 * builder functions with fixed contents, so runs are comparable. They are passed in as arguments,
 * which means they are complete before a loop or a counter reading starts.
 */
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "api/proto/service.rec.h"
#include "queues/device/device.rec.h"
#include "queues/interfaces/changed/interfaces.rec.h"

namespace {

std::atomic<uint64_t> allocations{0};

}  // namespace

// malloc(0) may return null, which would be turned into bad_alloc here, so a request for 0 bytes
// asks for 1. The default operator new[] forwards to this function, so array allocations are
// counted too.
void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both forms of delete have to be
// replaced as well and hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

namespace device = schemas::queues::device;
namespace changed = schemas::queues::interfaces::changed;
namespace apiproto = schemas::api::proto;

device::Device MakeDevice() {
  device::Device d;
  d.ID = 12345;
  d.CompanyID = 1001;
  d.Name = "edge-router-01.fra";
  d.Type = "router";
  d.Description = "edge router in the Frankfurt site, rack 12";
  d.SNMPIP = "192.0.2.10";
  d.SNMPCommunity = "public-ro";
  d.FlowType = "ipfix";
  d.SampleRate = 1000;
  d.EditDateUnixNano = 1700000000123456789;
  d.Site.ID = 7;
  d.Site.Name = "FRA1";
  d.Site.Country = "DE";
  // The optional list must be emplaced before it is dereferenced. Of its two entries only the
  // first gets sublayers, so the record holds both a filled and an unset nested list.
  d.Site.Architecture.emplace(2);
  (*d.Site.Architecture)[0].Sublayers.emplace(3);
  d.Site.SiteMarket.Name = "EU";
  d.Plan.ID = 3;
  d.Plan.MaxFPS = 100000;
  d.Plan.Active = true;
  d.SysName = "edge-router-01";
  d.SysObjectID = "1.3.6.1.4.1.9.1.1";
  d.BGPNeighborASN = 64512;
  d.BGPNeighborIP = "192.0.2.1";
  d.KVS.emplace();
  for (int i = 0; i < 8; ++i) (*d.KVS)["key" + std::to_string(i)] = "value " + std::to_string(i);
  return d;
}

changed::Interface MakeInterface(uint32_t snmp_id) {
  changed::Interface i;
  i.SNMPID = snmp_id;
  i.CompanyID = 1001;
  i.DeviceID = 12345;
  i.Alias = "uplink to transit provider";
  i.Description = "TenGigabitEthernet0/0/" + std::to_string(snmp_id);
  i.Address = "198.51.100.1";
  i.SpeedMbps = 10000;
  i.Netmask = "255.255.255.252";
  i.StartTimeUnixNano = 1700000000000000000;
  i.VRF.Name = "blue";
  i.VRF.RouteTargets.emplace(1);
  (*i.VRF.RouteTargets)[0].RouteTarget = "65000:1";
  i.IfOperStatus = "up";
  i.IfAdminStatus = "up";
  i.IfPhysAddress = "00:11:22:33:44:55";
  i.IfType = 6;
  i.AliasAddresses.emplace(1);
  (*i.AliasAddresses)[0].Address = "198.51.100.5";
  i.TopNexthopASNs.emplace(2);
  (*i.TopNexthopASNs)[0].ASN = 64500;
  (*i.TopNexthopASNs)[0].Packets = 123456;
  i.Source.Name = "snmp";
  i.Source.InsertTime = 1700000000000000000;
  return i;
}

// Builds 1,000 devices with 100 interfaces each, 100,000 in all, on the first call only. Later
// calls return the same object, which is never freed, so callers must not expect a private copy.
const apiproto::CompanyAllInterfacesResponse& Response() {
  static const apiproto::CompanyAllInterfacesResponse* r = [] {
    auto* out = new apiproto::CompanyAllInterfacesResponse();
    out->Devices.emplace();
    for (uint32_t d = 1; d <= 1000; ++d) {
      apiproto::DeviceInterfaces& di = (*out->Devices)[d];
      di.DeviceID = d;
      di.SiteID = d % 17;
      di.InterfacesBySNMPID.emplace();
      for (uint32_t s = 1; s <= 100; ++s) (*di.InterfacesBySNMPID)[s] = MakeInterface(s);
    }
    return out;
  }();
  return *r;
}

template <typename T>
void Marshal(benchmark::State& state, const T& rec) {
  // The counter runs for the whole process, so only the difference across the loop counts: 3,000
  // new allocations over 1,000 passes would give 3 per marshal.
  uint64_t before = allocations.load();
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = rec.Marshal();
    bytes = out->size();
    benchmark::DoNotOptimize(out->data());
  }
  state.counters["allocs_per_marshal"] =
      static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetBytesProcessed(static_cast<int64_t>(bytes) * state.iterations());
}

template <typename T>
void Unmarshal(benchmark::State& state, const T& rec) {
  std::vector<uint8_t> in = *rec.Marshal();
  for (auto _ : state) {
    // A new record for each pass keeps earlier contents out of the decode; its construction and
    // destruction are part of the measured time.
    T out;
    auto st = out.Unmarshal({in.data(), in.size()});
    if (!st) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(in.size()) * state.iterations());
}

void BM_DeviceMarshal(benchmark::State& s) { Marshal(s, MakeDevice()); }
void BM_DeviceUnmarshal(benchmark::State& s) { Unmarshal(s, MakeDevice()); }
void BM_InterfaceMarshal(benchmark::State& s) { Marshal(s, MakeInterface(3)); }
void BM_InterfaceUnmarshal(benchmark::State& s) { Unmarshal(s, MakeInterface(3)); }
void BM_AllInterfacesMarshal(benchmark::State& s) { Marshal(s, Response()); }
void BM_AllInterfacesUnmarshal(benchmark::State& s) { Unmarshal(s, Response()); }

BENCHMARK(BM_DeviceMarshal);
BENCHMARK(BM_DeviceUnmarshal);
BENCHMARK(BM_InterfaceMarshal);
BENCHMARK(BM_InterfaceUnmarshal);
BENCHMARK(BM_AllInterfacesMarshal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllInterfacesUnmarshal)->Unit(benchmark::kMillisecond);

}  // namespace
