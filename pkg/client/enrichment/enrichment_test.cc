/*
 * Drives a device's enrichment over a fake interface source with captured logs and meters, then
 * checks what reached the record, the log and the meter registry. A Pipeline builds one
 * FlowEnrichment from working defaults that a test may adjust before construction. Records go
 * through Enrich or ProcessParsedRecord, and a step is called directly when its State has to be
 * seen, since Enrich keeps that to itself. The fake geography source and the fake outside step
 * note how they were called, which shows the path a record took. Log-once meters are registered
 * under names ending in the Pipeline's tag text, so their counts are read per Pipeline.
 */
#include "pkg/client/enrichment/enrichment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <thread>
#include <vector>

#include "pkg/client/enrichment/fixture_test.h"

namespace client::enrichment {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using namespace fixture;  // NOLINT: the shared fixture

// The id the Pipeline configures for "site_market_id"; a record that went through the market step
// carries the pair (500, 7).
constexpr uint32_t kSiteMarketCol = 500;

// A pipeline over a fake interface source that knows device 110's market (7), with captured
// logs and meters.
struct Pipeline {
  CapturedLog log;
  Meters meters;
  // Kept as a member after being handed to the enrichment, so a test can still add ports or
  // markets to the source the enrichment is already using.
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::string tags = UniqueTags();
  // Declared last and therefore destroyed first, while the log, meters and lookup it was built
  // with still exist.
  std::unique_ptr<FlowEnrichment> fe;

  explicit Pipeline(std::function<void(FlowEnrichmentOptions&)> adjust = {}) {
    lookup->markets[110] = 7;
    FlowEnrichmentOptions o;
    o.device_subtype = "router";
    o.custom_columns = customs::NewCustomColumn({{"site_market_id", kSiteMarketCol}});
    o.ifc_resolver = lookup;
    o.sample_rate = 100;
    o.logger = log.logger;
    o.metrics = meters.set;
    o.metrics_tags = tags;
    o.is_agent = true;
    // Runs after the defaults and before construction, so a test can replace any option; later
    // changes to the options would have no effect because the enrichment fixes them when built.
    if (adjust) adjust(o);
    auto made = NewFlowEnrichment(std::move(o));
    EXPECT_TRUE(made.has_value());
    fe = std::move(*made);
  }
  // Also runs after a test that has called Unregister itself, so a second call must be harmless.
  ~Pipeline() { fe->Unregister(); }
};

// Default options leave the metrics pointer null, and that must come back as an error rather than
// as a built enrichment.
TEST(NewFlowEnrichmentTest, NeedsTheMeterSet) {
  auto made = NewFlowEnrichment(FlowEnrichmentOptions{});
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().What(), "flow enrichment needs the device's meter set");
}

TEST(EnrichTest, SampleRateIsFilledOrRejected) {
  struct Case {
    uint32_t record_rate, configured;
    bool zyflow;
    bool ok;
    uint32_t want_rate;
  };
  // The limits are the last rates that pass. For a flow client 21474836 * 100 = 2147483600 still
  // fits a signed 32-bit integer, whose maximum is 2147483647, while 21474837 * 100 = 2147483700
  // does not. A zyflow client is held to the scaled limit directly, so 21474837 passes there and
  // 2147483601 fails.
  const Case cases[] = {
      {0, 100, false, true, 100},
      {21474836, 100, false, true, 21474836},
      {21474837, 100, false, false, 21474837},
      {0, 21474837, false, false, 21474837},  // the configured rate is checked as well
      {21474837, 100, true, true, 21474837},
      {2147483600, 100, true, true, 2147483600},
      {2147483601, 100, true, false, 2147483601},
      {UINT32_MAX, 100, true, false, UINT32_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << c.record_rate << " configured " << c.configured << " zyflow " << c.zyflow);
    Pipeline p([&](FlowEnrichmentOptions& o) {
      o.sample_rate = c.configured;
      o.is_zyflow = c.zyflow;
    });
    zyflow::Record r = FlowRecord(c.record_rate);
    // Clearing the size makes the packet-size step compute one, so 1500 afterwards shows that the
    // steps behind the rate check ran, and 0 that they did not.
    r->SetSampledPacketSize(0);
    auto status = p.fe->Enrich(r);
    EXPECT_EQ(status.has_value(), c.ok);
    // Checked for refused records too: a record with rate 0 takes the configured rate before the
    // limit is applied, so it is dropped carrying 21474837.
    EXPECT_EQ(r->SampleRate(), c.want_rate);
    if (c.ok) {
      EXPECT_EQ(r->SampledPacketSize(), 1500u);
      EXPECT_THAT(Customs(*r), ElementsAre(Pair(kSiteMarketCol, 7)));
    } else {
      EXPECT_TRUE(status.error().Is(ErrorBadRate));
      EXPECT_EQ(status.error().What(), "Bad sampling rate");
      // Stopped before the site market and the packet size were touched.
      EXPECT_EQ(r->SampledPacketSize(), 0u);
      EXPECT_THAT(Customs(*r), IsEmpty());
    }
  }
}

