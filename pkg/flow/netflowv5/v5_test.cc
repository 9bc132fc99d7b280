/*
 * Tests the decoder by laying out datagrams byte by byte, decoding them and comparing the records,
 * log lines and meter counts that result. Header and Rec default to a valid datagram, so a test
 * changes just the fields it is about, or overwrites bytes after Datagram has written them.
 * Fixture joins a decoder to an in-memory log, a fixed clock and meters looked up by name, which
 * is why fixtures get distinct tags. Tests on shared record groups call Decode directly; the
 * others read the acceptance flag and records from DecodeAll.
 */
#include "pkg/flow/netflowv5/v5.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/common.h"
#include "pkg/common/flowadaptor/testing.h"
#include "platform/zlog/writer.h"

namespace flow::netflowv5 {
namespace {

using common::flowadaptor::testing::DecodeAll;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Bytes = std::vector<uint8_t>;

// Stores v most significant byte first, in place, so b must already reach at + 2. Tests also use
// it to spoil a finished datagram: Put16(b, 0, 9) turns it into version 9.
void Put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = v >> 8;
  b[at + 1] = v & 0xFF;
}
void Put32(Bytes& b, size_t at, uint32_t v) {
  // The shift runs 24, 16, 8, 0, which puts the most significant byte at the lowest index.
  for (int i = 0; i < 4; ++i) b[at + i] = (v >> (24 - 8 * i)) & 0xFF;
}

struct Header {
  uint16_t version = 5;
  uint16_t count = 1;
  // Together with the default record times of 4,000 and 9,000 ms, this uptime places the flow's
  // start 6 s and its end 1 s before the export at second 1,000.
  uint32_t sys_uptime = 10'000;
  uint32_t unix_secs = 1'000;
  // Mode 1 with interval 1: the rate is 1, and neither the zero-rate error nor the mode 0 info
  // line is logged. Tests that expect an empty log depend on this.
  uint16_t samp = 0x4001;
};

struct Rec {
  uint32_t srcaddr = 0x0A010203;  // 10.1.2.3
  uint32_t dstaddr = 0xC0A80A14;  // 192.168.10.20
  uint32_t nexthop = 0x0A0000FE;
  uint16_t input = 3;
  uint16_t output = 7;
  uint32_t pkts = 12;
  uint32_t octets = 3456;
  uint32_t first = 4'000;
  uint32_t last = 9'000;
  uint16_t srcport = 51000;
  uint16_t dstport = 443;
  uint8_t tcp_flags = 0x1B;
  uint8_t prot = 6;
  // Gives DSCP 0, so a default record carries four custom values and no "dscp".
  uint8_t tos = 0;
  uint16_t srcas = 64512;
  uint16_t dstas = 15169;
  uint8_t src_mask = 24;
  uint8_t dst_mask = 16;
};

// A datagram of the header followed by the records; the header's count is its own field, so a
// test can make it disagree with the records given.
Bytes Datagram(const Header& h, const std::vector<Rec>& recs) {
  // Zero-filled at full size because the Put functions overwrite bytes and do not append.
  Bytes b(24 + 48 * recs.size(), 0);
  Put16(b, 0, h.version);
  Put16(b, 2, h.count);
  Put32(b, 4, h.sys_uptime);
  Put32(b, 8, h.unix_secs);
  Put32(b, 12, 123456789);  // nanoseconds, not used
  Put32(b, 16, 77);         // sequence, not used
  b[20] = 1;
  b[21] = 2;
  Put16(b, 22, h.samp);
  for (size_t i = 0; i < recs.size(); ++i) {
    const Rec& r = recs[i];
    const size_t o = 24 + 48 * i;
    Put32(b, o, r.srcaddr);
    Put32(b, o + 4, r.dstaddr);
    Put32(b, o + 8, r.nexthop);
    Put16(b, o + 12, r.input);
    Put16(b, o + 14, r.output);
    Put32(b, o + 16, r.pkts);
    Put32(b, o + 20, r.octets);
    Put32(b, o + 24, r.first);
    Put32(b, o + 28, r.last);
    Put16(b, o + 32, r.srcport);
    Put16(b, o + 34, r.dstport);
    // A filler that differs from the default flags: a reader one byte off would report 0xAA where
    // 0x1B is expected.
    b[o + 36] = 0xAA;  // pad, not used
    b[o + 37] = r.tcp_flags;
    b[o + 38] = r.prot;
    b[o + 39] = r.tos;
    Put16(b, o + 40, r.srcas);
    Put16(b, o + 42, r.dstas);
    b[o + 44] = r.src_mask;
    b[o + 45] = r.dst_mask;
    Put16(b, o + 46, 0xBEEF);  // drops, not used
  }
  return b;
}

// For datagrams whose count agrees with their records: any count in h is replaced. Argument order
// selects the overload, and the one that takes the header first keeps the header's count.
Bytes Datagram(std::vector<Rec> recs, Header h = {}) {
  h.count = static_cast<uint16_t>(recs.size());
  return Datagram(h, recs);
}

// Keys are the names the decoder looks up. The ids 101 to 105 follow its own column order, so an
// expectation on 102 is about the flow start and one on 105 about the sample rate.
const std::map<std::string, uint32_t> kAllColumns = {
    {"dscp", 101},          {"flow_start_timestamp", 102}, {"flow_end_timestamp", 103},
    {"flow_duration", 104}, {"device_sample_rate", 105},
};

// A decoder with a captured log, a fixed clock and meters under tags of its own.
struct Fixture {
  explicit Fixture(std::string tags,
                   std::optional<std::map<std::string, uint32_t>> columns = kAllColumns)
      : tags(std::move(tags)) {
    Config c;
    c.log = kit::v1::logger::Logger(log, kit::v1::logger::Level::kInfo);
    // Without columns custom_cols stays null, the setting under which records get no custom
    // values.
    if (columns) {
      c.custom_cols =
          customs::NewCustomColumn(customs::ColumnMap(columns->begin(), columns->end()));
    }
    // Needs this->, since the plain name means the constructor's parameter, which has already been
    // moved from.
    c.metric_tags = this->tags;
    // The nonzero digits down to the last nanosecond expose a timestamp that was rounded or cut on
    // its way into the record.
    c.now = [] { return int64_t{1'700'000'000'123'456'789}; };
    v5 = std::make_unique<V5>(std::move(c));
  }

