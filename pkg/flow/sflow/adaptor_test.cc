/*
 * Drives an sFlow version 5 decoder from the outside: tests assemble datagrams field by field with
 * Xdr and Frame, pass them through DecodeAll, and compare the resulting records, custom columns,
 * meters and log text with expected values. SflowTest::Make builds a decoder with a fixed clock
 * and its own meter names, so counts start at zero, while log text from all decoders of one test
 * gathers in the shared cap_. The set of extensible columns given to Make decides which packet of
 * a tunnelled frame becomes the record, which is why the tunnel tests differ mainly in their
 * column lists. Two small tests at the bit-range and address helpers skip the decoder and call the
 * functions directly.
 */
#include "pkg/flow/sflow/adaptor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "pkg/common/common.h"
#include "pkg/common/flowadaptor/testing.h"
#include "pkg/flow/sflow/test_util.h"
#include "platform/zlog/writer.h"

namespace flow::sflow {
namespace {

using common::flowadaptor::testing::DecodeAll;

using testing::Datagram5;
using ::testing::ElementsAre;
using testing::FlowSample;
using testing::Frame;
using ::testing::HasSubstr;
using testing::HeaderRecord;
using testing::Ipv4Record;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using testing::SampleSource;
using testing::Xdr;

// In nanoseconds, with non-zero digits below the microsecond, so that a test can tell a truncated
// timestamp from a full one: dividing by 1000 gives 1700000000123456 and drops 789.
constexpr int64_t kNow = 1'700'000'000'123'456'789;
constexpr uint32_t E = TARVEX_IANA_ENTERPRISE_ID;

// The catalogue of the tests: every named column, and C<n> columns for extensible pairs.
customs::ColumnMap Catalogue() {
  // The numbers are the column ids under which Customs() later returns the values, so changing one
  // here changes the expected maps in the tests.
  customs::ColumnMap m = {{"dscp", 1},
                          {"ecn", 2},
                          {"flow_start_timestamp", 3},
                          {"flow_end_timestamp", 4},
                          {"flow_duration", 5},
                          {"device_sample_rate", 6},
                          {"RETRANSMITTED_OUT_PKTS", 7},
                          {"CLIENT_NW_LATENCY_MS", 8}};
  // Gives C100 to C199 the ids 100 to 199. An ExtCol must use a column in this range, or its name
  // has no entry in the catalogue.
  for (uint32_t i = 100; i < 200; ++i) m["C" + std::to_string(i)] = i;
  return m;
}

// Ties an (enterprise, element) pair to a column. With bitfield set, the column takes only part of
// the value: bits low up to but not including high, counted from the most significant bit.
struct ExtCol {
  uint32_t enterprise;
  uint16_t element;
  uint32_t column;  // C<column>
  bool bitfield = false;
  uint8_t low = 0, high = 0;
};

// Captures the log lines.
struct Captured {
  // The writer's lambda holds this, so a Captured must stay where it was built; a copy or move
  // would leave its logger appending to the text of the first object. Because text is declared
  // before log, it is constructed earlier and destroyed later than the logger that writes to it.
  Captured()
      : log(std::make_shared<platform::zlog::FuncWriter>([this](std::string_view line) {
              // Lines are joined without a separator, so tests look for substrings rather than
              // whole lines.
              text += line;
              return platform::Ok();
            }),
            kit::v1::logger::Level::kDebug) {}
  std::string text;
  kit::v1::logger::Logger log;
};

class SflowTest : public ::testing::Test {
 protected:
  // A decoder with its own meter names, so that counts start at 0.
  std::shared_ptr<Sflow> Make(std::vector<ExtCol> ext = {}, bool drop_egress = false,
                              customs::ColumnMap catalogue = Catalogue()) {
    // Shared by all tests in the process. Together with the increment it gives each decoder a new
    // number, which goes into both the client id and the metric tags; reusing one could let counts
    // from an earlier decoder show up in a later check.
    static int serial = 0;
    ++serial;
    Config c;
    c.log = cap_.log;
    c.client_id = "100:default:" + std::to_string(serial);
    c.metric_tags = "^cid=100^did=" + std::to_string(serial);
    c.custom_cols = customs::NewCustomColumn(catalogue);
    std::vector<common::util::ExtensibleColumn> list;
    for (const ExtCol& x : ext) {
      common::util::ExtensibleColumn col;
      col.ColumnName = "C" + std::to_string(x.column);
      col.Enterprise = x.enterprise;
      col.Field = x.element;
      col.Bitfield = x.bitfield;
      col.Low = x.low;
      col.High = x.high;
      list.push_back(col);
    }
    // The same names and ids in the map type that the extensible set takes, so both kinds of
    // column resolve against one catalogue.
    common::util::CustomColumnMap map(catalogue.begin(), catalogue.end());
    // This logger is not cap_.log, so what is reported while the column set is built stays out of
    // the captured text.
    c.extensible_cols = common::util::NewExtensibleColumnSet(list, map, platform::zlog::Logger());
    c.drop_egress = drop_egress;
    c.now = [] { return kNow; };
    return NewSflow(std::move(c));
  }