TEST(EnrichTest, BadRateIsLoggedOnceAndCountedEveryTime) {
  Pipeline p;
  for (int i = 0; i < 3; ++i) {
    zyflow::Record r = FlowRecord(21474837);
    EXPECT_FALSE(p.fe->Enrich(r).has_value());
  }
  // Three refused records give one line but three counts on the meter, so the meter, not the log,
  // tells how often it happened.
  EXPECT_EQ(p.log.Count("received flow with invalid sample rate 21474837; configured rate is 100"),
            1);
  EXPECT_EQ(p.log.Count(R"("l":"error")"), 1);
  EXPECT_EQ(RegisteredCount("client_SampleRateOverflows" + p.tags), 3);

  // Called here by hand so that the registry can be checked while the enrichment is still alive.
  p.fe->Unregister();
  EXPECT_EQ(lm::DefaultRegistry().Get("client_SampleRateOverflows" + p.tags), nullptr);
}

TEST(EnrichTest, SampledPacketSize) {
  struct Case {
    uint64_t bytes, pkts;
    uint32_t preset, want;
  };
  // The size is octets per packet. 3001 / 2 gives 1500 with the remainder dropped, and 2^32 + 5
  // octets in one packet give 5, so a large counter wraps instead of stopping at the maximum.
  const Case cases[] = {
      {1500, 0, 0, 1500},                                      // no packets counts as one
      {3000, 2, 0, 1500}, {3001, 2, 0, 1500},                  // integer division
      {0, 0, 0, 0},       {(uint64_t{1} << 32) + 5, 1, 0, 5},  // cut to 32 bits
      {3000, 2, 64, 64},                                       // a set size is kept
  };
  Pipeline p;
  for (const Case& c : cases) {
    zyflow::Record r = FlowRecord();
    r->SetInBytes(c.bytes);
    r->SetInPkts(c.pkts);
    r->SetSampledPacketSize(c.preset);
    ASSERT_TRUE(p.fe->Enrich(r).has_value());
    EXPECT_EQ(r->SampledPacketSize(), c.want) << c.bytes << "/" << c.pkts;
  }
}

TEST(EnrichTest, SiteMarket) {
  {  // known market: a pending value and the State's id
    Pipeline p;
    State st;
    zyflow::Record r = FlowRecord();
    // Called alone, the step leaves its finding in the State; copying the pending values into the
    // record is the last act of Enrich.
    ASSERT_TRUE(p.fe->EnrichSiteMarketID(*r, st).has_value());
    EXPECT_EQ(st.SiteMarketID, 7u);
  }
  {  // NullLookup finds none
    Pipeline p([](FlowEnrichmentOptions& o) {
      o.ifc_resolver = std::make_shared<interfaces::NullLookup>();
    });
    State st;
    zyflow::Record r = FlowRecord();
    // Enrich shows that nothing was written into the record, and the direct call below shows that
    // the State's id stays 0.
    ASSERT_TRUE(p.fe->Enrich(r).has_value());
    ASSERT_TRUE(p.fe->EnrichSiteMarketID(*r, st).has_value());
    EXPECT_EQ(st.SiteMarketID, 0u);
    EXPECT_THAT(Customs(*r), IsEmpty());
  }
  {  // no column: logged once, counted each time, the record goes on
    // An empty catalogue leaves the step without a column id to write under, although the lookup
    // still knows market 7.
    Pipeline p([](FlowEnrichmentOptions& o) { o.custom_columns = customs::NewCustomColumn({}); });
    for (int i = 0; i < 2; ++i) {
      zyflow::Record r = FlowRecord();
      ASSERT_TRUE(p.fe->Enrich(r).has_value());
      EXPECT_THAT(Customs(*r), IsEmpty());
    }
    EXPECT_EQ(p.log.Count("site_market_id not found in custom column lookup for 110"), 1);
    EXPECT_EQ(RegisteredCount("client_MissingMarketId" + p.tags), 2);
  }
}

