#include "pkg/flow/ipfix2/ipfix2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "netflow/ipfix/wire_builder.h"
#include "pkg/common/flowadaptor/testing.h"
#include "pkg/flow/ipfix2/test_wire.h"
#include "platform/zlog/writer.h"

namespace flow::ipfix2 {
namespace {

using common::flowadaptor::testing::DecodeAll;
using netflow::ipfix::SpecifierSpec;
using netflow::ipfix::TemplateSpec;
using netflow::ipfix::WireBuilder;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::Rec;
using testing::V9Builder;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kExport = 1'700'000'000;

const customs::ColumnMap kColumns = {
    {"dscp", 1},
    {"flow_start_timestamp", 2},
    {"flow_end_timestamp", 3},
    {"flow_duration", 4},
    {"device_sample_rate", 5},
    {"ipv6_flow_label", 6},
    {"DST_SR_SIDPATH", 7},
    {"EXT_ICMP", 20},
    {"EXT_OCTETS", 21},
    {"EXT_BITS", 22},
    {"EXT_BITS_NONE", 23},
    {"EXT_REVERSE", 24},
    {"EXT_RAW", 25},
    {"EXT_TEXT", 26},
};

common::util::ExtensibleColumn Col(std::string name, uint32_t enterprise, uint16_t field,
                                   bool bitfield = false, uint8_t low = 0, uint8_t high = 0) {
  common::util::ExtensibleColumn c;
  c.ColumnName = std::move(name);
  c.Enterprise = enterprise;
  c.Field = field;
  c.Bitfield = bitfield;
  c.Low = low;
  c.High = high;
  return c;
}

// A configuration whose catalogue is `catalogue` and whose extensible columns are `columns`, of
// the ids in `ids` (which may name columns the catalogue lacks).
Config ConfigWith(const customs::ColumnMap& catalogue, const customs::ColumnMap& ids,
                  std::vector<common::util::ExtensibleColumn> columns) {
  Config c;
  c.CustomCols = customs::NewCustomColumn(catalogue);
  c.ExtensibleCols = common::util::NewExtensibleColumnSet(
      std::move(columns), common::util::CustomColumnMap(ids.begin(), ids.end()),
      platform::zlog::Logger());
  c.ConfiguredSampleRate = 10;
  return c;
}

std::shared_ptr<const common::util::ExtensibleColumnSet> Extensible() {
  auto col = [](std::string name, uint32_t enterprise, uint16_t field, bool bitfield = false,
                uint8_t low = 0, uint8_t high = 0) {
    return Col(std::move(name), enterprise, field, bitfield, low, high);
  };
  common::util::CustomColumnMap ids(kColumns.begin(), kColumns.end());
  return common::util::NewExtensibleColumnSet(
      {col("EXT_ICMP", 0, 176), col("EXT_OCTETS", 0, 85), col("EXT_BITS", 0, 90, true, 4, 8),
       col("EXT_BITS_NONE", 0, 90, true, 8, 8), col("EXT_RAW", 0, 90), col("EXT_TEXT", 0, 82),
       col("EXT_REVERSE", 29305, 1)},
      ids, platform::zlog::Logger());
}

// An adaptor with a captured log, a fixed clock and meters under tags of its own.
struct Fixture {
  explicit Fixture(std::string tags, uint32_t rate = 10, bool juniper = false, bool plans = true)
      : Fixture(std::move(tags), [&] {
          Config c;
          c.CustomCols = customs::NewCustomColumn(kColumns);
          c.ExtensibleCols = Extensible();
          c.ConfiguredSampleRate = rate;
          c.JuniperODScopedSamplers = juniper;
          c.DecodePlans = plans;
          return c;
        }()) {}
  // With columns of the test's own; the clock is fixed here.
  Fixture(std::string tags, Config c) : tags(std::move(tags)) {
    c.Now = [] { return int64_t{1'700'000'000'123'456'789}; };
    c.LogNow = [clock = log_clock] {
      return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(clock->load()));
    };
    // A limit of lines per call site of the fixture's own, so that the decoders of earlier
    // tests in the process have not spent it.
    auto made = NewIPFix(kit::v1::logger::Logger(log, kit::v1::logger::Level::kInfo)
                             .WithLineNet(std::make_shared<platform::zlog::LineNet>()),
                         this->tags, std::move(c));
    EXPECT_TRUE(made.has_value());
    ipfix = std::move(*made);
  }

  int64_t Meter(std::string_view base) const {
    return common::metrics::DeferredMeter("client_" + std::string(base) + tags).Count();
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& line : log->Lines()) out.push_back(nlohmann::json::parse(line).value("m", ""));
    return out;
  }
  // The messages other than the template lines.
  std::vector<std::string> Faults() const {
    std::vector<std::string> out;
    for (auto& m : Messages()) {
      if (m != "received new template" && m != "received modified template") out.push_back(m);
    }
    return out;
  }
  std::vector<nlohmann::json> Decode(const Bytes& datagram, bool* accepted = nullptr) {
    auto r = DecodeAll(*ipfix, datagram);
    if (accepted != nullptr) *accepted = r.accepted;
    std::vector<nlohmann::json> out;
    for (auto& rec : r.records) out.push_back(nlohmann::json::parse(*rec->MarshalJSON()));
    return out;
  }

  // Moves the clock of the throttled lines past their interval.
  void NextLogInterval() { *log_clock += 10; }

  std::string tags;
  std::shared_ptr<platform::zlog::StringWriter> log =
      std::make_shared<platform::zlog::StringWriter>();
  std::shared_ptr<std::atomic<int64_t>> log_clock = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<IPFix> ipfix;
};

// A record's custom values by column id, each as its JSON value.
std::map<uint32_t, nlohmann::json> CustomsOf(const nlohmann::json& record) {
  std::map<uint32_t, nlohmann::json> out;
  if (record["custom"].is_null()) return out;
  for (const auto& c : record["custom"]) out[c["id"].get<uint32_t>()] = c["value"];
  return out;
}

// The base fields every data record here carries: addresses and bytes.
const std::vector<SpecifierSpec> kBase = {{8, 4}, {12, 4}, {1, 8}};
Rec Base(uint32_t src = 0x0A010203, uint32_t dst = 0x0A000002, uint64_t bytes = 1000) {
  Rec r;
  r.U32(src).U32(dst).U64(bytes);
  return r;
}

// An IPFIX message of a template (base fields + `extra`) and one data record.
Bytes Ipfix(const std::vector<SpecifierSpec>& extra, const Rec& record, uint32_t odid = 1) {
  std::vector<SpecifierSpec> fields = kBase;
  fields.insert(fields.end(), extra.begin(), extra.end());
  return WireBuilder(odid, kExport).TemplateSet({{256, fields}}).DataSet(256, record).Finish();
}

TEST(NewIPFix, RefusesARateOfZero) {
  Config c;
  auto made = NewIPFix(kit::v1::logger::Logger(), "", c);
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error().What(), "configured sample rate must be greater than zero, but got 0");
}

