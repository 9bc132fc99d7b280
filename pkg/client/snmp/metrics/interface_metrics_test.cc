/*
 * Drives InterfaceMetrics through whole polls against a FakeSession and checks the records, the
 * log and what reaches the interface tracker. A delta needs two polls, so most tests poll once to
 * set the base, change the answers and poll again. Fixture holds the session, the clock and the
 * object under test, and EntryOf reads one custom column of a record as text such as "u64:5000".
 */
#include "pkg/client/snmp/metrics/interface_metrics.h"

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

// Column OIDs without a row index, which At adds. The system description is the exception and
// already ends in its instance .0.
constexpr char kInOctets[] = "1.3.6.1.2.1.31.1.1.1.6";
constexpr char kInUcast[] = "1.3.6.1.2.1.31.1.1.1.7";
constexpr char kOutOctets[] = "1.3.6.1.2.1.31.1.1.1.10";
constexpr char kInErrors[] = "1.3.6.1.2.1.2.2.1.14";
constexpr char kInDiscards[] = "1.3.6.1.2.1.2.2.1.13";
constexpr char kOutMcast[] = "1.3.6.1.2.1.31.1.1.1.12";
constexpr char kAdmin[] = "1.3.6.1.2.1.2.2.1.7";
constexpr char kOper[] = "1.3.6.1.2.1.2.2.1.8";
constexpr char kSysDescr[] = "1.3.6.1.2.1.1.1.0";
constexpr char kGlobalIndex[] = "1.3.6.1.4.1.6527.3.1.2.3.4.1.63";
constexpr char kRxBytes[] = "1.3.6.1.4.1.6527.3.1.2.3.54.1.43";
constexpr char kTxBytes[] = "1.3.6.1.4.1.6527.3.1.2.3.74.1.4";

std::string At(const std::string& column, const std::string& index) { return column + "." + index; }

