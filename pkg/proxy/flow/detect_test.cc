/*
 * Pins down detection, agent address extraction, the IPFIX length check and the byte formatting
 * helpers with datagrams written as hex. A LogCapture takes the logger's place, so a test can
 * assert both the returned value and the exact lines logged, including that there were none. Error
 * and log texts are compared in full, so rewording a message in the code breaks these tests.
 */
#include "pkg/proxy/flow/detect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/proxy/flow/bytes.h"
#include "pkg/proxy/flow/test_util.h"

namespace proxy::flow {
namespace {

using ::testing::ElementsAre;
using testing::Hex;
using ::testing::IsEmpty;
using testing::LogCapture;

TEST(DetectFlowType, ByFirstWordAndText) {
  struct Case {
    std::string_view hex;
    std::string_view type;
    bool recognised;
  } cases[] = {
      {"00 09 00 00 00", "netflow.v9", true},
      {"00 09 00 00", "unknown", false},  // four bytes are too few
      {"00 05 00 01 00", "netflow.v5", true},
      {"00 0a 00 10 00", "ipfix", true},
      {"00 15 00 00 00", "internal", true},
      {"00 00 00 05 00 00 00 01", "sflow", true},
      {"00 00 00 07 00", "unknown", false},
      {"00 03 00 00 00", "unknown", false},        // NetFlow v3 does not exist
      {"30 82 00 2a 02", "probably snmp", false},  // BER sequence: "0"
      {"7b 22 61 22 7d", "json", true},            // {"a"}
      {"5b 31 2c 32 5d", "json", true},            // [1,2]
      {"7b 22 61 22 20", "unknown", false},        // { without its }
      {"5b 31 2c 32 7d", "unknown", false},        // [ ... }
      {"ff ff ff ff ff", "unknown", false},
  };
  // One capture spans the whole table, so the check after the loop covers the cases together. The
  // row with version 7 stays silent too, since only 1 to 4 are logged.
  LogCapture logs;
  for (const auto& c : cases) {
    auto d = Hex(c.hex);
    Detection got = DetectFlowType(logs.Logger(), d);
    EXPECT_EQ(got.type.String(), c.type) << c.hex;
    EXPECT_EQ(got.recognised, c.recognised) << c.hex;
    // IsSFlow must stay false for the other recognised types as well, json included.
    EXPECT_EQ(IsSFlow(d), c.type == "sflow") << c.hex;
  }
  EXPECT_THAT(logs.Messages(), IsEmpty());
}

TEST(DetectFlowType, OlderSflowIsLoggedAndNotRecognised) {
  LogCapture logs;
  // Version 4 is the upper end of the range that is logged, and the result still stays
  // unrecognised.
  auto d = Hex("00 00 00 04 00 00 00 01");
  Detection got = DetectFlowType(logs.Logger(), d);
  EXPECT_FALSE(got.recognised);
  EXPECT_EQ(got.type.String(), "unknown");
  EXPECT_FALSE(IsSFlow(d));
  // IsSFlow looked at the same bytes with its own silent logger, so one line is expected, not two.
  EXPECT_THAT(logs.Messages(),
              ElementsAre("Unexpected flow type, but probably sflow v4: [0 0 0 4 0 0 0 1]"));
}

TEST(GetFlowType, ErrorNamesTypeAndBytes) {
  LogCapture logs;
  auto v9 = GetFlowType(logs.Logger(), Hex("00 09 00 00 00"), false);
  ASSERT_TRUE(v9);
  EXPECT_EQ(v9->String(), "netflow.v9");

  // One byte short of the five that detection needs, so even a NetFlow v9 version word comes out
  // as unknown.
  auto bad = GetFlowType(logs.Logger(), Hex("00 09 00 00"), false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(),
            "unrecognized flow type for auto-detect device: unknown, [0 9 0 0]");

  // Over HTTP the bytes are not looked at.
  auto http = GetFlowType(logs.Logger(), Hex("00"), true);
  ASSERT_TRUE(http);
  EXPECT_EQ(http->String(), "zyflow");
}

TEST(SflowAgentAddress, ReadsV4AndV6AndRejectsTheRest) {
  // Held in a variable because the returned span points into it; a temporary would be gone before
  // the comparison.
  auto v4 = Hex("00000005 00000001 0a000001 00000000 00000001 00000064");
  auto a4 = SflowAgentAddress(v4);
  ASSERT_TRUE(a4);
  EXPECT_EQ(std::vector<uint8_t>(a4->begin(), a4->end()), Hex("0a000001"));
  EXPECT_EQ(a4->data(), v4.data() + 8);  // shares the datagram's bytes

  // 4 + 4 + 16 bytes make 24, the smallest size accepted, with the address reaching to the last
  // byte.
  auto v6 = Hex("00000005 00000002 20010db8000000000000000000000001");
  auto a6 = SflowAgentAddress(v6);
  ASSERT_TRUE(a6);
  EXPECT_EQ(std::vector<uint8_t>(a6->begin(), a6->end()), Hex("20010db8000000000000000000000001"));

  struct Case {
    std::string_view hex;
    std::string_view error;
  } bad[] = {
      {"00000005 00000001 0a000001 00000000 00000001 000000",
       "invalid sflow: header size (23) too small"},
      {"00000004 00000001 0a000001 00000000 00000001 00000064",
       "invalid sflow: expected version 5 but got 4"},
      {"00000005 00000003 0a000001 00000000 00000001 00000064",
       "invalid sflow: unknown address type: 3"},
  };
  for (const auto& c : bad) {
    // The temporary datagram ends with this statement, so only the error text may be used
    // afterwards.
    auto got = SflowAgentAddress(Hex(c.hex));
    ASSERT_FALSE(got) << c.hex;
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST(QuickIpfixLenCheck, LogsOnlyDisagreeingLengthsAbove20) {
  LogCapture logs;
  // Length field 0x40 = 64 on a 24-byte datagram, sequence 0x102 = 258.
  auto off = Hex("000a0040 00000000 00000102 00000000 00000000 00000000");
  // No throttle is passed, so the line goes straight to the logger.
  QuickIpfixLenCheck("192.0.2.1", off, logs.Logger(), "forwarder");
  // Agreeing length; a length of 20 or less; not IPFIX; too short to check.
  QuickIpfixLenCheck("192.0.2.1", Hex("000a0018 00000000 00000102 00000000 00000000 00000000"),
                     logs.Logger(), "forwarder");
  QuickIpfixLenCheck("192.0.2.1", Hex("000a0014 00000000 00000102 00000000 00000000 00000000"),
                     logs.Logger(), "forwarder");
  QuickIpfixLenCheck("192.0.2.1", Hex("00090040 00000000 00000102 00000000 00000000 00000000"),
                     logs.Logger(), "forwarder");
  // The sequence number would just fit in these 12 bytes, but the check asks for more than 12.
  QuickIpfixLenCheck("192.0.2.1", Hex("000a0040 00000000 00000102"), logs.Logger(), "forwarder");
  EXPECT_THAT(
      logs.Messages(),
      ElementsAre("ipfix packet from 192.0.2.1 with inconsistent length at point "
                  "forwarder: in-msg length is 64, packet length is 24, sequence-id is 258"));
}

TEST(FormatBytes, GoListForm) {
  EXPECT_EQ(FormatBytes(Hex("")), "[]");
  EXPECT_EQ(FormatBytes(Hex("00 ff 10")), "[0 255 16]");
  // A ByteList must print like FormatBytes, since log lines are built with either form.
  EXPECT_EQ(fmt::format("{}", ByteList{Hex("00 ff 10")}), "[0 255 16]");
  EXPECT_EQ(HexBytes(Hex("00 ff 10")), "00ff10");
}

}  // namespace
}  // namespace proxy::flow