  // One buffer for the whole test, not one per decoder. A test that makes several decoders has to
  // clear the text before checking what a later one logged.
  Captured cap_;
};

// Custom values of a record by column id, each as (member, value) text.
std::map<uint32_t, std::string> Customs(const zyflow::BVF& r) {
  // Keyed by id, so comparisons do not depend on the order of values in the record.
  std::map<uint32_t, std::string> out;
  zyflow::Custom_List list = r.Custom();
  for (int i = 0; i < list.Len(); ++i) {
    zyflow::Custom c = list.At(i);
    zyflow::CustomValue v = c.Value();
    std::string text;
    // The prefix keeps the union member in the text, so a value stored in the wrong width fails
    // the comparison: "u32:5" is not "u64:5".
    switch (v.Which()) {
      case zyflow::CUSTOMVALUE_UINT32VAL:
        text = "u32:" + std::to_string(v.Uint32Val());
        break;
      case zyflow::CUSTOMVALUE_UINT64VAL:
        text = "u64:" + std::to_string(v.Uint64Val());
        break;
      case zyflow::CUSTOMVALUE_ADDRVAL: {
        text = "addr:";
        for (uint8_t b : v.AddrVal()) text += std::to_string(b) + ".";
        break;
      }
      default:
        text = "other";
    }
    // Assigning to the map would silently hide a repeated column, so repeats are reported before
    // the assignment.
    EXPECT_FALSE(out.contains(c.Id())) << "column " << c.Id() << " twice";
    out[c.Id()] = text;
  }
  return out;
}

// Copies the range into a vector, which the container matchers can compare and print.
std::vector<uint8_t> Bytes(zyflow::Bytes b) { return {b.begin(), b.end()}; }

// Extended switch data: VLAN and priority for the incoming side, then the same for the outgoing
// side, with both priorities 0.
Xdr Switch(uint32_t in_vlan, uint32_t out_vlan) {
  return Xdr().Tlv(1001, Xdr().W(in_vlan).W(0).W(out_vlan).W(0));
}
// Extended router data: a typed next-hop address, then the source and destination mask lengths in
// bits.
Xdr Router(uint32_t src_mask, uint32_t dst_mask) {
  return Xdr().Tlv(1002, Xdr().Add(testing::Addr4(10, 9, 9, 9)).W(src_mask).W(dst_mask));
}
// Twelve words in all. The retransmission count is the sixth and the round-trip time, in
// microseconds, the eighth; the 16 zero bytes fill the last four, so the record has its full
// length.
Xdr TcpInfo(uint32_t retrans, uint32_t rtt) {
  return Xdr().Tlv(2209, Xdr().W(1).W(0).W(0).W(0).W(0).W(retrans).W(0).W(rtt).Zeros(16));
}
// Extended MPLS data: next hop, then the incoming and outgoing stacks, each led by its own entry
// count. An empty stack still needs its count of 0, or the decoder would read the next field as a
// count.
Xdr Mpls(std::vector<uint32_t> in, std::vector<uint32_t> out) {
  Xdr b;
  b.Add(testing::Addr4(10, 0, 0, 254)).W(static_cast<uint32_t>(in.size()));
  for (uint32_t v : in) b.W(v);
  b.W(static_cast<uint32_t>(out.size()));
  for (uint32_t v : out) b.W(v);
  return Xdr().Tlv(1006, b);
}

Frame EthIpv4Tcp(std::array<uint8_t, 4> src, std::array<uint8_t, 4> dst, uint8_t tos) {
  return Frame().Ethernet(0x0800).Ipv4(6, src, dst, 0, tos).Tcp(40000, 443, 0x18);
}

TEST_F(SflowTest, Ipv4SampleBecomesOneRecord) {
  auto s = Make();
  // Written raw, destination address first, to give the source six different bytes; a swapped or
  // reversed address would then show.
  Frame f = Frame().Raw({2, 0, 0, 0, 0, 2}).Raw({0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E});
  f.U16(0x0800).Ipv4(6, {10, 1, 2, 3}, {10, 2, 2, 2}, 0, 0xB9).Tcp(40000, 443, 0x18);
  auto result = DecodeAll(
      *s, Datagram5({FlowSample({HeaderRecord(1, f.b, 1514), Switch(100, 200), Router(24, 33)})}));
  ASSERT_TRUE(result.accepted);
  ASSERT_EQ(result.records.size(), 1u);
  const zyflow::BVF& r = *result.records[0];
  EXPECT_EQ(r.TimestampNano(), kNow);
  EXPECT_EQ(r.AppProtocol(), 0xFFFFFFFFu);
  EXPECT_EQ(r.InputPort(), 3u);
  EXPECT_EQ(r.OutputPort(), 4u);
  EXPECT_EQ(r.Protocol(), 6u);
  EXPECT_EQ(r.Tos(), 0xB9u);
  EXPECT_EQ(r.TcpFlags(), 0x18u);
  EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A010203u);
  EXPECT_EQ(r.Ipv4DstAddr(), 0x0A020202u);
  EXPECT_THAT(Bytes(r.Ipv6SrcAddr()), IsEmpty());
  EXPECT_EQ(r.L4SrcPort(), 40000u);
  EXPECT_EQ(r.L4DstPort(), 443u);
  EXPECT_EQ(r.InBytes(), 1514u);
  EXPECT_EQ(r.InPkts(), 1u);
  EXPECT_EQ(r.VlanIn(), 100u);
  EXPECT_EQ(r.VlanOut(), 200u);
  EXPECT_EQ(r.SampledPacketSize(), 1514u);
  EXPECT_EQ(r.IpSize(), 1514u);
  // Counts the captured bytes, unlike the sizes above, which come from the frame length stated in
  // the header record.
  EXPECT_EQ(r.HeaderLen(), static_cast<uint32_t>(f.b.size()));
  EXPECT_EQ(r.SrcRoutePrefix(), 0x0A010200u);
  EXPECT_EQ(r.SrcRouteLength(), 24u);
  EXPECT_EQ(r.DstRoutePrefix(), 0u);  // a mask of 33 leaves its side unset
  EXPECT_EQ(r.DstRouteLength(), 0u);
  EXPECT_EQ(r.SrcEthMac(), 0x001A2B3C4D5Eu);
  EXPECT_EQ(r.DstEthMac(), 0x020000000002u);
  EXPECT_EQ(r.SampleRate(), 100u);
  // Stays 0 although the router record carries the next hop 10.9.9.9.
  EXPECT_EQ(r.Ipv4NextHop(), 0u);
  EXPECT_EQ(r.SrcAs(), 0u);
  const uint64_t us = kNow / 1000;
  // TOS 0xB9 is 185, which splits into DSCP 185 >> 2 = 46 and ECN 185 & 3 = 1. Start and end both
  // hold the decoding time in microseconds, so the duration is 0; it is still written, as is the
  // sampling rate.
  EXPECT_EQ(Customs(r), (std::map<uint32_t, std::string>{{1, "u32:46"},
                                                         {2, "u32:1"},
                                                         {3, "u64:" + std::to_string(us)},
                                                         {4, "u64:" + std::to_string(us)},
                                                         {5, "u64:0"},
                                                         {6, "u32:100"}}));
  // Nothing was logged for a sample whose source is its input port.
  EXPECT_EQ(cap_.text, "");
}

TEST_F(SflowTest, Ipv6SampleAndItsPrefixes) {
  auto s = Make();
  // Version 6 with traffic class 0, a 20-byte payload that is exactly the TCP header, next header
  // 6 and hop limit 64.
  Frame f = Frame().Ethernet(0x86DD).U32(0x60000000).U16(20).U8(6).U8(64);
  f.Raw({0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
  f.Raw({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  f.Tcp(1, 2, 0x02);
  // Mask 64 keeps the first 8 address bytes and clears the other 8. Mask 129 is longer than an
  // IPv6 address, so the destination gets neither prefix nor length.
  auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b), Router(64, 129)})}));
  ASSERT_EQ(result.records.size(), 1u);
  const zyflow::BVF& r = *result.records[0];
  EXPECT_EQ(r.Ipv4SrcAddr(), 0u);
  EXPECT_EQ(r.Ipv4DstAddr(), 0u);
  EXPECT_THAT(Bytes(r.Ipv6SrcAddr()),
              ElementsAre(0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12));
  EXPECT_THAT(Bytes(r.Ipv6DstAddr()),
              ElementsAre(0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1));
  EXPECT_THAT(Bytes(r.Ipv6SrcRoutePrefix()),
              ElementsAre(0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_EQ(r.SrcRouteLength(), 64u);
  EXPECT_THAT(Bytes(r.Ipv6DstRoutePrefix()), IsEmpty());
  EXPECT_EQ(r.DstRouteLength(), 0u);
  EXPECT_EQ(r.SrcRoutePrefix(), 0u);
  // No DSCP or ECN for TOS 0.
  EXPECT_FALSE(Customs(r).contains(1));
  EXPECT_FALSE(Customs(r).contains(2));
}

TEST_F(SflowTest, ADatagramIsAllOrNothing) {
  const Xdr sample = FlowSample({Ipv4Record(6, 0x12)});
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool accepted;
    size_t records;
    std::string_view meter;  // counts 1 afterwards
  };
  // A record type the decoder does not know, inside an otherwise good sample. It is counted, but
  // the sample and its neighbour still become records.
  Xdr unknown = FlowSample({Ipv4Record(6, 0), Xdr().Tlv(2207, Xdr().W(0))});
  // The second argument of Datagram5 overrides the sample count in the header; claiming 3 while
  // supplying 2 makes the data run out. An empty meter name means that none of the three meters
  // below may count.
  const Case cases[] = {
      // Two samples mapped, then the datagram ends before its third.
      {"bad packet after two samples", Datagram5({sample, sample}, 3), false, 0, kMeterBadPacket},
      {"mispadded sample type", Datagram5({sample, Xdr().Tlv(5, Xdr().W(0))}), false, 0,
       kMeterMispad},
      {"unknown element", Datagram5({unknown, sample}), true, 2, kMeterUnknownElement},
      {"no sample", Datagram5({}), true, 0, ""},
      {"empty", {}, false, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make();
    auto result = DecodeAll(*s, c.datagram);
    EXPECT_EQ(result.accepted, c.accepted);
    EXPECT_EQ(result.records.size(), c.records);
    for (std::string_view m : {kMeterBadPacket, kMeterMispad, kMeterUnknownElement}) {
      EXPECT_EQ(s->meter(m).GetDeferredMeter().Count(), m == c.meter ? 1 : 0) << m;
    }
  }
  // The bad-packet meter logs its first event only.
  auto s = Make();
  // The first table row has already logged the same message into this buffer, so without the clear
  // the substring check would pass on old text. The new decoder has its own meter and therefore
  // logs a first event again.
  cap_.text.clear();
  DecodeAll(*s, Datagram5({sample, sample}, 3));
  DecodeAll(*s, Datagram5({sample}, 2));
  EXPECT_EQ(s->meter(kMeterBadPacket).GetDeferredMeter().Count(), 2);
  EXPECT_THAT(cap_.text, HasSubstr("unexpected end of datagram after sample 2 of 3"));
  EXPECT_THAT(cap_.text, ::testing::Not(HasSubstr("after sample 1 of 2")));
}

TEST_F(SflowTest, DataSourceChecks) {
  struct Case {
    const char* name;
    SampleSource src;
    bool drop_egress;
    bool kept;
    std::string_view meter;
    const char* log;
  };
  // The top byte of the source word is its type and the low 24 bits its index, so 0x01000007 is
  // 1:7. With input 3 and output 4, source index 3 is ingress, 4 is egress and 9 is neither; of
  // these rows, only egress with dropping on loses its record.
  const Case cases[] = {
      {"egress dropped",
       {0x00000004, 3, 4},
       true,
       false,
       kMeterEgressFlows,
       "Received an egress flow on interface 0:4 "},
      {"egress kept",
       {0x00000004, 3, 4},
       false,
       true,
       kMeterEgressFlows,
       "Received an egress flow on interface 0:4 "},
      {"non-interface source",
       {0x01000007, 3, 4},
       true,
       true,
       kMeterNonIfDataSource,
       "Received a packet sample from a non-interface datasource 1:7"},
      {"neither",
       {0x00000009, 3, 4},
       true,
       true,
       kMeterNeitherIngressNorEgress,
       "Received an interface flow on neither ingress nor egress: source 0:9, inputPort 3, "
       "outputPort 4 "},
      {"ingress", {0x00000003, 3, 4}, true, true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared before Make, so that text logged while the decoder is being built is part of what
    // the row checks.
    cap_.text.clear();
    auto s = Make({}, c.drop_egress);
    // The second sample uses the default source, an ingress one, and shows that dropping an egress
    // sample does not reject the rest of the datagram.
    auto result = DecodeAll(
        *s, Datagram5({FlowSample(c.src, {Ipv4Record(6, 0)}), FlowSample({Ipv4Record(17, 0)})}));
    EXPECT_TRUE(result.accepted);
    // The other sample of the datagram is always kept.
    EXPECT_EQ(result.records.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(s->droppedEgressFlows().Count(), c.kept ? 0 : 1);
    for (std::string_view m :
         {kMeterEgressFlows, kMeterNonIfDataSource, kMeterNeitherIngressNorEgress}) {
      EXPECT_EQ(s->meter(m).GetDeferredMeter().Count(), m == c.meter ? 1 : 0) << m;
    }
    // An empty string is found in any text, so the ingress row is decided by its records and
    // meters.
    EXPECT_THAT(cap_.text, HasSubstr(c.log));
    // Holds for the rows that drop nothing too, so the message follows from the setting and not
    // from a dropped sample.
    if (c.drop_egress) {
      EXPECT_THAT(cap_.text, HasSubstr("sflow dropping egress packets"));
    }
  }
  // The client id becomes part of the meter name with its colons turned into dots: "100:default:7"
  // ends up as "100.default.7".
  EXPECT_THAT(Make({}, true)->droppedEgressFlows().Name,
              MatchesRegex("client_SflowDroppedEgressFlows\\.100\\.default\\.[0-9]+"));
}

TEST_F(SflowTest, TcpInfoAndUnknownCustoms) {
  customs::ColumnMap catalogue = Catalogue();
  // The decoder still wants to write this column for each sample, so its missing name produces the
  // unknown-custom events counted below.
  catalogue.erase("flow_duration");
  auto s = Make({}, false, catalogue);
  // The two times sit on either side of a rounding boundary: 1499 microseconds becomes 1
  // millisecond and 1500 becomes 2, so the conversion rounds to the nearest instead of truncating.
  auto result = DecodeAll(*s, Datagram5({FlowSample({Ipv4Record(6, 0), TcpInfo(7, 1499)}),
                                         FlowSample({Ipv4Record(6, 0), TcpInfo(0, 1500)})}));
  ASSERT_EQ(result.records.size(), 2u);
  auto first = Customs(*result.records[0]);
  EXPECT_EQ(first[7], "u32:7");
  EXPECT_EQ(first[8], "u32:1");
  // Absence has to be tested with contains(), because operator[] on this map would insert an empty
  // string for the missing key.
  EXPECT_FALSE(first.contains(5));
  EXPECT_EQ(Customs(*result.records[1])[8], "u32:2");
  // One event per unknown name in every sample, logged once.
  EXPECT_EQ(s->meter(kMeterUnknownCustom).GetDeferredMeter().Count(), 2);
  EXPECT_THAT(cap_.text, HasSubstr("missing custom column flow_duration"));
}

TEST_F(SflowTest, MplsMeters) {
  // Three label entries with the label in the top 20 bits. Only the last has the bottom-of-stack
  // bit 0x100, which ends the stack and lets the IPv4 header follow.
  Frame labelled = Frame()
                       .Ethernet(0x8847)
                       .U32(100 << 12)
                       .U32(200 << 12)
                       .U32(300 << 12 | 0x100)
                       .Ipv4(6)
                       .Tcp(1, 2, 0);
  // The same three words as in the frame, in the same order, so that this stack matches the one in
  // the packet header.
  const std::vector<uint32_t> stack = {100 << 12, 200 << 12, 300 << 12 | 0x100};
  struct Case {
    const char* name;
    Frame frame;
    std::vector<Xdr> extra;
    std::string_view meter;
  };
  // Each row leads to exactly one of the six outcomes. The stacks {5}, {1} and {2} are there to
  // differ from the packet's, and the last row has an MPLS record but no labels in its frame.
  const Case cases[] = {
      {"in", labelled, {Mpls(stack, {5})}, kMeterMplsMatchesIn},
      {"out", labelled, {Mpls({}, stack)}, kMeterMplsMatchesOut},
      {"both", labelled, {Mpls(stack, stack)}, kMeterMplsMatchesBoth},
      {"neither", labelled, {Mpls({1}, {2})}, kMeterMplsMatchesNeither},
      {"no extended", labelled, {}, kMeterMplsNoExtended},
      {"no header",
       EthIpv4Tcp({1, 1, 1, 1}, {2, 2, 2, 2}, 0),
       {Mpls(stack, stack)},
       kMeterMplsNoHeader},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Make();
    // At most one extra record is used from a row; an empty list stands for a sample without MPLS
    // data.
    Xdr sample = c.extra.empty() ? FlowSample({HeaderRecord(1, c.frame.b)})
                                 : FlowSample({HeaderRecord(1, c.frame.b), c.extra[0]});
    ASSERT_EQ(DecodeAll(*s, Datagram5({sample})).records.size(), 1u);
    for (std::string_view m :
         {kMeterMplsNoHeader, kMeterMplsNoExtended, kMeterMplsMatchesBoth, kMeterMplsMatchesIn,
          kMeterMplsMatchesOut, kMeterMplsMatchesNeither}) {
      EXPECT_EQ(s->mplsMeter(m).Count(), m == c.meter ? 1 : 0) << m;
    }
  }
}

TEST(SflowBitRange, Table) {
  // Label 100, EXP 5, bottom of stack, TTL 64.
  const uint32_t entry = 100u << 12 | 5u << 9 | 0x100 | 64;
  struct Case {
    uint8_t low, high;
    uint32_t want;
  };
  // Ranges count from the most significant bit and exclude the high end. Bits 20 to 23 are found
  // by shifting right by 32 - 23 = 9 and keeping 3 bits, which gives 5. The full range returns the
  // entry unchanged, while an empty range or an end beyond 32 gives 0.
  for (Case c : {Case{0, 20, 100}, Case{20, 23, 5}, Case{23, 24, 1}, Case{24, 32, 64},
                 Case{0, 32, entry}, Case{0, 0, 0}, Case{0, 33, 0}, Case{32, 32, 0}}) {
    // The bounds are converted to int because a uint8_t would be streamed as a character.
    EXPECT_EQ(ExtractBitRange(entry, c.low, c.high), c.want) << int{c.low} << ":" << int{c.high};
  }
}

// ---- extensible columns

Frame Vxlan(uint32_t vni, const Frame& inner, std::array<uint8_t, 4> src = {192, 0, 2, 1},
            std::array<uint8_t, 4> dst = {192, 0, 2, 2}, uint16_t udp_len = 0) {
  // The UDP length covers its own 8-byte header, the 8-byte VXLAN header and the inner frame,
  // hence 16 plus the inner size. A non-zero udp_len replaces this value without changing the
  // bytes that follow.
  const auto len = static_cast<uint16_t>(udp_len != 0 ? udp_len : 16 + inner.b.size());
  Frame f = Frame().Ethernet(0x0800).Ipv4(17, src, dst, 0, 0).Udp(40000, 4789, len);
  // The flag marks the network identifier as valid. The identifier takes the upper 24 bits of the
  // second word, so it is shifted past the reserved low byte.
  f.U32(0x08000000).U32(vni << 8);
  return f.Add(inner);
}

TEST_F(SflowTest, TunnelEndpointLayout) {
  // Having the endpoint elements 29 to 32 in the set makes the inner packet the record, in
  // contrast to InnerPacketLayout, where the outer one is kept.
  const std::vector<ExtCol> ext = {{E, 5, 105},  {E, 16, 116}, {E, 29, 129}, {E, 30, 130},
                                   {E, 31, 131}, {E, 32, 132}, {0, 192, 192}};
  Frame innermost = EthIpv4Tcp({10, 0, 0, 1}, {10, 0, 0, 2}, 0);
  // One tunnel: the record is the inner packet's, sized by the outer UDP length.
  {
    auto s = Make(ext);
    // The sample below claims a frame length of 1000, but the outer UDP length minus 16 gives the
    // inner frame's own size, and that is what the record must report.
    Frame f = Vxlan(5000, innermost);
    auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b, 1000)})}));
    ASSERT_EQ(result.records.size(), 1u);
    const zyflow::BVF& r = *result.records[0];
    EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A000001u);
    EXPECT_EQ(r.L4DstPort(), 443u);
    EXPECT_EQ(r.Protocol(), 6u);
    EXPECT_EQ(r.SampledPacketSize(), innermost.b.size());
    EXPECT_EQ(r.InBytes(), innermost.b.size());
    EXPECT_EQ(r.SampleRate(), 100u);
    auto c = Customs(r);
    EXPECT_EQ(c[105], "u32:5000");
    EXPECT_EQ(c[129], "addr:4.192.0.2.1.0.0.0.0.0.0.0.0.0.0.0.0.");
    EXPECT_EQ(c[130], "addr:4.192.0.2.2.0.0.0.0.0.0.0.0.0.0.0.0.");
    EXPECT_EQ(c[131], "addr:4.10.0.0.1.0.0.0.0.0.0.0.0.0.0.0.0.");
    EXPECT_EQ(c[132], "addr:4.10.0.0.2.0.0.0.0.0.0.0.0.0.0.0.0.");
    EXPECT_EQ(c[192], "u32:64");  // the outer TTL
    EXPECT_FALSE(c.contains(116));
  }
  // Two tunnels: the record is layer 2's; three: layer 0's.
  {
    auto s = Make(ext);
    Frame two = Vxlan(1, Vxlan(2, innermost, {172, 16, 0, 1}, {172, 16, 0, 2}));
    Frame three = Vxlan(1, Vxlan(2, Vxlan(3, innermost)));
    auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, two.b)}),
                                           FlowSample({HeaderRecord(1, three.b)})}));
    ASSERT_EQ(result.records.size(), 2u);
    const zyflow::BVF& r2 = *result.records[0];
    EXPECT_EQ(r2.Ipv4SrcAddr(), 0x0A000001u);
    EXPECT_EQ(r2.SampledPacketSize(), innermost.b.size());
    auto c = Customs(r2);
    EXPECT_EQ(c[116], "u32:2");
    EXPECT_EQ(c[131], "addr:4.172.16.0.1.0.0.0.0.0.0.0.0.0.0.0.0.");
    const zyflow::BVF& r3 = *result.records[1];
    EXPECT_EQ(r3.Ipv4SrcAddr(), 0xC0000201u);
    EXPECT_EQ(r3.L4DstPort(), 4789u);
  }
  // An IPv4-mapped IPv6 endpoint is stored as IPv4; another IPv6 one as IPv6.
  {
    auto s = Make(ext);
    Frame f = Frame().Ethernet(0x86DD).U32(0x60000000);
    f.U16(static_cast<uint16_t>(16 + innermost.b.size())).U8(17).U8(9);
    // Ten zero bytes and FF FF before the last four make this the mapped form of 192.0.2.7. The
    // destination, 2001:db8::9, has no such prefix and keeps family 6 with all its 16 bytes.
    f.Zeros(10).Raw({0xFF, 0xFF, 192, 0, 2, 7});
    f.Raw({0x20, 0x01, 0x0d, 0xb8}).Zeros(11).U8(9);
    f.Udp(40000, 4789, static_cast<uint16_t>(16 + innermost.b.size()));
    f.U32(0x08000000).U32(77 << 8).Add(innermost);
    auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b)})}));
    ASSERT_EQ(result.records.size(), 1u);
    auto c = Customs(*result.records[0]);
    EXPECT_EQ(c[105], "u32:77");
    EXPECT_EQ(c[129], "addr:4.192.0.2.7.0.0.0.0.0.0.0.0.0.0.0.0.");
    EXPECT_EQ(c[130], "addr:6.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.9.");
    EXPECT_EQ(result.records[0]->Ipv4DstAddr(), 0x0A000002u);
  }
  // An outer UDP length below the two headers gives size 0, counted.
  {
    auto s = Make(ext);
    // 12 is less than the 16 bytes of UDP and VXLAN headers, so a plain subtraction would wrap
    // around to a huge unsigned size; the expected result is 0 and one short-length event.
    Frame f = Vxlan(7, innermost, {192, 0, 2, 1}, {0, 0, 0, 0}, 12);
    auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b, 1000)})}));
    ASSERT_EQ(result.records.size(), 1u);
    EXPECT_EQ(result.records[0]->SampledPacketSize(), 0u);
    EXPECT_EQ(result.records[0]->InBytes(), 0u);
    EXPECT_EQ(s->meter(kMeterShortUdpLength).GetDeferredMeter().Count(), 1);
    // The endpoint 0.0.0.0 puts no address.
    EXPECT_FALSE(Customs(*result.records[0]).contains(130));
  }
}