TEST(Decode, TemplatesFirstThenDataOnTheFastPathAndTheLibraryPathAlike) {
  // The same records decoded from a data-only datagram (plan) and from one that also carries
  // the template (library) must be equal.
  const std::vector<SpecifierSpec> fields = {
      {8, 4},  {12, 4}, {1, 4},  {2, 8},  {4, 1},  {7, 2},  {11, 2}, {10, 4}, {14, 4}, {6, 1},
      {16, 4}, {17, 4}, {15, 4}, {56, 6}, {80, 6}, {58, 2}, {59, 2}, {9, 1},  {13, 1}};
  Rec r;
  r.U32(0x0A010203).U32(0xC0A80A14).U32(3456).U64(12).U8(6).U16(51000).U16(443).U32(3).U32(7);
  r.U8(0x1B).U32(64512).U32(15169).U32(0x0A0000FE);
  r.Bytes({2, 0, 0, 0, 0, 1}).Bytes({2, 0, 0, 0, 0, 2}).U16(100).U16(200).U8(24).U8(33 - 17);
  Bytes data_only = WireBuilder(1, kExport).DataSet(256, r).DataSet(256, r).Finish();
  Bytes with_template =
      WireBuilder(1, kExport).TemplateSet({{256, fields}}).DataSet(256, r).DataSet(256, r).Finish();

  Fixture f("^t=paths");
  bool accepted = false;
  EXPECT_THAT(f.Decode(WireBuilder(1, kExport).TemplateSet({{256, fields}}).Finish(), &accepted),
              IsEmpty());
  EXPECT_TRUE(accepted);
  auto fast = f.Decode(data_only, &accepted);
  EXPECT_TRUE(accepted);
  auto slow = f.Decode(with_template);
  ASSERT_EQ(fast.size(), 2u);
  EXPECT_EQ(fast, slow);

  const auto& j = fast[0];
  EXPECT_EQ(j["ipv4SrcAddr"], 0x0A010203);
  EXPECT_EQ(j["ipv4DstAddr"], 0xC0A80A14);
  EXPECT_EQ(j["inBytes"], 3456);
  EXPECT_EQ(j["inPkts"], 12);
  EXPECT_EQ(j["protocol"], 6);
  EXPECT_EQ(j["l4SrcPort"], 51000);
  EXPECT_EQ(j["l4DstPort"], 443);
  EXPECT_EQ(j["inputPort"], 3);
  EXPECT_EQ(j["outputPort"], 7);
  EXPECT_EQ(j["tcpFlags"], 0x1B);
  EXPECT_EQ(j["srcAs"], 64512);
  EXPECT_EQ(j["dstAs"], 15169);
  EXPECT_EQ(j["ipv4NextHop"], 0x0A0000FE);
  EXPECT_EQ(j["srcEthMac"], 0x020000000001);
  EXPECT_EQ(j["dstEthMac"], 0x020000000002);
  EXPECT_EQ(j["vlanIn"], 100);
  EXPECT_EQ(j["vlanOut"], 200);
  EXPECT_EQ(j["srcRouteLength"], 24);
  EXPECT_EQ(j["srcRoutePrefix"], 0x0A010200);
  EXPECT_EQ(j["dstRouteLength"], 16);
  EXPECT_EQ(j["dstRoutePrefix"], 0xC0A80000);
  EXPECT_EQ(j["appProtocol"], 0xFFFFFFFFu);
  EXPECT_EQ(j["timestampNano"], 1'700'000'000'123'456'789);
  EXPECT_EQ(j["sampleRate"], 0);
}

TEST(Decode, NotAcceptedDatagrams) {
  Fixture f("^t=rejected");
  Bytes v5(24 + 48, 0);
  v5[1] = 5;
  v5[3] = 1;
  bool accepted = true;
  EXPECT_THAT(f.Decode(v5, &accepted), IsEmpty());
  EXPECT_FALSE(accepted);
  Bytes truncated = WireBuilder(1, kExport).TemplateSet({{256, kBase}}).Finish();
  truncated.resize(truncated.size() - 3);
  EXPECT_THAT(f.Decode(truncated, &accepted), IsEmpty());
  EXPECT_FALSE(accepted);
  EXPECT_EQ(f.Meter(kMeterBadMessageType), 1);
  EXPECT_EQ(f.Meter(kMeterParseFailed), 1);
  auto m = f.Faults();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_THAT(m[0],
              ::testing::StartsWith(
                  "ipfix parser found an unexpected message of type netflow5.Packet: [0 5 0 1"));
  EXPECT_THAT(m[1], ::testing::StartsWith("ipfix parser failed to decode a message: "));
}

TEST(Decode, AppendsToTheGroupAndTakesBackDroppedRecords) {
  // One group across datagrams, as the client fills it: a datagram's records go after those
  // already there, a record dropped after it was started (no destination; a bad field) leaves
  // nothing, and a rejected datagram leaves the group as it was. Plans and library alike.
  const std::vector<SpecifierSpec> no_dst = {{8, 4}, {1, 8}};
  const std::vector<SpecifierSpec> bad_mask = {{8, 4}, {12, 4}, {1, 8}, {9, 1}};
  auto templates =
      WireBuilder(1, kExport).TemplateSet({{256, kBase}, {257, no_dst}, {258, bad_mask}}).Finish();
  auto data = WireBuilder(1, kExport)
                  .DataSet(256, Base(1, 2, 100))
                  .DataSet(257, Rec().U32(1).U64(5))
                  .DataSet(258, Base(1, 2, 7).U8(33))
                  .DataSet(256, Base(3, 4, 300))
                  .Finish();
  Bytes v5(24 + 48, 0);
  v5[1] = 5;
  v5[3] = 1;
  for (bool plans : {true, false}) {
    SCOPED_TRACE(plans ? "plans" : "library");
    Fixture f(plans ? "^t=group_plans" : "^t=group_library", 10, false, plans);
    common::flowadaptor::RecordGroup group;
    ASSERT_TRUE(f.ipfix->Decode(templates, group));
    ASSERT_TRUE(f.ipfix->Decode(data, group));
    ASSERT_TRUE(f.ipfix->Decode(data, group));
    EXPECT_FALSE(f.ipfix->Decode(v5, group));
    std::vector<uint64_t> bytes;
    for (const auto& e : group.entries()) bytes.push_back(e.record.InBytes());
    EXPECT_THAT(bytes, ElementsAre(100, 300, 100, 300));
    EXPECT_EQ(group[1].Ipv4SrcAddr(), 3u);
    EXPECT_EQ(f.Meter(kMeterMissingAddress), 2);
    EXPECT_EQ(f.Meter(kMeterBadMask), 2);
  }
}

TEST(Decode, KeepRules) {
  Fixture f("^t=keep");
  // Source without destination: dropped, counted, nothing logged at info.
  EXPECT_THAT(f.Decode(WireBuilder(1, kExport)
                           .TemplateSet({{256, {{8, 4}, {1, 8}}}})
                           .DataSet(256, Rec().U32(1).U64(5))
                           .Finish()),
              IsEmpty());
  EXPECT_EQ(f.Meter(kMeterMissingAddress), 1);
  EXPECT_THAT(f.Faults(), IsEmpty());
  // Both addresses, no byte count and no custom field: dropped with one line.
  auto twice = WireBuilder(1, kExport)
                   .TemplateSet({{257, {{8, 4}, {12, 4}, {2, 8}}}})
                   .DataSet(257, Rec().U32(1).U32(2).U64(5))
                   .DataSet(257, Rec().U32(1).U32(2).U64(5))
                   .Finish();
  EXPECT_THAT(f.Decode(twice), IsEmpty());
  EXPECT_EQ(f.Meter(kMeterMissingBytes), 2);
  auto m = f.Faults();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], ::testing::StartsWith("ipfix parser received a flow record without "
                                          "octetDeltaCountID set, and without a custom field set: "
                                          "[0 10 "));
  // No element 1, but element 85 feeds an extensible column: kept, bytes from the column.
  auto r = f.Decode(WireBuilder(1, kExport)
                        .TemplateSet({{258, {{8, 4}, {12, 4}, {85, 8}}}})
                        .DataSet(258, Rec().U32(1).U32(2).U64(777))
                        .Finish());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["inBytes"], 777);
  EXPECT_EQ(CustomsOf(r[0])[21], nlohmann::json({{"uint64Val", 777}}));
}

TEST(Decode, BadFieldsDropTheRecord) {
  struct Case {
    const char* name;
    std::vector<SpecifierSpec> extra;
    Bytes value;
    std::string meter;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"octets of 9 bytes",
       {{1, 9}},
       {0, 0, 0, 0, 0, 0, 0, 1, 0},
       std::string(kMeterBadFieldType),
       "ipfix parser returned unexpected type for field octetDeltaCountID: expected uint64, but "
       "got bytes ([0 0 0 0 0 0 0 1 0]): ["},
      {"next hop of 2 bytes",
       {{15, 2}},
       {1, 2},
       std::string(kMeterBadFieldType),
       "ipfix parser returned unexpected type for field ipNextHopIPv4AddressID: expected ip, but "
       "got bytes ([1 2]): ["},
      {"mask 33",
       {{9, 1}},
       {33},
       std::string(kMeterBadMask),
       "ipfix parser returned unexpected value for field sourceIPv4PrefixLengthID: must be "
       "[0-32], but got 33: ["},
      {"v6 mask 129",
       {{30, 1}},
       {129},
       std::string(kMeterBadMask),
       "ipfix parser returned unexpected value for field destinationIPv6PrefixLengthID: must be "
       "[0-128], but got 129: ["},
      // The dictionary makes an address of any length from 16 bytes up.
      {"IPv6 address of 17 bytes",
       {{27, 17}},
       Bytes(17, 1),
       std::string(kMeterBadFieldType),
       "ipfix parser returned unexpected type for field sourceIPv6AddressID: expected ip, but got "
       "ip ("},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f("^t=bad" + std::to_string(n++));
    Rec r = Base();
    r.Bytes(c.value);
    EXPECT_THAT(f.Decode(Ipfix(c.extra, r)), IsEmpty());
    EXPECT_EQ(f.Meter(c.meter), 1);
    auto m = f.Faults();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_THAT(m[0], ::testing::StartsWith(c.message));
  }
}