  // Builds the name as the decoder does, "client_" + base + tags. The two must stay in step, or
  // this reads the count of a different meter.
  int64_t Meter(std::string_view base) const {
    return common::metrics::DeferredMeter("client_" + std::string(base) + tags).Count();
  }
  // The messages logged so far, with their levels.
  std::vector<std::string> Logged() const {
    std::vector<std::string> out;
    for (const auto& line : log->Lines()) {
      // A log line is one JSON object with the level under "l" and the message under "m". A
      // missing key yields an empty string, which then shows up in the comparison.
      auto j = nlohmann::json::parse(line);
      out.push_back(j.value("l", "") + ": " + j.value("m", ""));
    }
    return out;
  }

  std::string tags;
  // The initializer runs before the constructor body, which passes this writer to the logger. v5
  // is declared after it and is therefore destroyed first.
  std::shared_ptr<platform::zlog::StringWriter> log =
      std::make_shared<platform::zlog::StringWriter>();
  std::unique_ptr<V5> v5;
};

// Custom values of a record by column id.
std::map<uint32_t, uint64_t> Customs(const zyflow::BVF& bvf) {
  // Both value widths are widened to 64 bits so that one map can hold them. The map drops the
  // order of the list, and a repeated id would keep its last value.
  std::map<uint32_t, uint64_t> out;
  for (const zyflow::Custom& c : bvf.Custom().ToArray()) {
    out[c.Id()] = c.Value().Which() == zyflow::CUSTOMVALUE_UINT64VAL ? c.Value().Uint64Val()
                                                                     : c.Value().Uint32Val();
  }
  return out;
}

// Rejected cases pass the checks that come before the one they name. The bytes 0, 5, 0 already
// spell version 5 but hold no full count, so they fail on size. Count 31 over 30 records has a
// wrong length too, yet the count is checked first and decides the message.
TEST(V5Test, HeaderChecks) {
  Bytes v9 = Datagram({Rec{}});
  Put16(v9, 0, 9);
  Bytes count0 = Datagram({Rec{}});
  Put16(count0, 2, 0);
  struct Case {
    std::string name;
    Bytes datagram;
    size_t records;   // when accepted
    std::string log;  // when rejected
    std::string_view meter;
  };
  const std::vector<Case> cases = {
      {"empty",
       {},
       0,
       "error: datagram of 0 bytes is too short for a NetFlow v5 header",
       kMeterShortDatagrams},
      {"three bytes",
       {0, 5, 0},
       0,
       "error: datagram of 3 bytes is too short for a NetFlow v5 header",
       kMeterShortDatagrams},
      {"netflow v9", v9, 0, "error: invalid version field: 9", kMeterInvalidVersions},
      {"count 0", count0, 0, "error: INVALID # flows: 0", kMeterInvalidCounts},
      {"count 31", Datagram(Header{.count = 31}, std::vector<Rec>(30)), 0,
       "error: INVALID # flows: 31", kMeterInvalidCounts},
      {"count 2 in 100 bytes",
       [] {
         Bytes b = Datagram({Rec{}, Rec{}});
         // Cuts 20 bytes off the second record: two records need 24 + 48 * 2 = 120.
         b.resize(100);
         return b;
       }(),
       0,
       "error: flow count does not match packet length:  2 flows should occupy 120 bytes, but "
       "packet has 100",
       kMeterLengthMismatches},
      {"count 1 with a byte more",
       [] {
         Bytes b = Datagram({Rec{}});
         // The length must match exactly, so one trailing byte after the 72 is enough for a
         // rejection.
         b.push_back(0);
         return b;
       }(),
       0,
       "error: flow count does not match packet length:  1 flows should occupy 72 bytes, but "
       "packet has 73",
       kMeterLengthMismatches},
      {"count 1", Datagram({Rec{}}), 1, "", {}},
      {"count 30", Datagram(std::vector<Rec>(30)), 30, "", {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The index in the tag gives a case its own meters. Cases that share a base name, such as the
    // two short datagrams, would otherwise add to one count.
    Fixture f("^case=header" + std::to_string(i));
    // Twice: a fault is logged the first time and counted every time.
    for (int round = 0; round < 2; ++round) {
      auto result = DecodeAll(*f.v5, c.datagram);
      if (c.log.empty()) {
        EXPECT_TRUE(result.accepted);
        EXPECT_EQ(result.records.size(), c.records);
      } else {
        EXPECT_FALSE(result.accepted);
        EXPECT_THAT(result.records, IsEmpty());
      }
    }
    if (c.log.empty()) {
      EXPECT_THAT(f.Logged(), IsEmpty());
    } else {
      EXPECT_THAT(f.Logged(), ElementsAre(c.log));
      EXPECT_EQ(f.Meter(c.meter), 2);
    }
  }
}

// One decoder sees a good, a rejected and a good datagram. Record counts of 2, 0 and 1 show that
// nothing carries over from one decode to the next.
TEST(V5Test, RejectedDatagramLeavesNoRecordsOfTheOneBefore) {
  Fixture f("^case=sequence");
  auto good = DecodeAll(*f.v5, Datagram({Rec{}, Rec{}}));
  ASSERT_TRUE(good.accepted);
  EXPECT_EQ(good.records.size(), 2u);
  Bytes bad = Datagram({Rec{}});
  Put16(bad, 0, 7);
  auto rejected = DecodeAll(*f.v5, bad);
  EXPECT_FALSE(rejected.accepted);
  EXPECT_THAT(rejected.records, IsEmpty());
  auto again = DecodeAll(*f.v5, Datagram({Rec{}}));
  EXPECT_TRUE(again.accepted);
  EXPECT_EQ(again.records.size(), 1u);
  // The first list is the caller's and is untouched by later decodes.
  EXPECT_EQ(good.records[1]->InBytes(), 3456u);
}

// A rejected decode cuts the group back to the size it had on entry, here 2, and not to empty. The
// three decodes therefore leave 2 + 0 + 1 = 3 records.
TEST(V5Test, RejectedDatagramTakesBackOnlyItsOwnRecordsFromASharedGroup) {
  Fixture f("^case=shared");
  common::flowadaptor::RecordGroup group;
  ASSERT_TRUE(f.v5->Decode(Datagram({Rec{}, Rec{}}), group));
  // Count 3 in a datagram that holds 2 records: rejected after the header.
  Bytes bad = Datagram({Rec{}, Rec{}});
  // Three records would need 24 + 48 * 3 = 168 bytes and the datagram has 120, so this fails on
  // length.
  Put16(bad, 2, 3);
  EXPECT_FALSE(f.v5->Decode(bad, group));
  ASSERT_TRUE(f.v5->Decode(Datagram({Rec{}}), group));
  ASSERT_EQ(group.size(), 3u);
  for (size_t i = 0; i < group.size(); ++i) EXPECT_EQ(group[i].InBytes(), 3456u) << i;
}

// Decodes on several tasks at once share one decoder: each task's records land in its own group,
// each datagram's records carry its own fields, and a rejected datagram takes back only its own.
TEST(V5Test, ConcurrentDecodesKeepTheirDatagramsApart) {
  Fixture f("^case=concurrent");
  constexpr int kTasks = 4;
  constexpr int kDatagrams = 300;
  std::vector<std::thread> tasks;
  // Both vectors have their full size before the first thread starts, and a thread touches only
  // the elements at its own t. They need no lock, and no element moves during the run.
  std::vector<common::flowadaptor::RecordGroup> groups(kTasks);
  std::vector<int> accepted(kTasks, 0);
  for (int t = 0; t < kTasks; ++t) {
    // t is captured by value because the loop changes it while earlier threads run. The rest is
    // captured by reference and outlives the threads, which are joined below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < kDatagrams; ++i) {
        Rec r;
        // Unique per thread and datagram, as i stays below 100,000: thread 2 with i = 17 writes
        // 200017. A record that lands in the wrong group is recognised by its byte count.
        r.octets = static_cast<uint32_t>(t * 100000 + i);
        Bytes d = Datagram(std::vector<Rec>(1 + i % 5, r));
        // Hits i = 3, 10, ... 297, which is 43 of the 300 datagrams.
        if (i % 7 == 3) Put16(d, 2, 31);  // a count that disagrees with the length: rejected
        if (f.v5->Decode(d, groups[t])) ++accepted[t];
      }
    });
  }
  // The groups and counters may be read only after the joins.
  for (std::thread& task : tasks) task.join();
  for (int t = 0; t < kTasks; ++t) {
    size_t at = 0;
    for (int i = 0; i < kDatagrams; ++i) {
      // Replays the thread's schedule, with at moving through the group one record at a time. A
      // record left behind by a rejected datagram would shift what follows and fail the
      // comparison.
      if (i % 7 == 3) continue;
      for (int k = 0; k < 1 + i % 5; ++k, ++at) {
        ASSERT_LT(at, groups[t].size()) << "task " << t;
        ASSERT_EQ(groups[t][at].InBytes(), static_cast<uint64_t>(t * 100000 + i)) << t << " " << i;
      }
    }
    EXPECT_EQ(at, groups[t].size()) << "task " << t;
    // (300 + 3) / 7 = 43 rejections, which leaves 257 accepted datagrams per thread.
    EXPECT_EQ(accepted[t], kDatagrams - (kDatagrams + 3) / 7) << "task " << t;
  }
  // The threads share one meter: 4 * 43 = 172 marks, with none lost to concurrent updates.
  EXPECT_EQ(f.Meter(kMeterInvalidCounts), int64_t{kTasks} * ((kDatagrams + 3) / 7));
}

