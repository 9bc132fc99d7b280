/*
 * Drives the poller through a fake session, a fixed clock and a captured log, then compares the
 * entries of the records it returns. The first four tests go through Poll and show which devices
 * are walked, how counters become differences between polls, and that a failed walk leaves the
 * stored readings alone. The last two call convertToBVF directly on hand-built groups, since that
 * is the simplest way to choose row indexes and value types freely. Counter state lives as long as
 * its fixture or its CounterState, so the order of readings inside a test matters.
 */
#include "pkg/client/snmp/metrics/cisco_ras_metrics.h"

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

// The capitals matter: the first test shows that the same product words in lower case are not
// polled.
constexpr char kAsa[] = "Cisco Adaptive Security Appliance Version 9.16(4)";
constexpr char kInPkts[] = "1.3.6.1.4.1.9.9.392.1.3.5.0";
constexpr char kOutPkts[] = "1.3.6.1.4.1.9.9.392.1.3.6.0";

// Members are initialized in declaration order, so the log and the clock must stay above ras,
// whose constructor takes them. The column map is kept so that a test can look entries up by the
// names it chose.
struct Fixture {
  Log log;
  kit::legacy::tick::FakeClock clock{kit::legacy::tick::Clock::time_point(1'800'000'000s)};
  FakeSession s;
  customs::ColumnMap columns;
  CiscoRasMetrics ras;
  explicit Fixture(customs::ColumnMap cols = AllColumns())
      : columns(cols), ras(customs::NewCustomColumn(cols), log.l, clock) {}
  void Readings(uint64_t out, uint64_t in) {
    s.Counter32(kOutPkts, out);
    s.Counter32(kInPkts, in);
  }
  zyflow::Record PollOne() {
    auto rs = ras.Poll(kAsa, s);
    EXPECT_TRUE(rs.has_value());
    EXPECT_EQ(rs->size(), 1u);
    return std::move((*rs)[0]);
  }
};

// A device that doesn't match is no error: the poll succeeds with no records, and the session must
// not have been walked at all.
TEST(CiscoRasMetricsTest, OnlyAnAsaIsPolled) {
  for (const char* descr : {"cisco adaptive security appliance version 9", "Cisco IOS", ""}) {
    Fixture f;
    f.Readings(1, 1);
    auto rs = f.ras.Poll(descr, f.s);
    ASSERT_TRUE(rs.has_value());
    EXPECT_TRUE(rs->empty());
    EXPECT_TRUE(f.s.Walked().empty()) << descr;
  }
}

// The out counter is reported as the growth since the previous poll, the in counter as the plain
// reading, so the two columns differ for the same kind of input.
TEST(CiscoRasMetricsTest, CountersAreDeltasAndInPktsIsItsReading) {
  Fixture f;
  f.Readings(1000, 5000);
  auto first = f.PollOne();
  // No earlier reading exists, so the difference is 0 and not 1000.
  EXPECT_EQ(EntryOf(*first, "INT64_04"), "u64:0");
  EXPECT_EQ(EntryOf(*first, "INT64_03"), "u64:5000");
  f.Readings(1600, 5900);
  auto second = f.PollOne();
  // 1600 - 1000 = 600, while the in reading 5900 passes through unchanged.
  EXPECT_EQ(EntryOf(*second, "INT64_04"), "u64:600");
  EXPECT_EQ(EntryOf(*second, "INT64_03"), "u64:5900");
  EXPECT_EQ(second->AppProtocol(), 19u);
  EXPECT_EQ(second->Protocol(), 30u);
  EXPECT_EQ(second->SampleRate(), 1u);
  EXPECT_TRUE(second->SampleAdj());
  // The fixture's clock stands at 1,800,000,000 s, which is this many nanoseconds.
  EXPECT_EQ(second->TimestampNano(), 1'800'000'000'000'000'000);
  // The APP_PROTOCOL entry comes first and holds 19 as a 64-bit value.
  EXPECT_EQ(second->Custom().At(0).Id(), 1u);
  EXPECT_EQ(EntryOf(*second, "APP_PROTOCOL"), "u64:19");
  // Went down: 0, and the lower reading is the new base.
  f.Readings(400, 10);
  EXPECT_EQ(EntryOf(*f.PollOne(), "INT64_04"), "u64:0");
  f.Readings(700, 10);
  // 700 - 400 = 300, which shows that the base moved down to 400 and did not stay at 1600.
  EXPECT_EQ(EntryOf(*f.PollOne(), "INT64_04"), "u64:300");
  f.ras.DiscardDeltaState();
  f.Readings(900, 11);
  auto after = f.PollOne();
  // With the old base of 700 this would be 200; after the discard the reading 900 only sets a new
  // base.
  EXPECT_EQ(EntryOf(*after, "INT64_04"), "u64:0");
  EXPECT_EQ(EntryOf(*after, "INT64_03"), "u64:11");
}

// The map names 15 value columns plus APP_PROTOCOL, so 16 entries (0 to 15) get an id. The list is
// still sized for the 20 table values, which leaves positions 16 to 20 empty.
TEST(CiscoRasMetricsTest, WholeTableAsScalars) {
  Fixture f({{"APP_PROTOCOL", 1},
             {"INT00", 10},
             {"INT01", 11},
             {"INT02", 12},
             {"INT03", 13},
             {"INT04", 14},
             {"INT64_00", 20},
             {"INT64_01", 21},
             {"INT64_02", 22},
             {"INT64_03", 23},
             {"INT64_04", 24},
             {"INT64_05", 25},
             {"INT64_06", 26},
             {"INT64_07", 27},
             {"INT64_08", 28},
             {"INT64_09", 29}});
  for (const auto& [oid, field] : CiscoRasTable()) f.s.Gauge(oid + ".0", 5);
  // Set after the loop so that this row answers -3 and not 5; it is expected below as the unsigned
  // magnitude 3.
  f.s.Integer("1.3.6.1.4.1.9.9.392.1.1.1.0", -3);
  auto r = f.PollOne();
  // 20 values and the APP_PROTOCOL entry; the five without a column stay empty at the end.
  ASSERT_EQ(r->Custom().Len(), 21);
  for (int i = 16; i < 21; ++i) {
    EXPECT_EQ(r->Custom().At(i).Id(), 0u);
    EXPECT_EQ(r->Custom().At(i).Value().Uint32Val(), 0u);
  }
  EXPECT_EQ(EntryOf(*r, "INT00", f.columns), "u32:3");
  EXPECT_EQ(EntryOf(*r, "INT64_09", f.columns), "u64:5");
}

// The failing poll sees 1100 but must not store it. The next difference is therefore 1500 - 1000 =
// 500; had the base moved, it would be 400.
TEST(CiscoRasMetricsTest, WalkFailureKeepsTheState) {
  Fixture f;
  f.Readings(1000, 1);
  f.PollOne();
  // The failing subtree is neither of the two counters, so one bad walk is enough to fail the
  // whole poll.
  f.s.Fail("1.3.6.1.4.1.9.9.392.1.3.12");
  f.Readings(1100, 1);
  EXPECT_FALSE(f.ras.Poll(kAsa, f.s).has_value());
  f.s.Heal();
  f.Readings(1500, 1);
  EXPECT_EQ(EntryOf(*f.PollOne(), "INT64_04"), "u64:500");
}

// A device that answers the counter under ever new indexes: the state keeps the 1,024 used last,
// forgets the older ones (their next reading starts afresh) and keeps no index past 128 bytes.
TEST(CiscoRasMetricsTest, CounterStateIsBoundedWhateverIndexesTheDeviceAnswers) {
  Log log;
  const auto catalogue = customs::NewCustomColumn(AllColumns());
  const std::map<std::string, customsTypeField> byName = {
      {"out", {cTypeUint64, "INT64_04", "out", counter}}};
  CounterState state = NewCounterState();
  // Feeds one reading for one row index through the conversion; the shared state carries the bases
  // from call to call.
  const auto poll = [&](const std::string& index, uint64_t reading) {
    Grouped g;
    g[index]["out"] = {".6" + index, mibwire::Asn1BER::Counter64, reading};
    auto rs = convertToBVF(g, *catalogue, 19, byName, state, log.l, 1);
    EXPECT_EQ(rs.size(), 1u);
    return rs.empty() ? "" : EntryOf(*rs[0], "INT64_04");
  };
  EXPECT_EQ(poll(".0", 100), "u64:0");
  EXPECT_EQ(poll(".0", 130), "u64:30");
  // Together with .0 this makes 3001 indexes. The 1,024 used last are .1977 to .3000, so .0 is
  // gone by the end.
  for (int i = 1; i <= 3000; ++i) poll(fmt::format(".{}", i), 5);
  EXPECT_EQ(state.size(), 1024u);
  EXPECT_LE(state.bytes(), size_t{1} << 20);
  EXPECT_EQ(poll(".3000", 9), "u64:4");  // among the last used: kept
  EXPECT_EQ(poll(".0", 150), "u64:0");   // pushed out: starts afresh
  EXPECT_EQ(poll(".0", 170), "u64:20");

  // The dot makes this 129 bytes, one past the limit.
  const std::string longIndex = "." + std::string(128, '7');
  EXPECT_EQ(poll(longIndex, 100), "u64:0");
  // A stored base would give 50 here; 0 shows that the index was never remembered.
  EXPECT_EQ(poll(longIndex, 150), "u64:0");
  EXPECT_FALSE(state.Contains(longIndex));
  // The refused index pushed no other one out.
  EXPECT_EQ(state.size(), 1024u);
}

TEST(CiscoRasMetricsTest, TextAndAddressRows) {
  Log log;
  const std::map<std::string, customsTypeField> byName = {
      {"s", {cTypeString, "STR00", "s", octetString}},
      {"a", {cTypeInetAddress, "STR01", "a", ipAddress}},
  };
  customs::ColumnMap cols = {{"STR00", 30}, {"STR01", 31}};
  auto catalogue = customs::NewCustomColumn(cols);
  // Expected entries for one text cell and one address cell; a null warning means the log is not
  // checked.
  struct Case {
    mibwire::SnmpPDU s, a;
    std::string str00, str01;
    const char* warning;
  };
  // An integer in a text column is written in decimal, and 4 or 16 address bytes become IPv4 or
  // IPv6 text. A value that can't be converted leaves its entry unset, which reads as u32:0, and
  // logs a warning.
  const Case cases[] = {
      {{".1.0", mibwire::Asn1BER::Integer, mibwire::Int{-42}},
       {".2.0", mibwire::Asn1BER::OctetString, mibwire::Bytes{192, 0, 2, 1}},
       "str:-42",
       "str:192.0.2.1",
       nullptr},
      {{".1.0", mibwire::Asn1BER::OctetString, mibwire::Bytes{'h', 'i'}},
       {".2.0", mibwire::Asn1BER::OctetString,
        mibwire::Bytes{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
       "str:hi",
       "str:2001:db8::1",
       nullptr},
      {{".1.0", mibwire::Asn1BER::Counter64, uint64_t{7}},
       {".2.0", mibwire::Asn1BER::Integer, mibwire::Int{1}},
       "u32:0",
       "u32:0",
       "Asn1BER type not supported"},
      {{".1.0", mibwire::Asn1BER::IPAddress, std::string("10.0.0.1")},
       {".2.0", mibwire::Asn1BER::OctetString, mibwire::Bytes{1, 2, 3}},
       "str:10.0.0.1",
       "u32:0",
       "IP is invalid from .2.0"},
  };
  for (const auto& c : cases) {
    Grouped g;
    g["0"]["s"] = c.s;
    g["0"]["a"] = c.a;
    CounterState state = NewCounterState();
    // The log is shared by the cases, so it is cleared to count the warnings of this case alone.
    log.w->Clear();
    auto rs = convertToBVF(g, *catalogue, 99, byName, state, log.l, 5);
    ASSERT_EQ(rs.size(), 1u);
    auto e = testing::Entries(*rs[0], cols);
    EXPECT_EQ(e.find("STR00")->second, c.str00);
    EXPECT_EQ(e.find("STR01")->second, c.str01);
    if (c.warning) {
      // In the counter case both cells fail with the same warning, hence 2; in the three-byte case
      // the text cell succeeds and the address alone warns.
      EXPECT_EQ(log.Count(c.warning), c.str00 == "u32:0" ? 2 : 1);
    }
  }
}

}  // namespace
}  // namespace client::snmp::metrics