// Geography source that answers from a table of 16-byte keys and records what it was asked.
class FakeGeo final : public GeoLookup {
 public:
  std::map<std::vector<uint8_t>, GeoResult> table;
  // Mutable because the lookup is const. The vector has no lock, so this fake suits tests that
  // enrich from one thread.
  mutable std::vector<std::vector<uint8_t>> asked;
  GeoResult SearchBestFromHostGeo(std::span<const uint8_t> address) const override {
    std::vector<uint8_t> key(address.begin(), address.end());
    asked.push_back(key);
    auto it = table.find(key);
    // A default GeoResult is the "no match" answer the interface asks for: country "--", region 0,
    // city 0.
    return it == table.end() ? GeoResult{} : it->second;
  }
};

// Without a geography source just an unset country is replaced: the source country goes from 0 to
// "--", while the destination's 840 and the region 5 stay.
TEST(EnrichTest, GeoWithoutTableMarksUnknownCountries) {
  Pipeline p;
  zyflow::Record r = FlowRecord();
  r->SetDstGeo(840);
  r->SetSrcGeoRegion(5);
  ASSERT_TRUE(p.fe->Enrich(r).has_value());
  EXPECT_EQ(r->SrcGeo(), NotLoadedCountry);
  EXPECT_EQ(r->DstGeo(), 840u);
  EXPECT_EQ(r->SrcGeoRegion(), 5u);
}

TEST(EnrichTest, GeoLooksUpMappedIPv4OrIPv6Bytes) {
  // The IPv4-mapped form: ten zero bytes, two 0xFF bytes, then 0xC0000201 with its high byte
  // first, which is 192, 0, 2, 1.
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  auto geo = std::make_shared<FakeGeo>();
  geo->table[mapped] = {0x5553, 6, 7};
  geo->table[v6] = {0x4445, 8, 9};
  Pipeline p([&](FlowEnrichmentOptions& o) { o.geo = geo; });

  struct Case {
    const char* name;
    uint32_t src_geo;  // country on the record before
    uint32_t src_v4;
    std::vector<uint8_t> src_v6;
    GeoResult want;
    bool looked_up;
  };
  // The first case sets both address kinds and expects the IPv4 answer, so IPv4 wins. In the
  // no-match case the region and city go from 1 to 0, because the result is written as a whole; in
  // the last case a known country prevents the lookup and both keep their 1.
  const Case cases[] = {
      {"IPv4 as mapped key", 0, 0xC0000201, v6, {0x5553, 6, 7}, true},
      {"IPv6 when no IPv4", 0, 0, v6, {0x4445, 8, 9}, true},
      {"\"--\" is looked up again", NotLoadedCountry, 0, v6, {0x4445, 8, 9}, true},
      {"no match writes all three", 0, 0x0A000001, {}, {NotLoadedCountry, 0, 0}, true},
      {"a country is kept", 0x4652, 0xC0000201, {}, {0x4652, 1, 1}, false},
  };
  for (const Case& c : cases) {
    // The source is shared by the cases, so its list has to start empty for the count below to
    // belong to this record.
    geo->asked.clear();
    zyflow::Record r = FlowRecord();
    r->SetSrcGeo(c.src_geo);
    r->SetSrcGeoRegion(1);
    r->SetSrcGeoCity(1);
    r->SetIpv4SrcAddr(c.src_v4);
    r->SetIpv6SrcAddr(c.src_v6);
    // A known destination country means no lookup for that side, which leaves at most one entry in
    // the list, the source's.
    r->SetDstGeo(0x4652);  // destination side stays out of it
    ASSERT_TRUE(p.fe->Enrich(r).has_value());
    EXPECT_EQ(r->SrcGeo(), c.want.country) << c.name;
    EXPECT_EQ(r->SrcGeoRegion(), c.want.region) << c.name;
    EXPECT_EQ(r->SrcGeoCity(), c.want.city) << c.name;
    EXPECT_EQ(geo->asked.size(), c.looked_up ? 1u : 0u) << c.name;
  }
}