TEST(Decode, ElementEffects) {
  Fixture f("^t=effects");
  // ICMP type 3 code 3 into both ports.
  auto icmp = f.Decode(Ipfix({{4, 1}, {7, 2}, {32, 2}}, Base().U8(1).U16(9).U16(771)));
  ASSERT_EQ(icmp.size(), 1u);
  EXPECT_EQ(icmp[0]["l4SrcPort"], 771);
  EXPECT_EQ(icmp[0]["l4DstPort"], 771);
  auto icmp0 = f.Decode(Ipfix({{4, 1}, {7, 2}, {32, 2}}, Base().U8(1).U16(9).U16(0)));
  EXPECT_EQ(icmp0[0]["l4SrcPort"], 9);
  // Egress: counters move to the out fields.
  auto egress = f.Decode(Ipfix({{2, 8}, {61, 1}}, Base(1, 2, 1000).U64(10).U8(1)));
  EXPECT_EQ(egress[0]["outBytes"], 1000);
  EXPECT_EQ(egress[0]["outPkts"], 10);
  EXPECT_EQ(egress[0]["inBytes"], 0);
  EXPECT_EQ(egress[0]["inPkts"], 0);
  auto ingress = f.Decode(Ipfix({{2, 8}, {61, 1}}, Base(1, 2, 1000).U64(10).U8(0)));
  EXPECT_EQ(ingress[0]["inBytes"], 1000);
  EXPECT_EQ(ingress[0]["outBytes"], 0);
  // DSCP from every TOS byte; a later 195 decides the column.
  auto tos184 = f.Decode(Ipfix({{5, 1}}, Base().U8(184)));
  EXPECT_EQ(tos184[0]["tos"], 184);
  EXPECT_EQ(CustomsOf(tos184[0])[1], nlohmann::json({{"uint32Val", 46}}));
  auto tos1 = f.Decode(Ipfix({{5, 1}}, Base().U8(1)));
  EXPECT_EQ(CustomsOf(tos1[0])[1], nlohmann::json({{"uint32Val", 0}}));
  auto tos6 = f.Decode(Ipfix({{5, 1}}, Base().U8(6)));  // not in the fixed table of 26
  EXPECT_EQ(CustomsOf(tos6[0])[1], nlohmann::json({{"uint32Val", 1}}));
  auto both = f.Decode(Ipfix({{5, 1}, {195, 1}}, Base().U8(184).U8(10)));
  EXPECT_EQ(CustomsOf(both[0])[1], nlohmann::json({{"uint8Val", 10}}));
  // SR SID path from the label elements; a two-byte label adds nothing.
  auto sid = f.Decode(Ipfix({{70, 3}, {71, 3}, {72, 2}},
                            Base().Bytes({0x03, 0xE8, 0x10, 0x03, 0xE8, 0x21, 0x03, 0xE8})));
  EXPECT_EQ(CustomsOf(sid[0])[7], nlohmann::json({{"strVal", "16001 16002"}}));
  // Flow label; extensible columns of an unmapped element, of a vendor and of bit fields.
  auto ext = f.Decode(Ipfix({{31, 4}, {176, 1}, {90, 2}, {82, 7}, SpecifierSpec(1, 8, 29305)},
                            Base()
                                .U32(0xABCDE)
                                .U8(7)
                                .Bytes({0xAB, 0xCD})
                                .Bytes({'c', 'a', 'f', 0xC3, 0xA9, 0, 0})
                                .U64(4242)));
  ASSERT_EQ(ext.size(), 1u);
  auto c = CustomsOf(ext[0]);
  EXPECT_EQ(c[6], nlohmann::json({{"uint32Val", 0xABCDE}}));
  EXPECT_EQ(c[20], nlohmann::json({{"uint32Val", 7}}));
  EXPECT_EQ(c[22], nlohmann::json({{"uint32Val", 11}}));
  EXPECT_EQ(c[23], nlohmann::json({{"uint32Val", 0}}));
  EXPECT_EQ(c[24], nlohmann::json({{"uint64Val", 4242}}));
  EXPECT_EQ(c[25], nlohmann::json({{"strVal", "0xabcd"}}));
  EXPECT_EQ(c[26], nlohmann::json({{"strVal", "caf"}}));
  // IPv6 addresses and prefixes.
  Bytes a6 = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 0xF4, 0xAB, 6, 7, 8, 9, 10, 11, 12};
  Bytes b6 = a6;
  b6[15] = 99;
  Rec r6;
  r6.Bytes(a6).Bytes(b6).U64(5).U8(64).U8(60);
  auto v6 = f.Decode(WireBuilder(1, kExport)
                         .TemplateSet({{300, {{27, 16}, {28, 16}, {1, 8}, {29, 1}, {30, 1}}}})
                         .DataSet(300, r6)
                         .Finish());
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0]["srcRouteLength"], 64);
  EXPECT_EQ(v6[0]["dstRouteLength"], 60);
  // The JSON form prints data as base64: the prefixes are checked through the record instead.
  auto rec = DecodeAll(*f.ipfix, WireBuilder(1, kExport).DataSet(300, r6).Finish());
  ASSERT_EQ(rec.records.size(), 1u);
  auto src_prefix = rec.records[0]->Ipv6SrcRoutePrefix();
  auto dst_prefix = rec.records[0]->Ipv6DstRoutePrefix();
  EXPECT_EQ(Bytes(src_prefix.begin(), src_prefix.end()),
            Bytes({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 0xF4, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(dst_prefix.begin(), dst_prefix.end()),
            Bytes({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 0xF0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

TEST(Frame315, MplsLabelsFillTheirColumns) {
  // An Ethernet frame of four MPLS labels (16001, 16002, 17, and 99 at the bottom of the stack),
  // then IPv4 and UDP. The first three labels go to the columns of elements 70, 71 and 72, whole
  // or as a bit range counted from the top of the label as a 32-bit number; the fourth goes
  // nowhere, nor does a column the catalogue lacks.
  const customs::ColumnMap catalogue = {
      {"MPLS1", 40},      {"MPLS1_TOP16", 41}, {"MPLS1_ALL", 42},
      {"MPLS1_LOW4", 43}, {"MPLS1_HIGH0", 44}, {"MPLS1_HIGH33", 45},
      {"MPLS2", 46},      {"MPLS3_TOP16", 47}, {"MPLS4", 48}};
  customs::ColumnMap ids = catalogue;
  ids["NOT_IN_CATALOGUE"] = 49;
  Config c =
      ConfigWith(catalogue, ids,
                 {Col("MPLS1", 0, 70), Col("MPLS1_TOP16", 0, 70, true, 12, 28),
                  Col("MPLS1_ALL", 0, 70, true, 12, 32), Col("MPLS1_LOW4", 0, 70, true, 28, 32),
                  Col("MPLS1_HIGH0", 0, 70, true, 0, 0), Col("MPLS1_HIGH33", 0, 70, true, 0, 33),
                  Col("NOT_IN_CATALOGUE", 0, 70), Col("MPLS2", 0, 71),
                  Col("MPLS3_TOP16", 0, 72, true, 12, 28), Col("MPLS4", 0, 73)});
  const Bytes ethernet = {0x02, 0, 0, 0, 0, 0x0B, 0x02, 0, 0, 0, 0, 0x0A, 0x88, 0x47};
  Bytes frame = ethernet;
  frame.insert(frame.end(), {0x03, 0xE8, 0x10, 64, 0x03, 0xE8, 0x20, 64,    // 16001, 16002
                             0x00, 0x01, 0x10, 64, 0x00, 0x06, 0x31, 64});  // 17, 99 (bottom)
  frame.insert(frame.end(), {0x45, 0, 0, 36, 0, 0, 0, 0, 64, 17, 0, 0, 10, 0, 0, 1, 10, 0, 0, 2});
  frame.insert(frame.end(), {0, 53, 0x04, 0xD2, 0, 16, 0, 0});
  ASSERT_EQ(frame.size(), 58u);
  // The bottom entry ends the frame: no byte tells what follows it.
  Bytes cut = ethernet;
  cut.insert(cut.end(), {0x03, 0xE8, 0x10, 64, 0x03, 0xE8, 0x21, 64});

  Fixture f("^t=mpls", std::move(c));
  const std::vector<TemplateSpec> templates = {{256, {{312, 2}, {315, 58}}},
                                               {257, {{312, 2}, {315, 22}}}};
  auto data = [&](WireBuilder w) {
    return w.DataSet(256, Rec().U16(1500).Bytes(frame)).DataSet(257, Rec().U16(60).Bytes(cut));
  };
  auto library = f.Decode(data(WireBuilder(1, kExport).TemplateSet(templates)).Finish());
  auto plans = f.Decode(data(WireBuilder(1, kExport)).Finish());
  EXPECT_EQ(plans, library);
  ASSERT_EQ(library.size(), 1u);
  const auto& r = library[0];
  EXPECT_EQ(CustomsOf(r), (std::map<uint32_t, nlohmann::json>{
                              {40, {{"uint32Val", 16001}}},
                              {41, {{"uint32Val", 1000}}},
                              {42, {{"uint32Val", 16001}}},
                              {43, {{"uint32Val", 1}}},
                              {44, {{"uint32Val", 0}}},
                              {45, {{"uint32Val", 0}}},
                              {46, {{"uint32Val", 16002}}},
                              {47, {{"uint32Val", 1}}},
                          }));
  EXPECT_EQ(r["dstEthMac"], 0x02000000000B);
  EXPECT_EQ(r["srcEthMac"], 0x02000000000A);
  EXPECT_EQ(r["ipv4SrcAddr"], 0x0A000001);
  EXPECT_EQ(r["ipv4DstAddr"], 0x0A000002);
  EXPECT_EQ(r["protocol"], 17);
  EXPECT_EQ(r["l4SrcPort"], 53);
  EXPECT_EQ(r["l4DstPort"], 1234);
  EXPECT_EQ(r["inBytes"], 1500);
  EXPECT_EQ(r["inPkts"], 1);
  // The cut frame dropped its record, once per datagram.
  EXPECT_EQ(f.Meter(kMeter315ParseFailed), 2);
  EXPECT_THAT(f.Faults(), ElementsAre("error parsing 315 field: failed to parse mpls headers: "
                                      "buffer to small"));
}

TEST(FlowTimes, Ipfix) {
  struct Case {
    const char* name;
    std::vector<SpecifierSpec> extra;
    Rec values;
    uint64_t start, end, duration;
  };
  const std::vector<Case> cases = {
      {"uptimes",
       {{22, 4}, {21, 4}},
       Rec().U32(4000).U32(9000),
       1699999995000000,
       1700000000000000,
       5000000},
      {"uptimes across the wrap",
       {{22, 4}, {21, 4}},
       Rec().U32(0xFFFFF000).U32(904),
       1699999995000000,
       1700000000000000,
       5000000},
      {"start uptime 0", {{22, 4}, {21, 4}}, Rec().U32(0).U32(9000), 0, 0, 0},
      {"delta start",
       {{158, 4}},
       Rec().U32(5000000),
       1699999995000000,
       0,
       static_cast<uint64_t>(-1699999995000000)},
      {"system init",
       {{160, 8}, {22, 4}, {21, 4}},
       Rec().U64(1699990000000).U32(4000).U32(9000),
       1699990004000000,
       1699990009000000,
       5000000},
      {"absolute milliseconds",
       {{152, 8}, {153, 8}},
       Rec().U64(1699990000123).U64(1699990001123),
       1699990000123000,
       1699990001123000,
       1000000},
  };
  Fixture f("^t=times");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = f.Decode(Ipfix(c.extra, Base().Bytes(c.values.bytes())));
    ASSERT_EQ(r.size(), 1u);
    auto cu = CustomsOf(r[0]);
    EXPECT_EQ(cu[2], nlohmann::json({{"uint64Val", c.start}}));
    EXPECT_EQ(cu[3], nlohmann::json({{"uint64Val", c.end}}));
    EXPECT_EQ(cu[4], nlohmann::json({{"uint64Val", c.duration}}));
  }
}

TEST(FlowTimes, V9) {
  struct Case {
    const char* name;
    uint32_t uptime, first, last;
    uint64_t start, end, duration;
  };
  const std::vector<Case> cases = {
      {"plain", 10000, 4000, 9000, 1699999994000000, 1699999999000000, 5000000},
      {"first 0", 10000, 0, 9000, 0, 0, 0},
      // The uptime wrapped between first and last switched: 5096 ms, not 49.7 days.
      {"across the wrap", 2000, 0xFFFFF000, 1000, 1699999993904000, 1699999999000000, 5096000},
  };
  Fixture f("^t=v9times");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rec r;
    r.U32(0x0A000001).U32(0x0A000002).U32(100).U32(c.first).U32(c.last);
    auto d = V9Builder(3, c.uptime, kExport)
                 .Template(256, {{8, 4}, {12, 4}, {1, 4}, {22, 4}, {21, 4}})
                 .Data(256, r)
                 .Finish();
    auto got = f.Decode(d);
    ASSERT_EQ(got.size(), 1u);
    auto cu = CustomsOf(got[0]);
    EXPECT_EQ(cu[2], nlohmann::json({{"uint64Val", c.start}}));
    EXPECT_EQ(cu[3], nlohmann::json({{"uint64Val", c.end}}));
    EXPECT_EQ(cu[4], nlohmann::json({{"uint64Val", c.duration}}));
  }
}

TEST(V9, FastPathMatchesTheLibraryIncludingAShortLastRecord) {
  const std::vector<testing::V9Field> fields = {{8, 4}, {12, 4}, {1, 4}, {2, 4}, {4, 1}};
  Rec recs;
  recs.U32(1).U32(2).U32(300).U32(3).U8(17);
  recs.U32(4).U32(5).U32(600).U32(6).U8(6);
  recs.U32(7).U32(8).U32(900);  // ends at a field boundary: a record of three fields
  Fixture fast("^t=v9fast");
  Fixture slow("^t=v9slow", 10, false, false);
  for (Fixture* f : {&fast, &slow}) {
    f->Decode(V9Builder(3, 10000, kExport).Template(256, fields).Finish());
  }
  auto data = V9Builder(3, 10000, kExport).Data(256, recs).Finish();
  auto a = fast.Decode(data);
  auto b = slow.Decode(data);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a[2]["inBytes"], 900);
  EXPECT_EQ(a[2]["inPkts"], 0);
}

TEST(V9, ZeroLengthFieldsAsTheLibraryReadsThem) {
  // A record's bytes end where its last field of some length ends: zero-length fields after it
  // make no field, those before it are fields of no bytes. Three records of 12 bytes each, data
  // only, through the plans and through the library.
  struct Case {
    const char* name;
    std::vector<testing::V9Field> fields;
    std::vector<uint64_t> in_bytes;  // of the records kept
    int64_t bad_fields;
  };
  const std::vector<Case> cases = {
      {"trailing packet count of no bytes", {{8, 4}, {12, 4}, {1, 4}, {2, 0}}, {300, 600, 900}, 0},
      {"two trailing fields of an unknown type",
       {{8, 4}, {12, 4}, {1, 4}, {999, 0}, {999, 0}},
       {300, 600, 900},
       0},
      {"packet count of no bytes before the byte count", {{8, 4}, {12, 4}, {2, 0}, {1, 4}}, {}, 3},
      {"unknown type of no bytes first", {{999, 0}, {8, 4}, {12, 4}, {1, 4}}, {300, 600, 900}, 0},
  };
  Rec recs;
  recs.U32(0x0A000001).U32(0x0A000002).U32(300);
  recs.U32(0x0A000003).U32(0x0A000004).U32(600);
  recs.U32(0x0A000005).U32(0x0A000006).U32(900);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool plans : {true, false}) {
      SCOPED_TRACE(plans ? "plans" : "library");
      Fixture f("^t=v9zero" + std::to_string(n++), 10, false, plans);
      f.Decode(V9Builder(3, 10000, kExport).Template(256, c.fields).Finish());
      bool accepted = false;
      auto got = f.Decode(V9Builder(3, 10000, kExport).Data(256, recs).Finish(), &accepted);
      EXPECT_TRUE(accepted);
      std::vector<uint64_t> in_bytes;
      for (const auto& r : got) in_bytes.push_back(r["inBytes"].get<uint64_t>());
      EXPECT_EQ(in_bytes, c.in_bytes);
      EXPECT_EQ(f.Meter(kMeterBadFieldType), c.bad_fields);
    }
  }
}

