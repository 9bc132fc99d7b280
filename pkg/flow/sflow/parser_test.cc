/*
 * Feeds hand-built datagrams to sflow_decode and checks which callbacks are raised, in what order
 * and with what text, and what the SFSample fields hold. Most tests go through Decode and look at
 * the events, dumps and samples it collected. The two tests on state between samples derive from
 * Recorder and override OnSampleRead instead, because that callback also comes for samples that
 * are not passed on. Byte offsets in the expected messages follow from the sizes the builders
 * write, so a change to a builder moves them.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>

#include "pkg/flow/sflow/sflow.h"
#include "pkg/flow/sflow/test_util.h"

namespace flow::sflow {
namespace {

using testing::CounterSample;
using testing::Datagram5;
using testing::Decode;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FlowSample;
using testing::Ipv4Record;
using testing::Xdr;

// Takes the bytes by value, so the caller's datagram stays whole. n should be below the size,
// since resize would otherwise append zeros instead of cutting.
std::vector<uint8_t> Truncate(std::vector<uint8_t> bytes, size_t n) {
  bytes.resize(n);
  return bytes;
}

// A version 2 or 4 datagram header from agent 10.0.0.1 declaring `samples`.
Xdr HeaderV2V4(uint32_t version, uint32_t samples) {
  // Six words, 24 bytes, against 28 in version 5, which adds a sub-agent id after the address. The
  // sequence number 7 and uptime 1000 (00-00-03-E8) show up in the expected dumps below.
  return Xdr().W(version).W(1).Bytes({10, 0, 0, 1}).W(7).W(1000).W(samples);
}

// Body of a version 2 or 4 flow sample up to its packet data tag.
Xdr FlowSampleV2V4Start() { return Xdr().W(1).W(3).W(100).W(5000).W(0).W(3).W(4); }

// The IPv4 data record body of a version 2 or 4 flow sample (packet data tag 2).
Xdr Ipv4Data() {
  // Eight words: packet length, protocol, the two addresses, the two ports, TCP flags and TOS. No
  // tag or length goes in front; the caller writes the packet data tag 2 itself.
  return Xdr().W(1500).W(6).Bytes({192, 0, 2, 1}).Bytes({198, 51, 100, 2}).W(1).W(2).W(0x12).W(0);
}

// `events` is the complete list in order, so a case also states that nothing else was raised.
struct ErrorCase {
  const char* name;
  std::vector<uint8_t> datagram;
  std::vector<std::string> events;
};

// Every structural fault abandons the datagram with its exact message; samples passed on before
// it stay raised, and nothing after it is reported.
TEST(SflowDecode, StructuralFaultsGiveTheirMessages) {
  // Type and length take 8 bytes, the eight fixed words 32, and the record 40 with its own tag and
  // length. After the 28-byte header the next sample therefore starts at byte 108, and its type
  // word ends at 112, the offset in the unknown sample-type cases.
  const auto ipv4_sample = FlowSample({Ipv4Record(6, 0x12)});  // 80 bytes
  // The first record's body starts at byte 76: 28 of header, 40 of sample fields, 8 of tag and
  // length. Cut at 81, its 5 bytes fit but their 3 bytes of padding do not, which gives a mispad
  // rather than a bad packet. In the word list case 8 bytes of address and 4 of count lead to byte
  // 88, and 1073741825 words are 4294967300 bytes; in 32 bits that product would wrap to 4 and
  // look like a short list.
  const std::vector<ErrorCase> cases = {
      {"empty datagram", {}, {"bad: Unexpected end of stream at byte 4"}},
      {"version 3",
       Xdr().W(3).W(1).Bytes({10, 0, 0, 1}).b,
       {"bad: Error: unexpected datagram version number 00-00-00-03-<*>-00-00-00-01-0A-00-00-01"}},
      {"agent address cut short",
       Truncate(Datagram5({}), 10),
       {"bad: Unexpected end of stream skipping 4 bytes from byte 8 in a 10-byte message"}},
      {"fewer samples than declared",
       Datagram5({ipv4_sample}, 2),
       {"sample", "bad: unexpected end of datagram after sample 1 of 2"}},
      {"word past the end inside a sample",
       Truncate(Datagram5({ipv4_sample}), 42),
       {"bad: Unexpected end of stream at byte 44"}},
      {"unknown version-5 sample type",
       Datagram5({ipv4_sample, Xdr().Tlv(5, Xdr().W(0))}),
       {"sample",
        "mispad: Encountered unknown sample-type 0:5 on byte 112, 1'th sample; probably a "
        "previous mispadded element"}},
      {"enterprise sample type",
       Datagram5({ipv4_sample, Xdr().Tlv(9 << 12 | 1, Xdr().W(0))}),
       {"sample",
        "mispad: Encountered unknown sample-type 9:1 on byte 112, 1'th sample; probably a "
        "previous mispadded element"}},
      {"known record shorter than its layout",
       Datagram5({FlowSample({Xdr().W(1009).W(8).Str("").W(1).W(2)})}),
       {"mpls_vc", "bad: flow_sample_element length error (expected 8, found 12)"}},
      {"known record longer than its layout",
       Datagram5({FlowSample({Xdr().W(1011).W(8).W(24).W(0), Ipv4Record(6, 0)})}),
       {"mpls_ldp_fec", "bad: flow_sample_element length error (expected 8, found 4)"}},
      {"sample length beyond its records",
       [] {
         // Eight words with a record count of 0, so 32 bytes are read while the sample below
         // declares 36.
         Xdr body = Xdr().W(1).W(3).W(100).W(5000).W(0).W(3).W(4).W(0);
         return Datagram5({Xdr().W(1).W(36).Add(body)});
       }(),
       {"bad: flow_sample length error (expected 36, found 32)"}},
      {"counter record of the wrong length",
       Datagram5({CounterSample({Xdr().W(1002).W(8).W(1).W(2).W(3)})}),
       {"bad: counters_sample_element length error (expected 8, found 12)"}},
      {"word list count beyond the datagram",
       Datagram5({FlowSample({Xdr().W(1006).W(28).Add(testing::Addr4(1, 2, 3, 4)).W(1073741825)})}),
       {"bad: Unexpected end of stream skipping 4294967300 bytes from byte 88 in a 88-byte "
        "message"}},
      {"padding past the end",
       Truncate(Datagram5({FlowSample({Xdr().W(77).W(5).Bytes({1, 2, 3, 4, 5})})}), 81),
       {"warning: skipping unknown flow_sample_element: 0:77 len=5",
        "mispad: Unexpected end of stream skipping 5 bytes from byte 76 in a 81-byte message; "
        "probably a padding error"}},
      {"version-2 unknown sample type",
       HeaderV2V4(2, 1).W(7).b,
       {"bad: Error: unexpected sample type "
        "00-00-00-02-00-00-00-01-0A-00-00-01-00-00-00-07-00-00-03-E8-00-00-00-01-00-00-00-07"}},
      {"version-4 unknown packet data tag",
       HeaderV2V4(4, 1).W(1).Add(FlowSampleV2V4Start()).W(9).b,
       {"bad: Error: unexpected packet_data_tag "
        "00-00-00-04-00-00-00-01-0A-00-00-01-00-00-00-07-00-00-03-E8-00-00-00-01-00-00-00-01-"
        "00-00-00-01"}},
      {"version-4 unknown extended record",
       HeaderV2V4(4, 1).W(1).Add(FlowSampleV2V4Start()).W(2).Add(Ipv4Data()).W(1).W(6).b,
       {"bad: Error: unrecognized extended data tag "
        "00-00-00-04-00-00-00-01-0A-00-00-01-00-00-00-07-00-00-03-E8-00-00-00-01-00-00-00-01-"
        "00-00-00-01"}},
      {"version-2 counter block of version 8",
       HeaderV2V4(2, 1).W(2).W(1).W(3).W(20).W(8).b,
       {"bad: Error: unknown stats version "
        "00-00-00-02-00-00-00-01-0A-00-00-01-00-00-00-07-00-00-03-E8-00-00-00-01-00-00-00-02-"
        "00-00-00-01"}},
  };
  // The comparison covers order and number, so a callback raised after the fault fails the case
  // too.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(Decode(c.datagram).events, ElementsAreArray(c.events));
  }
}

// The dump that comes with an end-of-stream fault covers all bytes received, on one line and
// without the <*> position mark that the "version 3" message above carries.
TEST(SflowDecode, EndOfStreamDumpsTheWholeDatagramUnmarked) {
  auto r = Decode({});
  // An empty datagram still raises one dump, with no text in it.
  ASSERT_THAT(r.dumps, ElementsAre(""));

  // Leaves the 28-byte header and half of the first sample's type word, so the read fails inside a
  // word.
  r = Decode(Truncate(Datagram5({FlowSample({Ipv4Record(6, 0)})}), 30));
  ASSERT_EQ(r.dumps.size(), 1u);
  // Each byte prints as two hex digits, with a dash between neighbours: 30 bytes give 89
  // characters.
  EXPECT_EQ(r.dumps[0].size(), 30u * 3 - 1);
  EXPECT_EQ(r.dumps[0].find('<'), std::string::npos);
  EXPECT_EQ(r.dumps[0].find('\n'), std::string::npos);
}

// An unknown record inside a sample costs only a warning, unlike an unknown sample type, which
// ends the datagram.
TEST(SflowDecode, UnknownRecordsWarnAndTheSampleGoesOn) {
  // An unknown record of declared length 10 is skipped as 12 bytes and passes its length check.
  auto r = Decode(Datagram5({FlowSample({Xdr().W(5).W(10).Zeros(12), Xdr().Tlv(2207, Xdr()),
                                         Xdr().Tlv(9 << 12 | 1, Xdr().W(1)), Ipv4Record(6, 0)})}));
  // The tag prints as the bits above the low 12, a colon, then the low 12 bits: 9 << 12 | 1 is
  // 9:1. The closing "sample" shows that the IPv4 record after three skipped ones was still read
  // from the right place.
  EXPECT_THAT(r.events,
              ElementsAre("warning: skipping unknown flow_sample_element: 0:5 len=10",
                          "warning: skipping unknown flow_sample_element: 0:2207 len=0",
                          "warning: skipping unknown flow_sample_element: 9:1 len=4", "sample"));
  // Counter samples take the same path for unknown records, with their own element name in the
  // warning. They raise no sample event.
  r = Decode(
      Datagram5({CounterSample({Xdr().Tlv(2107, Xdr().W(1)), Xdr().Tlv(3 << 12 | 1, Xdr())})}));
  EXPECT_THAT(r.events,
              ElementsAre("warning: skipping unknown counters_sample_element: 0:2107 len=4",
                          "warning: skipping unknown counters_sample_element: 3:1 len=0"));
}

TEST(SflowDecode, DatagramHeaderFields) {
  // Agent address type 0 takes 16 bytes; the fields after it move along.
  Xdr d;
  // Were the type 0 address read as 4 bytes, the sub-agent id, sequence number and uptime would
  // all come from 12 bytes too early.
  d.W(5).W(0).Bytes({0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  d.W(42).W(77).W(123456).W(1).Add(FlowSample({Ipv4Record(17, 0)}));
  d.W(0xDEADBEEF);  // bytes after the last declared sample are ignored
  auto r = Decode(d.b);
  ASSERT_THAT(r.events, ElementsAre("sample"));
  const SFSample& s = r.samples[0][0];
  EXPECT_EQ(s.agent_addr.type, 0u);
  EXPECT_EQ(s.agent_addr.address.ip_v6[15], 9);
  EXPECT_EQ(s.agentSubId, 42u);
  EXPECT_EQ(s.sequenceNo, 77u);
  EXPECT_EQ(s.sysUpTime, 123456u);
  EXPECT_EQ(s.datagramVersion, 5u);
  // The raw length counts the ignored trailing word: 40 bytes of header, 80 of sample and 4 more
  // make 124.
  EXPECT_EQ(s.rawSampleLen, d.size());
}

// Both encodings describe the same sample, so a single set of expectations serves the two.
TEST(SflowDecode, FlowSampleHeaderFieldsCompactAndExpanded) {
  // The packed words hold class 2 with index 0x105 (261), input format 1 with port 7, and output
  // format 2 with port 2.
  Xdr compact_body = Xdr().W(11).W(0x02000105).W(512).W(9000).W(3);
  compact_body.W(0x40000007).W(0x80000002).W(1).Add(Ipv4Record(6, 0));
  // The same values again, with class, index, formats and ports each in a word of its own.
  Xdr expanded_body = Xdr().W(11).W(2).W(261).W(512).W(9000).W(3);
  expanded_body.W(1).W(7).W(2).W(2).W(1).Add(Ipv4Record(6, 0));
  for (const auto& sample : {Xdr().Tlv(1, compact_body), Xdr().Tlv(3, expanded_body)}) {
    auto r = Decode(Datagram5({sample}));
    ASSERT_THAT(r.events, ElementsAre("sample"));
    const SFSample& s = r.samples[0][0];
    EXPECT_EQ(s.samplesGenerated, 11u);
    EXPECT_EQ(s.ds_class, 2u);
    EXPECT_EQ(s.ds_index, 261u);
    EXPECT_EQ(s.meanSkipCount, 512u);
    EXPECT_EQ(s.samplePool, 9000u);
    EXPECT_EQ(s.dropEvents, 3u);
    EXPECT_EQ(s.inputPortFormat, 1u);
    EXPECT_EQ(s.inputPort, 7u);
    EXPECT_EQ(s.outputPortFormat, 2u);
    EXPECT_EQ(s.outputPort, 2u);
  }
}

// A sample is passed on for the IP data it holds, not for being well formed: every datagram here
// decodes without a fault, and those not passed on raise no event at all.
TEST(SflowDecode, WhichSamplesArePassedOn) {
  const auto ipv6_record = Xdr().Tlv(4, Xdr().W(100).W(6).Zeros(32).W(1).W(2).W(0x10).W(5));
  const auto switch_record = Xdr().Tlv(1001, Xdr().W(10).W(1).W(20).W(2));
  // Holds IPv4 addresses and ports, yet does not count as IPv4 data, so a sample with nothing else
  // stays behind.
  const auto socket_record =
      Xdr().Tlv(2100, Xdr().W(6).Bytes({1, 1, 1, 1}).Bytes({2, 2, 2, 2}).W(1).W(2));
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    bool passed_on;
  };
  // IPv6 data alone is enough in version 5 but not in version 4, where ReadFlowSampleV2V4 looks at
  // the IPv4 flags only.
  const std::vector<Case> cases = {
      {"v5 IPv4 data only", Datagram5({FlowSample({Ipv4Record(6, 0)})}), true},
      {"v5 IPv6 data only", Datagram5({FlowSample({ipv6_record})}), true},
      {"v5 switch record only", Datagram5({FlowSample({switch_record})}), false},
      {"v5 socket record only", Datagram5({FlowSample({socket_record})}), false},
      {"v4 IPv4 data", HeaderV2V4(4, 1).W(1).Add(FlowSampleV2V4Start()).W(2).Add(Ipv4Data()).W(0).b,
       true},
      {"v4 IPv6 data",
       HeaderV2V4(4, 1)
           .W(1)
           .Add(FlowSampleV2V4Start())
           .W(3)
           .W(100)
           .W(6)
           .Zeros(32)
           .W(1)
           .W(2)
           .W(0x10)
           .W(5)
           .W(0)
           .b,
       false},
      {"counter samples only", Datagram5({CounterSample({}), CounterSample({})}), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decode(c.datagram);
    EXPECT_EQ(r.events,
              c.passed_on ? std::vector<std::string>{"sample"} : std::vector<std::string>{});
  }
}

// The MPLS callbacks are raised while their records are being read, and the sample callback only
// after the last record and the length checks.
TEST(SflowDecode, MplsCallbacksComeBeforeTheSample) {
  auto r = Decode(
      Datagram5({FlowSample({Xdr().Tlv(1008, Xdr().Str("lsp").W(1).W(2)),
                             Xdr().Tlv(1010, Xdr().Str("ftn").W(24)), Xdr().Tlv(1011, Xdr().W(24)),
                             Xdr().Tlv(1009, Xdr().Str("vc").W(77).W(0)), Ipv4Record(6, 0)})}));
  // The order is that of the records in the datagram, not of their tags: 1009 was written after
  // 1010 and 1011.
  ASSERT_THAT(r.events,
              ElementsAre("mpls_tunnel", "mpls_ftn", "mpls_ldp_fec", "mpls_vc", "sample"));
  const SFSample& s = r.samples[0][0];
  EXPECT_EQ(s.vll_vc_id, 77u);
  EXPECT_EQ(s.extended_data_tag,
            SASAMPLE_EXTENDED_DATA_MPLS_TUNNEL | SASAMPLE_EXTENDED_DATA_MPLS_FTN |
                SASAMPLE_EXTENDED_DATA_MPLS_LDP_FEC | SASAMPLE_EXTENDED_DATA_MPLS_VC);
}

// Group B is reset before every sample; group A carries over.
TEST(SflowDecode, SecondSampleSeesOnlyGroupAOfTheFirst) {
  class Snapshots : public testing::Recorder {
   public:
    // Copies the sample at once, since the next one is decoded into the same layer.
    void OnSampleRead(const SFSample& s) override { read.push_back(s); }
    std::vector<SFSample> read;
  } r;
  // The first sample sets addresses, ports, flags and VLANs; the second holds only a router
  // record, so whatever else it shows in group B is left over from the first.
  auto d =
      Datagram5({FlowSample({Ipv4Record(6, 0x12), Xdr().Tlv(1001, Xdr().W(10).W(1).W(20).W(2))}),
                 FlowSample({Xdr().Tlv(1002, Xdr().Add(testing::Addr4(9, 9, 9, 9)).W(8).W(16))})});
  sflow_decode(d, r);
  ASSERT_EQ(r.read.size(), 2u);
  // Two samples were read but one passed on: the second has no IP data, which is why this test
  // collects them in OnSampleRead.
  EXPECT_THAT(r.events, ElementsAre("sample"));
  const SFSample& second = r.read[1];
  EXPECT_EQ(second.gotIPV4Struct, 0);
  EXPECT_EQ(second.ipsrc.type, 0u);
  EXPECT_EQ(second.dcd_sport, 0u);
  EXPECT_EQ(second.dcd_tcpFlags, 0u);
  EXPECT_EQ(second.in_vlan, 0u);
  // Equality, not a bit test: the switch bit of the first sample must be gone.
  EXPECT_EQ(second.extended_data_tag, SASAMPLE_EXTENDED_DATA_ROUTER);
  EXPECT_EQ(second.srcMask, 8u);
  EXPECT_EQ(second.sampledPacketSize, 1500u);  // group A, from the first sample
  EXPECT_EQ(second.headerLen, 32);
}

// Group B of every sample of a datagram is byte for byte what the same sample gives when it comes
// first in a datagram of its own (on freshly zeroed layers), whatever the samples before it
// wrote: long and short user and URL texts, which are cleared only after a sample that set them,
// and the other records.
TEST(SflowDecode, GroupBOfEverySampleIsAsIfItCameFirst) {
  // Byte copies, padding included.
  class Snapshots : public testing::Recorder {
   public:
    // Keeps the raw bytes as well as a typed copy, so the comparison below also covers fields this
    // test does not name.
    void OnSampleRead(const SFSample& s) override {
      const auto* p = reinterpret_cast<const uint8_t*>(&s);
      bytes.emplace_back(p, p + sizeof s);
      read.push_back(s);
    }
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<SFSample> read;
  };
  const Xdr long_user = Xdr().W(106).Str(std::string(150, 'u')).W(3).Str(std::string(120, 'd'));
  const Xdr long_url = Xdr().W(2).Str(std::string(250, '/')).Str(std::string(90, 'h'));
  const Xdr short_user = Xdr().W(1).Str("al").W(2).Str("bo");
  const Xdr short_url = Xdr().W(1).Str("/").Str("h");
  const Xdr router = Xdr().Tlv(1002, Xdr().Add(testing::Addr4(9, 9, 9, 9)).W(8).W(16));
  const Xdr vlans = Xdr().Tlv(1001, Xdr().W(10).W(1).W(20).W(2));
  const Xdr nat =
      Xdr().Tlv(1007, Xdr().Add(testing::Addr4(1, 2, 3, 4)).Add(testing::Addr4(5, 6, 7, 8)));
  const Xdr tcp_info = Xdr().Tlv(2209, Xdr().W(1).W(2).W(3).W(4).W(5).W(6).W(7).W(8).Zeros(16));
  // The order matters. Long texts are followed by a sample without texts, and by short ones that
  // would leave a long tail visible if the reset missed it. Samples with other records come in
  // between, so both branches of ResetGroupB run.
  const std::vector<Xdr> samples = {
      FlowSample({Xdr().Tlv(1004, long_user), Xdr().Tlv(1005, long_url), Ipv4Record(6, 0x12)}),
      FlowSample({router}),
      FlowSample({Xdr().Tlv(1005, short_url)}),
      FlowSample({Xdr().Tlv(1004, short_user), vlans}),
      FlowSample({Xdr().Tlv(1004, long_user), tcp_info}),
      FlowSample({Xdr().Tlv(1004, short_user), Xdr().Tlv(1005, long_url)}),
      FlowSample({nat, Ipv4Record(17, 0)}),
      FlowSample({Xdr().Tlv(1005, short_url)}),
  };
  // The header is written out by hand to take its sample count from the list. It need not match
  // the one Datagram5 writes, as only group B is compared.
  Xdr all;
  all.W(5).Add(testing::Addr4(10, 0, 0, 1)).W(0).W(7).W(1000);
  all.W(static_cast<uint32_t>(samples.size()));
  for (const Xdr& sample : samples) all.Add(sample);
  Snapshots together;
  sflow_decode(all.b, together);
  ASSERT_EQ(together.read.size(), samples.size());

  // Has to name the same first field as the constant in ResetGroupB. The bytes before it are left
  // out because they carry over and hold pointers into each datagram.
  constexpr size_t kGroupB = offsetof(SFSample, gotIPV4);
  for (size_t i = 0; i < samples.size(); ++i) {
    Snapshots alone;
    // The datagram is a temporary that ends with this statement, so pointers inside the copied
    // sample must not be followed afterwards.
    sflow_decode(Datagram5({samples[i]}), alone);
    ASSERT_EQ(alone.read.size(), 1u);
    const std::vector<uint8_t>& got = together.bytes[i];
    const std::vector<uint8_t>& want = alone.bytes[0];
    EXPECT_TRUE(std::equal(got.begin() + kGroupB, got.end(), want.begin() + kGroupB))
        << "sample " << i;
  }
  // Guards against a comparison that passes because neither side decoded a text: index 3 is the
  // short user sample, index 4 the one with 150 characters.
  EXPECT_STREQ(together.read[3].src_user, "al");  // the comparison saw real texts
  EXPECT_EQ(together.read[4].src_user_len, 150u);
}

}  // namespace
}  // namespace flow::sflow