TEST(V5Test, MapsEveryField) {
  Fixture f("^case=fields");
  Rec r;
  r.tos = 0xB9;  // DSCP 46 with an ECN bit
  // 0x4064 is mode 1 (top two bits 01) with interval 0x64 = 100, hence the rate of 100 below.
  auto result = DecodeAll(*f.v5, Datagram({r}, Header{.samp = 0x4064}));
  ASSERT_TRUE(result.accepted);
  ASSERT_EQ(result.records.size(), 1u);
  const zyflow::BVF& b = *result.records[0];
  EXPECT_EQ(b.TimestampNano(), 1'700'000'000'123'456'789);
  EXPECT_EQ(b.Protocol(), 6u);
  EXPECT_EQ(b.Tos(), 0xB9u);
  EXPECT_EQ(b.TcpFlags(), 0x1Bu);
  EXPECT_EQ(b.Ipv4SrcAddr(), 0x0A010203u);
  EXPECT_EQ(b.Ipv4DstAddr(), 0xC0A80A14u);
  EXPECT_EQ(b.L4SrcPort(), 51000u);
  EXPECT_EQ(b.L4DstPort(), 443u);
  EXPECT_EQ(b.InBytes(), 3456u);
  EXPECT_EQ(b.InPkts(), 12u);
  EXPECT_EQ(b.InputPort(), 3u);
  EXPECT_EQ(b.OutputPort(), 7u);
  EXPECT_EQ(b.Ipv4NextHop(), 0x0A0000FEu);
  EXPECT_EQ(b.SrcAs(), 64512u);
  EXPECT_EQ(b.DstAs(), 15169u);
  EXPECT_EQ(b.SampleRate(), 100u);
  EXPECT_EQ(b.AppProtocol(), common::AppProtocolNone);
  // The top 24 bits of 0x0A010203 leave 0x0A010200; the top 16 of 0xC0A80A14 leave 0xC0A80000.
  EXPECT_EQ(b.SrcRoutePrefix(), 0x0A010200u);
  EXPECT_EQ(b.SrcRouteLength(), 24u);
  EXPECT_EQ(b.DstRoutePrefix(), 0xC0A80000u);
  EXPECT_EQ(b.DstRouteLength(), 16u);
  // The record's one octet count goes to InBytes, and the outgoing count is not set.
  EXPECT_EQ(b.OutBytes(), 0u);
  // Times are in microseconds. The flow began 10,000 - 4,000 = 6,000 ms before second 1,000, so at
  // 994 s, and lasted 9,000 - 4,000 = 5,000 ms, so it ended at 999 s. The DSCP is 0xB9 >> 2 = 46.
  EXPECT_THAT(
      Customs(b),
      (std::map<uint32_t, uint64_t>{
          {101, 46}, {102, 994'000'000}, {103, 999'000'000}, {104, 5'000'000}, {105, 100}}));
  // The record's message round-trips through the JSON form with the same numbers.
  auto json = b.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  auto j = nlohmann::json::parse(*json);
  EXPECT_EQ(j["ipv4SrcAddr"], 0x0A010203u);
  EXPECT_EQ(j["custom"].size(), 5u);
}

