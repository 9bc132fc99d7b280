// Shared pieces of the enrichment tests: a captured logger, a device meter set on a hand-ticked
// arbiter, an interface source with fixed answers, and readers of a record's custom list.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kit/legacy/metrics/meter.h"
#include "kit/legacy/metrics/registry.h"
#include "pkg/client/enrichment/enrichment.h"
#include "platform/zlog/writer.h"

namespace client::enrichment::fixture {

namespace lm = kit::legacy::metrics;

// Lines written to a logger, and counts of lines holding a text.
struct CapturedLog {
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  Logger logger{writer, platform::zlog::Level::kDebug};

  int Count(std::string_view text) const {
    int n = 0;
    for (const std::string& line : writer->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// The meters the pipeline marks or reports, on an arbiter only the test ticks.
struct Meters {
  lm::ManualClock clock;
  std::shared_ptr<lm::MeterArbiter> arbiter = std::make_shared<lm::MeterArbiter>(clock);
  std::shared_ptr<common::metrics::ClientDeviceMetrics> set =
      std::make_shared<common::metrics::ClientDeviceMetrics>();

  Meters() {
    auto& ie = set->InterfaceEnrichment;
    ie.TotalFlows = lm::NewMeter(arbiter);
    ie.ValidFlows = lm::NewMeter(arbiter);
    ie.MissingMetadataFlows = lm::NewMeter(arbiter);
    set->UEEnrichment.EnrichedFlows = lm::NewMeter(arbiter);
    auto& bgp = set->BGPEnrichment;
    bgp.Lookups = lm::NewMeter(arbiter);
    bgp.NoRoute = lm::NewMeter(arbiter);
    bgp.Errors = lm::NewMeter(arbiter);
  }
  // One arbiter tick, five seconds on: each meter's rates become its marks / 5 s.
  void Tick() {
    clock.Advance(lm::MeterArbiter::kTickPeriod);
    arbiter->TickMeters();
  }
  int64_t Total() const { return set->InterfaceEnrichment.TotalFlows->Count(); }
  int64_t Valid() const { return set->InterfaceEnrichment.ValidFlows->Count(); }
  int64_t Missing() const { return set->InterfaceEnrichment.MissingMetadataFlows->Count(); }
};

// Count of a registered meter, 0 when the name is not registered.
inline int64_t RegisteredCount(const std::string& name) {
  auto meter = std::dynamic_pointer_cast<lm::Meter>(lm::DefaultRegistry().Get(name));
  return meter == nullptr ? 0 : meter->Count();
}

// Tags no other test uses, so that the process-wide log-once meters stay apart.
inline std::string UniqueTags() {
  static std::atomic<int> next{1};
  return "^cid=77^did=" + std::to_string(next++);
}

// Interface metadata with fixed answers: interfaces by (device, ifIndex), markets by device.
class FakeLookup final : public interfaces::InterfaceLookup {
 public:
  std::map<std::pair<uint32_t, uint32_t>, datastore::Interface> ports;
  std::map<uint32_t, uint32_t> markets;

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
    if (auto it = ports.find({device, in}); it != ports.end()) r.in = it->second, r.in_ok = true;
    if (auto it = ports.find({device, out}); it != ports.end()) r.out = it->second, r.out_ok = true;
    return r;
  }
  std::pair<uint32_t, bool> LookupSiteIDByDevice(uint32_t) const override { return {0, false}; }
  std::pair<uint32_t, bool> LookupSiteMarketByDevice(uint32_t device) const override {
    auto it = markets.find(device);
    return it == markets.end() ? std::pair<uint32_t, bool>{0, false} : std::pair{it->second, true};
  }
  void RegisterDevice(uint32_t) override {}
  void UnregisterDevice(uint32_t) override {}
};

inline datastore::Interface MakeInterface(uint32_t bndry, uint32_t conn, uint64_t rd,
                                          uint32_t speed) {
  datastore::Interface i;
  i.NetworkBoundary = bndry;
  i.ConnectivityType = conn;
  i.VRF.RouteDistinguisher = rd;
  i.SpeedMbps = speed;
  return i;
}

// A record's custom list as (column id, value) pairs; 32- and 64-bit values widened, other
// kinds as the maximum uint64.
inline std::vector<std::pair<uint32_t, uint64_t>> Customs(const zyflow::BVF& record) {
  std::vector<std::pair<uint32_t, uint64_t>> out;
  for (const zyflow::Custom& c : record.Custom().ToArray()) {
    const zyflow::CustomValue v = c.Value();
    uint64_t value = UINT64_MAX;
    if (v.Which() == zyflow::CUSTOMVALUE_UINT32VAL) value = v.Uint32Val();
    if (v.Which() == zyflow::CUSTOMVALUE_UINT64VAL) value = v.Uint64Val();
    out.emplace_back(c.Id(), value);
  }
  return out;
}

// A flow record of device 110 with the given rate and app protocol (none: never set).
inline zyflow::Record FlowRecord(uint32_t sample_rate = 100,
                                 std::optional<uint32_t> app_protocol = std::nullopt) {
  zyflow::Record r = zyflow::NewBVF();
  r->SetDeviceId(110);
  r->SetSampleRate(sample_rate);
  r->SetInBytes(3000);
  r->SetInPkts(2);
  r->SetInputPort(1);
  r->SetOutputPort(2);
  if (app_protocol) r->SetAppProtocol(*app_protocol);
  return r;
}

}  // namespace client::enrichment::fixture