TEST(V9, PlansKeepTheLibrarysBoundOnFieldsPerPacket) {
  // Records of 12 bytes and 1,003 fields, 1,000 of them of no bytes and of a type the dictionary
  // does not know. The library refuses a packet of more than 32,768 fields, counting every
  // record it begins: 32 records make 32,096 fields; 33 make 33,099. A short last piece of 8
  // bytes adds 2 fields; one of 9 bytes adds 1,003 (its byte count is cut short, but counts).
  std::vector<testing::V9Field> fields = {{8, 4}, {12, 4}};
  fields.insert(fields.end(), 1000, testing::V9Field{999, 0});
  fields.push_back({1, 4});
  const auto tmpl = V9Builder(3, 10000, kExport).Template(256, fields).Finish();
  auto records = [](uint32_t n, size_t extra = 0) {
    Rec r;
    for (uint32_t i = 0; i < n; ++i) r.U32(0x0A000001).U32(0x0A000002).U32(1000 + i);
    Bytes b = r.bytes();
    b.resize(b.size() + extra, 1);
    return b;
  };
  struct Case {
    const char* name;
    Bytes datagram;
    size_t kept;          // records, when accepted
    std::string refusal;  // the start of the logged failure; empty: accepted
  };
  const std::vector<Case> cases = {
      {"32 records", V9Builder(3, 10000, kExport).Data(256, records(32)).Finish(), 32, ""},
      {"33 records", V9Builder(3, 10000, kExport).Data(256, records(33)).Finish(), 0,
       "ipfix parser failed to decode a message: netflow9 DataFlowSet 0 with source-id 3, "
       "template-id 256: netflow9 packet decodes into more than 32768 fields: [0 9 0 1 "},
      {"32 records and 8 bytes", V9Builder(3, 10000, kExport).Data(256, records(32, 8)).Finish(),
       32, ""},
      {"32 records and 9 bytes", V9Builder(3, 10000, kExport).Data(256, records(32, 9)).Finish(), 0,
       "ipfix parser failed to decode a message: netflow9 DataFlowSet 0 with source-id 3, "
       "template-id 256: netflow9 packet decodes into more than 32768 fields: [0 9 0 1 "},
      {"an unknown set, then 20 and 20 records",
       V9Builder(3, 10000, kExport)
           .Data(300, {1, 2, 3, 4})
           .Data(256, records(20))
           .Data(256, records(20))
           .Finish(),
       0,
       "ipfix parser failed to decode a message: netflow9 DataFlowSet 2 with source-id 3, "
       "template-id 256: netflow9 packet decodes into more than 32768 fields: [0 9 0 3 "},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture plans("^t=v9bound" + std::to_string(n++));
    Fixture library("^t=v9bound" + std::to_string(n++), 10, false, false);
    plans.Decode(tmpl);
    library.Decode(tmpl);
    bool plan_accepted = c.refusal.empty();
    bool library_accepted = plan_accepted;
    auto got = plans.Decode(c.datagram, &plan_accepted);
    EXPECT_EQ(got, library.Decode(c.datagram, &library_accepted));
    EXPECT_EQ(plan_accepted, c.refusal.empty());
    EXPECT_EQ(library_accepted, c.refusal.empty());
    EXPECT_EQ(plans.Faults(), library.Faults());
    EXPECT_EQ(plans.Meter(kMeterParseFailed), library.Meter(kMeterParseFailed));
    if (c.refusal.empty()) {
      ASSERT_EQ(got.size(), c.kept);
      EXPECT_EQ(got[31]["inBytes"], 1031);
      EXPECT_EQ(plans.Meter(kMeterParseFailed), 0);
    } else {
      EXPECT_THAT(got, IsEmpty());
      EXPECT_THAT(plans.Faults(), ElementsAre(::testing::StartsWith(c.refusal)));
      EXPECT_EQ(plans.Meter(kMeterParseFailed), 1);
    }
  }
}

