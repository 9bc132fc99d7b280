/*
 * Tests VLAN remap, interface lookup and SNMP utilisation on records of device 110, whose ports
 * are 1 and 2 unless a test changes them. Each pipeline is built by Steps, which joins a captured
 * log, hand-ticked meters and a fake interface lookup, and lets a test adjust the options before
 * construction. Records then go through the whole pipeline, or through the interface step alone,
 * and the tests compare ports, custom values, meter counts and log lines. The rounding of the
 * utilisation formula is checked directly, without a pipeline.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/enrichment/enrichment.h"
#include "pkg/client/enrichment/fixture_test.h"

namespace client::enrichment {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using namespace fixture;  // NOLINT: the shared fixture

using Values = std::vector<std::pair<uint32_t, uint64_t>>;

// Extensible columns given as (element id, column name) rows of enterprise 57000.
class FakeExtensible final : public common::util::ExtensibleColumnSet {
 public:
  // Rows that repeat an element id pile up under it, which is how a test offers two columns for
  // one element.
  explicit FakeExtensible(std::vector<std::pair<uint16_t, std::string>> rows) {
    for (auto& [field, name] : rows) {
      common::util::ExtensibleColumn c;
      c.Enterprise = 57000;
      c.Field = field;
      c.ColumnName = name;
      by_field_[field].push_back(c);
    }
  }
  std::vector<common::util::ExtensibleColumn> AllColumns() const override { return {}; }
  const common::util::ExtensibleColumn& ColumnById(uint32_t) const override { return none_; }
  const std::vector<common::util::ExtensibleColumn>& ColumnsByField(uint32_t enterprise,
                                                                    uint16_t field) const override {
    // An unknown element or another enterprise gets the empty list. It is a member because the
    // method returns a reference, which must outlive the call.
    auto it = by_field_.find(field);
    return enterprise != 57000 || it == by_field_.end() ? empty_ : it->second;
  }
  std::pair<uint32_t, bool> LookupColumn(uint32_t, uint16_t) const override { return {0, false}; }
  std::pair<uint32_t, bool> LookupColumnByName(std::string_view) const override {
    return {0, false};
  }

 private:
  std::map<uint16_t, std::vector<common::util::ExtensibleColumn>> by_field_;
  std::vector<common::util::ExtensibleColumn> empty_;
  common::util::ExtensibleColumn none_;
};

// Custom columns of the interface and SNMP steps.
constexpr uint32_t kSrcBndry = 11, kDstBndry = 12, kSrcConn = 13, kDstConn = 14, kInVrf = 15,
                   kOutVrf = 16;
// The log check in the preset test spells out kInUtil as 21, so the two have to change together.
constexpr uint32_t kSpeed = 20, kInUtil = 21, kOutUtil = 22, kInOctets = 23, kOutOctets = 24;
constexpr uint32_t kOldIn = 30, kOldOut = 31, kRewrites = 32;

// The full catalogue of column names and ids. Tests that need a column to be missing erase it from
// a copy of this map.
customs::ColumnMap AllColumns() {
  return {{"src_network_bndry", kSrcBndry},
          {"dst_network_bndry", kDstBndry},
          {"src_connect_type", kSrcConn},
          {"dst_connect_type", kDstConn},
          {"INPUT_VRF", kInVrf},
          {"OUTPUT_VRF", kOutVrf},
          {"INT04", kSpeed},
          {"INT05", kInUtil},
          {"INT06", kOutUtil},
          {"INT64_00", kInOctets},
          {"INT64_02", kOutOctets},
          {"old_in", kOldIn},
          {"old_out", kOldOut},
          {"rewrites", kRewrites}};
}

// One pipeline with what it writes to and reads from. The lookup is shared with the pipeline, so a
// test can add ports after construction and still have them found.
struct Steps {
  CapturedLog log;
  Meters meters;
  std::shared_ptr<FakeLookup> lookup = std::make_shared<FakeLookup>();
  std::unique_ptr<FlowEnrichment> fe;

  explicit Steps(std::function<void(FlowEnrichmentOptions&)> adjust = {}) {
    FlowEnrichmentOptions o;
    o.device_subtype = "router";
    o.custom_columns = customs::NewCustomColumn(AllColumns());
    o.ifc_resolver = lookup;
    o.logger = log.logger;
    o.metrics = meters.set;
    o.metrics_tags = UniqueTags();
    // Runs after the defaults are in place and before the options are moved away, so a test can
    // replace a default, even with null.
    if (adjust) adjust(o);
    fe = std::move(*NewFlowEnrichment(std::move(o)));
  }
  // In the destructor, so that unregistering also happens when a failed ASSERT leaves the test
  // early.
  ~Steps() { fe->Unregister(); }
};

// Covers which columns must exist for a remap and what is recorded about it. A side's old port is
// expected under its own column, and the rewrite count reflects the sides actually changed.
TEST(VlanRemapTest, Table) {
  using Rows = std::vector<std::pair<uint16_t, std::string>>;
  const Rows all = {{70, "old_in"}, {71, "old_out"}, {72, "rewrites"}};
  // Keys are (port, VLAN) and values the new port: port 1 in VLAN 10 becomes 101, port 2 in VLAN
  // 20 becomes 202.
  const datastore::VlanMap both = {{{1, 10}, 101}, {{2, 20}, 202}};
  const datastore::VlanMap out_only = {{{2, 20}, 202}};
  struct Case {
    const char* name;
    Rows columns;
    datastore::VlanMap map;
    uint32_t want_in, want_out;
    Values want;
  };
  const Case cases[] = {
      {"empty map", all, {}, 1, 2, {}},
      {"no column 70: nothing looked up", {{71, "old_out"}, {72, "rewrites"}}, both, 1, 2, {}},
      {"two columns for 70 count as none",
       {{70, "old_in"}, {70, "old_in"}, {71, "old_out"}, {72, "rewrites"}},
       both,
       1,
       2,
       {}},
      {"both sides", all, both, 101, 202, {{kOldIn, 1}, {kOldOut, 2}, {kRewrites, 2}}},
      {"output side only", all, out_only, 1, 202, {{kOldOut, 2}, {kRewrites, 1}}},
      {"no match: zero rewrites", all, {{{9, 9}, 5}}, 1, 2, {{kRewrites, 0}}},
      {"no column 71: output kept", {{70, "old_in"}}, both, 101, 2, {{kOldIn, 1}}},
      {"no column 71, column 72: one rewrite counted",
       {{70, "old_in"}, {72, "rewrites"}},
       both,
       101,
       2,
       {{kOldIn, 1}, {kRewrites, 1}}},
  };
  for (const Case& c : cases) {
    Steps s([&](FlowEnrichmentOptions& o) {
      o.extensible_cols = std::make_shared<FakeExtensible>(c.columns);
      o.vlan_map = std::make_shared<datastore::VlanMap>(c.map);
    });
    zyflow::Record r = FlowRecord();
    // With FlowRecord's ports 1 and 2, these VLANs give the keys (1, 10) and (2, 20) used by the
    // maps above.
    r->SetVlanIn(10);
    r->SetVlanOut(20);
    ASSERT_TRUE(s.fe->Enrich(r).has_value());
    EXPECT_EQ(r->InputPort(), c.want_in) << c.name;
    EXPECT_EQ(r->OutputPort(), c.want_out) << c.name;
    // The fake lookup has no ports here, so the interface step adds nothing and the list holds the
    // remap's values alone.
    EXPECT_THAT(Customs(*r), ::testing::UnorderedElementsAreArray(c.want)) << c.name;
  }
}

// Runs the interface step for the four combinations of known sides. The meters follow the input
// side, while the columns appear as soon as either side is known.
TEST(InterfacesTest, MetersAndValuesBySideFound) {
  // The route distinguishers exceed 32 bits, so a value cut short on the way to the record would
  // fail the comparison. The speeds differ, 1000 against 10, to show which side's speed is kept.
  const datastore::Interface in = MakeInterface(1, 2, 0x100000001, 1000);
  const datastore::Interface out = MakeInterface(3, 4, 0x200000002, 10);
  struct Case {
    const char* name;
    bool has_in, has_out;
    int64_t valid, missing;
    Values want;
  };
  const Case cases[] = {
      {"neither", false, false, 0, 1, {}},
      {"both",
       true,
       true,
       1,
       0,
       {{kSrcBndry, 1},
        {kDstBndry, 3},
        {kSrcConn, 2},
        {kDstConn, 4},
        {kInVrf, 0x100000001},
        {kOutVrf, 0x200000002}}},
      {"output only: source values 0",
       false,
       true,
       0,
       1,
       {{kSrcBndry, 0},
        {kDstBndry, 3},
        {kSrcConn, 0},
        {kDstConn, 4},
        {kInVrf, 0},
        {kOutVrf, 0x200000002}}},
      {"input only",
       true,
       false,
       1,
       0,
       {{kSrcBndry, 1},
        {kDstBndry, 0},
        {kSrcConn, 2},
        {kDstConn, 0},
        {kInVrf, 0x100000001},
        {kOutVrf, 0}}},
  };
  for (const Case& c : cases) {
    Steps s;
    if (c.has_in) s.lookup->ports[{110, 1}] = in;
    if (c.has_out) s.lookup->ports[{110, 2}] = out;
    zyflow::Record r = FlowRecord();
    State st;
    // Calls the step directly rather than through Enrich, so the test can look at the interface
    // result in the state.
    ASSERT_TRUE(s.fe->EnrichInterfaces(*r, st).has_value());
    EXPECT_EQ(st.InterfaceResult.OkIC, c.has_in || c.has_out) << c.name;
    // The output interface's 10 must not show up, even when it is the one side found.
    EXPECT_EQ(st.InterfaceResult.SpeedMbps, c.has_in ? 1000u : 0u) << c.name;
    EXPECT_EQ(s.meters.Total(), 1) << c.name;
    EXPECT_EQ(s.meters.Valid(), c.valid) << c.name;
    EXPECT_EQ(s.meters.Missing(), c.missing) << c.name;
    // The step just queues its values in the state; this call puts them on the record, where
    // Customs can read them.
    st.Customs.Set(*customs::NewCustomColumn(AllColumns()), r);
    EXPECT_THAT(Customs(*r), ::testing::UnorderedElementsAreArray(c.want)) << c.name;
  }
}

// Three ways to get no interface values, told apart by their side effects: the null lookup counts
// flows as missing, ignored subtypes count nothing, and an absent resolver counts nothing but
// warns.
TEST(InterfacesTest, NullLookupIgnoredSubtypesAndNoResolver) {
  {  // the client as built: every flow record counts as missing metadata
    Steps s([](FlowEnrichmentOptions& o) {
      o.ifc_resolver = std::make_shared<interfaces::NullLookup>();
    });
    for (int i = 0; i < 3; ++i) {
      zyflow::Record r = FlowRecord();
      ASSERT_TRUE(s.fe->Enrich(r).has_value());
      EXPECT_THAT(Customs(*r), IsEmpty());
    }
    EXPECT_EQ(s.meters.Total(), 3);
    EXPECT_EQ(s.meters.Missing(), 3);
    EXPECT_EQ(s.meters.Valid(), 0);
  }
  for (const char* subtype : {"aws_subnet", "zysynth", "oci_flow_log"}) {
    Steps s([&](FlowEnrichmentOptions& o) { o.device_subtype = subtype; });
    // Port 1 has metadata on purpose: an empty custom list then shows that the step was skipped,
    // not that the lookup failed.
    s.lookup->ports[{110, 1}] = MakeInterface(1, 2, 3, 4);
    zyflow::Record r = FlowRecord();
    ASSERT_TRUE(s.fe->Enrich(r).has_value());
    EXPECT_EQ(s.meters.Total(), 0) << subtype;
    EXPECT_THAT(Customs(*r), IsEmpty()) << subtype;
  }
  {  // no resolver: a warning for every record
    Steps s([](FlowEnrichmentOptions& o) { o.ifc_resolver = nullptr; });
    for (int i = 0; i < 2; ++i) {
      zyflow::Record r = FlowRecord();
      ASSERT_TRUE(s.fe->Enrich(r).has_value());
    }
    EXPECT_EQ(s.log.Count("no interface resolver configured, skipping interface enrichment"), 2);
    EXPECT_EQ(s.log.Count(R"("flow_device_id":110)"), 2);
    // The warning path returns before the total is counted.
    EXPECT_EQ(s.meters.Total(), 0);
  }
}

// Pins both sides of the rounding edge. 187,499,999 octets come to 4,999,999 bit/s after integer
// division; with the 5,000,000 added that is just under one percent of 1 Gbit/s, so the result is
// 0.
TEST(IfUtilizationTest, RoundsHalfUp) {
  struct Case {
    uint64_t octets, mbps, want;
  };
  const Case cases[] = {
      {18'750'000'000, 1000, 50},  // 500 Mbit/s over 300 s on 1 Gbit/s
      {187'500'000, 1000, 1},      // half a percent
      {187'499'999, 1000, 0},
      {0, 1000, 0},
      {37'500'000'000, 1000, 100},
      {75'000'000'000, 1000, 200},  // counters can claim more than the line rate
      {1, 0, 0},                    // no speed: no utilisation, not a division by zero
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IfUtilization(c.octets, c.mbps), c.want) << c.octets << " at " << c.mbps;
  }
}

// An interface-counter record of ifIndex 1 with the given custom values.
zyflow::Record CounterRecord(const std::vector<std::pair<uint32_t, customs::Value>>& values) {
  // Sample rate 1 and the SNMP app protocol set this record apart from FlowRecord's defaults.
  zyflow::Record r = FlowRecord(1, common::APP_PROTO_SNMP);
  // Both ports are 1, so the single interface the SNMP tests register answers for input and output
  // alike.
  r->SetOutputPort(1);
  zyflow::Custom_List list = r->InitCustom(static_cast<int>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) {
    zyflow::Custom c = list.At(static_cast<int>(i));
    c.SetId(values[i].first);
    // The variant holds one alternative, so one of these three setters runs and fixes the kind the
    // SNMP step will see.
    if (auto* v64 = std::get_if<uint64_t>(&values[i].second)) c.Value().SetUint64Val(*v64);
    if (auto* v32 = std::get_if<uint32_t>(&values[i].second)) c.Value().SetUint32Val(*v32);
    if (auto* text = std::get_if<std::string>(&values[i].second)) c.Value().SetStrVal(*text);
  }
  return r;
}

// Checks which entries on the record feed the computation and what is added afterwards. In the
// last case the text entry for the output octets comes last but is passed over, so the 64-bit
// entry before it supplies the 50 percent.
TEST(SnmpUtilizationTest, Table) {
  const uint64_t in_octets = 18'750'000'000;  // 50 % of 1 Gbit/s
  const uint64_t out_octets = 187'500'000;    // 1 %
  struct Case {
    const char* name;
    std::vector<std::pair<uint32_t, customs::Value>> on_record;
    Values want_added;  // after the record's own entries
  };
  const Case cases[] = {
      {"both directions computed",
       {{kInOctets, in_octets}, {kOutOctets, out_octets}},
       {{kSpeed, 1000}, {kInUtil, 50}, {kOutUtil, 1}}},
      {"zero utilisation is not written",
       {{kInOctets, uint64_t{187'499'999}}, {kOutOctets, uint64_t{0}}},
       {{kSpeed, 1000}}},
      {"the later of two octet entries wins",
       {{kInOctets, uint64_t{1}}, {kOutOctets, out_octets}, {kInOctets, in_octets}},
       {{kSpeed, 1000}, {kInUtil, 50}, {kOutUtil, 1}}},
      {"32-bit octets are read; other kinds passed over",
       {{kInOctets, uint32_t{187'500'000}},
        {kOutOctets, in_octets},
        {kOutOctets, std::string("x")}},
       {{kSpeed, 1000}, {kInUtil, 1}, {kOutUtil, 50}}},
  };
  for (const Case& c : cases) {
    Steps s([](FlowEnrichmentOptions& o) { o.is_agent = false; });
    // The speed of 1000 Mbit/s is what makes the octet constants above come out as 50 and 1
    // percent.
    s.lookup->ports[{110, 1}] = MakeInterface(1, 2, 3, 1000);
    zyflow::Record r = CounterRecord(c.on_record);
    const size_t before = c.on_record.size();
    ASSERT_TRUE(s.fe->Enrich(r).has_value());
    Values got = Customs(*r);
    // Guards the erase below, which would run past the end if the record had lost entries.
    ASSERT_GE(got.size(), before) << c.name;
    // The record's own entries stand first, so cutting that many from the front leaves what the
    // pipeline added.
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    // The interface step's six values come along; only the SNMP ones are checked here.
    std::erase_if(got, [](const auto& v) { return v.first >= kSrcBndry && v.first <= kOutVrf; });
    EXPECT_THAT(got, ::testing::UnorderedElementsAreArray(c.want_added)) << c.name;
  }
}

// The input octets alone would give 50 percent, so finding 42 shows that the preset took
// precedence over the computation.
TEST(SnmpUtilizationTest, PresetUtilizationIsKept) {
  Steps s([](FlowEnrichmentOptions& o) { o.is_agent = false; });
  s.lookup->ports[{110, 1}] = MakeInterface(1, 2, 3, 1000);
  zyflow::Record r = CounterRecord({{kInUtil, (uint64_t{1} << 32) + 42},
                                    {kInOctets, uint64_t{18'750'000'000}},
                                    {kOutOctets, uint64_t{187'500'000}}});
  ASSERT_TRUE(s.fe->Enrich(r).has_value());
  // The preset input utilisation goes back in, cut to 32 bits, in its own place; the output
  // direction is still computed.
  Values got = Customs(*r);
  EXPECT_THAT(got[0], Pair(kInUtil, 42u));
  // A single entry for the column means the preset was replaced in place, not followed by a second
  // value.
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& v) { return v.first == kInUtil; }), 1);
  EXPECT_THAT(got, ::testing::Contains(Pair(kOutUtil, 1u)));
  // One line, since the output direction has no preset.
  EXPECT_EQ(s.log.Count("skipping SNMP utilization enrichment for device. value was already set"),
            1);
  // The log carries the preset before it is cut to 32 bits: 4,294,967,296 + 42.
  EXPECT_EQ(s.log.Count(R"("preset_utilization":4294967338)"), 1);
  EXPECT_EQ(s.log.Count(R"("utilization_id":21)"), 1);
}

// Each case meets a different early return of the SNMP step, recognised by its log line. None of
// them may leave a speed or utilisation on the record.
TEST(SnmpUtilizationTest, SkipsWithoutInterfaceSpeedOrColumns) {
  struct Case {
    const char* name;
    bool interface_known;
    uint32_t speed;
    bool drop_column;  // the catalogue lacks INT05
    const char* line;
  };
  const Case cases[] = {
      {"no interface", false, 1000, false, "skipping SNMP enrichment. missing IC for device"},
      {"zero speed", true, 0, false, "zero(0) mbps speed -> no SNMP utilization enrichment"},
      {"missing column", true, 1000, true,
       R"("error":"DB column ID for \"INT05\" does not exist")"},
  };
  for (const Case& c : cases) {
    Steps s([&](FlowEnrichmentOptions& o) {
      o.is_agent = false;
      customs::ColumnMap cols = AllColumns();
      // One missing column is enough to stop the whole step, although speed and output utilisation
      // still have theirs.
      if (c.drop_column) cols.erase("INT05");
      o.custom_columns = customs::NewCustomColumn(cols);
    });
    // Without this entry the lookup finds neither side, which leads to the missing-interface
    // return.
    if (c.interface_known) s.lookup->ports[{110, 1}] = MakeInterface(1, 2, 3, c.speed);
    zyflow::Record r = CounterRecord({{kInOctets, uint64_t{18'750'000'000}}});
    ASSERT_TRUE(s.fe->Enrich(r).has_value());
    EXPECT_EQ(s.log.Count(c.line), 1) << c.name;
    EXPECT_EQ(s.log.Count(R"("flow_input_port":1)"), 1) << c.name;
    // Looks for the three SNMP columns instead of an empty list, because the record keeps its
    // octets entry and a known interface adds its own six values.
    for (const auto& [id, value] : Customs(*r)) {
      EXPECT_TRUE(id != kSpeed && id != kInUtil && id != kOutUtil) << c.name << " wrote " << id;
    }
  }
}

}  // namespace
}  // namespace client::enrichment