TEST_F(SflowTest, InnerPacketLayout) {
  std::vector<ExtCol> ext;
  // Element e goes to column 100 + e, so the ids below can be read as element numbers: column 116
  // is element 16.
  for (uint16_t e = 5; e <= 27; ++e) ext.push_back({E, e, 100u + e});
  ext.push_back({E, 29, 129});  // unused: (E, 29) has two columns
  ext.push_back({E, 29, 130});
  auto s = Make(ext);
  Frame innermost = EthIpv4Tcp({10, 0, 0, 1}, {10, 0, 0, 2}, 0x28);
  Frame f = Vxlan(1, Vxlan(2, innermost, {172, 16, 0, 1}, {172, 16, 0, 2}));
  auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b, 1000)})}));
  ASSERT_EQ(result.records.size(), 1u);
  const zyflow::BVF& r = *result.records[0];
  // The record keeps the outer packet and the stated frame length of 1000, although two tunnels
  // lie inside it; the inner layers appear in custom columns only.
  EXPECT_EQ(r.Ipv4SrcAddr(), 0xC0000201u);  // the outer packet
  EXPECT_EQ(r.SampledPacketSize(), 1000u);
  auto c = Customs(r);
  // Columns 105 to 115 describe the packet in the first tunnel and 116 to 126 repeat the same
  // fields for the second. The middle packet is UDP and has TCP flags 0 in column 111; the
  // innermost has TOS 0x28, or 40, in column 121 and flags 0x18, or 24, in column 122.
  const std::map<uint32_t, std::string> want = {
      {105, "u32:1"},
      {106, "u64:" + std::to_string(0x020000000002)},
      {107, "u64:" + std::to_string(0x020000000001)},
      {108, "addr:4.172.16.0.1.0.0.0.0.0.0.0.0.0.0.0.0."},
      {109, "addr:4.172.16.0.2.0.0.0.0.0.0.0.0.0.0.0.0."},
      {110, "u32:0"},
      {111, "u32:0"},
      {112, "u32:64"},
      {113, "u32:17"},
      {114, "u32:40000"},
      {115, "u32:4789"},
      {116, "u32:2"},
      {117, "u64:" + std::to_string(0x020000000002)},
      {118, "u64:" + std::to_string(0x020000000001)},
      {119, "addr:4.10.0.0.1.0.0.0.0.0.0.0.0.0.0.0.0."},
      {120, "addr:4.10.0.0.2.0.0.0.0.0.0.0.0.0.0.0.0."},
      {121, "u32:40"},
      {122, "u32:24"},
      {123, "u32:64"},
      {124, "u32:6"},
      {125, "u32:40000"},
      {126, "u32:443"},
  };
  for (const auto& [id, value] : want) EXPECT_EQ(c[id], value) << id;
  EXPECT_FALSE(c.contains(127));  // layer 2 has no tunnel of its own
  EXPECT_FALSE(c.contains(129));
}