TEST(Decode, IpfixPlansKeepTheLibrarysBoundOnFieldsPerMessage) {
  // Records of 12 bytes and 1,003 fields, as for NetFlow v9 above. The refusal comes from the
  // set that passes the bound, whatever follows it (here a set the library finds malformed).
  std::vector<SpecifierSpec> fields = {{8, 4}, {12, 4}};
  fields.insert(fields.end(), 1000, SpecifierSpec(999, 0));
  fields.emplace_back(1, 4);
  const auto tmpl = WireBuilder(1, kExport).TemplateSet({{256, fields}}).Finish();
  auto records = [](uint32_t n) {
    Rec r;
    for (uint32_t i = 0; i < n; ++i) r.U32(0x0A000001).U32(0x0A000002).U32(1000 + i);
    return r.bytes();
  };
  const std::string refusal =
      "ipfix parser failed to decode a message: ipfix message decodes into too many fields: "
      "[0 10 ";
  struct Case {
    const char* name;
    Bytes datagram;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"32 records", WireBuilder(1, kExport).DataSet(256, records(32)).Finish(), true},
      {"33 records", WireBuilder(1, kExport).DataSet(256, records(33)).Finish(), false},
      {"33 records, then a set of 3 bytes",
       WireBuilder(1, kExport).DataSet(256, records(33)).Raw({1, 0, 0, 3}).Finish(), false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture plans("^t=ipfixbound" + std::to_string(n++));
    Fixture library("^t=ipfixbound" + std::to_string(n++), 10, false, false);
    plans.Decode(tmpl);
    library.Decode(tmpl);
    bool plan_accepted = !c.accepted;
    bool library_accepted = !c.accepted;
    auto got = plans.Decode(c.datagram, &plan_accepted);
    EXPECT_EQ(got, library.Decode(c.datagram, &library_accepted));
    EXPECT_EQ(plan_accepted, c.accepted);
    EXPECT_EQ(library_accepted, c.accepted);
    EXPECT_EQ(plans.Faults(), library.Faults());
    if (c.accepted) {
      ASSERT_EQ(got.size(), 32u);
      EXPECT_EQ(got[31]["inBytes"], 1031);
      EXPECT_EQ(plans.Meter(kMeterParseFailed), 0);
    } else {
      EXPECT_THAT(got, IsEmpty());
      EXPECT_THAT(plans.Faults(), ElementsAre(::testing::StartsWith(refusal)));
      EXPECT_EQ(plans.Meter(kMeterParseFailed), 1);
      EXPECT_EQ(library.Meter(kMeterParseFailed), 1);
    }
  }
}

