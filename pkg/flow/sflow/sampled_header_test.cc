/*
 * Checks what the sampled header decoders make of whole packets. Frame builds the packet bytes,
 * HeaderRecord and FlowSample wrap them, and Decode returns a Recorder with events, samples by
 * layer, and dumps. Samples in which no IP was found leave no "sample" event, so those tests read
 * a copy taken in OnSampleRead. The expected offsets are sums of header sizes: 14 for Ethernet, 20
 * for IPv4 and TCP without options, 8 for UDP.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "pkg/flow/sflow/notices.h"
#include "pkg/flow/sflow/sflow.h"
#include "pkg/flow/sflow/test_util.h"

namespace flow::sflow {
namespace {

using testing::Datagram5;
using testing::Decode;
using ::testing::ElementsAre;
using testing::FlowSample;
using testing::Frame;
using testing::HeaderRecord;
using testing::Ipv4Record;
using testing::Recorder;

Recorder DecodeFrame(const Frame& f, uint32_t protocol = SFLHEADER_ETHERNET_ISO8023) {
  return Decode(Datagram5({FlowSample({HeaderRecord(protocol, f.b)})}));
}

// Returns the outermost layer. The reference points into `r`, so the recorder must outlive it;
// callers therefore keep it in a variable.
const SFSample& OnlySample(const Recorder& r) {
  EXPECT_THAT(r.events, ElementsAre("sample"));
  // EXPECT lets the function run on after a failure, and this empty sample keeps it from indexing
  // an empty vector.
  static SFSample empty{};
  return r.samples.empty() ? empty : r.samples[0][0];
}

TEST(SflowSampledHeader, EthernetIpv4Tcp) {
  // Headers of 14 + 20 + 20 bytes put the payload at 54, and the six zeros bring the frame to 60.
  auto r = DecodeFrame(Frame().Ethernet(0x0800).Ipv4(6).Tcp(1234, 80, 0x18).Zeros(6));
  const SFSample& s = OnlySample(r);
  EXPECT_THAT(std::vector<uint8_t>(s.eth_src, s.eth_src + 6), ElementsAre(2, 0, 0, 0, 0, 2));
  EXPECT_THAT(std::vector<uint8_t>(s.eth_dst, s.eth_dst + 6), ElementsAre(2, 0, 0, 0, 0, 1));
  EXPECT_EQ(s.eth_type, 0x0800u);
  EXPECT_EQ(s.gotIPV4, 1);
  EXPECT_EQ(s.offsetToIPV4, 14);
  EXPECT_THAT(s.ipsrc.address.ip_v4, ElementsAre(10, 1, 1, 1));
  EXPECT_THAT(s.ipdst.address.ip_v4, ElementsAre(10, 2, 2, 2));
  EXPECT_EQ(s.dcd_ipProtocol, 6u);
  EXPECT_EQ(s.dcd_ipTos, 0x10u);
  EXPECT_EQ(s.dcd_ipTTL, 64u);
  EXPECT_EQ(s.dcd_totLen, 100u);
  EXPECT_EQ(s.dcd_sport, 1234u);
  EXPECT_EQ(s.dcd_dport, 80u);
  EXPECT_EQ(s.dcd_tcpFlags, 0x18u);
  EXPECT_EQ(s.offsetToPayload, 54);
  EXPECT_EQ(s.headerProtocol, 1u);
  EXPECT_EQ(s.stripped, 4u);
  EXPECT_EQ(s.headerLen, 60);
  EXPECT_EQ(s.sampledPacketSize, 64u);
}

TEST(SflowSampledHeader, LinkLayerVariants) {
  // in_vlan and offset_to_ipv4 are compared only if a sample was recorded; the other cases leave
  // them 0.
  struct Case {
    const char* name;
    Frame frame;
    std::vector<std::string> events;
    uint32_t in_vlan;
    int offset_to_ipv4;
  };
  // Offsets worked out: two VLAN tags 14 + 4 + 4 = 22, LLC 14 + 3 = 17, SNAP 14 + 8 = 22, four
  // labels 14 + 16 = 30, one label with control word and inner Ethernet 14 + 4 + 4 + 14 = 36.
  // Warnings print the type in decimal: 2054 is 0x0806 and 34887 is 0x8847. The zeros at the end
  // of quiet cases bring the frame past the 34-byte minimum, so that the intended check is
  // reached. The IPX frame has 100 in its type field and so ends in the branch for 802.3 lengths.
  const Case cases[] = {
      {"802.1ad then 802.1Q keeps the inner VLAN",
       Frame().Ethernet(0x88A8).U16(100).U16(0x8100).U16(200).U16(0x0800).Ipv4(17).Udp(1, 2),
       {"sample"},
       200,
       22},
      {"LLC for IP",
       Frame().Ethernet(60).Raw({0x06, 0x06, 0x03}).Ipv4(17).Udp(1, 2).Zeros(8),
       {"sample"},
       0,
       17},
      {"SNAP with zero OUI",
       Frame().Ethernet(60).Raw({0xAA, 0xAA, 0x03, 0, 0, 0}).U16(0x0800).Ipv4(17).Udp(1, 2),
       {"sample"},
       0,
       22},
      {"SNAP with a vendor OUI ends quietly",
       Frame().Ethernet(60).Raw({0xAA, 0xAA, 0x03, 0, 0, 0x0C}).U16(0x2000).Zeros(30),
       {},
       0,
       0},
      {"Novell IPX ends quietly",
       Frame().Ethernet(100).Raw({0xFF, 0xFF}).U16(60).Zeros(30),
       {},
       0,
       0},
      {"ARP warns", Frame().Ethernet(0x0806).Zeros(28), {"non_ip: 2054"}, 0, 0},
      {"IPv4 with a bad version nibble ends quietly",
       Frame().Ethernet(0x0800).Raw({0x55}).Zeros(39),
       {},
       0,
       0},
      {"13 bytes set nothing", Frame().Zeros(13), {}, 0, 0},
      {"MPLS with four labels keeps three",
       Frame()
           .Ethernet(0x8847)
           .U32(100 << 12)
           .U32(200 << 12)
           .U32(300 << 12)
           .U32(400 << 12 | 0x100 | 64)
           .Ipv4(6)
           .Tcp(1, 2, 0x02),
       {"sample"},
       0,
       30},
      {"MPLS over IPv4 with options warns with the MPLS type",
       Frame().Ethernet(0x8847).U32(100 << 12 | 0x100).Raw({0x46}).Zeros(40),
       {"non_ip: 34887"},
       0,
       0},
      {"MPLS with a control word and an inner Ethernet frame",
       Frame()
           .Ethernet(0x8847)
           .U32(16 << 12 | 0x100)
           .U32(0)
           .Zeros(12)
           .U16(0x0800)
           .Ipv4(17)
           .Udp(1, 2),
       {"sample"},
       0,
       36},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = DecodeFrame(c.frame);
    EXPECT_EQ(r.events, c.events);
    if (!r.samples.empty()) {
      EXPECT_EQ(r.samples[0][0].in_vlan, c.in_vlan);
      EXPECT_EQ(r.samples[0][0].offsetToIPV4, c.offset_to_ipv4);
    }
  }
}

TEST(SflowSampledHeader, ShortFramesAndTheNonIpDump) {
  class Snapshots : public Recorder {
   public:
    void OnSampleRead(const SFSample& s) override { read.push_back(s); }
    std::vector<SFSample> read;
  } r;
  // 20 bytes pass the first check, for 14, and stop at the second, for 34. That is after the MACs
  // are copied and before the type is stored.
  auto d = Datagram5({FlowSample({HeaderRecord(1, Frame().Ethernet(0x0800).Zeros(6).b)})});
  sflow_decode(d, r);
  ASSERT_EQ(r.read.size(), 1u);
  EXPECT_EQ(r.read[0].eth_src[5], 2);  // a 20-byte frame sets its MACs only
  EXPECT_EQ(r.read[0].eth_type, 0u);

  auto arp = Datagram5({FlowSample({HeaderRecord(1, Frame().Ethernet(0x0806).Zeros(28).b)})});
  auto warned = Decode(arp);
  ASSERT_EQ(warned.dumps.size(), 1u);
  // The dump runs from the datagram's first byte to the end of the sampled header record.
  EXPECT_EQ((warned.dumps[0].size() + 1) / 3, arp.size());
}

TEST(SflowSampledHeader, Ipv4FragmentKeepsAddressesButNoPorts) {
  auto r = DecodeFrame(
      Frame().Ethernet(0x0800).Ipv4(6, {1, 2, 3, 4}, {5, 6, 7, 8}, 0x0010).Tcp(1, 2, 0x10));
  const SFSample& s = OnlySample(r);
  EXPECT_EQ(s.ip_fragmentOffset, 0x10u);
  EXPECT_THAT(s.ipsrc.address.ip_v4, ElementsAre(1, 2, 3, 4));
  EXPECT_EQ(s.dcd_ipProtocol, 6u);
  EXPECT_EQ(s.dcd_sport, 0u);
  EXPECT_EQ(s.dcd_dport, 0u);
}

TEST(SflowSampledHeader, Ipv6WithHopByHopThenTcp) {
  Frame f = Frame().Ethernet(0x86DD);
  // The payload length 28 is the 8-byte hop-by-hop header plus 20 bytes of TCP. The traffic class
  // is split over the first two bytes, 0x6A and 0x30.
  f.U32(0x6A300000).U16(28).U8(0).U8(57);  // traffic class 0xA3, next header hop-by-hop
  f.Zeros(15).U8(1).Zeros(15).U8(2);
  f.U8(6).U8(0).Zeros(6);  // hop-by-hop: next TCP, 8 bytes
  f.Tcp(443, 50000, 0x12);
  auto r = DecodeFrame(f);
  const SFSample& s = OnlySample(r);
  EXPECT_EQ(s.gotIPV6, 1);
  EXPECT_EQ(s.offsetToIPV6, 14);
  EXPECT_EQ(s.dcd_ipTos, 0xA3u);
  EXPECT_EQ(s.dcd_ipTTL, 57u);
  EXPECT_EQ(s.ipsrc.type, SFLADDRESSTYPE_IP_V6);
  EXPECT_EQ(s.ipsrc.address.ip_v6[15], 1);
  EXPECT_EQ(s.ipdst.address.ip_v6[15], 2);
  // The protocol is the one behind the extension header, not the 0 in the fixed header.
  EXPECT_EQ(s.dcd_ipProtocol, 6u);
  EXPECT_EQ(s.dcd_sport, 443u);
  EXPECT_EQ(s.dcd_tcpFlags, 0x12u);
  EXPECT_EQ(s.offsetToPayload, 14 + 40 + 8 + 20);
}

TEST(SflowSampledHeader, IcmpAndRawIpHeaders) {
  auto icmp = DecodeFrame(Frame().Ethernet(0x0800).Ipv4(1).Raw({8, 0}).Zeros(6));
  // Type 8 and code 0 give 8 x 256 + 0, stored in both port fields. The payload offset is 14 + 20
  // + 2.
  EXPECT_EQ(OnlySample(icmp).dcd_sport, 2048u);
  EXPECT_EQ(OnlySample(icmp).dcd_dport, 2048u);
  EXPECT_EQ(OnlySample(icmp).offsetToPayload, 36);

  // The record starts with the IP header itself, so the offset is 0 and no link layer is decoded.
  auto raw4 = DecodeFrame(Frame().Ipv4(17).Udp(53, 1053), SFLHEADER_IPv4);
  EXPECT_EQ(OnlySample(raw4).dcd_dport, 1053u);
  EXPECT_EQ(OnlySample(raw4).offsetToIPV4, 0);
}

// Puts 14 + 20 + 8 + 8 = 50 bytes in front of `inner`. The VNI fills the upper three bytes of its
// word, hence the shift by 8.
Frame Vxlan(uint32_t vni, const Frame& inner) {
  Frame f = Frame().Ethernet(0x0800).Ipv4(17).Udp(40000, 4789);
  f.U32(0x08000000).U32(vni << 8);
  return f.Add(inner);
}

TEST(SflowSampledHeader, VxlanFillsTwoFurtherLayers) {
  Frame innermost = Frame().Ethernet(0x0800).Ipv4(6, {3, 3, 3, 3}, {4, 4, 4, 4}).Tcp(1, 2, 2);
  // Three tunnels around a 54-byte frame, one more than there are further layers: the packet has 3
  // x 50 + 54 = 204 bytes.
  Frame f = Vxlan(1, Vxlan(2, Vxlan(3, innermost)));
  auto r = DecodeFrame(f);
  ASSERT_THAT(r.events, ElementsAre("sample"));
  const auto& layers = r.samples[0];
  EXPECT_EQ(layers[0].vxlan_vni, 1u);
  EXPECT_EQ(layers[1].vxlan_layer, 1u);
  EXPECT_EQ(layers[1].vxlan_vni, 2u);
  EXPECT_EQ(layers[1].gotIPV4, 1);
  EXPECT_EQ(layers[1].dcd_dport, 4789u);
  EXPECT_EQ(layers[2].vxlan_layer, 2u);
  EXPECT_EQ(layers[2].vxlan_vni, 3u);  // the third level is seen, not decoded
  // Two tunnels have been removed, 204 - 100 = 104 bytes. The third tunnel's headers are still
  // part of this layer.
  EXPECT_EQ(layers[2].headerLen, static_cast<int32_t>(f.b.size()) - 2 * 50);
  EXPECT_EQ(layers[2].dcd_dport, 4789u);

  // A following sample without VXLAN sees zeroed deeper layers.
  auto two = Decode(
      Datagram5({FlowSample({HeaderRecord(1, f.b)}), FlowSample({HeaderRecord(1, innermost.b)})}));
  ASSERT_EQ(two.samples.size(), 2u);
  // The first sample filled these layers with its tunnels, so zeros here show that nothing is
  // carried over into the next one.
  EXPECT_EQ(two.samples[1][1].vxlan_layer, 0u);
  EXPECT_EQ(two.samples[1][1].gotIPV4, 0);
  EXPECT_EQ(two.samples[1][2].vxlan_vni, 0u);
}

TEST(SflowSampledHeader, RoCEv2TransportHeaders) {
  auto roce = [](uint8_t opcode, const Frame& rest) {
    Frame f = Frame().Ethernet(0x0800).Ipv4(17).Udp(50000, 4791);
    // The twelve bytes of the base transport header. Queue pair and sequence number are 24-bit
    // values, written here as a zero byte and a 16-bit number, each behind a byte that is not
    // decoded.
    f.U8(opcode).U8(0).U16(0xFFFF).U8(0).U8(0).U16(0x1234).U8(0).U8(0).U16(0x5678);
    return DecodeFrame(f.Add(rest).Zeros(4));
  };
  // 0x64 lies in the datagram range 0x60 to 0x7F. The source queue pair is the lower 24 bits of
  // the second word.
  auto ud = roce(0x64, Frame().U32(0x11111111).U32(0x00ABCDEF));
  EXPECT_EQ(OnlySample(ud).rocev2_opcode, 0x64u);
  EXPECT_EQ(OnlySample(ud).rocev2_pkey, 0xFFFFu);
  EXPECT_EQ(OnlySample(ud).rocev2_dst_qp, 0x1234u);
  EXPECT_EQ(OnlySample(ud).rocev2_psn, 0x5678u);
  EXPECT_EQ(OnlySample(ud).rocev2_src_qp, 0xABCDEFu);

  // The address joins the first two words, 1 and 2, into 0x100000002. The third word is skipped,
  // and the fourth is the length.
  auto write = roce(10, Frame().U32(0x1).U32(0x2).U32(0).U32(4096));
  EXPECT_EQ(OnlySample(write).rocev2_reth_vaddr, 0x100000002u);
  EXPECT_EQ(OnlySample(write).rocev2_reth_len, 4096u);

  // One word holds both values: the top byte 0x1F is the syndrome and the lower 24 bits are the
  // sequence number 9.
  auto ack = roce(17, Frame().U32(0x1F000009));
  EXPECT_EQ(OnlySample(ack).rocev2_aeth_syn, 0x1Fu);
  EXPECT_EQ(OnlySample(ack).rocev2_aeth_msn, 9u);
}

TEST(SflowSampledHeader, Ieee80211DataFrameAddresses) {
  // 0x08 marks a data frame and 0x01 sets to-DS alone, so the source is the second address and the
  // destination the third. The first, all ones, must appear in neither field.
  Frame f = Frame().Raw({0x08, 0x01}).U16(0);  // data frame, to-DS
  f.Raw({1, 1, 1, 1, 1, 1}).Raw({2, 2, 2, 2, 2, 2}).Raw({3, 3, 3, 3, 3, 3}).U16(0).Zeros(8);
  class Snapshots : public Recorder {
   public:
    void OnSampleRead(const SFSample& s) override { read.push_back(s); }
    std::vector<SFSample> read;
  } r;
  auto d = Datagram5({FlowSample({HeaderRecord(SFLHEADER_IEEE80211MAC, f.b)})});
  sflow_decode(d, r);
  ASSERT_EQ(r.read.size(), 1u);
  // The empty list also shows that a frame without IP raises no warning on this path.
  EXPECT_THAT(r.events, ElementsAre());  // no IP decoding follows
  EXPECT_EQ(r.read[0].eth_src[0], 2);
  EXPECT_EQ(r.read[0].eth_dst[0], 3);
}

TEST(SflowSampledHeader, UndefinedProtocolGoesToTheNoticeSinkAndTheSampleGoesOn) {
  class Counting : public Notices {
   public:
    void UndefinedHeaderProtocol(uint32_t protocol) override { seen.push_back(protocol); }
    std::vector<uint32_t> seen;
  } sink;
  // The sink is a local object, so it has to be taken out again before the test ends. Passing
  // nullptr brings back the default, whose counter is checked below.
  SetNotices(&sink);
  // 18 and 0 are outside the defined range. 9 is inside it and has no decoder, so it is passed
  // over without a notice. The IPv4 records show that decoding goes on behind each of them.
  auto r = Decode(Datagram5({FlowSample({HeaderRecord(18, Frame().Zeros(8).b),
                                         HeaderRecord(0, Frame().Zeros(8).b), Ipv4Record(6, 0)}),
                             FlowSample({HeaderRecord(9, Frame().Zeros(8).b), Ipv4Record(6, 0)})}));
  SetNotices(nullptr);
  EXPECT_THAT(r.events, ElementsAre("sample", "sample"));
  EXPECT_THAT(sink.seen, ElementsAre(18u, 0u));

  // The counter keeps its value between datagrams, so the test compares the difference.
  const uint64_t before = DefaultUndefinedHeaderProtocolCount();
  Decode(Datagram5({FlowSample({HeaderRecord(99, Frame().Zeros(8).b)})}));
  Decode(Datagram5({FlowSample({HeaderRecord(99, Frame().Zeros(8).b)})}));
  EXPECT_EQ(DefaultUndefinedHeaderProtocolCount(), before + 2);
}

}  // namespace
}  // namespace flow::sflow