// Both records carry the same destination port, 0x0303 = 771. Only the one with protocol 1 gets it
// copied over its source port; the UDP record keeps 53.
TEST(V5Test, IcmpTypeAndCodeInBothPorts) {
  Fixture f("^case=icmp");
  Rec icmp;
  icmp.prot = 1;
  icmp.srcport = 0;
  icmp.dstport = 0x0303;
  Rec udp;
  udp.prot = 17;
  udp.srcport = 53;
  udp.dstport = 0x0303;
  auto result = DecodeAll(*f.v5, Datagram({icmp, udp}));
  ASSERT_EQ(result.records.size(), 2u);
  EXPECT_EQ(result.records[0]->L4SrcPort(), 771u);
  EXPECT_EQ(result.records[0]->L4DstPort(), 771u);
  EXPECT_EQ(result.records[1]->L4SrcPort(), 53u);
  EXPECT_EQ(result.records[1]->L4DstPort(), 771u);
}

TEST(V5Test, RoutePrefixes) {
  struct Case {
    uint8_t mask;
    uint32_t prefix;
    uint8_t length;
  };
  // Mask 1 gives prefix 0 with length 1, because the top bit of 0x0A010203 is clear. The length is
  // what tells it apart from masks 0, 33 and 255, which give 0 for both.
  const std::vector<Case> cases = {
      {24, 0x0A010200, 24}, {0, 0, 0},   {32, 0x0A010203, 32}, {1, 0, 1},
      {33, 0, 0},           {255, 0, 0}, {8, 0x0A000000, 8},
  };
  Fixture f("^case=prefix");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mask));
    Rec r;
    r.srcaddr = 0x0A010203;
    r.src_mask = c.mask;
    r.dstaddr = 0x8A010203;  // top bit set: a one-bit mask keeps it
    r.dst_mask = c.mask;
    auto result = DecodeAll(*f.v5, Datagram({r}));
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0]->SrcRoutePrefix(), c.prefix);
    EXPECT_EQ(result.records[0]->SrcRouteLength(), c.length);
    // Length 0 is handled separately because shifting a 32-bit value by 32 is undefined. Length 1
    // gives 0x80000000 and length 8 gives 0x8A000000.
    const uint32_t dst_prefix = c.length == 0 ? 0 : 0x8A010203u & (~0u << (32 - c.length));
    EXPECT_EQ(result.records[0]->DstRoutePrefix(), dst_prefix);
    EXPECT_EQ(result.records[0]->DstRouteLength(), c.length);
  }
}