TEST(Decode, PlansMatchTheLibraryOnRandomTemplates) {
  // The plans write the common elements straight from their bytes. Random templates of those
  // elements at ordinary, odd and zero lengths (values the element table refuses among them, and
  // fields of no bytes at the end of a template), with extensible and named columns around them,
  // must give the library path's records, log lines and meters, for IPFIX and NetFlow v9 alike.
  struct Pool {
    uint16_t element;
    std::vector<uint16_t> lengths;
  };
  const std::vector<Pool> pool = {
      {1, {1, 4, 8, 9}}, {2, {4, 8, 3, 0}}, {4, {1, 2}},  {5, {1}},          {6, {1, 2, 3}},
      {7, {2, 1}},       {8, {4, 2, 5}},    {9, {1}},     {10, {2, 4, 5}},   {11, {2}},
      {12, {4}},         {13, {1}},         {14, {4, 8}}, {15, {4, 3}},      {16, {2, 4}},
      {17, {4}},         {21, {4, 5}},      {22, {4, 2}}, {27, {16, 17, 4}}, {28, {16}},
      {29, {1}},         {30, {1}},         {31, {4}},    {32, {2}},         {139, {2, 3}},
      {56, {6, 5, 8}},   {80, {6}},         {58, {2, 4}}, {59, {2}},         {61, {1}},
      {85, {8, 0}},      {90, {2, 0}},      {176, {1}},   {195, {1}},        {999, {0, 2}}};
  // Fields of no bytes at the end of a NetFlow v9 template: its records have none of them.
  const std::vector<std::pair<uint16_t, uint16_t>> trailing = {
      {2, 0}, {1, 0}, {85, 0}, {90, 0}, {999, 0}};
  std::mt19937 rng(20261215);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Fixture plans("^t=random_plans");
  Fixture library("^t=random_library", 10, false, false);
  size_t records = 0;
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    const bool v9 = round % 2 == 1;
    const auto id = static_cast<uint16_t>(256 + round % 40);
    std::vector<std::pair<uint16_t, uint16_t>> fields;
    if (pick(10) != 0) fields.emplace_back(8, 4);
    if (pick(10) != 0) fields.emplace_back(12, 4);
    if (pick(10) != 0) fields.emplace_back(1, 8);  // a record without bytes is dropped
    for (size_t n = 1 + pick(10); n > 0; --n) {
      const Pool& p = pool[pick(pool.size())];
      fields.emplace_back(p.element, p.lengths[pick(p.lengths.size())]);
    }
    if (v9 && pick(3) == 0) {
      for (size_t n = 1 + pick(2); n > 0; --n) fields.push_back(trailing[pick(trailing.size())]);
    }
    // Masks run a little past their limits; every other byte is anything.
    Bytes data;
    for (size_t n = 1 + pick(4); n > 0; --n) {
      for (auto [element, length] : fields) {
        for (uint16_t i = 0; i < length; ++i) {
          size_t limit = 256;
          if (element == 9 || element == 13) limit = 36;
          if (element == 29 || element == 30) limit = 132;
          data.push_back(static_cast<uint8_t>(pick(limit)));
        }
      }
    }
    Bytes tmpl;
    Bytes datagram;
    if (v9) {
      std::vector<testing::V9Field> spec;
      for (auto [element, length] : fields) spec.push_back({element, length});
      tmpl = V9Builder(3, 10000, kExport).Template(id, spec).Finish();
      datagram = V9Builder(3, 10000, kExport).Data(id, data).Finish();
    } else {
      std::vector<SpecifierSpec> spec;
      for (auto [element, length] : fields) spec.emplace_back(element, length);
      tmpl = WireBuilder(1, kExport).TemplateSet({{id, spec}}).Finish();
      datagram = WireBuilder(1, kExport).DataSet(id, data).Finish();
    }
    plans.Decode(tmpl);
    library.Decode(tmpl);
    bool plan_accepted = false;
    bool library_accepted = false;
    auto a = plans.Decode(datagram, &plan_accepted);
    auto b = library.Decode(datagram, &library_accepted);
    EXPECT_TRUE(plan_accepted);
    EXPECT_EQ(plan_accepted, library_accepted);
    ASSERT_EQ(a, b);
    records += a.size();
  }
  EXPECT_GT(records, 400u);  // most records are kept, so the comparison saw their fields
  EXPECT_EQ(plans.Faults(), library.Faults());
  EXPECT_FALSE(plans.Faults().empty());  // and the refused values were met too
  for (std::string_view meter : {kMeterBadFieldType, kMeterBadMask, kMeterMissingBytes}) {
    EXPECT_EQ(plans.Meter(meter), library.Meter(meter)) << meter;
  }
  EXPECT_GT(plans.Meter(kMeterBadMask), 0);
}

TEST(V9, ACountOfDataRecordsStillReadsEveryFlowSet) {
  // softflowd's Count is its number of data records (1 here), not of flow sets (2).
  Rec r;
  r.U32(1).U32(2).U32(300);
  auto d =
      V9Builder(3, 10000, kExport).Template(256, {{8, 4}, {12, 4}, {1, 4}}).Data(256, r).Finish();
  d[3] = 1;
  Fixture f("^t=v9count");
  auto got = f.Decode(d);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["inBytes"], 300);
  // Trailing bytes that are no flow set keep Count as it is: the padding is not read.
  auto padded = d;
  padded.insert(padded.end(), {0, 0});
  EXPECT_THAT(f.Decode(padded), IsEmpty());
}

TEST(TemplateTracker, LogsNewAndModifiedTemplatesOnce) {
  Fixture f("^t=tracker");
  auto t1 = WireBuilder(5, kExport).TemplateSet({{256, {{8, 4}, {12, 4}}}}).Finish();
  auto t2 = WireBuilder(5, kExport).TemplateSet({{256, {{8, 4}, {12, 4}, {1, 8}}}}).Finish();
  auto opts = WireBuilder(5, kExport).OptionsTemplateSet({{257, {{34, 4}}, {{144, 4}}}}).Finish();
  // Each in an interval of the throttled lines of its own.
  f.Decode(t1);
  f.NextLogInterval();
  f.Decode(t1);
  f.NextLogInterval();
  f.Decode(t2);
  f.NextLogInterval();
  f.Decode(opts);
  f.NextLogInterval();
  f.Decode(V9Builder(6, 1, 1).Template(256, {{8, 4}, {12, 4}}).Finish());
  std::vector<std::string> got;
  for (const auto& line : f.log->Lines()) {
    auto j = nlohmann::json::parse(line);
    got.push_back(j["m"].get<std::string>() + "|" + j["template_kind"].get<std::string>() + "|" +
                  std::to_string(j["observation_domain_id"].get<int>()) + "|" +
                  std::to_string(j["template_id"].get<int>()) + "|" +
                  j["template_details"].get<std::string>());
  }
  EXPECT_THAT(got,
              ElementsAre("received new template|ipfix|5|256|0:8 (4), 0:12 (4), ",
                          "received modified template|ipfix|5|256|0:8 (4), 0:12 (4), 0:1 (8), ",
                          "received new template|ipfix options|5|257|options scope: 0:144 (4), "
                          "data: 0:34 (4), ",
                          "received new template|v9|6|256|8 (4), 12 (4), "));
}

TEST(TemplateTracker, IsBoundedAndCountsEvictions) {
  TemplateTracker t(2);
  EXPECT_EQ(t.AddTemplate(1, 1, "a").evicted, false);
  EXPECT_EQ(t.AddTemplate(1, 2, "b").evicted, false);
  auto c = t.AddTemplate(1, 2, "c");
  EXPECT_EQ(c.previous, "b");
  EXPECT_EQ(c.evicted, false);
  EXPECT_EQ(t.AddTemplate(1, 3, "d").evicted, true);
  EXPECT_EQ(t.Size(), 2u);
  OptionsTracker o(2);
  o.SetSampler(1, {});
  o.SetSampler(2, {});
  o.SetSampler(2, {});
  EXPECT_EQ(o.Evictions(), 0u);
  o.SetSampler(3, {});
  EXPECT_EQ(o.GetSamplerCount(), 2u);
  EXPECT_EQ(o.Evictions(), 1u);
}

// An exporter that announces applications and paths with ever new keys and long texts: each map
// keeps what fits in its bytes, the entries stored last, and no key past 256 bytes.
TEST(OptionsTracker, HoldsAtMostItsBytesPerMap) {
  OptionsTracker o(4096, 64 << 10);
  const std::string name(8 << 10, 'n');  // 8 KiB: seven fit in 64 KiB with their keys, not eight
  for (int i = 0; i < 100; ++i) {
    o.SetAppID("app" + std::to_string(i), {.appName = name});
    o.SetPath(static_cast<uint64_t>(i), name);
  }
  EXPECT_LE(o.Bytes(), size_t{2} * (64 << 10));
  std::vector<int> apps, paths;
  for (int i = 0; i < 100; ++i) {
    if (o.GetAppID("app" + std::to_string(i))) apps.push_back(i);
    if (o.GetPath(static_cast<uint64_t>(i))) paths.push_back(i);
  }
  EXPECT_THAT(apps, ElementsAre(93, 94, 95, 96, 97, 98, 99));
  EXPECT_EQ(paths, apps);
  EXPECT_EQ(o.GetAppID("app99")->appName, name);
  EXPECT_EQ(o.Evictions(), 2u * 93);

  const std::string longKey(257, 'k');
  o.SetAppID(longKey, {.appName = "x"});
  EXPECT_FALSE(o.GetAppID(longKey));
  EXPECT_EQ(o.Evictions(), 2u * 93 + 1);
  o.SetAppID(std::string(256, 'k'), {.appName = "x"});
  EXPECT_TRUE(o.GetAppID(std::string(256, 'k')));
}

TEST(TemplateTracker, HoldsAtMostItsBytesAndDropsWhatPassesThem) {
  TemplateTracker t(100, 20);
  struct Step {
    uint16_t id;
    std::string description;
    std::string want_previous;
    bool want_dropped;
    size_t want_bytes;
  };
  const Step steps[] = {
      {1, "aaaaaaaaaa", "", false, 10},
      {2, "bbbbbbbbbb", "", false, 20},
      {3, "c", "", true, 20},                             // a new slot past the bound
      {1, "aaaaa", "aaaaaaaaaa", false, 15},              // shrinking fits
      {2, std::string(20, 'B'), "bbbbbbbbbb", true, 15},  // growing past the bound: kept as was
      {3, "ccccc", "", false, 20},
      {4, std::string(1 << 20, 'x'), "", true, 20},
  };
  for (const Step& s : steps) {
    auto got = t.AddTemplate(1, s.id, s.description);
    EXPECT_EQ(got.previous, s.want_previous) << s.id;
    EXPECT_EQ(got.dropped, s.want_dropped) << s.id;
    EXPECT_EQ(t.Bytes(), s.want_bytes) << s.id;
  }
  EXPECT_EQ(t.Size(), 3u);
  // Count evictions give their bytes back.
  TemplateTracker small(1, 20);
  small.AddTemplate(1, 1, std::string(15, 'a'));
  EXPECT_TRUE(small.AddTemplate(1, 2, std::string(5, 'b')).evicted);
  EXPECT_EQ(small.Bytes(), 5u);
}

