/*
 * Checks both enrichment steps against a fake resolver whose answers are plain maps that each test
 * fills in. The exit cases start from one baseline record, let a case alter the record, the state
 * or the configuration, and compare the written values and the meter with an expected outcome. A
 * second test fixes the draw to show which candidate each value picks. The last one runs local and
 * remote address rules over records built with custom columns, and compares meter differences
 * because its meters live across cases.
 */
#include "pkg/client/enrichment/ultimate_exit.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "kit/legacy/metrics/meter.h"

namespace client::enrichment {
namespace {

namespace lm = kit::legacy::metrics;

// Metadata with fixed answers, recording what it was asked.
class FakeUE final : public interfaces::InterfaceLookup {
 public:
  // Keyed by host-order address. A missing key is how a case says that the next hop belongs to no
  // known interface.
  std::map<uint32_t, datastore::Interface> by_next_hop4;  // next hop -> interface
  std::map<uint32_t, uint32_t> sites, markets;            // device -> site / market
  // Null unless a case sets it, which makes Enrich skip the choice of a port and leave the
  // enriched meter alone.
  std::shared_ptr<interfaces::InterfacePkts> stats;
  // Keyed by device and input port. A pair that is absent leaves the boundary and connectivity
  // values at 0.
  std::map<std::pair<uint32_t, uint32_t>, datastore::Interface> ports;
  // Keyed by the raw address bytes in network order, 4 for IPv4 and 16 for IPv6.
  std::map<std::vector<uint8_t>, datastore::Interface> exact;
  // Mutable because the lookup that appends to it is const.
  mutable std::vector<std::pair<uint32_t, size_t>> asked;  // (ip4, ip6 length)

