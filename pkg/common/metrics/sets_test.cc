/*
 * Checks the client and proxy metric sets against the real default registry: which names a factory
 * adds, where marks land, and that Unregister removes the names. The registry is shared by the
 * whole process, so a test finds its own metrics by a tag or id that the other tests do not use,
 * or by comparing the names before and after. Two tests also compare the arbiter's size, because a
 * vanished name alone does not show that its meter has left the arbiter.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "pkg/common/metrics/client_metrics.h"
#include "pkg/common/metrics/proxy_metrics.h"
#include "platform/zlog/writer.h"

namespace common::metrics {
namespace {

using ::testing::IsEmpty;

// Matches the tag anywhere in the name, so an empty tag returns every registered name.
std::set<std::string> NamesWith(std::string_view tag) {
  std::set<std::string> out;
  lm::DefaultRegistry().Each([&](const std::string& name, const lm::MetricPtr&) {
    if (name.find(tag) != std::string::npos) out.insert(name);
  });
  return out;
}

// The result is a set, so a base listed twice counts once; the size checks in the tests rely on
// this to catch a repeated entry.
std::set<std::string> WithSuffix(const std::vector<std::string>& bases, std::string_view suffix) {
  std::set<std::string> out;
  for (const std::string& b : bases) out.insert(b + std::string(suffix));
  return out;
}

// An item that did not come over HTTP, so marks made with it count on the direct side of a pair.
struct DirectItem final : Markable {
  bool HTTP() const override { return false; }
};

// Sends log lines to a string that no test reads, which keeps them off the stderr captured below.
Logger NoLog() { return Logger(std::make_shared<platform::zlog::StringWriter>()); }

TEST(ClientDeviceMetricsTest, RegistersTheDeviceNamesAndRemovesThemAll) {
  const std::string t = "^cid=1^device_subtype=x^did=2";
  const size_t arbiter_before = lm::DefaultArbiter()->Size();
  // A name registered twice would be reported on stderr, so the captured text has to stay empty.
  testing::internal::CaptureStderr();
  auto set = NewClientDeviceMetrics(NoLog(), t, "sflow", ClientLeaderMetrics{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

  // A metric's own ft tag stands before the device tags, so the first full name is
  // client_Pkts^ft=sflow^cid=1^device_subtype=x^did=2.
  std::vector<std::string> bases = {"client_Pkts^ft=sflow",
                                    "client_Pkts^ft=zyflow",
                                    "client_Pkts^ft=other",
                                    "client_Total^ft=sflow",
                                    "client_Total^ft=zyflow",
                                    "client_Total^ft=influx",
                                    "client_UserCpu",
                                    "client_SysCpu",
                                    "client_RawBacklog",
                                    "client_ParsedBacklog",
                                    "client_PackerBacklog",
                                    "client_FastDataBacklog",
                                    "client_HTTPBacklog",
                                    "client_OrigSampleRate",
                                    "client_NewSampleRate",
                                    "client_SampleRateAdjustment",
                                    "client_STErrors",
                                    "client_STSeen",
                                    "client_STInterfaceTotal",
                                    "client_STInterfaceChanged",
                                    "client_Sampled",
                                    "client_Unsampled",
                                    "client_ZyFlowTimestampOffset",
                                    "client_UEEnrichmentEnrichedFlows",
                                    "client_InterfaceEnrichmentTotalFlows",
                                    "client_InterfaceEnrichmentValidFlows",
                                    "client_InterfaceEnrichmentMissingMetadataFlows",
                                    "client_TransportAddressEnrichmentLocalAttempts",
                                    "client_TransportAddressEnrichmentLocalHits",
                                    "client_TransportAddressEnrichmentRemoteAttempts",
                                    "client_TransportAddressEnrichmentRemoteHits",
                                    "client_SNMPErrors",
                                    "client_SNMPBulkErrors",
                                    "client_SNMPSeen",
                                    "client_SNMPInterfaceTotal",
                                    "client_SNMPInterfaceChanged",
                                    "client_SNMPInterfaceDeleted",
                                    "client_SNMPInterfaceChurn",
                                    "client_SNMPCounterTime"};
  // The 6 stands between the common prefix and the rest of the name, as in
  // client_BGPEnrichment6Lookups.
  for (const char* s :
       {"Lookups", "6Lookups", "NoRoute", "6NoRoute", "VrfMatches", "LuMatches", "UnicastMatches",
        "6VrfMatches", "6LuMatches", "6UnicastMatches", "Errors"}) {
    bases.push_back(std::string("client_BGPEnrichment") + s);
  }
  // BGP and BGP6 have the same twelve suffixes, which gives 24 names.
  for (const char* p : {"client_BGP", "client_BGP6"}) {
    for (const char* s :
         {"Total", "Updates", "Withdrawals", "VrfTotal", "VrfUpdates", "VrfWithdrawals",
          "VrfRDUpdates", "VrfRDCollisions", "LuTotal", "LuUpdates", "LuWithdrawals", "Errors"}) {
      bases.push_back(std::string(p) + s);
    }
  }
  const std::set<std::string> want = WithSuffix(bases, t);
  // The 39 names spelled out, 11 for the BGP enrichment and 24 for the two BGP groups make 74.
  ASSERT_EQ(want.size(), 74u);
  EXPECT_EQ(NamesWith(t), want);

  // Marks land on the registered meters; per-protocol and deferred meters appear on first use.
  set->UDPPkts->Mark(1);
  // The lookup returns the meter already registered under this name. Had UDPPkts been registered
  // under another one, a fresh meter with count 0 would come back.
  EXPECT_EQ(lm::GetOrRegisterMeter("client_Pkts^ft=sflow" + t)->Count(), 1);
  // Marks 10 for app protocol 3. This adds to the total and, as the first mark for that protocol,
  // registers a client_DownsampleFPS name tagged with it.
  set->TotalFlowsOut->MarkAppProtocol(3, 10);
  set->BGP6.BGPBadAdverts->LogOnceAndUpdateMetric("bad");
  EXPECT_EQ(set->TotalFlowsOut->Count(), 10);
  EXPECT_TRUE(NamesWith(t).contains("client_DownsampleFPS" + t + "^app_protocol=3"));
  EXPECT_TRUE(NamesWith(t).contains("client_BGP6BadAdverts" + t));
  EXPECT_FALSE(NamesWith(t).contains("client_BGPBadAdverts" + t));
  // The 74 names from the start plus the two that first use has added. The BGP twin of the BGP6
  // meter was not used, so it is still absent.
  EXPECT_EQ(NamesWith(t).size(), 76u);

  // Has to remove the two late names as well as the 74 registered at the start.
  set->Unregister();
  EXPECT_THAT(NamesWith(t), IsEmpty());
  EXPECT_EQ(lm::DefaultArbiter()->Size(), arbiter_before);
  EXPECT_EQ(set->TotalFlowsOut->Count(), 10);  // in-process readings still work
}

TEST(ClientDeviceMetricsTest, ZyflowClientsTagTheirFlowTypeNull) {
  const std::string t = "^cid=3^device_subtype=y^did=4";
  testing::internal::CaptureStderr();
  auto set = NewClientDeviceMetrics(NoLog(), t, "zyflow", ClientLeaderMetrics{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no duplicate with ^ft=zyflow
  // Tagged with its own flow type, this client's meter would get the same name as the fixed
  // ^ft=zyflow meter. The null tag keeps the two apart, so the count is still 74.
  EXPECT_TRUE(NamesWith(t).contains("client_Pkts^ft=null" + t));
  EXPECT_TRUE(NamesWith(t).contains("client_Pkts^ft=zyflow" + t));
  EXPECT_EQ(NamesWith(t).size(), 74u);
  set->Unregister();
  EXPECT_THAT(NamesWith(t), IsEmpty());
}

TEST(ClientDeviceMetricsTest, LeaderMetersAreMarkedThrough) {
  const std::string t = "^cid=5^device_subtype=z^did=6";
  ClientLeaderMetrics leader;
  // Only UDPPkts gets a leader meter. Its Mark(2) must show in both counts, while HTTPPkts has to
  // work with its parent left unset.
  leader.UDPPkts = lm::NewMeter();
  auto set = NewClientDeviceMetrics(NoLog(), t, "ipfix", leader);
  set->UDPPkts->Mark(2);
  set->HTTPPkts->Mark(1);  // no parent given for this one
  EXPECT_EQ(leader.UDPPkts->Count(), 2);
  EXPECT_EQ(set->UDPPkts->Count(), 2);
  set->Unregister();

  ClientLeaderMetrics empty;
  empty.Unregister();  // nothing to remove, nothing fails
}

TEST(ClientSnmpMetricsTest, EmptyTagsGiveBareNames) {
  // Without tags nothing is appended, so the lookups below use the plain names.
  auto snmp = NewClientSnmpMetrics("");
  for (const char* name :
       {"client_SNMPErrors", "client_SNMPBulkErrors", "client_SNMPSeen",
        "client_SNMPInterfaceTotal", "client_SNMPInterfaceChanged", "client_SNMPInterfaceDeleted",
        "client_SNMPInterfaceChurn", "client_SNMPCounterTime"}) {
    EXPECT_NE(lm::Get(name), nullptr) << name;
  }
  snmp.Unregister();
  // This search is not tied to one set: client_SNMP names left behind by an earlier test would
  // also make it fail.
  EXPECT_THAT(NamesWith("client_SNMP"), IsEmpty());
}

TEST(ProxyDeviceMetricsTest, RegistersTheDeviceNamesAndRemovesThemAll) {
  const size_t arbiter_before = lm::DefaultArbiter()->Size();
  auto set = NewProxyDeviceMetrics(1001, 2002, 7, "UDP");
  const std::string d = "^cid=1001^ft=UDP^did=2002^planid=7";
  EXPECT_EQ(ProxyDeviceTags(1001, 2002, 7, "UDP"), d);

  // These two names use the ProxyDeviceTags order, with ft before did. The pairs below have their
  // tags in key order, with did before ft.
  std::set<std::string> want = {"proxy_MaxFPS" + d, "proxy_SampleRateAdjustment" + d};
  for (const char* base :
       {"proxy_MessagesOut", "proxy_MessagesDropped", "proxy_MessagesDroppedAtShutdown",
        "proxy_FlowsIn", "proxy_FlowsOut", "proxy_MessagesDiscard", "proxy_MessagesOversized",
        "proxy_FlowsDiscard", "proxy_MessagesInvalid", "proxy_MessagesIgnored", "proxy_Sampled",
        "proxy_Unsampled"}) {
    // Twelve bases with two ft values each give 24 names, and the two above make 26.
    for (const char* ft : {"UDP", "HTTP/zyflow"}) {
      want.insert(std::string(base) + "^cid=1001^did=2002^ft=" + ft + "^planid=7");
    }
  }
  ASSERT_EQ(want.size(), 26u);
  EXPECT_EQ(NamesWith("2002"), want);

  // The first mark for app protocol 0 registers both names of its pair, the HTTP one too, although
  // the item is direct.
  set->InPackets->Mark(0, 1, DirectItem());
  set->OutFlows->Mark(40, DirectItem());
  // A pair splits its marks by the item's transport, so all 40 land on the direct meter and the
  // HTTP meter stays at 0.
  EXPECT_EQ(set->OutFlows->direct()->Count(), 40);
  EXPECT_EQ(set->OutFlows->http()->Count(), 0);
  auto names = NamesWith("2002");
  EXPECT_TRUE(names.contains("proxy_MessagesIn^app_protocol=0^cid=1001^did=2002^ft=UDP^planid=7"));
  EXPECT_TRUE(
      names.contains("proxy_MessagesIn^app_protocol=0^cid=1001^did=2002^ft=HTTP/zyflow^planid=7"));
  EXPECT_FALSE(names.contains("proxy_FlowTypeFlaps" + d));
  set->FlowTypeFlaps->Mark(1);
  // 26 names from the start, two for app protocol 0 and one for the flap meter.
  EXPECT_EQ(NamesWith("2002").size(), 29u);

  set->Unregister();
  EXPECT_THAT(NamesWith("2002"), IsEmpty());
  EXPECT_EQ(lm::DefaultArbiter()->Size(), arbiter_before);
}

TEST(ProxyMetricsTest, ProxyWideNamesAndMarks) {
  // The second pass registers the same names again, so it also depends on the first having removed
  // its own. Leftovers would already be in before and would be missing from added.
  for (bool with_utilization : {false, true}) {
    SCOPED_TRACE(with_utilization);
    // These names carry no device tag to search for, so the new ones are found by comparing with a
    // snapshot.
    std::set<std::string> before = NamesWith("");
    auto m = NewProxyMetrics(with_utilization);
    std::set<std::string> added;
    for (const std::string& n : NamesWith("")) {
      if (!before.contains(n)) added.insert(n);
    }
    std::set<std::string> want = {"Total",
                                  "TotalGood",
                                  "TotalFail",
                                  "TotalUnknown",
                                  "UnknownQueue",
                                  "Clients",
                                  "DroppedUdp",
                                  "DroppedHttp",
                                  "DroppedUnk",
                                  "SNMPApiError",
                                  "TCPMessagesIn^tcprec=1",
                                  "TCPMessagesIn^tcprec=2"};
    // The expected set grows from 12 names to 16 with the gauges.
    if (with_utilization) {
      want.insert(
          {"proxy_MemTotalMB", "proxy_MemAvailMB", "proxy_MemAvailMBAvg", "proxy_CpuUsagePerc"});
    }
    EXPECT_EQ(added, want);

    m->MarkGood();
    m->MarkGood();
    m->MarkFail();
    m->AddClient();
    EXPECT_EQ(m->Goods->Count(), 2);
    EXPECT_EQ(m->Fails->Count(), 1);
    // Good and failed marks both count towards the total: 2 + 1 = 3.
    EXPECT_EQ(m->Total->Count(), 3);
    EXPECT_EQ(m->Clients->Count(), 1);
    m->Unregister();
    EXPECT_EQ(NamesWith(""), before);
  }
}

}  // namespace
}  // namespace common::metrics