// A step from outside the package that counts its calls and may fail.
class CountingStep final : public BGPStep {
 public:
  mutable std::atomic<int> calls{0};
  bool fail = false;
  platform::Status Enrich(zyflow::BVF record, State& state) const override {
    ++calls;
    // Added before the possible failure, so a test can tell that values collected by a failing
    // step are discarded, unlike the change made to the record on the next line.
    state.Customs.AddId(900, uint32_t{1});
    record.SetSrcAs(64500);
    if (fail) return platform::Fail("step failed");
    return {};
  }
  std::string GetStatus() const override { return " - BGP: custom\n"; }
};

TEST(EnrichTest, DispatchByAppProtocol) {
  auto bgp = std::make_shared<CountingStep>();
  auto ue = std::make_shared<CountingStep>();
  auto transport = std::make_shared<CountingStep>();
  struct Case {
    std::optional<uint32_t> app;  // none: never written
    bool is_agent;
    bool flow_path;       // VLAN, route, geo, interfaces, ultimate exit
    bool counter_path;    // interfaces and utilisation
    bool transport_step;  // the transport-address step
  };
  // An unset protocol is treated like 0. The low bits of 0x80000005 are 5, yet it takes the flow
  // path, so the choice must rest on the whole value. Protocols 5 and 6 reach the interface step
  // just when is_agent is false, and 7, 15, 17 and 25 get the common steps alone.
  const Case cases[] = {
      {std::nullopt, true, true, false, false},
      {0, true, true, false, false},
      {4, true, true, false, false},
      {26, true, true, false, false},
      {0x80000005, true, true, false, false},  // top bit set counts as flow
      {5, true, false, false, false},
      {6, true, false, false, false},
      {5, false, false, true, false},
      {6, false, false, true, false},
      {16, true, false, false, true},
      {7, true, false, false, false},
      {15, true, false, false, false},
      {17, true, false, false, false},
      {25, true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.app ? std::to_string(*c.app) + (c.is_agent ? " agent" : "") : "unset");
    Pipeline p([&](FlowEnrichmentOptions& o) {
      o.bgp = bgp;
      o.ultimate_exit = ue;
      o.transport_address = transport;
      o.is_agent = c.is_agent;
    });
    // The three steps outlive the cases, so their counts are reset; the meters need no reset
    // because each case builds its own Pipeline.
    bgp->calls = ue->calls = transport->calls = 0;
    zyflow::Record r = FlowRecord(100, c.app);
    ASSERT_TRUE(p.fe->Enrich(r).has_value());
    EXPECT_EQ(bgp->calls, c.flow_path ? 1 : 0);
    EXPECT_EQ(ue->calls, c.flow_path ? 1 : 0);
    // Stands in for a call count of the geography step: with no source configured, its trace is
    // the unset country turning into "--".
    EXPECT_EQ(r->SrcGeo(), c.flow_path ? NotLoadedCountry : 0u);
    // The interface step counts a record in its total whether or not metadata is found, so 1 shows
    // that it ran, for flow and counter records alike.
    EXPECT_EQ(p.meters.Total(), c.flow_path || c.counter_path ? 1 : 0);
    EXPECT_EQ(transport->calls, c.transport_step ? 1 : 0);
    // The common steps ran for every kind.
    EXPECT_EQ(r->SampledPacketSize(), 1500u);
  }
}