TEST_F(SflowTest, RoCEv2Layout) {
  std::vector<ExtCol> ext;
  for (uint16_t e = 33; e <= 41; ++e) ext.push_back({E, e, 100u + e});
  // Builds the 12-byte base transport header: opcode, flags, partition key, then the destination
  // queue pair and the sequence number as 24-bit values behind a reserved or flag byte. The opcode
  // decides how rest is read, so the two must fit; the 4 zero bytes at the end stand where the
  // checksum goes.
  auto roce = [](uint8_t opcode, const Frame& rest) {
    Frame f = Frame().Ethernet(0x0800).Ipv4(17, {10, 0, 0, 1}, {10, 0, 0, 2}, 0, 0);
    f.Udp(50000, 4791, 100);
    f.U8(opcode).U8(0).U16(0xFFFF).U8(0).U8(0).U16(0x1234).U8(0).U8(0).U16(0x5678);
    return f.Add(rest).Zeros(4);
  };
  {
    auto s = Make(ext);
    // Opcode 0x64 is a datagram send, followed by a queue key and the source queue pair, whose
    // upper byte is reserved.
    Frame f = roce(0x64, Frame().U32(0x11111111).U32(0x00ABCDEF));
    auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b)})}));
    ASSERT_EQ(result.records.size(), 1u);
    auto c = Customs(*result.records[0]);
    EXPECT_EQ(c[133], "u32:100");
    EXPECT_EQ(c[134], "u32:" + std::to_string(0xABCDEF));
    EXPECT_EQ(c[135], "u32:" + std::to_string(0x1234));
    EXPECT_EQ(c[136], "u32:65535");
    EXPECT_EQ(c[137], "u32:" + std::to_string(0x5678));
    // Present even when 0.
    EXPECT_EQ(c[138], "u32:0");
    EXPECT_EQ(c[139], "u32:0");
    EXPECT_EQ(c[140], "u64:0");
    EXPECT_EQ(c[141], "u32:0");
  }
  // Inside a tunnel the RoCEv2 layer is the inner packet, sized by the outer UDP length.
  {
    auto s = Make(ext);
    // Opcode 10 is an RDMA write, followed by a 64-bit address, a key and a length. The address
    // words 1 and 2 combine to 0x100000002, and the length is 4096.
    Frame inner = roce(10, Frame().U32(0x1).U32(0x2).U32(0).U32(4096));
    // 300 does not match the real inner size, so the expected 284 = 300 - 16 shows that the size
    // is taken from the outer UDP length.
    Frame f = Vxlan(9, inner, {192, 0, 2, 1}, {192, 0, 2, 2}, 300);
    auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b)})}));
    ASSERT_EQ(result.records.size(), 1u);
    const zyflow::BVF& r = *result.records[0];
    EXPECT_EQ(r.Ipv4SrcAddr(), 0x0A000001u);
    EXPECT_EQ(r.SampledPacketSize(), 284u);
    auto c = Customs(r);
    EXPECT_EQ(c[133], "u32:10");
    EXPECT_EQ(c[140], "u64:" + std::to_string(0x100000002));
    EXPECT_EQ(c[141], "u32:4096");
  }
}

