/*
 * Checks how the bodies of flow and counter records are read, by building datagrams word by word
 * with Xdr, decoding them and comparing the recorded events and sample fields. A flow sample with
 * IP data shows up as the event "sample", with its layers in samples[i] and the outermost at index
 * 0. Counter samples leave no such event, so their fields are taken from copies made in
 * OnSampleRead. A decoding failure appears as an event that starts with "bad", and its text gives
 * the byte counts that the tests work out by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/flow/sflow/sflow.h"
#include "pkg/flow/sflow/test_util.h"

namespace flow::sflow {
namespace {

using testing::Addr4;
using testing::CounterSample;
using testing::Datagram5;
using testing::Decode;
using ::testing::ElementsAre;
using testing::FlowSample;
using testing::Ipv4Record;
using testing::Xdr;

struct Layout {
  uint32_t tag;
  size_t bytes;  // of the record filled with zeros (empty strings, addresses of type 0)
};

// Every known record of all-zero content consumes exactly its layout's bytes: declared with that
// length it passes; declared a word longer (with the word present) it fails its length check.
TEST(SflowRecords, FlowRecordLayoutsConsumeExactlyTheirBytes) {
  // The sizes follow from zeros being empty strings, empty lists and 16-byte addresses. Tag 1003
  // is an address of 4 + 16 bytes, three AS words, two zero counts and a preference: 20 + 12 + 8 +
  // 4 = 44.
  const Layout layouts[] = {
      {2, 24},    {3, 32},    {4, 56},    {1001, 16}, {1002, 28}, {1003, 44},
      {1004, 16}, {1005, 12}, {1006, 28}, {1007, 40}, {1008, 12}, {1009, 12},
      {1010, 8},  {1011, 4},  {1012, 4},  {1013, 20}, {1014, 40}, {1015, 44},
      {2100, 20}, {2101, 44}, {2200, 28}, {2201, 48}, {2202, 40}, {2203, 12},
      {2204, 4},  {2205, 4},  {2206, 60}, {2209, 48}, {1, 16},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(l.tag);
    auto exact = Decode(Datagram5({FlowSample({Xdr().Tlv(l.tag, Xdr().Zeros(l.bytes))})}));
    // rfind with position 0 matches at the start of the text alone, so this rejects events that
    // begin with "bad" and tolerates others.
    for (const std::string& e : exact.events) EXPECT_EQ(e.rfind("bad", 0), std::string::npos) << e;
    auto longer = Decode(Datagram5({FlowSample({Xdr().Tlv(l.tag, Xdr().Zeros(l.bytes + 4))})}));
    // The last event is the one to look at, as the length error abandons the datagram. For tag 2
    // it reads expected 28, found 24.
    EXPECT_EQ(longer.events.back(), "bad: flow_sample_element length error (expected " +
                                        std::to_string(l.bytes + 4) + ", found " +
                                        std::to_string(l.bytes) + ")");
  }
}

TEST(SflowRecords, CounterRecordLayoutsConsumeExactlyTheirBytes) {
  // Tags 2003 and 2106 are listed twice, once without and once with their optional tail. Tag 2001
  // needs 4 bytes here because its count of adaptors is zero.
  const Layout layouts[] = {
      {1, 88},    {2, 52},     {3, 72},     {4, 80},     {5, 28},    {6, 80},    {1001, 28},
      {1002, 12}, {2000, 32},  {2001, 4},   {2002, 8},   {2003, 68}, {2003, 80}, {2004, 72},
      {2005, 52}, {2006, 40},  {2100, 28},  {2101, 12},  {2102, 16}, {2103, 52}, {2104, 40},
      {2105, 12}, {2106, 100}, {2106, 108}, {2200, 144}, {2201, 60}, {2202, 48}, {2203, 56},
  };
  for (const Layout& l : layouts) {
    SCOPED_TRACE(::testing::Message() << l.tag << " of " << l.bytes);
    auto exact = Decode(Datagram5({CounterSample({Xdr().Tlv(l.tag, Xdr().Zeros(l.bytes))})}));
    // Stricter than the flow test: a counter sample that decodes well leaves no event at all, so
    // samples_read is what proves that it was reached.
    EXPECT_THAT(exact.events, ElementsAre());
    EXPECT_EQ(exact.samples_read, 1);
  }
  // The records with an optional tail read it only when their length says so; any other length
  // fails: host CPU of 72 reads 80 bytes, JMX of 104 reads 108.
  auto cpu = Decode(Datagram5({CounterSample({Xdr().W(2003).W(72).Zeros(80)})}));
  EXPECT_THAT(cpu.events,
              ElementsAre("bad: counters_sample_element length error (expected 72, found 80)"));
  auto jmx = Decode(Datagram5({CounterSample({Xdr().W(2106).W(104).Zeros(108)})}));
  EXPECT_THAT(jmx.events,
              ElementsAre("bad: counters_sample_element length error (expected 104, found 108)"));
  // Two adaptors of three MACs each: 4 + 2 x (8 + 3 x 8) bytes.
  Xdr adaptors = Xdr().W(2);
  // A MAC has 6 bytes but fills 8 on the wire with its padding, hence 24 zeros for three of them.
  for (int i = 0; i < 2; ++i) adaptors.W(i + 1).W(3).Zeros(24);
  ASSERT_EQ(adaptors.size(), 68u);
  EXPECT_THAT(Decode(Datagram5({CounterSample({Xdr().Tlv(2001, adaptors)})})).events,
              ElementsAre());
}

TEST(SflowRecords, Ipv4AndIpv6DataRecords) {
  // The flags 0x12 are put into the record although the protocol is 17, to show that they are not
  // stored. With protocol 6 below, the same value is.
  auto udp = Decode(Datagram5({FlowSample({Ipv4Record(17, 0x12, 53, 5353)})}));
  ASSERT_THAT(udp.events, ElementsAre("sample"));
  const SFSample& u = udp.samples[0][0];
  EXPECT_EQ(u.dcd_tcpFlags, 0u);  // taken only for TCP
  EXPECT_EQ(u.dcd_ipProtocol, 17u);
  EXPECT_EQ(u.dcd_sport, 53u);
  EXPECT_EQ(u.dcd_dport, 5353u);
  EXPECT_EQ(u.dcd_ipTos, 0x20u);
  EXPECT_EQ(u.sampledPacketSize, 1500u);
  // No packet bytes were sampled; the length is that of the record itself, eight words or 32
  // bytes.
  EXPECT_EQ(u.headerLen, 32);
  EXPECT_EQ(u.ipsrc.type, SFLADDRESSTYPE_IP_V4);
  EXPECT_THAT(u.ipsrc.address.ip_v4, ElementsAre(192, 0, 2, 1));
  EXPECT_THAT(u.ipdst.address.ip_v4, ElementsAre(198, 51, 100, 2));

  auto tcp = Decode(Datagram5({FlowSample({Ipv4Record(6, 0x12)})}));
  EXPECT_EQ(tcp.samples.at(0)[0].dcd_tcpFlags, 0x12u);

  // Two words, two 16-byte addresses and four more words make 8 + 32 + 16 = 56 bytes, the
  // headerLen expected below. The last word, 7, ends up in dcd_ipTos.
  Xdr v6 = Xdr().W(900).W(6);
  v6.Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  v6.Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  v6.W(443).W(50000).W(0x18).W(7);
  auto r6 = Decode(Datagram5({FlowSample({Xdr().Tlv(4, v6)})}));
  ASSERT_THAT(r6.events, ElementsAre("sample"));
  const SFSample& s6 = r6.samples[0][0];
  EXPECT_EQ(s6.gotIPV6Struct, 1);
  EXPECT_EQ(s6.headerLen, 56);
  EXPECT_EQ(s6.ipdst.type, SFLADDRESSTYPE_IP_V6);
  EXPECT_EQ(s6.ipdst.address.ip_v6[15], 2);
  EXPECT_EQ(s6.dcd_ipTos, 7u);
  EXPECT_EQ(s6.dcd_tcpFlags, 0x18u);
}

// The peer is the first AS of the first segment and the destination the last AS of the last one.
// An empty segment in that place gives 0: for {65001, 65002} followed by an empty segment, the
// destination is 0 and not 65002.
TEST(SflowRecords, GatewayTakesPeerAndDestinationAsFromTheSegments) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint32_t>> segments;
    uint32_t peer, dst;
  };
  const Case cases[] = {
      {"one segment", {{65001, 65002, 65003}}, 65001, 65003},
      {"last segment empty", {{65001, 65002}, {}}, 65001, 0},
      {"first segment empty", {{}, {7, 8}}, 0, 8},
      {"no segments", {}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The words after the next hop are the router's own AS, the source AS and the source peer AS,
    // in that order, as the expectations below show.
    Xdr g = Xdr().Add(Addr4(10, 9, 9, 9)).W(64512).W(100).W(200);
    g.W(static_cast<uint32_t>(c.segments.size()));
    for (const auto& seg : c.segments) {
      // Each segment is a type word, a count and then that many AS numbers.
      g.W(2).W(static_cast<uint32_t>(seg.size()));
      for (uint32_t as : seg) g.W(as);
    }
    // Two communities with their count in front, then the local preference. Finding 300 in
    // localpref shows that the segments before it were consumed to the exact word.
    g.W(2).W(0xFFFF0001).W(0xFFFF0002).W(300);
    // The IPv4 record supplies the IP data with which the sample is reported as an event.
    auto r = Decode(Datagram5({FlowSample({Xdr().Tlv(1003, g), Ipv4Record(6, 0)})}));
    ASSERT_THAT(r.events, ElementsAre("sample"));
    const SFSample& s = r.samples[0][0];
    EXPECT_EQ(s.dst_peer_as, c.peer);
    EXPECT_EQ(s.dst_as, c.dst);
    EXPECT_EQ(s.my_as, 64512u);
    EXPECT_EQ(s.src_as, 100u);
    EXPECT_EQ(s.src_peer_as, 200u);
    EXPECT_EQ(s.communities_len, 2u);
    EXPECT_THAT(r.communities[0], ElementsAre(0xFFFF0001u, 0xFFFF0002u));
    EXPECT_EQ(s.localpref, 300u);
    // A segmented path leaves this at 0. The flat path of version 2 sets it, as the next test
    // shows.
    EXPECT_EQ(s.dst_as_path_len, 0u);
    EXPECT_THAT(s.bgp_nextHop.address.ip_v4, ElementsAre(10, 9, 9, 9));
    EXPECT_EQ(s.extended_data_tag, SASAMPLE_EXTENDED_DATA_GATEWAY);
  }
}

// Builds a datagram of version 2 or 4 with one flow sample, up to and including its IPv4 packet
// data. The caller must go on with the count of extended records and then the records, which carry
// a tag but no length.
Xdr HeaderV2V4(uint32_t version) {
  Xdr d = Xdr().W(version).W(1).Bytes({10, 0, 0, 1}).W(7).W(1000).W(1);
  d.W(1).W(1).W(3).W(100).W(5000).W(0).W(3).W(4);  // flow sample up to the packet data tag
  d.W(2).W(1500).W(6).Bytes({192, 0, 2, 1}).Bytes({198, 51, 100, 2}).W(1).W(2).W(0x12).W(0);
  return d;
}

TEST(SflowRecords, VersionTwoAndFourExtendedRecords) {
  // Version 2 gateway: a flat AS path kept by reference.
  Xdr v2 = HeaderV2V4(2).W(2);
  // Three AS words, then a path of three: its first entry, 10, becomes the peer and its last, 30,
  // the destination. There is no next hop address in front.
  v2.W(3).W(64512).W(100).W(200).W(3).W(10).W(20).W(30);
  v2.W(1).W(5).W(0).W(6).W(0);  // switch
  auto r2 = Decode(v2.b);
  ASSERT_THAT(r2.events, ElementsAre("sample"));
  const SFSample& s2 = r2.samples[0][0];
  EXPECT_EQ(s2.dst_as_path_len, 3u);
  EXPECT_EQ(s2.dst_peer_as, 10u);
  EXPECT_EQ(s2.dst_as, 30u);
  EXPECT_THAT(r2.as_paths[0], ElementsAre(10u, 20u, 30u));
  EXPECT_EQ(s2.in_vlan, 5u);
  EXPECT_EQ(s2.out_vlan, 6u);
  // Each record adds its bit to the tag. Comparing the whole value also shows that no other bit
  // was set.
  EXPECT_EQ(s2.extended_data_tag, SASAMPLE_EXTENDED_DATA_GATEWAY | SASAMPLE_EXTENDED_DATA_SWITCH);

  // Version 4 user and URL records have no character sets and no host.
  Xdr v4 = HeaderV2V4(4).W(2);
  // The strings follow the tag directly, so reading a character set first would take the length of
  // "alice" for it.
  v4.W(4).Str("alice").Str("bob");
  v4.W(5).W(1).Str("http://x/");
  auto r4 = Decode(v4.b);
  ASSERT_THAT(r4.events, ElementsAre("sample"));
  const SFSample& s4 = r4.samples[0][0];
  EXPECT_STREQ(s4.src_user, "alice");
  EXPECT_EQ(s4.src_user_charset, 0u);
  EXPECT_STREQ(s4.dst_user, "bob");
  EXPECT_STREQ(s4.url, "http://x/");
  EXPECT_EQ(s4.url_direction, 1u);
  EXPECT_EQ(s4.host_len, 0u);
}

TEST(SflowRecords, Version5UserAndUrlRecords) {
  // 250 characters are more than the field holds: 199 and a terminator are stored, while
  // src_user_len keeps 250. The reader still has to pass all 250 bytes and 2 of padding, or the
  // character set 3 after them would be misread.
  const std::string long_name(250, 'u');
  Xdr user = Xdr().W(106).Str(long_name).W(3).Str("bob");
  Xdr url = Xdr().W(2).Str("/index.html").Str("example.com");
  auto r = Decode(
      Datagram5({FlowSample({Xdr().Tlv(1004, user), Xdr().Tlv(1005, url), Ipv4Record(6, 0)})}));
  ASSERT_THAT(r.events, ElementsAre("sample"));
  const SFSample& s = r.samples[0][0];
  EXPECT_EQ(s.src_user_charset, 106u);
  EXPECT_EQ(s.src_user_len, 250u);
  EXPECT_EQ(std::string(s.src_user), std::string(199, 'u'));
  EXPECT_EQ(s.dst_user_charset, 3u);
  EXPECT_STREQ(s.dst_user, "bob");
  EXPECT_STREQ(s.url, "/index.html");
  EXPECT_STREQ(s.host, "example.com");
  // The length leaves out the padding byte that follows the 11 characters on the wire.
  EXPECT_EQ(s.host_len, 11u);
}

TEST(SflowRecords, MplsNatRouterSocketAndTcpInfo) {
  // Five incoming labels and no outgoing ones: in_stack keeps the first three, and out_stack stays
  // zero.
  Xdr mpls = Xdr().Add(Addr4(10, 0, 0, 254)).W(5).W(1).W(2).W(3).W(4).W(5).W(0);
  Xdr nat = Xdr().Add(Addr4(1, 1, 1, 1)).Add(Addr4(2, 2, 2, 2));
  Xdr router = Xdr().Add(Addr4(10, 0, 0, 1)).W(24).W(16);
  Xdr tcp_info;
  // The words are 10, 20 and so on to 120, so checking the first and last fields shows that all
  // twelve were read in step.
  for (uint32_t i = 1; i <= 12; ++i) tcp_info.W(i * 10);
  Xdr socket6 = Xdr().W(6).Zeros(15).Bytes({1}).Zeros(15).Bytes({2}).W(1).W(2);
  // The order matters: the socket record comes last, so that its IPv6 addresses overwrite those of
  // the IPv4 record at the front.
  auto r = Decode(Datagram5({FlowSample({Ipv4Record(6, 0), Xdr().Tlv(1006, mpls),
                                         Xdr().Tlv(1007, nat), Xdr().Tlv(1002, router),
                                         Xdr().Tlv(2209, tcp_info), Xdr().Tlv(2101, socket6)})}));
  ASSERT_THAT(r.events, ElementsAre("sample"));
  const SFSample& s = r.samples[0][0];
  EXPECT_EQ(s.mpls_ext_exists, 1u);
  EXPECT_THAT(s.in_stack, ElementsAre(1, 2, 3));
  EXPECT_THAT(s.out_stack, ElementsAre(0, 0, 0));
  EXPECT_THAT(s.mpls_nextHop.address.ip_v4, ElementsAre(10, 0, 0, 254));
  EXPECT_THAT(s.nat_src.address.ip_v4, ElementsAre(1, 1, 1, 1));
  EXPECT_THAT(s.nat_dst.address.ip_v4, ElementsAre(2, 2, 2, 2));
  EXPECT_EQ(s.srcMask, 24u);
  EXPECT_EQ(s.dstMask, 16u);
  EXPECT_EQ(s.dirn, 10u);
  EXPECT_EQ(s.min_rtt, 120u);
  // The socket record replaces the addresses of the earlier IPv4 data record.
  EXPECT_EQ(s.ipsrc.type, SFLADDRESSTYPE_IP_V6);
  EXPECT_EQ(s.ipsrc.address.ip_v6[15], 1);
  EXPECT_EQ(s.ipdst.address.ip_v6[15], 2);
  EXPECT_EQ(s.extended_data_tag, SASAMPLE_EXTENDED_DATA_MPLS | SASAMPLE_EXTENDED_DATA_NAT |
                                     SASAMPLE_EXTENDED_DATA_ROUTER |
                                     SASAMPLE_EXTENDED_DATA_TCP_INFO);
}

TEST(SflowRecords, CounterSamplesKeepTheirFewFields) {
  // Keeps a copy of each sample as it is read. The copies can hold pointers into the datagram,
  // which is why the datagrams decoded this way are named locals that stay alive.
  class Snapshots : public testing::Recorder {
   public:
    void OnSampleRead(const SFSample& s) override { read.push_back(s); }
    std::vector<SFSample> read;
  };
  // The 64-bit values are larger than 32 bits can hold, so a lost high word would show. The loops
  // number the words between them, which puts 105 in the last one, ifPromiscuousMode.
  Xdr generic = Xdr().W(7).W(6).Q(10000000000).W(1).W(3).Q(123456789012);
  for (int i = 0; i < 6; ++i) generic.W(i);
  generic.Q(987654321098);
  for (int i = 0; i < 6; ++i) generic.W(100 + i);
  // In front of the two records stand the sequence number 5, the source class 0, the source index
  // 9 and the record count 2.
  Xdr expanded = Xdr().W(5).W(0).W(9).W(2).Tlv(1, generic).Tlv(5, Xdr().W(42).Zeros(24));
  Snapshots r;
  auto d = Datagram5({Xdr().Tlv(4, expanded)});
  sflow_decode(d, r);
  ASSERT_THAT(r.events, ElementsAre());
  ASSERT_EQ(r.read.size(), 1u);
  const SFSample& s = r.read[0];
  EXPECT_EQ(s.samplesGenerated, 5u);
  EXPECT_EQ(s.ds_index, 9u);
  EXPECT_EQ(s.ifCounters.ifIndex, 7u);
  EXPECT_EQ(s.ifCounters.ifSpeed, 10000000000u);
  EXPECT_EQ(s.ifCounters.ifInOctets, 123456789012u);
  EXPECT_EQ(s.ifCounters.ifOutOctets, 987654321098u);
  EXPECT_EQ(s.ifCounters.ifPromiscuousMode, 105u);
  EXPECT_EQ(s.in_vlan, 42u);

  // Version 2 counter blocks: version 7 is the VLAN block alone, version 4 the generic one alone.
  auto v2 = [](uint32_t version, const Xdr& blocks) {
    return Xdr()
        .W(2)
        .W(1)
        .Bytes({10, 0, 0, 1})
        .W(7)
        .W(1000)
        .W(1)
        .W(2)
        .W(1)
        .W(3)
        .W(20)
        .W(version)
        .Add(blocks)
        .b;
  };
  Snapshots vlan;
  auto d7 = v2(7, Xdr().W(300).Zeros(24));
  sflow_decode(d7, vlan);
  ASSERT_EQ(vlan.read.size(), 1u);
  EXPECT_EQ(vlan.read[0].in_vlan, 300u);
  EXPECT_EQ(vlan.read[0].counterBlockVersion, 7u);
  EXPECT_EQ(vlan.read[0].statsSamplingInterval, 20u);
  for (uint32_t version : {1u, 4u, 6u}) {
    EXPECT_THAT(Decode(v2(version, Xdr().Zeros(88))).events, ElementsAre()) << version;
  }
  // Versions 2, 3 and 5 append a second block to the 88 generic bytes. Its sizes, 52, 72 and 80,
  // are those of tags 2, 3 and 4 in the table above.
  EXPECT_THAT(Decode(v2(2, Xdr().Zeros(88 + 52))).events, ElementsAre());
  EXPECT_THAT(Decode(v2(3, Xdr().Zeros(88 + 72))).events, ElementsAre());
  EXPECT_THAT(Decode(v2(5, Xdr().Zeros(88 + 80))).events, ElementsAre());
  // Too short for the Ethernet block that version 2 adds.
  EXPECT_THAT(Decode(v2(2, Xdr().Zeros(88 + 48))).events,
              ElementsAre("bad: Unexpected end of stream at byte 184"));
}

TEST(SflowRecords, LongListsFailAsSkipsWithoutReadingPastTheEnd) {
  // A five-entry label stack keeps three and moves past all five.
  Xdr mpls = Xdr().Add(Addr4(1, 1, 1, 1)).W(0).W(5);
  for (uint32_t i = 1; i <= 5; ++i) mpls.W(i << 12);
  auto ok = Decode(Datagram5({FlowSample({Xdr().Tlv(1006, mpls), Ipv4Record(6, 0)})}));
  ASSERT_THAT(ok.events, ElementsAre("sample"));
  // The kept labels are the first three, and the event "sample" shows that the IPv4 record behind
  // the stack was still found.
  EXPECT_THAT(ok.samples[0][0].out_stack, ElementsAre(1 << 12, 2 << 12, 3 << 12));

  // A huge AS count is read word by word and fails at the end of the datagram.
  Xdr gateway = Xdr().Add(Addr4(1, 1, 1, 1)).W(1).W(2).W(3).W(1).W(2).W(0xFFFFFFFF).W(5);
  auto d = Datagram5({FlowSample({Xdr().Tlv(1003, gateway)})});
  // The 5 is the datagram's last word. The next AS would end four bytes behind it, hence size + 4.
  EXPECT_THAT(Decode(d).events,
              ElementsAre("bad: Unexpected end of stream at byte " + std::to_string(d.size() + 4)));
}

}  // namespace
}  // namespace flow::sflow
