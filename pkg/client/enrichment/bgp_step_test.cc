/*
 * Runs the BGP step against an in-memory session whose routes carry a different AS number for each
 * table and direction, so the AS found on a record shows which table answered. The tests build the
 * step through NewBGP, pass one record to Enrich and compare record fields, custom columns, log
 * lines and meter counts. They cover the choice of tables, the values written, the default AS rule
 * and records lacking addresses.
 */
#include "pkg/client/enrichment/bgp_step.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/enrichment/fixture_test.h"

namespace client::enrichment {
namespace {

using fixture::CapturedLog;
namespace lm = kit::legacy::metrics;

// Derives the route's values from one number. For 40 the next-hop AS is 41, the full path "40 40"
// with second hop 40, and the clean path "40" with second hop 0, so a test can tell which of the
// two paths was written.
std::shared_ptr<common::bgp::BGPRoute> Route(uint32_t as, const std::string& community = "") {
  auto r = std::make_shared<common::bgp::BGPRoute>();
  r->SrcAS = as;
  r->NextHopAS = as + 1;
  r->ASPath = {std::to_string(as) + " " + std::to_string(as), as, 0};
  r->ASPathClean = {std::to_string(as), 0, 0};
  r->NextHop = {192, 0, 2, 254};
  r->Community = community;
  r->Origin = "igp";
  return r;
}

// A real meter for each field the step marks. BGPConfig keeps a plain pointer to m, so this object
// has to outlive the calls made on the step.
struct BgpMeters {
  std::shared_ptr<lm::MeterArbiter> arbiter = std::make_shared<lm::MeterArbiter>();
  common::metrics::BGPEnrichment m;
  BgpMeters() {
    for (auto* p :
         {&m.Lookups, &m.Lookups6, &m.NoRoute, &m.NoRoute6, &m.VrfMatches, &m.LuMatches,
          &m.UnicastMatches, &m.VrfMatches6, &m.LuMatches6, &m.UnicastMatches6, &m.Errors}) {
      *p = lm::NewMeter(arbiter);
    }
  }
  // Lookups, NoRoute, VRF, LU and unicast matches.
  std::vector<int64_t> Counts() const {
    // IPv4 meters only, in the order of Case::counts; the IPv6 ones are checked by name where
    // needed.
    return {m.Lookups->Count(), m.NoRoute->Count(), m.VrfMatches->Count(), m.LuMatches->Count(),
            m.UnicastMatches->Count()};
  }
};

// Nonzero, because the step reads distinguisher 0 as no VRF, and different, so that swapped
// interfaces change the result.
constexpr uint64_t kInRD = 100, kOutRD = 200;

// Source 10.1.1.1 and destination 10.2.2.2; the global table answers AS 1 (src) and 2 (dst),
// VRF kInRD answers 11 and 12, VRF kOutRD 21 and 22, labelled unicast 31 and 32.
std::shared_ptr<common::bgp::BGP> Session() {
  auto s = std::make_shared<common::bgp::BGP>();
  s->AddGlobalRoute("10.1.0.0/16", Route(1));
  s->AddGlobalRoute("10.2.0.0/16", Route(2));
  s->AddVRFRoute(kInRD, "10.1.1.0/24", Route(11));
  s->AddVRFRoute(kInRD, "10.2.2.0/24", Route(12));
  s->AddVRFRoute(kOutRD, "10.1.0.0/20", Route(21));
  s->AddVRFRoute(kOutRD, "10.2.0.0/20", Route(22));
  s->AddLURoute("10.1.1.1/32", Route(31), {{5001}});
  s->AddLURoute("10.2.2.2/32", Route(32), {{5002}});
  return s;
}

TEST(BGPStepTest, Strategies) {
  // Each row gives the distinguishers of the input and output interface and the expected outcome.
  // In the row "bidir_global", 0, kOutRD the source has primary 200 and finds AS 21 there; the
  // destination has primary 0 and finds AS 2 in the global table, which makes one VRF and one
  // unicast match.
  struct Case {
    std::string strategy;
    uint64_t in_rd, out_rd;
    uint32_t src_as, dst_as;      // 0: not written (the record keeps 0)
    std::vector<int64_t> counts;  // lookups, no route, VRF, LU, unicast
  } cases[] = {
      {"auto", 0, 0, 1, 2, {2, 0, 0, 0, 2}},
      // The source uses the output interface's RD, the destination the input's.
      {"auto", kInRD, kOutRD, 21, 12, {2, 0, 2, 0, 0}},
      {"auto", 999, 0, 1, 0, {2, 1, 0, 0, 1}},  // VRF without the route: no global lookup
      {"global_only", kInRD, kOutRD, 1, 2, {2, 0, 0, 0, 2}},
      {"vrf_only", 0, 0, 0, 0, {2, 2, 0, 0, 0}},
      {"lu_only", 0, 0, 31, 32, {2, 0, 0, 2, 0}},
      {"global_fallback", 0, 0, 1, 2, {2, 0, 0, 0, 2}},
      {"global_fallback", 999, 0, 1, 2, {2, 0, 0, 0, 2}},
      {"lu_global_fallback", 0, 0, 31, 32, {2, 0, 0, 2, 0}},
      {"bidir_global", 0, kOutRD, 21, 2, {2, 0, 1, 0, 1}},
      {"bidir_global", 999, kOutRD, 21, 22, {2, 0, 2, 0, 0}},  // dst: pri 999 fails, sec decides
      {"bidir_global", 999, 0, 1, 2, {2, 0, 0, 0, 2}},         // dst: no sec RD, global decides
      {"bidir_lu_global", 0, 0, 31, 32, {2, 0, 0, 2, 0}},
      {"bidir_lu_global", kInRD, 0, 31, 12, {2, 0, 1, 1, 0}},
      {"VRF_ONLY", 0, 0, 1, 2, {2, 0, 0, 0, 2}},  // unknown text: auto
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy + " " + std::to_string(c.in_rd) + "/" + std::to_string(c.out_rd));
    CapturedLog log;
    BgpMeters meters;
    auto ifc = std::make_shared<fixture::FakeLookup>();
    // Port 1 is the record's input and port 2 its output. For distinguisher 0 the port is not
    // registered at all.
    if (c.in_rd) ifc->ports[{110, 1}] = fixture::MakeInterface(0, 0, c.in_rd, 0);
    if (c.out_rd) ifc->ports[{110, 2}] = fixture::MakeInterface(0, 0, c.out_rd, 0);
    BGPConfig cfg;
    cfg.IPv4Session = Session();
    cfg.Metrics = &meters.m;
    // The tags become part of the log-once meter's name, so each step built in the loop has its
    // own.
    cfg.MetricsTags = fixture::UniqueTags();
    cfg.LookupStrategy = c.strategy;
    auto step = NewBGP(log.logger, customs::NewCustomColumn({{"dst_rpki", 7}}), ifc, cfg);
    zyflow::Record r = fixture::FlowRecord();
    r->SetIpv4SrcAddr(0x0A010101);
    r->SetIpv4DstAddr(0x0A020202);
    State state;
    ASSERT_TRUE(step->Enrich(*r, state));
    EXPECT_EQ(r->SrcAs(), c.src_as);
    EXPECT_EQ(r->DstAs(), c.dst_as);
    // Lookups stay at 2 even where a strategy falls back, since they are counted per direction and
    // not per table.
    EXPECT_EQ(meters.Counts(), c.counts);
    if (c.strategy == "VRF_ONLY") {
      EXPECT_EQ(log.Count("Unrecognized bgp_lookup_strategy VRF_ONLY, using auto instead"), 1);
    }
  }
  CapturedLog log;
  EXPECT_EQ(parseLookupStrategy(log.logger, "vrf_only"), BGP_LOOKUP_VRF_ONLY);
  EXPECT_EQ(parseLookupStrategy(log.logger, ""), BGP_LOOKUP_AUTO);
}

// What a found route writes: record fields, the columns of both directions, the label of a
// labelled-unicast route (the destination's replacing the source's) and the destination's RPKI
// state, 0 included.
TEST(BGPStepTest, RouteWriters) {
  CapturedLog log;
  BgpMeters meters;
  auto session = Session();
  auto route = Route(40, "65000:1");
  route->ExtCommunity = "rt:1:1";
  // This /16 lies beside the /32 routes of Session, so the source still finds its own label route
  // while the destination below finds this one.
  session->AddLURoute("10.2.0.0/16", route, {{7001, 7002}});
  BGPConfig cfg;
  cfg.IPv4Session = session;
  cfg.Metrics = &meters.m;
  cfg.MetricsTags = fixture::UniqueTags();
  cfg.LookupStrategy = "lu_only";
  cfg.EnableExtendedCols = true;
  auto columns = customs::NewCustomColumn({{"DST_SR_SID", 1},
                                           {"dst_rpki", 2},
                                           {"dst_bgp_origin", 3},
                                           {"dst_aspath_noprepend", 4},
                                           {"dst_bgp_ext_community", 5},
                                           {"src_bgp_origin", 6}});
  // No interface lookup is needed: both distinguishers stay 0, and lu_only does not use them.
  auto step = NewBGP(log.logger, columns, nullptr, cfg);
  zyflow::Record r = fixture::FlowRecord();
  r->SetIpv4SrcAddr(0x0A010101);
  r->SetIpv4DstAddr(0x0A020303);  // only the /16 labelled route covers it
  State state;
  ASSERT_TRUE(step->Enrich(*r, state));
  EXPECT_EQ(r->DstAs(), 40u);
  EXPECT_EQ(r->DstNextHopAs(), 41u);
  EXPECT_EQ(r->DstBgpAsPath(), "40 40");
  EXPECT_EQ(r->DstBgpCommunity(), "65000:1");
  EXPECT_EQ(r->Ipv4DstNextHop(), 0xC00002FEu);
  EXPECT_EQ(r->DstRoutePrefix(), 0x0A020000u);
  EXPECT_EQ(r->DstRouteLength(), 16);
  // The second hop comes from the full path; the clean path of the same route has 0 there.
  EXPECT_EQ(r->DstSecondAsn(), 40u);
  EXPECT_EQ(r->SrcAs(), 31u);
  EXPECT_EQ(r->SrcRouteLength(), 32);
  std::map<uint32_t, customs::Value> got;
  // A later entry with the same id replaces an earlier one in the map, which is how the
  // destination's label can win over the source's.
  for (const auto& e : state.Customs.Resolve(*columns)) got[e.column_id] = e.value;
  // The first label of the stack {7001, 7002}.
  EXPECT_EQ(got[1], customs::Value(uint32_t{7001}));
  EXPECT_EQ(got[2], customs::Value(uint32_t{0}));  // no RPKI cache: state 0, still written
  EXPECT_EQ(got[3], customs::Value(std::string("igp")));
  EXPECT_EQ(got[4], customs::Value(std::string("40")));
  EXPECT_EQ(got[5], customs::Value(std::string("rt:1:1")));
  EXPECT_EQ(got[6], customs::Value(std::string("igp")));
}

TEST(BGPStepTest, DefaultOriginAS) {
  // The record starts with source AS 65001 and destination AS 0. The flow's numbers survive in
  // three ways: UseASNFromFlow without a session, which also logs; an AS path on the record; or
  // running as an agent.
  struct Case {
    bool is_agent, use_asn_from_flow, session;
    std::string dst_path;
    uint32_t want_src, want_dst;
    int logged;
  } cases[] = {
      {false, false, false, "", 0, 0, 0},    {false, true, false, "", 65001, 0, 1},
      {false, true, true, "", 0, 0, 0},      {false, false, false, "65002 65003", 65001, 0, 0},
      {true, false, false, "", 65001, 0, 0},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    BgpMeters meters;
    BGPConfig cfg;
    cfg.IsAgent = c.is_agent;
    cfg.UseASNFromFlow = c.use_asn_from_flow;
    // An empty session is enough to switch UseASNFromFlow off. The record has no addresses, so no
    // route replaces the zeros.
    if (c.session) cfg.IPv6Session = std::make_shared<common::bgp::BGP>();
    cfg.Metrics = &meters.m;
    cfg.MetricsTags = fixture::UniqueTags();
    auto step = NewBGP(log.logger, nullptr, nullptr, cfg);
    zyflow::Record r = fixture::FlowRecord();
    r->SetSrcAs(65001);
    r->SetDstBgpAsPath(c.dst_path);
    State state;
    ASSERT_TRUE(step->Enrich(*r, state));
    EXPECT_EQ(r->SrcAs(), c.want_src);
    EXPECT_EQ(r->DstAs(), c.want_dst);
    EXPECT_EQ(log.Count("UseASNFromFlow. src: 65001, dst: 0"), c.logged);
  }
}

TEST(BGPStepTest, UnspecifiedAndMissingAddresses) {
  CapturedLog log;
  BgpMeters meters;
  BGPConfig cfg;
  cfg.IPv4Session = Session();
  cfg.Metrics = &meters.m;
  cfg.MetricsTags = fixture::UniqueTags();
  auto step = NewBGP(log.logger, nullptr, nullptr, cfg);
  zyflow::Record v4 = fixture::FlowRecord();
  v4->SetIpv4SrcAddr(0x0A010101);  // destination 0.0.0.0
  State state;
  ASSERT_TRUE(step->Enrich(*v4, state));
  EXPECT_EQ(meters.Counts(), (std::vector<int64_t>{2, 1, 0, 0, 1}));
  zyflow::Record none = fixture::FlowRecord();  // IPv6 record without addresses
  ASSERT_TRUE(step->Enrich(*none, state));
  EXPECT_EQ(meters.m.Lookups6->Count(), 0);
  EXPECT_EQ(meters.m.NoRoute6->Count(), 0);
  // The status prints one-minute rates, not counts, so the two lookups made above do not show.
  EXPECT_EQ(step->GetStatus(), " - BGP: Lookups: 0, NoRoute: 0, Errors: 0\n");
}

}  // namespace
}  // namespace client::enrichment