TEST(EnrichTest, StepErrorEndsEnrichWithoutWritingValues) {
  auto bgp = std::make_shared<CountingStep>();
  bgp->fail = true;
  auto ue = std::make_shared<CountingStep>();
  Pipeline p([&](FlowEnrichmentOptions& o) {
    o.bgp = bgp;
    o.ultimate_exit = ue;
  });
  zyflow::Record r = FlowRecord();
  auto status = p.fe->Enrich(r);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().What(), "step failed");
  EXPECT_EQ(r->SrcAs(), 64500u);  // the failing step's own change stays
  EXPECT_EQ(r->SrcGeo(), 0u);     // later steps did not run
  EXPECT_EQ(ue->calls, 0);
  // Neither the step's own value 900 nor the site market found earlier is present, because the
  // error returns before the collected values are written.
  EXPECT_THAT(Customs(*r), IsEmpty());
}

TEST(EnrichTest, UnknownAppProtocolIsLoggedOncePerProcess) {
  constexpr uint32_t kUnknown = 27;  // no other test uses it
  Pipeline a;
  Pipeline b;  // a second device: the value was already reported
  constexpr int kThreads = 8;
  constexpr int kPerThread = 50;
  // Releases the eight threads together, so that their first sightings of the value compete to be
  // the one that is logged.
  std::barrier start(kThreads);
  std::atomic<int> ok{0};
  std::atomic<int> with_market{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // The thread number is captured by value because the loop goes on changing it; even threads
      // use the first device, odd ones the second.
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kPerThread; ++i) {
          zyflow::Record r = FlowRecord(100, kUnknown);
          Pipeline& p = (t % 2 == 0) ? a : b;
          if (p.fe->Enrich(r).has_value()) ++ok;
          // An unknown protocol does not cost the record its common steps: the site market is
          // still found and written.
          if (Customs(*r) == std::vector<std::pair<uint32_t, uint64_t>>{{kSiteMarketCol, 7}}) {
            ++with_market;
          }
        }
      });
    }
  }
  EXPECT_EQ(ok, kThreads * kPerThread);
  EXPECT_EQ(with_market, kThreads * kPerThread);
  // Either device may report first, so the lines of both logs are added up. The threads have been
  // joined by now, as the jthreads were destroyed at the end of the block above.
  const int lines = a.log.Count("unknown app_protocol") + b.log.Count("unknown app_protocol");
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(a.log.Count(R"("app_protocol":27)") + b.log.Count(R"("app_protocol":27)"), 1);
}

TEST(GetStatusTest, ExactText) {
  Pipeline p;
  auto& m = *p.meters.set;
  m.InterfaceEnrichment.TotalFlows->Mark(50);
  m.InterfaceEnrichment.ValidFlows->Mark(5);
  m.InterfaceEnrichment.MissingMetadataFlows->Mark(45);
  m.UEEnrichment.EnrichedFlows->Mark(1);
  m.BGPEnrichment.Lookups->Mark(64);
  m.BGPEnrichment.NoRoute->Mark(9);
  p.meters.Tick();
  // The expected rates are the marks divided by 5: 50 gives 10.00 and 1 gives 0.20. The route line
  // cuts to whole numbers instead of rounding, so 64 / 5 = 12.8 shows as 12 and 9 / 5 = 1.8 as 1.
  EXPECT_EQ(p.fe->GetStatus(),
            "Enrichment: \n"
            " - BGP: Lookups: 12, NoRoute: 1, Errors: 0\n"
            "* InterfaceEnrichmentTotalFlows Rate1: 10.00. Rate15: 10.00\n"
            "* InterfaceEnrichmentValidFlows Rate1: 1.00. Rate15: 1.00\n"
            "* InterfaceEnrichmentMissingMetadataFlows Rate1: 9.00. Rate15: 9.00\n"
            "* InterfaceEnrichmentUEInterfaceEnrichedFlows Rate1: 0.20. Rate15: 0.20\n");

  // With a route step configured, its own text takes the place of the line built from the device's
  // route meters.
  Pipeline with_step([](FlowEnrichmentOptions& o) { o.bgp = std::make_shared<CountingStep>(); });
  EXPECT_EQ(with_step.fe->GetStatus(),
            "Enrichment: \n"
            " - BGP: custom\n"
            "* InterfaceEnrichmentTotalFlows Rate1: 0.00. Rate15: 0.00\n"
            "* InterfaceEnrichmentValidFlows Rate1: 0.00. Rate15: 0.00\n"
            "* InterfaceEnrichmentMissingMetadataFlows Rate1: 0.00. Rate15: 0.00\n"
            "* InterfaceEnrichmentUEInterfaceEnrichedFlows Rate1: 0.00. Rate15: 0.00\n");
}