// A zero interval marks the meter in any mode, even in mode 0, where the rate becomes 1. The info
// line needs mode 0 and a rate above 1: 0x0064 triggers it, while 0x0001 (rate 1) and 0x4064 (mode
// 1) do not.
TEST(V5Test, SamplingField) {
  struct Case {
    uint16_t samp;
    uint32_t rate;
    int zero_rate_marks;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {0x0000, 1, 2, {"error: zero-valued sample rate 0 (mode 0, rate 0)"}},
      {0x4000, 0, 2, {"error: zero-valued sample rate 16384 (mode 1, rate 0)"}},
      {0xC000, 0, 2, {"error: zero-valued sample rate 49152 (mode 3, rate 0)"}},
      {0x0064, 100, 0, {"info: Unlikely v5 sampling-rate value: 0x0064, 0 100"}},
      {0x3FFF, 16383, 0, {"info: Unlikely v5 sampling-rate value: 0x3fff, 0 16383"}},
      {0x4064, 100, 0, {}},
      {0x0001, 1, 0, {}},
      {0xFFFF, 16383, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samp);
    Fixture f("^case=samp" + std::to_string(c.samp));
    // Two datagrams of one record: the warnings are written once, the meter marked per record.
    for (int round = 0; round < 2; ++round) {
      auto result = DecodeAll(*f.v5, Datagram({Rec{}}, Header{.samp = c.samp}));
      ASSERT_EQ(result.records.size(), 1u);
      EXPECT_EQ(result.records[0]->SampleRate(), c.rate);
      // The rate is written twice, to the record's own field and to the custom column, and the two
      // must agree.
      EXPECT_EQ(Customs(*result.records[0]).at(105), c.rate);
    }
    EXPECT_EQ(f.Logged(), c.logged);
    EXPECT_EQ(f.Meter(kMeterZeroSampleRates), c.zero_rate_marks);
  }
}