TEST_F(SflowTest, LabelTtlAndCircuitColumns) {
  // Pair (0, 70) feeds three columns at once, since bit fields may share a pair with one
  // whole-value column. Two whole-value columns on one pair, as for (E, 5), disable each other.
  auto s = Make({{0, 70, 170},
                 {0, 70, 171, true, 0, 20},
                 {0, 70, 172, true, 20, 23},
                 {0, 71, 173, true, 0, 20},
                 {0, 192, 192},
                 {E, 1, 101},
                 {E, 5, 105},  // two columns for (E, 5): neither gets a value
                 {E, 5, 106}});
  // The bottom-of-stack bit is left clear because a second entry follows. Bits 0 to 20 of this
  // word are label 100 and bits 20 to 23 are 5.
  const uint32_t top = 100u << 12 | 5u << 9 | 0x000 | 64;
  Frame f = Frame().Ethernet(0x8847).U32(top).U32(200u << 12 | 0x100 | 63).Ipv4(6).Tcp(1, 2, 0);
  // Virtual circuit data: a name, the circuit id and a class of service. Only the id, 77, has a
  // column here.
  Xdr vc = Xdr().Tlv(1009, Xdr().Str("vc").W(77).W(0));
  auto result = DecodeAll(*s, Datagram5({FlowSample({HeaderRecord(1, f.b), vc})}));
  ASSERT_EQ(result.records.size(), 1u);
  auto c = Customs(*result.records[0]);
  EXPECT_EQ(c[170], "u32:" + std::to_string(top));
  EXPECT_EQ(c[171], "u32:100");
  EXPECT_EQ(c[172], "u32:5");
  EXPECT_EQ(c[173], "u32:200");
  EXPECT_EQ(c[192], "u32:64");
  EXPECT_EQ(c[101], "u32:77");
  EXPECT_FALSE(c.contains(105));
  EXPECT_FALSE(c.contains(106));
  EXPECT_EQ(s->meter(kMeterMplsVC).GetDeferredMeter().Count(), 1);
}