// `datagrams` IPFIX messages of 500 one-field templates each, every template new: message d is
// observation domain d + 1.
std::vector<Bytes> TemplateFlood(uint32_t datagrams) {
  std::vector<Bytes> out;
  for (uint32_t d = 0; d < datagrams; ++d) {
    std::vector<TemplateSpec> templates;
    for (uint16_t id = 256; id < 756; ++id) templates.push_back({id, {{8, 4}}});
    out.push_back(WireBuilder(d + 1, kExport).TemplateSet(templates).Finish());
  }
  return out;
}

TEST(TemplateTracker, TemplateLinesAreThrottled) {
  Fixture f("^t=tflood");
  for (const Bytes& d : TemplateFlood(200)) f.Decode(d);
  // 100,000 new templates, one line in the interval.
  auto lines = f.log->Lines();
  EXPECT_LE(lines.size(), 100u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["m"], "received new template");
  // The next interval's first line tells how many were held back.
  f.NextLogInterval();
  f.Decode(WireBuilder(9999, kExport).TemplateSet({{256, {{8, 4}}}}).Finish());
  lines = f.log->Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto j = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(j["m"], "received new template");
  EXPECT_EQ(j["suppressed"], 99999);
  EXPECT_EQ(j["observation_domain_id"], 9999);
}

TEST(TemplateTracker, ATemplatePastTheByteBoundIsDroppedCountedAndStillDecodes) {
  Config c;
  c.CustomCols = customs::NewCustomColumn(kColumns);
  c.ConfiguredSampleRate = 10;
  c.MaxTrackedTemplateBytes = 100;  // "0:8 (4), 0:12 (4), 0:1 (8), " is 28 bytes: three fit
  Fixture f("^t=tbytes", c);
  for (uint16_t id = 256; id < 266; ++id) {
    f.Decode(WireBuilder(1, kExport).TemplateSet({{id, kBase}}).Finish());
  }
  EXPECT_EQ(f.ipfix->template_tracker().Size(), 3u);
  EXPECT_EQ(f.ipfix->template_tracker().Bytes(), 84u);
  EXPECT_EQ(f.Meter(kMeterTemplateTrackerDrops), 7);
  int full = 0;
  for (const auto& m : f.Messages()) full += m == "template tracker is full: template not tracked";
  EXPECT_EQ(full, 1);
  // The session still holds the template the tracker dropped: its data decodes.
  auto r = f.Decode(WireBuilder(1, kExport).DataSet(265, Base()).Finish());
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["inBytes"], 1000);
}

// An options message announcing sampler `id` with `interval`.
Bytes SamplerOptions(uint32_t odid, uint32_t id, uint32_t interval) {
  return WireBuilder(odid, kExport)
      .OptionsTemplateSet({{400, {{49, 1}, {50, 4}}, {{48, 4}}}})
      .DataSet(400, Rec().U32(id).U8(2).U32(interval))
      .Finish();
}

TEST(Samplers, IntervalBecomesTheSampleRate) {
  Fixture f("^t=sampler");
  f.Decode(SamplerOptions(1, 7, 100));
  auto r = f.Decode(Ipfix({{48, 4}}, Base().U32(7)));
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0]["sampleRate"], 100);
  EXPECT_EQ(CustomsOf(r[0])[5], nlohmann::json({{"uint32Val", 100}}));
  // A sampler that is not stored: rate 0, no column.
  auto none = f.Decode(Ipfix({{48, 4}}, Base().U32(8)));
  EXPECT_EQ(none[0]["sampleRate"], 0);
  EXPECT_EQ(CustomsOf(none[0]).count(5), 0u);
  EXPECT_EQ(f.Meter(kMeterSampleRateMismatch), 1);
  int mismatches = 0;
  for (const auto& m : f.Messages()) {
    if (m ==
        "ipfix parser received an options sample rate (100) for a flow record that does not "
        "match the configured sample rate (10)") {
      ++mismatches;
    }
  }
  EXPECT_EQ(mismatches, 1);
}