// The object under test is declared last and therefore destroyed first, while the clock it refers
// to still exists. A tracker passed in must be declared before the fixture for the same reason.
struct Fixture {
  Log log;
  kit::legacy::tick::FakeClock clock{kit::legacy::tick::Clock::time_point(1'800'000'000s)};
  customs::ColumnMap columns = AllColumns();
  FakeSession s;
  std::unique_ptr<InterfaceMetrics> m;
  explicit Fixture(uint64_t rate = 1, interface_limiter::InterfaceTracker* tracker = nullptr,
                   customs::ColumnMap cols = AllColumns())
      : columns(std::move(cols)) {
    // Built in the constructor body, after the column map has been replaced by the caller's.
    m = std::make_unique<InterfaceMetrics>(log.l, customs::NewCustomColumn(columns),
                                           common::metrics::ClientSnmpMetrics{}, rate, tracker,
                                           clock);
    // A description that matches no vendor branch, so the router-interface columns stay out of a
    // poll unless a test changes it.
    s.Text(kSysDescr, "Cisco IOS Software");
  }
  std::map<uint32_t, const zyflow::Record*> ByPort(const Records& rs) {
    std::map<uint32_t, const zyflow::Record*> out;
    for (const auto& r : rs) out[r->InputPort()] = &r;
    return out;
  }
};

TEST(InterfaceMetricsTest, DeltasAndColumns) {
  Fixture f(10);
  // These readings only set the bases for the second poll. The rate of 10 makes multiplied columns
  // easy to tell from the others.
  f.s.Counter64(At(kInOctets, "3"), 1000);
  f.s.Counter64(At(kOutOctets, "3"), 5000);
  f.s.Counter64(At(kInUcast, "3"), 10);
  f.s.Counter32(At(kInErrors, "3"), 2);
  f.s.Counter32(At(kInDiscards, "3"), 7);
  f.s.Counter64(At(kOutMcast, "3"), 100);
  f.s.Integer(At(kAdmin, "3"), 1);
  f.s.Integer(At(kOper, "3"), 2);
  auto first = f.m->Poll(f.s);
  ASSERT_TRUE(first.has_value()) << first.error().What();
  ASSERT_EQ(first->size(), 1u);
  const zyflow::BVF& r0 = *(*first)[0];
  // The first reading of a counter gives 0; the states are taken as read.
  EXPECT_EQ(EntryOf(r0, "INT64_00"), "u64:0");
  EXPECT_EQ(EntryOf(r0, "INT02"), "u32:1");
  EXPECT_EQ(EntryOf(r0, "INT03"), "u32:2");

  f.s.Counter64(At(kInOctets, "3"), 1500);
  f.s.Counter64(At(kOutOctets, "3"), 4000);  // went back: 0, and 4000 is the new base
  // (13 - 10) x 10 gives the 30 expected below, and the octets give (1500 - 1000) x 10 = 5000.
  // Errors are not multiplied: 5 - 2 = 3.
  f.s.Counter64(At(kInUcast, "3"), 13);
  f.s.Counter32(At(kInErrors, "3"), 5);
  f.s.Counter32(At(kInDiscards, "3"), 9);
  f.s.Counter64(At(kOutMcast, "3"), 160);
  f.s.Integer(At(kOper, "3"), 1);
  auto second = f.m->Poll(f.s);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  const zyflow::BVF& r = *(*second)[0];
  EXPECT_EQ(r.AppProtocol(), 5u);
  EXPECT_EQ(r.Protocol(), 30u);
  EXPECT_EQ(r.SampleRate(), 1u);
  EXPECT_TRUE(r.SampleAdj());
  EXPECT_EQ(r.InputPort(), 3u);
  EXPECT_EQ(r.OutputPort(), 3u);
  EXPECT_EQ(r.TimestampNano(), 1'800'000'000'000'000'000);
  EXPECT_EQ(EntryOf(r, "APP_PROTOCOL"), "u32:5");
  // Octets and unicast packets are multiplied by the metric sample rate; the rest are not.
  EXPECT_EQ(EntryOf(r, "INT64_00"), "u64:5000");
  EXPECT_EQ(EntryOf(r, "INT64_02"), "u64:0");
  EXPECT_EQ(EntryOf(r, "INT64_01"), "u64:30");
  EXPECT_EQ(EntryOf(r, "INT00"), "u32:3");
  EXPECT_EQ(EntryOf(r, "INT64_04"), "u64:2");
  EXPECT_EQ(EntryOf(r, "INT64_06"), "u64:60");
  EXPECT_EQ(EntryOf(r, "INT03"), "u32:1");
  // Counters the device did not answer still get their columns, with 0.
  EXPECT_EQ(EntryOf(r, "INT64_03"), "u64:0");
  EXPECT_EQ(EntryOf(r, "INT01"), "u32:0");
  // Fourteen counters and states plus the app protocol.
  EXPECT_EQ(r.Custom().Len(), 15);

  f.s.Counter64(At(kOutOctets, "3"), 4400);
  auto third = f.m->Poll(f.s);
  ASSERT_TRUE(third.has_value());
  // 4400 - 4000 = 400, times 10. Had the base stayed at 5000 when the counter went back, this
  // would be 0 again.
  EXPECT_EQ(EntryOf(*(*third)[0], "INT64_02"), "u64:4000");
}

TEST(InterfaceMetricsTest, TooLargeDeltaIsLoggedAndSent) {
  Fixture f;
  f.s.Counter64(At(kInOctets, "1"), 5);
  ASSERT_TRUE(f.m->Poll(f.s).has_value());
  // The delta to the base of 5 is exactly 2 x 10^16, twice the limit, and must arrive in the
  // record unchanged.
  f.s.Counter64(At(kInOctets, "1"), 20'000'000'000'000'005ULL);
  auto rs = f.m->Poll(f.s);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(EntryOf(*(*rs)[0], "INT64_00"), "u64:20000000000000000");
  EXPECT_EQ(f.log.Count("deltaTooLarge intId: 1 varName: ifHCInOctets, prev: 5, cur: "
                        "20000000000000005"),
            1);
}

TEST(InterfaceMetricsTest, IndexThatIsNoNumberGivesPortZero) {
  Fixture f;
  // The number parser stops at the dot, and a partly read index counts as none. The record is
  // still built, with port 0.
  f.s.Counter64(At(kInOctets, "7.2"), 5);
  auto rs = f.m->Poll(f.s);
  ASSERT_TRUE(rs.has_value());
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ((*rs)[0]->InputPort(), 0u);
  EXPECT_EQ((*rs)[0]->OutputPort(), 0u);
}

TEST(InterfaceMetricsTest, MissingColumns) {
  {
    customs::ColumnMap cols = AllColumns();
    cols.erase("INT00");
    Fixture f(1, nullptr, cols);
    f.s.Counter32(At(kInErrors, "4"), 9);
    auto rs = f.m->Poll(f.s);
    ASSERT_TRUE(rs.has_value());
    ASSERT_EQ(rs->size(), 1u);
    // EntryOf needs the same reduced map to find its columns; "-" stands for an entry that is not
    // in the record. The length drops from 15 to 14, so no empty place is left behind.
    EXPECT_EQ(EntryOf(*(*rs)[0], "INT00", cols), "-");
    EXPECT_EQ((*rs)[0]->Custom().Len(), 14);
  }
  {
    // Neither column belongs to an interface counter, so both interfaces are skipped and reported
    // together in one warning.
    Fixture f(1, nullptr, {{"APP_PROTOCOL", 1}, {"STR00", 30}});
    f.s.Counter64(At(kInOctets, "4"), 9);
    f.s.Counter64(At(kInOctets, "5"), 9);
    auto rs = f.m->Poll(f.s);
    ASSERT_TRUE(rs.has_value());
    EXPECT_TRUE(rs->empty());
    EXPECT_EQ(f.log.Count("customs is missing entirely skipping 2 interface metric records"), 1);
  }
}

TEST(InterfaceMetricsTest, WalkFailureEndsThePollAndPublishesNothing) {
  Log tlog;
  // The limit of 1 leaves room for a single interface, so the one that is kept shows which round
  // the ranking used.
  interface_limiter::InterfaceTracker tracker(1, tlog.l);
  Fixture f(1, &tracker);
  f.s.Counter64(At(kInOctets, "1"), 100);
  f.s.Counter64(At(kOutOctets, "1"), 100);
  f.s.Counter64(At(kInOctets, "2"), 100);
  f.s.Counter64(At(kOutOctets, "2"), 100);
  ASSERT_TRUE(f.m->Poll(f.s).has_value());
  // Interface 1 carries traffic in a poll that fails: the ranking must not see it.
  f.s.Counter64(At(kInOctets, "1"), 900000);
  // The last column of oidMap fails, so the octet counters of this poll have already been handed
  // to the tracker when the poll ends. That makes it the strictest check that an unfinished round
  // is not used.
  f.s.Fail(kOper);
  auto failed = f.m->Poll(f.s);
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().What(), ::testing::HasSubstr("timeout"));
  api::InterfaceMap meta;
  meta["1"].Index = "1";
  meta["2"].Index = "2";
  // Equal traffic in the published poll: the lower id wins the one place.
  auto kept = tracker.FilterInterfaceData(meta);
  ASSERT_EQ(kept.filtered.size(), 1u);
  EXPECT_EQ(kept.filtered.begin()->first, "1");

  // Whole polls publish: interface 2 now grows most and takes the place.
  f.s.Heal();
  // Measured from the last successful poll, interface 1 grows by 10 and then 20, interface 2 by
  // 5000 and then 8000.
  f.s.Counter64(At(kInOctets, "1"), 100 + 10);
  f.s.Counter64(At(kInOctets, "2"), 100 + 5000);
  ASSERT_TRUE(f.m->Poll(f.s).has_value());
  f.s.Counter64(At(kInOctets, "1"), 100 + 10 + 20);
  f.s.Counter64(At(kInOctets, "2"), 100 + 5000 + 8000);
  ASSERT_TRUE(f.m->Poll(f.s).has_value());
  kept = tracker.FilterInterfaceData(meta);
  ASSERT_EQ(kept.filtered.size(), 1u);
  EXPECT_EQ(kept.filtered.begin()->first, "2");
}

TEST(InterfaceMetricsTest, DiscardRestartsEveryCounter) {
  Fixture f;
  f.s.Counter64(At(kInOctets, "1"), 100);
  ASSERT_TRUE(f.m->Poll(f.s).has_value());
  // Without the discard the next poll would give 700 - 100 = 600.
  f.m->DiscardDeltaState();
  f.s.Counter64(At(kInOctets, "1"), 700);
  auto rs = f.m->Poll(f.s);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(EntryOf(*(*rs)[0], "INT64_00"), "u64:0");
}

TEST(InterfaceMetricsTest, NokiaRouterInterfaces) {
  struct Case {
    const char* name;
    std::string sysDescr;
    bool nokiaWalked;
  };
  // The cases cover a match on either word, a match that needs lower-casing, the empty description
  // that also leads to the extra walks, and a vendor that must not get them.
  const Case cases[] = {
      {"TiMOS", "TiMOS-C-20.10.R1 cpm/hops64 Nokia 7750 SR", true},
      {"nokia in upper case", "NOKIA 7250 IXR", true},
      {"unreadable sysDescr", "", true},
      {"another vendor", "Juniper Networks, Inc. mx960", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(2);
    if (c.sysDescr.empty()) {
      // The fixture has already stored a description, so the walk itself has to fail to make it
      // unreadable.
      f.s.Fail("1.3.6.1.2.1.1.1");
    } else {
      f.s.Text(kSysDescr, c.sysDescr);
    }
    f.s.Counter64(At(kInOctets, "35"), 1000);
    f.s.Counter64(At(kOutOctets, "35"), 1000);
    // Router 1, interface 4 is global index 35; router 1, interface 9 has no global index.
    f.s.Gauge(At(kGlobalIndex, "1.4"), 35);
    f.s.Counter64(At(kRxBytes, "1.4"), 50);
    f.s.Counter64(At(kTxBytes, "1.4"), 70);
    // These rows are in both octet columns but have no entry in the index column, so each poll
    // skips two rows.
    f.s.Counter64(At(kRxBytes, "1.9"), 1);
    f.s.Counter64(At(kTxBytes, "1.9"), 1);
    ASSERT_TRUE(f.m->Poll(f.s).has_value());
    f.s.Counter64(At(kInOctets, "35"), 2000);
    f.s.Counter64(At(kOutOctets, "35"), 3000);
    f.s.Counter64(At(kRxBytes, "1.4"), 80);
    f.s.Counter64(At(kTxBytes, "1.4"), 170);
    f.s.Counter64(At(kRxBytes, "1.9"), 999);
    f.s.Counter64(At(kTxBytes, "1.9"), 999);
    // Forgets the walks of the first poll, so the count below covers the second one alone.
    f.s.ClearWalked();
    auto rs = f.m->Poll(f.s);
    ASSERT_TRUE(rs.has_value());
    auto walked = f.s.Walked();
    EXPECT_EQ(std::count(walked.begin(), walked.end(), kRxBytes), c.nokiaWalked ? 1 : 0);
    // No record for the row without a global index: only interface 35.
    ASSERT_EQ(rs->size(), 1u);
    const zyflow::BVF& r = *(*rs)[0];
    EXPECT_EQ(r.InputPort(), 35u);
    if (c.nokiaWalked) {
      // The router-interface delta replaces the standard one, which would have given (2000 - 1000)
      // x 2 = 2000.
      EXPECT_EQ(EntryOf(r, "INT64_00"), "u64:60");   // (80 - 50) x 2
      EXPECT_EQ(EntryOf(r, "INT64_02"), "u64:200");  // (170 - 70) x 2
      // The log covers both polls, and each writes the warning once with its own count of 2
      // skipped rows.
      EXPECT_EQ(f.log.Count("skipped 2 router-interface octet rows without a global index"), 2);
    } else {
      // Without the extra walks the standard deltas remain: 1000 x 2 and (3000 - 1000) x 2.
      EXPECT_EQ(EntryOf(r, "INT64_00"), "u64:2000");
      EXPECT_EQ(EntryOf(r, "INT64_02"), "u64:4000");
    }
  }
}

}  // namespace
}  // namespace client::snmp::metrics