// Each sample starts an empty custom map, and a value put under a name already in the map
// replaces the earlier one: here the TTL and the virtual-circuit id share column C150, and the
// circuit id, put later, wins.
TEST_F(SflowTest, CustomMapIsPerSampleAndLaterValuesReplaceEarlierOnes) {
  auto s = Make({{0, 192, 150}, {E, 1, 150}});
  Xdr vc = Xdr().Tlv(1009, Xdr().Str("vc").W(77).W(0));
  auto with_vc =
      FlowSample({HeaderRecord(1, EthIpv4Tcp({10, 0, 0, 1}, {10, 0, 0, 2}, 0xB9).b), vc});
  auto plain = FlowSample({HeaderRecord(1, EthIpv4Tcp({10, 0, 0, 3}, {10, 0, 0, 4}, 0).b)});
  // The plain sample sits between two equal ones: the second record shows that nothing carries
  // over from the first, and the third that the plain one leaves nothing behind either.
  auto result = DecodeAll(*s, Datagram5({with_vc, plain, with_vc}));
  ASSERT_EQ(result.records.size(), 3u);
  const std::string us = "u64:" + std::to_string(kNow / 1000);
  const std::map<uint32_t, std::string> first = {
      {1, "u32:46"}, {2, "u32:1"}, {3, us}, {4, us}, {5, "u64:0"}, {6, "u32:100"}, {150, "u32:77"}};
  EXPECT_EQ(Customs(*result.records[0]), first);
  // No dscp or ecn of the first sample; the circuit id, 0 without its record, still replaces the
  // TTL of 64.
  EXPECT_EQ(Customs(*result.records[1]),
            (std::map<uint32_t, std::string>{
                {3, us}, {4, us}, {5, "u64:0"}, {6, "u32:100"}, {150, "u32:0"}}));
  EXPECT_EQ(Customs(*result.records[2]), first);
  EXPECT_EQ(s->meter(kMeterUnknownCustom).GetDeferredMeter().Count(), 0);
}