TEST(ProcessParsedRecordTest, DropsForeignAndBadRecords) {
  Pipeline p;
  struct Case {
    uint32_t device;
    uint32_t rate;
    bool forward;
  };
  // The device id is compared before anything else, so the fourth record, foreign and with a bad
  // rate, counts as foreign alone. That makes three foreign records and one rate overflow, the
  // last record's.
  const Case cases[] = {
      {110, 100, true},       {111, 100, false},  // another device
      {0, 100, false},                            // no device
      {111, 21474837, false},  // another device: not enriched, not counted as a bad rate
      {110, 21474837, false},
  };
  for (const Case& c : cases) {
    zyflow::Record r = FlowRecord(c.rate);
    r->SetDeviceId(c.device);
    EXPECT_EQ(ProcessParsedRecord(*p.fe, common::DeviceID{110}, r, p.log.logger), c.forward)
        << c.device << " " << c.rate;
  }
  // Logged once, with the first record's device id; every foreign record is counted.
  EXPECT_EQ(p.log.Count("Received traffic for a device that does not match the current device"), 1);
  EXPECT_EQ(p.log.Count(R"("mismatched_device_id":111)"), 1);
  EXPECT_EQ(RegisteredCount("client_ForeignDeviceRecords" + p.tags), 3);
  EXPECT_EQ(RegisteredCount("client_SampleRateOverflows" + p.tags), 1);
}

TEST(MeterTallyTest, MarksOnFlushWhatEachRecordWouldHaveMarked) {
  // No site-market column, and metadata for input port 1 only.
  Pipeline p([](FlowEnrichmentOptions& o) { o.custom_columns = customs::NewCustomColumn({}); });
  // Port 1 is the one port with metadata, so a record counts as valid exactly when its input port
  // is 1.
  p.lookup->ports[{110, 1}] = MakeInterface(1, 2, 0, 1000);
  const std::string market = "client_MissingMarketId" + p.tags;
  const auto batch = [&](MeterTally& tally, const std::vector<uint32_t>& input_ports) {
    for (uint32_t port : input_ports) {
      zyflow::Record r = FlowRecord();
      r->SetInputPort(port);
      // A failed assertion here leaves the lambda, not the test, so the checks after the call
      // still run.
      ASSERT_TRUE(
          ProcessParsedRecord(*p.fe, common::DeviceID{110}, *r, r.message(), p.log.logger, &tally));
    }
  };
  {
    MeterTally tally(*p.fe);
    // Ports 1, 5, 1, 6, 7 make five flows, two valid and three without metadata. All five lack the
    // market column: the first is marked at once through the logger, and the other four wait in
    // the tally.
    batch(tally, {1, 5, 1, 6, 7});
    // Nothing marked yet but the first missing column, whose line is written at once.
    EXPECT_EQ(p.meters.Total(), 0);
    EXPECT_EQ(RegisteredCount(market), 1);
    EXPECT_EQ(p.log.Count("site_market_id not found in custom column lookup for 110"), 1);
    // Hands over the sums and starts again from zero; otherwise the flush at the end of the block
    // would mark the first five records twice.
    tally.Flush();
    EXPECT_EQ(p.meters.Total(), 5);
    EXPECT_EQ(p.meters.Valid(), 2);
    EXPECT_EQ(p.meters.Missing(), 3);
    EXPECT_EQ(RegisteredCount(market), 5);
    batch(tally, {1, 9});
  }  // the rest is marked when the tally goes
  // The second batch adds ports 1 and 9: 5 + 2 = 7 flows, 2 + 1 = 3 valid and 3 + 1 = 4 without
  // metadata. The tally had to go out of scope first, since its destructor does this last flush.
  EXPECT_EQ(p.meters.Total(), 7);
  EXPECT_EQ(p.meters.Valid(), 3);
  EXPECT_EQ(p.meters.Missing(), 4);
  EXPECT_EQ(RegisteredCount(market), 7);
  EXPECT_EQ(p.log.Count("site_market_id not found in custom column lookup for 110"), 1);
}

}  // namespace
}  // namespace client::enrichment