TEST(Samplers, TheEleventhSamplerWarns) {
  Fixture f("^t=eleven");
  for (uint32_t id = 1; id <= 11; ++id) f.Decode(SamplerOptions(1, id, 10));
  f.Decode(SamplerOptions(1, 12, 10));
  EXPECT_EQ(f.Meter(kMeterSampleRateMismatch), 2);
  int warnings = 0;
  for (const auto& m : f.Faults()) {
    if (m == "ipfix samplerMap size is 11. this could indicate a mismatched template") ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

TEST(Samplers, JuniperDomainSamplersApplyPerDomain) {
  Fixture f("^t=juniper", 1000, true);
  auto domain = [](uint32_t odid, uint32_t interval) {
    return WireBuilder(odid, kExport)
        .OptionsTemplateSet({{401, {{34, 4}}, {{144, 4}}}})
        .DataSet(401, Rec().U32(99).U32(interval))
        .Finish();
  };
  f.Decode(domain(7, 1000));
  f.Decode(domain(8, 500));
  f.Decode(domain(0, 300));  // domain 0 stores nothing
  auto r7 = f.Decode(Ipfix({}, Base(), 7));
  auto r8 = f.Decode(Ipfix({}, Base(), 8));
  auto r9 = f.Decode(Ipfix({}, Base(), 9));
  auto r0 = f.Decode(Ipfix({}, Base(), 0));
  EXPECT_EQ(r7[0]["sampleRate"], 1000);
  EXPECT_EQ(r8[0]["sampleRate"], 500);
  EXPECT_EQ(r9[0]["sampleRate"], 0);
  EXPECT_EQ(r0[0]["sampleRate"], 0);
  // Data-only datagrams (the fast path) see the same samplers.
  auto fast = f.Decode(WireBuilder(8, kExport).DataSet(256, Base()).Finish());
  ASSERT_EQ(fast.size(), 1u);
  EXPECT_EQ(fast[0]["sampleRate"], 500);
  // The domain's sampler is then overwritten by one scoped by sampler id 7.
  f.Decode(SamplerOptions(7, 7, 1000));
  EXPECT_THAT(f.Messages(), ::testing::Contains("overwriting sampler previously scoped by "
                                                "observation-domain with one scoped by "
                                                "samplerID."));
}

TEST(Samplers, ScopeOverwriteWarningsAreThrottled) {
  Fixture f("^t=odflood", 1000, true);
  // Fifty records scoped by domain 7 and fifty by sampler id 7, alternating: every record but
  // the first takes the entry the other kind left.
  WireBuilder b(7, kExport);
  b.OptionsTemplateSet({{400, {{49, 1}, {50, 4}}, {{48, 4}}}, {401, {{34, 4}}, {{144, 4}}}});
  for (int i = 0; i < 50; ++i) {
    b.DataSet(401, Rec().U32(99).U32(1000));
    b.DataSet(400, Rec().U32(7).U8(2).U32(1000));
  }
  const Bytes d = b.Finish();
  const std::string to_domain =
      "overwriting sampler previously scoped by samplerID with one scoped by observation-domain.";
  const std::string to_id =
      "overwriting sampler previously scoped by observation-domain with one scoped by samplerID.";
  f.Decode(d);
  f.NextLogInterval();
  f.Decode(d);
  std::vector<std::string> got;
  for (const auto& line : f.log->Lines()) {
    auto j = nlohmann::json::parse(line);
    const std::string m = j["m"];
    if (m != to_domain && m != to_id) continue;
    got.push_back((m == to_domain ? "domain " : "id ") + std::to_string(j.value("suppressed", 0)));
  }
  // Per interval one of each kind; the first of the second interval counts what the first held.
  EXPECT_THAT(got, ElementsAre("id 0", "domain 0", "domain 48", "id 49"));
}

TEST(Options, ApplicationNamesReachTheirColumns) {
  customs::ColumnMap cols = {{"APP", 30}};
  common::util::ExtensibleColumn app;
  app.ColumnName = "APP";
  app.Field = 96;
  Config c;
  c.CustomCols = customs::NewCustomColumn(cols);
  c.ExtensibleCols = common::util::NewExtensibleColumnSet(
      {app}, common::util::CustomColumnMap(cols.begin(), cols.end()), platform::zlog::Logger());
  c.ConfiguredSampleRate = 1;
  auto ipfix = *NewIPFix(kit::v1::logger::Logger(), "^t=apps", c);
  // Application 258 (bytes 01 02) is named "web\0\0"; a record without bytes that names it is kept.
  DecodeAll(*ipfix, WireBuilder(1, kExport)
                        .OptionsTemplateSet({{402, {{96, 5}}, {{95, 2}}}})
                        .DataSet(402, Rec().Bytes({1, 2, 'w', 'e', 'b', 0, 0}))
                        .Finish());
  auto r = DecodeAll(*ipfix, WireBuilder(1, kExport)
                                 .TemplateSet({{256, {{8, 4}, {12, 4}, {95, 4}}}})
                                 .DataSet(256, Rec().U32(1).U32(2).Bytes({0, 0, 1, 2}))
                                 .Finish());
  ASSERT_EQ(r.records.size(), 1u);
  auto list = r.records[0]->Custom();
  ASSERT_EQ(list.Len(), 1);
  EXPECT_EQ(list.At(0).Id(), 30u);
  EXPECT_EQ(list.At(0).Value().StrVal(), "web");
}

TEST(Options, V9ApplicationAndSamplerPasses) {
  // Each NetFlow v9 options record goes through two passes, applications then samplers, each
  // keyed by the first scope field of its id type, else by the first option field of it. A data
  // record then names a sampler (field 48) and an application (field 95).
  struct Case {
    const char* name;
    std::vector<testing::V9Field> scope;
    std::vector<testing::V9Field> options;
    Rec record;
    uint32_t sampler;  // of the data record
    Bytes app;         // of the data record
    uint32_t sample_rate;
    std::map<uint32_t, nlohmann::json> customs;
    int64_t bad_fields;
  };
  const Bytes none = {0, 0, 0, 0};
  auto text = [](std::string_view s) { return Bytes(s.begin(), s.end()); };
  const std::vector<Case> cases = {
      {"sampler id in the scope",
       {{48, 4}},
       {{49, 1}, {50, 4}, {84, 6}},
       Rec().U32(7).U8(2).U32(100).Bytes(text(std::string("smp\0\0\0", 6))),
       7,
       none,
       100,
       {{5, {{"uint32Val", 100}}}},
       0},
      {"sampler id among the options",
       {{1, 4}},
       {{48, 4}, {50, 4}},
       Rec().U32(0).U32(7).U32(250),
       7,
       none,
       250,
       {{5, {{"uint32Val", 250}}}},
       0},
      {"application id in the scope",
       {{95, 4}},
       {{96, 6}, {372, 8}},
       Rec().Bytes({0, 0, 0, 7}).Bytes(text(std::string("web\0\0\0social\0\0", 14))),
       0,
       {0, 0, 0, 7},
       0,
       {{30, {{"strVal", "web"}}}, {31, {{"strVal", "social"}}}},
       0},
      {"two-byte application id among the options",
       {{1, 4}},
       {{95, 2}, {96, 4}},
       Rec().U32(0).Bytes({1, 2}).Bytes(text(std::string("dns\0", 4))),
       0,
       {0, 0, 1, 2},
       0,
       {{30, {{"strVal", "dns"}}}, {31, {{"strVal", ""}}}},
       0},
      {"both in one record",
       {{48, 4}},
       {{95, 4}, {96, 4}, {50, 4}},
       Rec().U32(9).Bytes({0, 0, 0, 5}).Bytes(text(std::string("ftp\0", 4))).U32(1000),
       9,
       {0, 0, 0, 5},
       1000,
       {{5, {{"uint32Val", 1000}}}, {30, {{"strVal", "ftp"}}}, {31, {{"strVal", ""}}}},
       0},
      {"an interval of five bytes stores the application only",
       {{95, 4}},
       {{48, 4}, {50, 5}, {96, 4}},
       Rec()
           .Bytes({0, 0, 0, 5})
           .U32(9)
           .Bytes({0, 0, 0, 3, 0xE8})
           .Bytes(text(std::string("ftp\0", 4))),
       9,
       {0, 0, 0, 5},
       0,
       {{30, {{"strVal", "ftp"}}}, {31, {{"strVal", ""}}}},
       1},
      {"neither id",
       {{1, 4}},
       {{50, 4}, {96, 4}},
       Rec().U32(0).U32(100).Bytes(text("abc")).U8(0),
       0,
       none,
       0,
       {},
       0},
  };
  const customs::ColumnMap catalogue = {
      {"device_sample_rate", 5}, {"APP_NAME", 30}, {"APP_CATEGORY", 31}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(
        "^t=v9options" + std::to_string(n++),
        ConfigWith(catalogue, catalogue, {Col("APP_NAME", 0, 96), Col("APP_CATEGORY", 0, 372)}));
    f.Decode(V9Builder(3, 10000, kExport)
                 .Template(256, {{8, 4}, {12, 4}, {1, 4}, {48, 4}, {95, 4}})
                 .OptionsTemplate(257, c.scope, c.options)
                 .Data(257, c.record)
                 .Finish());
    // Data only: the plans read it.
    auto got = f.Decode(V9Builder(3, 10000, kExport)
                            .Data(256, Rec().U32(1).U32(2).U32(300).U32(c.sampler).Bytes(c.app))
                            .Finish());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["sampleRate"], c.sample_rate);
    EXPECT_EQ(CustomsOf(got[0]), c.customs);
    EXPECT_EQ(f.Meter(kMeterBadFieldType), c.bad_fields);
  }
}

TEST(Options, SdWanPathNames) {
  // Path names announced by options records scoped by a path id (50114, 1002), read back by
  // data records that carry the path id and no byte count.
  constexpr uint32_t kPrisma = 50114;
  const customs::ColumnMap catalogue = {{"WAN_PATH", 50}};
  Fixture f("^t=sdwan", ConfigWith(catalogue, catalogue, {Col("WAN_PATH", kPrisma, 1100)}));
  const SpecifierSpec path(1002, 8, kPrisma);
  const SpecifierSpec name(1100, 8, kPrisma);
  auto text8 = [](std::string_view s) {
    Bytes b(s.begin(), s.end());
    b.resize(8, 0);
    return b;
  };
  f.Decode(
      WireBuilder(1, kExport)
          .TemplateSet({{257, {{8, 4}, {12, 4}, path}}})
          .OptionsTemplateSet({{403, {name}, {path}},
                               {404, {name, name}, {path}},
                               {405, {{96, 4}}, {path}},
                               {406, {name}, {SpecifierSpec(1002, 9, kPrisma)}}})
          .DataSet(403, Rec().U64(42).Bytes(text8("inet-1")).U64(43).Bytes(text8("mpls")))
          .DataSet(404, Rec().U64(44).Bytes(text8("first")).Bytes(text8("second")))
          // No name field: 42 keeps its name, 45 is stored with an empty one.
          .DataSet(405, Rec().U64(42).Bytes({'a', 'b', 'c', 0}).U64(45).Bytes({'x', 'y', 'z', 0}))
          // A path id of nine bytes is no unsigned64: nothing is stored.
          .DataSet(406, Rec().Bytes({0, 0, 0, 0, 0, 0, 0, 0, 47}).Bytes(text8("bad")))
          .Finish());
  struct Lookup {
    uint64_t path;
    std::optional<std::string> name;  // none: the record is dropped
  };
  const std::vector<Lookup> lookups = {{42, "inet-1"}, {43, "mpls"},       {44, "second"},
                                       {45, ""},       {46, std::nullopt}, {47, std::nullopt}};
  for (const Lookup& l : lookups) {
    SCOPED_TRACE(l.path);
    auto got =
        f.Decode(WireBuilder(1, kExport).DataSet(257, Rec().U32(1).U32(2).U64(l.path)).Finish());
    if (!l.name) {
      EXPECT_THAT(got, IsEmpty());
      continue;
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(CustomsOf(got[0]), (std::map<uint32_t, nlohmann::json>{{50, {{"strVal", *l.name}}}}));
  }
  EXPECT_EQ(f.Meter(kMeterMissingBytes), 2);
  EXPECT_EQ(f.Meter(kMeterBadFieldType), 1);
  EXPECT_THAT(f.Faults(), ::testing::Contains(::testing::StartsWith(
                              "ipfix parser returned unexpected type for field cgnxWanPath: "
                              "expected unsigned64, but got bytes")));
}

}  // namespace
}  // namespace flow::ipfix2