// Uptimes are unsigned 32-bit and differences wrap. In the case that wraps inside the flow,
// 0xFFFFF000 lies 4,096 ms before the wrap: the start is 4,096 + 5,000 = 9,096 ms before the
// export and the duration is 4,096 + 4,000 = 8,096 ms. In the last case the end falls 500 ms after
// the export second.
TEST(V5Test, FlowTimes) {
  struct Case {
    std::string name;
    uint32_t first, last, sys_uptime, unix_secs;
    FlowTimes want;
  };
  const std::vector<Case> cases = {
      {"plain", 4'000, 9'000, 10'000, 1'000, {994'000'000, 999'000'000, 5'000'000}},
      {"first 0", 0, 9'000, 10'000, 1'000, {0, 0, 0}},
      {"last 0", 4'000, 0, 10'000, 1'000, {0, 0, 0}},
      {"one packet", 9'000, 9'000, 10'000, 1'000, {999'000'000, 999'000'000, 0}},
      // The uptime wrapped between the first and the last packet: 8.096 s, not 49 days.
      {"uptime wrapped inside the flow",
       0xFFFFF000,
       4'000,
       5'000,
       1'000,
       {990'904'000, 999'000'000, 8'096'000}},
      // The uptime wrapped after the flow ended.
      {"uptime wrapped after the flow",
       0xFFFFE000,
       0xFFFFF000,
       1'000,
       1'700'000'000,
       {1'699'999'990'808'000, 1'699'999'994'904'000, 4'096'000}},
      // An exporter that stamps the last packet a little after the header's uptime.
      {"last after the export",
       9'000,
       10'500,
       10'000,
       1'000,
       {999'000'000, 1'000'500'000, 1'500'000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FlowTimes t = ComputeFlowTimes(c.first, c.last, c.sys_uptime, c.unix_secs);
    EXPECT_EQ(t.start, c.want.start);
    EXPECT_EQ(t.end, c.want.end);
    EXPECT_EQ(t.duration, c.want.duration);
  }
  // And through a decode: the columns are written with 0 when the times are absent.
  Fixture f("^case=times");
  Rec r;
  // One zero uptime is enough to clear start, end and duration together.
  r.first = 0;
  auto result = DecodeAll(*f.v5, Datagram({r}));
  ASSERT_EQ(result.records.size(), 1u);
  auto cols = Customs(*result.records[0]);
  // at() throws on a missing id, so these lines check that the column is present as well as zero.
  EXPECT_EQ(cols.at(102), 0u);
  EXPECT_EQ(cols.at(103), 0u);
  EXPECT_EQ(cols.at(104), 0u);
}

// The expected DSCP is tos >> 2. Values 1 and 3 have only the low two bits set, so their DSCP is 0
// and the column is left out; 0xB8 and 0xBB differ only in those bits and both give 46.
TEST(V5Test, DscpFromEveryTos) {
  struct Case {
    uint8_t tos;
    std::optional<uint64_t> dscp;  // none: no "dscp" value
  };
  const std::vector<Case> cases = {
      {0, std::nullopt}, {1, std::nullopt}, {3, std::nullopt}, {4, 1},     {32, 8},
      {33, 8},           {30, 7},           {0xB8, 46},        {0xBB, 46}, {0xFF, 63},
  };
  Fixture f("^case=dscp");
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.tos));
    Rec r;
    r.tos = c.tos;
    auto result = DecodeAll(*f.v5, Datagram({r}));
    ASSERT_EQ(result.records.size(), 1u);
    auto cols = Customs(*result.records[0]);
    if (c.dscp) {
      EXPECT_EQ(cols.at(101), *c.dscp);
    } else {
      EXPECT_FALSE(cols.contains(101));
    }
    // The ToS field keeps the whole byte, including the two bits that the DSCP drops.
    EXPECT_EQ(result.records[0]->Tos(), c.tos);
  }
}

TEST(V5Test, MissingCustomColumnLoggedOnceCountedPerRecord) {
  auto columns = kAllColumns;
  // The lookup happens in the decoder's constructor, so the name has to be gone before the fixture
  // is built.
  columns.erase("flow_duration");
  Fixture f("^case=missing", columns);
  for (int round = 0; round < 3; ++round) {
    auto result = DecodeAll(*f.v5, Datagram({Rec{}, Rec{}}));
    ASSERT_EQ(result.records.size(), 2u);
    for (const auto& rec : result.records) {
      std::vector<uint32_t> ids;
      for (const auto& c : rec->Custom().ToArray()) ids.push_back(c.Id());
      // 104 is absent for want of a column. 101 is absent because the default tos gives DSCP 0;
      // that value is dropped before the column check and does not count as missing.
      EXPECT_THAT(ids, UnorderedElementsAre(102, 103, 105));
      for (const auto& c : rec->Custom().ToArray()) EXPECT_FALSE(c.IsDimension());
    }
  }
  EXPECT_THAT(f.Logged(), ElementsAre("error: missing custom column flow_duration"));
  // Three rounds of two records, with one missing column per record, make 6 marks.
  EXPECT_EQ(f.Meter(kMeterUnknownCustoms), 6);
}

// A tos of 32 gives DSCP 8, so all five values are due. With a null index the decoder returns
// before it looks at them, so none is reported as a missing column.
TEST(V5Test, NoCatalogueNoCustomsNoLogs) {
  Fixture f("^case=nocols", std::nullopt);
  Rec r;
  r.tos = 32;
  auto result = DecodeAll(*f.v5, Datagram({r}));
  ASSERT_EQ(result.records.size(), 1u);
  EXPECT_EQ(result.records[0]->Custom().Len(), 0);
  EXPECT_THAT(f.Logged(), IsEmpty());
  EXPECT_EQ(f.Meter(kMeterUnknownCustoms), 0);
}

}  // namespace
}  // namespace flow::netflowv5