  std::shared_ptr<const InterfaceSet> GetBackboneIfs(uint32_t) const override { return nullptr; }
  std::shared_ptr<const VRFMap> GetVRFs(uint32_t) const override { return nullptr; }
  std::shared_ptr<const interfaces::InterfacePkts> LookupASNStatsForDeviceASN(
      uint32_t, uint32_t) const override {
    // The same list answers for any device and AS, so the cases do not check which ones were asked
    // for.
    return stats;
  }
  std::pair<datastore::Interface, bool> LookupInterfaceByExactIP(
      std::span<const uint8_t> ip) const override {
    auto it = exact.find(std::vector<uint8_t>(ip.begin(), ip.end()));
    if (it == exact.end()) return {};
    return {it->second, true};
  }
  std::pair<datastore::Interface, bool> LookupInterfaceForIP(
      uint32_t ip4, std::span<const uint8_t> ip6) const override {
    // Recorded before the search, so that a lookup that finds nothing is seen too.
    asked.emplace_back(ip4, ip6.size());
    // Only the IPv4 argument decides the answer; of the IPv6 one just the length is kept.
    auto it = by_next_hop4.find(ip4);
    if (it == by_next_hop4.end()) return {};
    return {it->second, true};
  }
  interfaces::PortInterfaces LookupNetClassForDevicePort(uint32_t device, uint32_t in,
                                                         uint32_t) const override {
    interfaces::PortInterfaces r;
    // Only the input side is filled, which is the side that Enrich reads.
    if (auto it = ports.find({device, in}); it != ports.end()) r.in = it->second, r.in_ok = true;
    return r;
  }
  std::pair<uint32_t, bool> LookupSiteIDByDevice(uint32_t d) const override {
    auto it = sites.find(d);
    return it == sites.end() ? std::pair<uint32_t, bool>{0, false} : std::pair{it->second, true};
  }
  std::pair<uint32_t, bool> LookupSiteMarketByDevice(uint32_t d) const override {
    auto it = markets.find(d);
    return it == markets.end() ? std::pair<uint32_t, bool>{0, false} : std::pair{it->second, true};
  }
  void RegisterDevice(uint32_t) override {}
  void UnregisterDevice(uint32_t) override {}
};

// The boundary 20 and connectivity 65 act as markers: an outcome shows them only when the chosen
// port was found in `ports`, and 0 otherwise.
datastore::Interface Iface(uint32_t device, uint32_t snmp, uint64_t rd = 0) {
  datastore::Interface i;
  i.DeviceId = device;
  i.SNMPId = snmp;
  i.VRF.RouteDistinguisher = rd;
  i.NetworkBoundary = 20;
  i.ConnectivityType = 65;
  return i;
}

uint32_t U32(const State& s, const std::string& name) {
  auto v = s.Customs.Get(name);
  // The fallback differs from the expected numbers, so a missing value fails the comparison
  // instead of passing as 0. A value stored under another type makes std::get throw.
  return v ? std::get<uint32_t>(*v) : 0xDEADBEEF;
}

// The cases fill this by position, so the order of the fields is part of their meaning. An empty
// {} expects that nothing was written and nothing counted.
struct Outcome {
  bool written = false;
  uint32_t device = 0, port = 0, bndry = 0, conn = 0, market = 0, flags = 0;
  int64_t enriched = 0;
};

constexpr uint32_t kNextHop = 0x0A010203;  // 10.1.2.3, private counts as global unicast

TEST(UltimateExitTest, Cases) {
  struct Case {
    std::string name;
    std::function<void(FakeUE&, zyflow::BVF&, State&, UltimateExitConfig&)> set;
    Outcome want;
  } cases[] = {
      {"exit on the same device",
       [](FakeUE& f, zyflow::BVF& r, State& s, UltimateExitConfig&) {
         // Interface 9 is deliberately not the expected port: on the same device the record's
         // output port 2 must win.
         f.by_next_hop4[kNextHop] = Iface(110, 9);
         f.ports[{110, 2}] = Iface(110, 2);
         // The market comes from the state here, as no markets are known to the fake. The flags
         // are 1 + 2 + 4 = 7.
         s.SiteMarketID = 77;
       },
       {true, 110, 2, 20, 65, 77, 7, 1}},
      {"flow gives the exit",
       [](FakeUE& f, zyflow::BVF&, State&, UltimateExitConfig& c) {
         f.by_next_hop4[kNextHop] = Iface(110, 9);
         // The next hop could be resolved, so an empty outcome shows that the setting alone stops
         // the step.
         c.UseUEFromFlow = true;
       },
       {}},
      {"no interface metadata for the record",
       [](FakeUE& f, zyflow::BVF&, State& s, UltimateExitConfig&) {
         f.by_next_hop4[kNextHop] = Iface(110, 9);
         s.InterfaceResult.OkIC = false;
       },
       {}},
      {"other device, same site, no ASN stats",
       [](FakeUE& f, zyflow::BVF&, State&, UltimateExitConfig&) {
         f.by_next_hop4[kNextHop] = Iface(120, 9);
         // Equal sites give flags 2 + 4 = 6. Without AS stats the port stays 0 and the meter stays
         // at 0, yet the values are written.
         f.sites = {{120, 5}, {110, 5}};
       },
       {true, 120, 0, 0, 0, 0, 6, 0}},
      {"other site, same market",
       [](FakeUE& f, zyflow::BVF&, State& s, UltimateExitConfig&) {
         f.by_next_hop4[kNextHop] = Iface(120, 9);
         // The sites differ, so only the market comparison can set a flag, and the result is 4.
         f.sites = {{120, 5}, {110, 6}};
         f.markets = {{120, 3}};
         s.SiteMarketID = 3;
       },
       {true, 120, 0, 0, 0, 3, 4, 0}},
      {"pipeline market 0 never matches",
       [](FakeUE& f, zyflow::BVF&, State&, UltimateExitConfig&) {
         f.by_next_hop4[kNextHop] = Iface(120, 9);
         // Both sides hold market 0, and the flags must still be 0.
         f.markets = {{120, 0}};
       },
       {true, 120, 0, 0, 0, 0, 0, 0}},
      {"single candidate, no draw",
       [](FakeUE& f, zyflow::BVF&, State&, UltimateExitConfig& c) {
         f.by_next_hop4[kNextHop] = Iface(120, 9);
         f.stats = std::make_shared<interfaces::InterfacePkts>();
         f.stats->Interfaces = {std::make_shared<datastore::Interface>(Iface(120, 31))};
         f.stats->Pkts = {10};
         f.ports[{120, 31}] = Iface(120, 31);
         // Throws when called, so the case fails if a list of one candidate ever leads to a draw.
         c.randInt64n = [](uint64_t) -> uint64_t { throw std::logic_error("drawn"); };
       },
       {true, 120, 31, 20, 65, 0, 0, 1}},
      {"VRF filter matching nothing keeps the full list",
       [](FakeUE& f, zyflow::BVF&, State& s, UltimateExitConfig& c) {
         f.by_next_hop4[kNextHop] = Iface(120, 9);
         f.stats = std::make_shared<interfaces::InterfacePkts>();
         f.stats->Interfaces = {std::make_shared<datastore::Interface>(Iface(120, 31, 1)),
                                std::make_shared<datastore::Interface>(Iface(120, 32, 2))};
         f.stats->Pkts = {10, 30};
         // No candidate has this distinguisher, so both stay in the choice.
         s.InterfaceResult.InputVRFRD = 99;
         // The highest allowed draw is 30 - 1 = 29. It is above 10 and not above 30, so interface
         // 32 is picked.
         c.randInt64n = [](uint64_t n) { return n - 1; };
       },
       {true, 120, 32, 0, 0, 0, 0, 1}},
      {"VRF filter keeps the matching candidate with its count",
       [](FakeUE& f, zyflow::BVF&, State& s, UltimateExitConfig& c) {
         f.by_next_hop4[kNextHop] = Iface(120, 9);
         f.stats = std::make_shared<interfaces::InterfacePkts>();
         f.stats->Interfaces = {std::make_shared<datastore::Interface>(Iface(120, 31, 1)),
                                std::make_shared<datastore::Interface>(Iface(120, 32, 2)),
                                std::make_shared<datastore::Interface>(Iface(120, 33, 2))};
         f.stats->Pkts = {10, 30, 60};
         // Drops interface 31 and keeps the ones at 30 and 60.
         s.InterfaceResult.InputVRFRD = 2;
         c.randInt64n = [](uint64_t n) {
           // The bound is still the full list's total, not the sum left after filtering. A draw of
           // 5 then lands on the first kept candidate, interface 32.
           EXPECT_EQ(n, 60u);
           return uint64_t{5};
         };
       },
       {true, 120, 32, 0, 0, 0, 0, 1}},
      {"mapped IPv6 next hop is looked up as IPv4",
       [](FakeUE& f, zyflow::BVF& r, State&, UltimateExitConfig&) {
         // With the IPv4 field cleared, the address can only come from the mapped form.
         r.SetIpv4DstNextHop(0);
         const std::vector<uint8_t> mapped = {0, 0, 0,    0,    0,  0, 0, 0,
                                              0, 0, 0xFF, 0xFF, 10, 1, 2, 3};
         r.SetIpv6DstNextHop(mapped);
         // No entry in `ports`, so the classification is 0 while the same-device flags and port
         // are still expected.
         f.by_next_hop4[kNextHop] = Iface(110, 9);
       },
       {true, 110, 2, 0, 0, 0, 7, 1}},
      {"unspecified next hop is not looked up",
       [](FakeUE& f, zyflow::BVF& r, State&, UltimateExitConfig&) {
         r.SetIpv4DstNextHop(0);
         // The fake would answer for address 0, so the empty outcome proves that Enrich stopped
         // before asking.
         f.by_next_hop4[0] = Iface(110, 9);
       },
       {}},
      {"link-local next hop is not looked up",
       [](FakeUE& f, zyflow::BVF& r, State&, UltimateExitConfig&) {
         r.SetIpv4DstNextHop(0xA9FE0101);
         f.by_next_hop4[0xA9FE0101] = Iface(110, 9);
       },
       {}},
  };
  for (const Case& c : cases) {
    // A new fake for each case keeps its answers and its list of questions apart from the others.
    auto fake = std::make_shared<FakeUE>();
    zyflow::Record r = zyflow::NewBVF();
    r->SetDeviceId(110);
    r->SetOutputPort(2);
    r->SetIpv4DstNextHop(kNextHop);
    r->SetDstNextHopAs(65001);
    State state;
    state.InterfaceResult.OkIC = true;
    UltimateExitConfig cfg;
    cfg.EnrichedFlows = lm::NewMeter(std::make_shared<lm::MeterArbiter>());
    // The copy refers to the same record, so what a case sets through it is seen by Enrich below.
    zyflow::BVF rec = *r;
    // Runs before the step is built, because the step keeps its own copy of the configuration.
    c.set(*fake, rec, state, cfg);
    cfg.UEResolver = fake;
    UltimateExit ue(cfg);
    ASSERT_TRUE(ue.Enrich(*r, state)) << c.name;
    Outcome got;
    // One value stands for all, since Enrich adds the six together or none.
    got.written = state.Customs.Get("FLOW_FLAGS").has_value();
    if (got.written) {
      got.device = U32(state, "ULT_EXIT_DEVICE_ID");
      got.port = U32(state, "ULT_EXIT_PORT");
      got.bndry = U32(state, "ULT_EXIT_NETWORK_BNDRY");
      got.conn = U32(state, "ULT_EXIT_CONNECT_TYPE");
      got.market = U32(state, "ULT_EXIT_SITE_MARKET_ID");
      got.flags = U32(state, "FLOW_FLAGS");
    }
    // The step's copy of the configuration shares this meter, so its marks show up here.
    got.enriched = cfg.EnrichedFlows->Count();
    const Outcome& w = c.want;
    // All eight fields are compared at once, and a failure prints the name of the case.
    EXPECT_EQ(std::tie(got.written, got.device, got.port, got.bndry, got.conn, got.market,
                       got.flags, got.enriched),
              std::tie(w.written, w.device, w.port, w.bndry, w.conn, w.market, w.flags, w.enriched))
        << c.name;
    // This check is tied to the case by its name; changing the name in one place only would
    // silently switch it off.
    if (c.name == "mapped IPv6 next hop is looked up as IPv4") {
      ASSERT_EQ(fake->asked.size(), 1u);
      // An IPv6 length of 0 shows that the mapped address was moved to the IPv4 argument and not
      // passed twice.
      EXPECT_EQ(fake->asked[0], (std::pair<uint32_t, size_t>{kNextHop, 0}));
    }
    // Applies to the cases whose name contains these words, so a new case of this kind has to use
    // them too.
    if (c.name.find("not looked up") != std::string::npos) {
      EXPECT_TRUE(fake->asked.empty());
    }
  }
}

// Cumulative counts 10, 30, 60: a draw r picks the first candidate whose count is at least r.
TEST(UltimateExitTest, WeightedDraw) {
  // The pairs 10 and 11, 30 and 31 lie on either side of a count, and 59 is the highest draw below
  // the total of 60.
  const std::pair<uint64_t, uint32_t> draws[] = {{0, 31},  {10, 31}, {11, 32},
                                                 {30, 32}, {31, 33}, {59, 33}};
  for (const auto& [r, port] : draws) {
    auto fake = std::make_shared<FakeUE>();
    fake->by_next_hop4[0x0A010203] = Iface(120, 9);
    fake->stats = std::make_shared<interfaces::InterfacePkts>();
    fake->stats->Interfaces = {std::make_shared<datastore::Interface>(Iface(120, 31)),
                               std::make_shared<datastore::Interface>(Iface(120, 32)),
                               std::make_shared<datastore::Interface>(Iface(120, 33))};
    fake->stats->Pkts = {10, 30, 60};
    UltimateExitConfig cfg;
    cfg.UEResolver = fake;
    // Ignores the bound and returns the value under test, which makes the choice repeatable.
    cfg.randInt64n = [r = r](uint64_t) { return r; };
    UltimateExit ue(cfg);
    zyflow::Record rec = zyflow::NewBVF();
    rec->SetDeviceId(110);
    rec->SetIpv4DstNextHop(0x0A010203);
    State state;
    state.InterfaceResult.OkIC = true;
    ASSERT_TRUE(ue.Enrich(*rec, state));
    EXPECT_EQ(U32(state, "ULT_EXIT_PORT"), port) << "r=" << r;
  }
  // Zero is the one argument for which no value below n exists.
  EXPECT_EQ(_randInt64n(0), 0u);
  // The draws are random, so this checks the range only and says nothing about how even they are.
  for (int i = 0; i < 100; ++i) EXPECT_LT(_randInt64n(3), 3u);
}

// Column 500 holds the measurement id, 501 the local address and 502 the remote one.
TEST(TransportAddressTest, LocalAndRemoteRules) {
  auto fake = std::make_shared<FakeUE>();
  fake->exact[{10, 0, 0, 1}] = Iface(110, 7);  // this device
  fake->exact[{10, 0, 0, 2}] = Iface(120, 8);  // another device
  auto arbiter = std::make_shared<lm::MeterArbiter>();
  common::metrics::TransportAddressEnrichment m;
  m.LocalAttempts = lm::NewMeter(arbiter);
  m.LocalHits = lm::NewMeter(arbiter);
  m.RemoteAttempts = lm::NewMeter(arbiter);
  m.RemoteHits = lm::NewMeter(arbiter);
  TransportAddressEnricher t(fake, 500, m);
  auto index = std::make_shared<EnrichmentIndex>();
  // The third rule has an unknown type but a readable column. The expected counts show that it is
  // neither looked up nor counted.
  index->rules[42] = {
      {enrichmentLocalAddress, 501}, {enrichmentRemoteAddress, 502}, {enrichmentUnknown, 501}};
  t.SetIndex(index);

  struct Case {
    std::string local, remote;
    uint64_t measurement;
    uint32_t input_port;
    std::vector<std::string> names;
    int64_t la, lh, ra, rh;
  } cases[] = {
      {"10.0.0.1",
       "10.0.0.2",
       42,
       7,
       {"src_network_bndry", "src_connect_type", "ULT_EXIT_PORT", "ULT_EXIT_DEVICE_ID"},
       1,
       1,
       1,
       1},
      {"10.0.0.2", "", 42, 0, {}, 1, 0, 0, 0},  // local interface of another device: no change
      {"not an address", "10.0.0.9", 42, 0, {}, 0, 0, 1, 0},
      {"10.0.0.1", "", 43, 0, {}, 0, 0, 0, 0},  // no rules for the measurement
      {"10.0.0.1", "", 0, 0, {}, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // The meters are shared by all cases, so the counts before the run are subtracted afterwards.
    const int64_t la = m.LocalAttempts->Count(), lh = m.LocalHits->Count();
    const int64_t ra = m.RemoteAttempts->Count(), rh = m.RemoteHits->Count();
    zyflow::Record r = zyflow::NewBVF();
    r->SetDeviceId(110);
    auto list = r->InitCustom(4);
    // An earlier entry of the measurement column loses to the last one.
    zyflow::Custom first = list.At(0);
    first.SetId(500);
    // Measurement 1 has no rules, so using this entry by mistake would leave the record without
    // any values.
    first.Value().SetUint64Val(1);
    zyflow::Custom id = list.At(1);
    id.SetId(500);
    // The uint32 form is used here and the uint64 form above, to show that position and not type
    // decides.
    id.Value().SetUint32Val(static_cast<uint32_t>(c.measurement));
    zyflow::Custom local = list.At(2);
    local.SetId(501);
    local.Value().SetStrVal(c.local);
    zyflow::Custom remote = list.At(3);
    remote.SetId(502);
    remote.Value().SetStrVal(c.remote);
    EXPECT_EQ(ReadMeasurementID(*r, 500), c.measurement);
    State state;
    ASSERT_TRUE(t.Enrich(*r, state));
    EXPECT_EQ(r->InputPort(), c.input_port) << c.local;
    for (const std::string& n : c.names) EXPECT_TRUE(state.Customs.Get(n)) << n;
    // An empty list of names means that no custom value at all may have been added.
    if (c.names.empty()) {
      EXPECT_TRUE(state.Customs.Empty()) << c.local;
    }
    EXPECT_EQ(m.LocalAttempts->Count() - la, c.la) << c.local;
    EXPECT_EQ(m.LocalHits->Count() - lh, c.lh) << c.local;
    EXPECT_EQ(m.RemoteAttempts->Count() - ra, c.ra) << c.local;
    EXPECT_EQ(m.RemoteHits->Count() - rh, c.rh) << c.local;
  }
}

}  // namespace
}  // namespace client::enrichment
