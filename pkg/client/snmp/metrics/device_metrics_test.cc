/*
 * Checks which rows the device metric readers build from given SNMP answers, and how DeviceMetrics
 * picks a reader and turns its rows into records. A test loads a FakeSession with OIDs and values,
 * calls a reader and compares the rows as Want values, so the arithmetic and the fallbacks are
 * pinned to exact numbers. The later tests go through DeviceMetrics instead: the system
 * description chooses the device type, and Poll returns that description together with the
 * records.
 */
#include "pkg/client/snmp/metrics/device_metrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/client/snmp/metrics/testing.h"

namespace client::snmp::metrics {
namespace {

using namespace std::chrono_literals;
using testing::AllColumns;
using testing::EntryOf;
using testing::FakeSession;
using testing::Log;

// A row as the record columns show it.
struct Want {
  std::string component;
  int64_t cpu, total, used, free, util, uptime;
  // Empty by default, so an expected row without an error can leave out the last initializer.
  std::string error = "";
};
// The matchers compare rows with this operator. It lists the fields by hand, so a field added to
// Want goes unchecked until it is added here too.
bool operator==(const Want& a, const Want& b) {
  return a.component == b.component && a.cpu == b.cpu && a.total == b.total && a.used == b.used &&
         a.free == b.free && a.util == b.util && a.uptime == b.uptime && a.error == b.error;
}
// gtest finds this through the namespace of Want and prints rows with it when a comparison fails.
std::ostream& operator<<(std::ostream& o, const Want& w) {
  return o << "{" << w.component << " cpu " << w.cpu << " total " << w.total << " used " << w.used
           << " free " << w.free << " util " << w.util << " up " << w.uptime << " err '" << w.error
           << "'}";
}
// The initializers are positional and mostly integers, so their order must follow the fields of
// Want; two swapped ones would still compile.
Want Of(const deviceMetricRow& r) {
  return {r.Component,         r.CPU,    r.MemoryTotal, r.MemoryUsed, r.MemoryFree,
          r.MemoryUtilization, r.Uptime, r.Error};
}
// Keeps the order of the rows, which the storage and processor test relies on when it splits them.
std::vector<Want> All(const Rows& rows) {
  std::vector<Want> out;
  for (const auto& r : rows) out.push_back(Of(r));
  return out;
}

// Ends in the instance .0 because a failed walk names exactly this text in its error row.
constexpr char kUptime[] = "1.3.6.1.2.1.1.3.0";

// Ticks reach the rows unconverted: 4242 set here is expected as uptime 4242.
void Uptime(FakeSession& s, uint32_t ticks) { s.Set(kUptime, mibwire::Asn1BER::TimeTicks, ticks); }

TEST(DeviceMetricsTest, Juniper) {
  FakeSession s;
  Log log;
  Uptime(s, 4242);
  // The five columns share this row index, which is what joins them into one row.
  const std::string i = ".9.1.0.0";
  s.Text("1.3.6.1.4.1.2636.3.1.13.1.5" + i, "Routing Engine 0");
  s.Gauge("1.3.6.1.4.1.2636.3.1.13.1.8" + i, 12);
  s.Gauge("1.3.6.1.4.1.2636.3.1.13.1.10" + i, 0);
  s.Gauge("1.3.6.1.4.1.2636.3.1.13.1.11" + i, 40);
  s.Gauge("1.3.6.1.4.1.2636.3.1.13.1.15" + i, 2048);
  // Column 15 counts units of 1,048,576 bytes, so 2048 gives 2,147,483,648. The used figure
  // divides before it multiplies: 2,147,483,648 / 100 = 21,474,836, times 40 = 858,993,440, about
  // 19 bytes below the exact 40 percent. Free is the remainder, 1,288,490,208.
  EXPECT_THAT(All(getJuniperDeviceMetrics(log.l, s)),
              ::testing::UnorderedElementsAre(Want{"Routing Engine 0", 12, 2'147'483'648,
                                                   858'993'440, 1'288'490'208, 40, 4242}));
}

TEST(DeviceMetricsTest, Cisco) {
  FakeSession s;
  Log log;
  Uptime(s, 77);
  const std::string cpu = "1.3.6.1.4.1.9.9.109.1.1.1.1.";
  const std::string pool = "1.3.6.1.4.1.9.9.48.1.1.1.";
  s.Text("1.3.6.1.2.1.47.1.1.1.1.7.22", "CPU of slot 0");
  // An index that is not a number must neither stop the reading nor add a row.
  s.Text("1.3.6.1.2.1.47.1.1.1.1.7.x", "no number");
  // Processor 1: memory in kilobytes from columns 12/17 and 13/19; revised load 0 -> plain load.
  s.Integer(cpu + "2.1", 22);
  s.Gauge(cpu + "5.1", 7);
  s.Gauge(cpu + "8.1", 0);
  // Column 17 wins over column 12 when both are answered, so 111 leaves no trace. Column 19 is
  // absent, so free memory comes from column 13.
  s.Gauge(cpu + "12.1", 111);
  s.Gauge(cpu + "17.1", 300'000);
  s.Gauge(cpu + "13.1", 700'000);
  // Processor 2: physical index without an entity name, no load at all, no memory figures.
  s.Integer(cpu + "2.2", 99);
  s.Gauge(cpu + "5.2", 0);
  // Processor 3: the revised load wins.
  s.Gauge(cpu + "5.3", 9);
  s.Gauge(cpu + "8.3", 4);
  // Pools 1 and 2 have equal figures, 1000 used and 0 free, and differ only in name, yet image is
  // expected with utilization 0 and processor with 100. Pool 3 has a name alone and still gives a
  // row of zeros.
  s.Text(pool + "2.1", "image");
  s.Gauge(pool + "5.1", 1000);
  s.Gauge(pool + "6.1", 0);
  s.Text(pool + "2.2", "processor");
  s.Gauge(pool + "5.2", 1000);
  s.Gauge(pool + "6.2", 0);
  s.Text(pool + "2.3", "empty");
  // For processor 1, used is 300,000 x 1024 = 307,200,000 and free is 700,000 x 1024 =
  // 716,800,000. Together they make the total of 1,024,000,000, of which 30 percent is used.
  EXPECT_THAT(All(getCiscoDeviceMetrics(log.l, s)),
              ::testing::UnorderedElementsAre(
                  Want{"CPU of slot 0", 7, 1'024'000'000, 307'200'000, 716'800'000, 30, 77},
                  Want{"", 0, 0, 0, 0, 0, 77}, Want{"", 4, 0, 0, 0, 0, 77},
                  Want{"image", 0, 1000, 1000, 0, 0, 77},
                  Want{"processor", 0, 1000, 1000, 0, 100, 77}, Want{"empty", 0, 0, 0, 0, 0, 77}));
}

// A failed walk does not end the reading: both failures come back from one call, each as its own
// row with the text in the error field.
TEST(DeviceMetricsTest, CiscoWalkFailuresBecomeRows) {
  FakeSession s;
  Log log;
  s.Fail("1.3.6.1.4.1.9.9.48.1.1.1");
  s.Fail(kUptime);
  EXPECT_THAT(All(getCiscoDeviceMetrics(log.l, s)),
              ::testing::UnorderedElementsAre(
                  Want{"", 0, 0, 0, 0, 0, 0,
                       "Walking 1.3.6.1.4.1.9.9.48.1.1.1: request timeout (after 0 retries)"},
                  Want{"", 0, 0, 0, 0, 0, 0,
                       "Walking 1.3.6.1.2.1.1.3.0: request timeout (after 0 retries)"}));
}

TEST(DeviceMetricsTest, HostResources) {
  FakeSession s;
  Log log;
  Uptime(s, 500);
  const std::string st = "1.3.6.1.2.1.25.2.3.1.";
  // RAM: 1000 units of 4096 bytes, 250 used.
  s.Oid(st + "2.1", ".1.3.6.1.2.1.25.2.1.2");
  s.Text(st + "3.1", "Physical memory");
  s.Integer(st + "4.1", 4096);
  s.Integer(st + "5.1", 1000);
  s.Integer(st + "6.1", 250);
  // A fixed disk: removed.
  s.Oid(st + "2.31", ".1.3.6.1.2.1.25.2.1.4");
  s.Text(st + "3.31", "/");
  s.Integer(st + "4.31", 4096);
  s.Integer(st + "5.31", 100);
  // No type read: stays.
  s.Text(st + "3.40", "untyped");
  // Processor 196608 has no description, so its component falls back to the index in brackets;
  // 196609 takes the description stored under the same index.
  s.Gauge("1.3.6.1.2.1.25.3.3.1.2.196608", 3);
  s.Gauge("1.3.6.1.2.1.25.3.3.1.2.196609", 8);
  s.Text("1.3.6.1.2.1.25.3.2.1.3.196609", "GenuineIntel: Intel(R) Xeon(R)");
  auto rows = getHostResourcesDeviceMetrics(log.l, s);
  // Fatal, because the iterator arithmetic below would run past the end if there were fewer rows.
  ASSERT_EQ(rows.size(), 4u);
  // Storage rows come first.
  const auto all = All(rows);
  EXPECT_THAT(std::vector<Want>(all.begin(), all.begin() + 2),
              ::testing::UnorderedElementsAre(
                  Want{"Physical memory", 0, 4'096'000, 1'024'000, 3'072'000, 25, 500},
                  Want{"untyped", 0, 0, 0, 0, 0, 500}));
  EXPECT_THAT(
      std::vector<Want>(all.begin() + 2, all.end()),
      ::testing::UnorderedElementsAre(Want{"Processor (196608)", 3, 0, 0, 0, 0, 500},
                                      Want{"GenuineIntel: Intel(R) Xeon(R)", 8, 0, 0, 0, 0, 500}));
}

TEST(DeviceMetricsTest, Huawei) {
  FakeSession s;
  Log log;
  const std::string base = "1.3.6.1.4.1.2011.5.25.31.1.1.1.1.";
  // The first board of every walk counts.
  s.Text("1.3.6.1.2.1.47.1.1.1.1.2.16777216", "chassis");
  // The explicit length keeps the two trailing zero bytes, which a plain literal would cut off.
  // The expected component has them removed.
  s.Text("1.3.6.1.2.1.47.1.1.1.1.2.67108867", std::string("MPU\0\0", 5));
  s.Text("1.3.6.1.2.1.47.1.1.1.1.2.67108869", "fan");
  // Three boards answer but one row is expected. The chassis has a load and nothing else, the fan
  // reads 0 in both columns, and only 67108867 has load, memory and uptime.
  s.Gauge(base + "5.16777216", 50);
  s.Gauge(base + "5.67108867", 11);
  s.Gauge(base + "5.67108869", 0);
  s.Gauge(base + "7.67108867", 36);
  s.Gauge(base + "7.67108869", 0);
  // Uptime comes from the board's own column here: this test sets no system uptime, and 8080 is
  // expected.
  s.Gauge(base + "10.67108867", 8080);
  auto rows = getHuaweiDeviceMetrics(log.l, s);
  EXPECT_THAT(All(rows),
              ::testing::UnorderedElementsAre(Want{"[67108867]MPU", 11, 0, 0, 0, 36, 8080}));
  // Checked before the second session is read, because both write to the same log.
  EXPECT_EQ(log.Count("no results found"), 0);

  FakeSession empty;
  // This failed walk gives no error row, unlike the failures in the test above; the result is
  // simply empty and the missing load is logged once.
  empty.Fail(base + "7");
  EXPECT_TRUE(getHuaweiDeviceMetrics(log.l, empty).empty());
  EXPECT_EQ(log.Count(R"(huawei-entity-extent-mib no results found for \"hwEntityCpuUsage\" )"
                      R"(\"1.3.6.1.4.1.2011.5.25.31.1.1.1.1.5\")"),
            1);
}

TEST(DeviceMetricsTest, BigIpAlteonVersa) {
  {
    FakeSession s;
    Log log;
    Uptime(s, 9);
    s.Counter64("1.3.6.1.4.1.3375.2.1.1.2.20.2.0", 1000);
    s.Counter64("1.3.6.1.4.1.3375.2.1.1.2.20.3.0", 250);
    s.Gauge("1.3.6.1.4.1.3375.2.1.1.2.20.37.0", 17);
    s.Fail("1.3.6.1.4.1.3375.2.1.1.2.20.47.0");
    // The four named components get rows even when nothing was answered for them. The failed walk
    // adds a fifth row and leaves the others intact; that row has uptime 0 although the system
    // uptime was read.
    EXPECT_THAT(All(getBigIpDeviceMetrics(log.l, s)),
                ::testing::UnorderedElementsAre(
                    Want{"Global", 17, 1000, 250, 750, 25, 9}, Want{"TMM", 0, 0, 0, 0, 0, 9},
                    Want{"Other", 0, 0, 0, 0, 0, 9}, Want{"Swap", 0, 0, 0, 0, 0, 9},
                    Want{"", 0, 0, 0, 0, 0, 0,
                         "Walking 1.3.6.1.4.1.3375.2.1.1.2.20.47.0: request timeout (after 0 "
                         "retries)"}));
  }
  {
    FakeSession s;
    Log log;
    Uptime(s, 3);
    s.Integer("1.3.6.1.4.1.1872.2.5.1.2.2.3.0", 14);
    // Total and free are answered here and used is derived: 3000 - 2000 = 1000, which is 33
    // percent of 3000 after truncation.
    s.Integer("1.3.6.1.4.1.1872.2.5.1.2.8.1.0", 3000);
    s.Integer("1.3.6.1.4.1.1872.2.5.1.2.8.3.0", 2000);
    s.Integer("1.3.6.1.4.1.1872.2.5.1.2.4.1.1.4.2", 5);
    EXPECT_THAT(All(getAlteonDeviceMetrics(log.l, s)),
                ::testing::UnorderedElementsAre(Want{"MP", 14, 3000, 1000, 2000, 33, 3},
                                                Want{"SP 2", 5, 0, 0, 0, 0, 3}));
  }
  {
    FakeSession s;
    Log log;
    Uptime(s, 1);
    // The row index serves as the component, and memory utilization is taken as answered while the
    // byte figures stay 0.
    s.Gauge("1.3.6.1.4.1.42359.2.2.1.1.1.1.2.1", 21);
    s.Gauge("1.3.6.1.4.1.42359.2.2.1.1.1.1.3.1", 64);
    EXPECT_THAT(All(getVersaDeviceMetrics(log.l, s)),
                ::testing::UnorderedElementsAre(Want{"1", 21, 0, 0, 0, 64, 1}));
  }
}

// The arguments are used, then total. The result is cut off, not rounded: 2 of 3 gives 66.
TEST(DeviceMetricsTest, Percentage) {
  EXPECT_EQ(Percentage(1'024'000, 4'096'000), 25);
  EXPECT_EQ(Percentage(1, 3), 33);
  EXPECT_EQ(Percentage(307'200'000, 1'024'000'000), 30);
  EXPECT_EQ(Percentage(2, 3), 66);
}

TEST(DeviceMetricsTest, DeviceTypeChoice) {
  struct Case {
    std::string sysDescr;
    std::string type;
    bool warned;
  };
  // Descriptions that begin with the same vendor name lead to three different types, so the more
  // specific match has to win over the name. Falling back to HOST-RESOURCES-MIB warns, while being
  // matched to it does not.
  const Case cases[] = {
      {"Cisco IOS XR Software, Version 7.3.2", "Cisco IOS", false},
      {"Cisco Identity Services Engine", "HOST-RESOURCES-MIB", false},
      {"Linux gw 6.1.0-18-amd64 #1 SMP x86_64", "HOST-RESOURCES-MIB", false},
      {"Cisco Adaptive Security Appliance Version 9.8", "Cisco", false},
      {"Juniper Networks, Inc. mx960", "Juniper", false},
      {"Huawei Versatile Routing Platform", "Huawei", false},
      {"BIG-IP 15.1", "Big IP", false},
      {"Alteon Application Switch", "Alteon", false},
      {"TiMOS-C-20.10.R1 Nokia 7750 SR", "Nokia", false},
      {"Versa FlexVNF", "Versa", false},
      {"Acme Switch 9000", "HOST-RESOURCES-MIB", true},
      {"", "HOST-RESOURCES-MIB", true},
  };
  Log log;
  kit::legacy::tick::FakeClock clock;
  // One object serves all the cases, so its cache must keep the descriptions apart.
  DeviceMetrics dm(log.l, customs::NewCustomColumn(AllColumns()), clock);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sysDescr);
    // The log is not cleared again between the two calls below, so a choice made twice would show
    // as a count of 2.
    log.w->Clear();
    EXPECT_EQ(dm.getDmgBySysDescr(c.sysDescr).deviceType, c.type);
    EXPECT_EQ(log.Count("matches none of 9 known SNMP device types - using *default* device"),
              c.warned ? 1 : 0);
    // Cached: neither the choice nor the warning is repeated.
    EXPECT_EQ(dm.getDmgBySysDescr(c.sysDescr).deviceType, c.type);
    EXPECT_EQ(log.Count(" -> " + c.type + " device"), 1);
    EXPECT_EQ(log.Count("matches none"), c.warned ? 1 : 0);
  }
}

TEST(DeviceMetricsTest, PollAndRecords) {
  Log log;
  kit::legacy::tick::FakeClock clock{kit::legacy::tick::Clock::time_point(1'800'000'123s)};
  FakeSession s;
  s.Text("1.3.6.1.2.1.1.1.0", "Juniper Networks, Inc. mx480");
  Uptime(s, 100);
  s.Text("1.3.6.1.4.1.2636.3.1.13.1.5.9.1", "RE0");
  s.Gauge("1.3.6.1.4.1.2636.3.1.13.1.15.9.1", 2048);
  s.Gauge("1.3.6.1.4.1.2636.3.1.13.1.11.9.1", 40);
  // RE1 has a name and no figures, and must still get a record.
  s.Text("1.3.6.1.4.1.2636.3.1.13.1.5.9.2", "RE1");
  {
    DeviceMetrics dm(log.l, customs::NewCustomColumn(AllColumns()), clock);
    auto [descr, records] = dm.Poll(s);
    EXPECT_EQ(descr, "Juniper Networks, Inc. mx480");
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
      EXPECT_EQ(r->AppProtocol(), 12u);
      EXPECT_EQ(r->Protocol(), 30u);
      EXPECT_EQ(r->SampleRate(), 1u);
      EXPECT_TRUE(r->SampleAdj());
      EXPECT_EQ(r->TimestampNano(), 1'800'000'123'000'000'000);
      EXPECT_EQ(r->Custom().Len(), 9);
      EXPECT_EQ(EntryOf(*r, "APP_PROTOCOL"), "u32:12");
      EXPECT_EQ(EntryOf(*r, "STR00"), "str:");
      EXPECT_EQ(EntryOf(*r, "INT64_05"), "u64:100");
    }
    // The test does not rely on the order of the records, so it finds RE0 by its component.
    const zyflow::BVF& re0 = EntryOf(*records[0], "STR01") == "str:RE0" ? *records[0] : *records[1];
    EXPECT_EQ(EntryOf(re0, "INT64_01"), "u64:2147483648");
    EXPECT_EQ(EntryOf(re0, "INT64_02"), "u64:858993440");
    EXPECT_EQ(EntryOf(re0, "INT64_03"), "u64:1288490208");
    EXPECT_EQ(EntryOf(re0, "INT64_04"), "u64:40");
  }
  {
    // Without an APP_PROTOCOL column the entry is still written, but its id matches no known
    // column, so it is listed under an empty name.
    customs::ColumnMap only = {{"STR00", 30}};
    DeviceMetrics dm(log.l, customs::NewCustomColumn(only), clock);
    auto [descr, records] = dm.Poll(s);
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(testing::Entries(*records[0], only),
              (std::multimap<std::string, std::string>{{"", "u32:12"}, {"STR00", "str:"}}));
  }
  {
    // The app protocol column alone is not enough: with no metric column known, both records are
    // left out and counted in one warning.
    DeviceMetrics dm(log.l, customs::NewCustomColumn({{"APP_PROTOCOL", 1}, {"INT07", 17}}), clock);
    auto [descr, records] = dm.Poll(s);
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(log.Count("customs is missing entirely skipping 2 device metric records"), 1);
  }
}

TEST(DeviceMetricsTest, NokiaGivesNoRecords) {
  Log log;
  kit::legacy::tick::FakeClock clock;
  FakeSession s;
  s.Text("1.3.6.1.2.1.1.1.0", "TiMOS-B-21.2.R1 both/hops NOKIA SAS-Mxp");
  Uptime(s, 100);
  DeviceMetrics dm(log.l, customs::NewCustomColumn(AllColumns()), clock);
  auto [descr, records] = dm.Poll(s);
  EXPECT_TRUE(records.empty());
  // Uptime is available, yet only the system description may be walked: this device type reads no
  // metric columns.
  EXPECT_EQ(s.Walked(), std::vector<std::string>{"1.3.6.1.2.1.1.1"});
}

}  // namespace
}  // namespace client::snmp::metrics