TEST(SflowAddresses, IpFromSflAddress) {
  SFLAddress v4{SFLADDRESSTYPE_IP_V4, {}};
  // The length is passed explicitly because the literal contains zero bytes, at which a string
  // copy would stop.
  std::memcpy(v4.address.ip_v4, "\x0a\x00\x00\x01", 4);
  EXPECT_THAT(getIPFromSFLAddress(v4), ElementsAre(10, 0, 0, 1));
  // The all-zero IPv4 address counts as no address and gives an empty result, not four zero bytes.
  SFLAddress zero{SFLADDRESSTYPE_IP_V4, {}};
  EXPECT_THAT(getIPFromSFLAddress(zero), IsEmpty());
  SFLAddress v6{SFLADDRESSTYPE_IP_V6, {}};
  v6.address.ip_v6[15] = 1;
  EXPECT_EQ(getIPFromSFLAddress(v6).size(), 16u);
  // Neither IPv4 nor IPv6. The byte set next makes the address non-zero, so the empty result must
  // come from the type and not from the all-zero rule.
  SFLAddress other{7, {}};
  other.address.ip_v4[0] = 9;
  EXPECT_THAT(getIPFromSFLAddress(other), IsEmpty());
  EXPECT_EQ(get_sflow_ipv4_address(other), 0u);
}

}  // namespace
}  // namespace flow::sflow
