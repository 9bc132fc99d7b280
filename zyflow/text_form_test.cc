/*
 * Checks the JSON and literal forms of records and custom values against exact text. Values are
 * set through the accessors, then printed by the Marshal calls, which return a string, and by the
 * Write calls, which go through a buffer to a stream. Small values and the empty record are
 * compared whole, while filled records are checked by fragments. The later tests cover what only
 * streaming shows: output longer than the buffer, a failure halfway through, and a sink that
 * refuses data.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "zyflow/zyflow.h"

namespace zyflow {
namespace {

using ::testing::HasSubstr;

// Lists every field in the order of the field table, so a change to that table has to be repeated
// here and in the literal below. Unset texts print as "", data as null and the list as []. The one
// number that is not zero is appProtocol, which reads as 4294967295, the largest uint32_t, until
// it is set.
constexpr const char* kEmptyRecordJSON =
    R"({"timestampNano":0,"dstAs":0,"dstGeo":0,"dstMac":0,"headerLen":0,"inBytes":0,)"
    R"("inPkts":0,"inputPort":0,"ipSize":0,"ipv4DstAddr":0,"ipv4SrcAddr":0,"l4DstPort":0,)"
    R"("l4SrcPort":0,"outputPort":0,"protocol":0,"sampledPacketSize":0,"srcAs":0,"srcGeo":0,)"
    R"("srcMac":0,"tcpFlags":0,"tos":0,"vlanIn":0,"vlanOut":0,"ipv4NextHop":0,"mplsType":0,)"
    R"("outBytes":0,"outPkts":0,"tcpRetransmit":0,"srcFlowTags":"","dstFlowTags":"",)"
    R"("sampleRate":0,"deviceId":0,"flowTags":"","timestamp":0,"dstBgpAsPath":"",)"
    R"("dstBgpCommunity":"","srcBgpAsPath":"","srcBgpCommunity":"","srcNextHopAs":0,)"
    R"("dstNextHopAs":0,"srcGeoRegion":0,"dstGeoRegion":0,"srcGeoCity":0,"dstGeoCity":0,)"
    R"("big":false,"sampleAdj":false,"ipv4DstNextHop":0,"ipv4SrcNextHop":0,"srcRoutePrefix":0,)"
    R"("dstRoutePrefix":0,"srcRouteLength":0,"dstRouteLength":0,"srcSecondAsn":0,)"
    R"("dstSecondAsn":0,"srcThirdAsn":0,"dstThirdAsn":0,"ipv6DstAddr":null,"ipv6SrcAddr":null,)"
    R"("srcEthMac":0,"dstEthMac":0,"custom":[],"ipv6SrcNextHop":null,"ipv6DstNextHop":null,)"
    R"("ipv6SrcRoutePrefix":null,"ipv6DstRoutePrefix":null,"isMetric":false,)"
    R"("appProtocol":4294967295,"platformIngestTimestampNano":0})";

// Holds the same values in the same order as the JSON text, but with parentheses, bare names, " =
// " and a space after each comma.
constexpr const char* kEmptyRecordLiteral =
    "(timestampNano = 0, dstAs = 0, dstGeo = 0, dstMac = 0, headerLen = 0, inBytes = 0, "
    "inPkts = 0, inputPort = 0, ipSize = 0, ipv4DstAddr = 0, ipv4SrcAddr = 0, l4DstPort = 0, "
    "l4SrcPort = 0, outputPort = 0, protocol = 0, sampledPacketSize = 0, srcAs = 0, srcGeo = 0, "
    "srcMac = 0, tcpFlags = 0, tos = 0, vlanIn = 0, vlanOut = 0, ipv4NextHop = 0, mplsType = 0, "
    "outBytes = 0, outPkts = 0, tcpRetransmit = 0, srcFlowTags = \"\", dstFlowTags = \"\", "
    "sampleRate = 0, deviceId = 0, flowTags = \"\", timestamp = 0, dstBgpAsPath = \"\", "
    "dstBgpCommunity = \"\", srcBgpAsPath = \"\", srcBgpCommunity = \"\", srcNextHopAs = 0, "
    "dstNextHopAs = 0, srcGeoRegion = 0, dstGeoRegion = 0, srcGeoCity = 0, dstGeoCity = 0, "
    "big = false, sampleAdj = false, ipv4DstNextHop = 0, ipv4SrcNextHop = 0, "
    "srcRoutePrefix = 0, dstRoutePrefix = 0, srcRouteLength = 0, dstRouteLength = 0, "
    "srcSecondAsn = 0, dstSecondAsn = 0, srcThirdAsn = 0, dstThirdAsn = 0, ipv6DstAddr = null, "
    "ipv6SrcAddr = null, srcEthMac = 0, dstEthMac = 0, custom = [], ipv6SrcNextHop = null, "
    "ipv6DstNextHop = null, ipv6SrcRoutePrefix = null, ipv6DstRoutePrefix = null, "
    "isMetric = false, appProtocol = 4294967295, platformIngestTimestampNano = 0)";

TEST(TextFormTest, CustomForms) {
  Message message;
  Custom c = NewCustom(message);
  c.SetId(7);
  // Value() returns a handle onto the storage of `c`, so a member set through the temporary shows
  // up when `c` is printed.
  c.Value().SetUint16Val(443);
  c.SetIsDimension(true);
  EXPECT_EQ(c.MarshalJSON().value(), R"({"id":7,"value":{"uint16Val":443},"isDimension":true})");
  EXPECT_EQ(c.MarshalCapLit().value(), "(id = 7, value = (uint16Val = 443), isDimension = true)");
}

// Covers the six member kinds other than uint16Val, which the test above prints. Each row gives
// only the inner value, and the loop wraps it in the common id and isDimension text.
TEST(TextFormTest, EveryCustomMemberKind) {
  struct Case {
    std::function<void(CustomValue)> set;
    std::string json_value;
    std::string literal_value;
  };
  const std::vector<uint8_t> addr = {192, 0, 2, 1};
  const std::vector<Case> cases = {
      {[](CustomValue v) { v.SetUint32Val(4000000000u); }, R"({"uint32Val":4000000000})",
       "(uint32Val = 4000000000)"},
      {[](CustomValue v) { v.SetFloat32Val(0.1f); }, R"({"float32Val":0.1})", "(float32Val = 0.1)"},
      {[](CustomValue v) { v.SetFloat32Val(1e-7f); }, R"({"float32Val":1e-7})",
       "(float32Val = 1e-7)"},
      {[](CustomValue v) { v.SetStrVal("a\"<b>"); }, R"({"strVal":"a\"\u003cb\u003e"})",
       R"((strVal = "a\"\u003cb\u003e"))"},
      {[](CustomValue v) { v.SetUint64Val(18446744073709551615u); },
       R"({"uint64Val":18446744073709551615})", "(uint64Val = 18446744073709551615)"},
      {[&](CustomValue v) {
         v.SetAddrVal({addr.data(), addr.size()});
       },
       R"({"addrVal":"wAACAQ=="})", R"((addrVal = "wAACAQ=="))"},
      {[](CustomValue v) { v.SetUint8Val(255); }, R"({"uint8Val":255})", "(uint8Val = 255)"},
  };
  for (const auto& c : cases) {
    // A new message for each row keeps the member chosen by one row from reaching the next.
    Message message;
    Custom custom = NewCustom(message);
    custom.SetId(1);
    c.set(custom.Value());
    EXPECT_EQ(custom.MarshalJSON().value(),
              R"({"id":1,"value":)" + c.json_value + R"(,"isDimension":false})");
    EXPECT_EQ(custom.MarshalCapLit().value(),
              "(id = 1, value = " + c.literal_value + ", isDimension = false)");
  }
}

TEST(TextFormTest, UnknownMemberPrintsAnEmptyValue) {
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::Custom>();
  root.setId(3);
  // Byte 8 of the data section is the low byte of the little-endian 16-bit discriminant. The high
  // byte is still zero, so the reader sees 9, which matches no case in the printer and leaves the
  // value empty.
  capnp::AnyStruct::Builder(kj::mv(root)).getDataSection()[8] = 9;  // discriminant 9
  // The root is fetched again because the builder was moved from on the line above.
  Custom c(message.getRoot<schema::Custom>().asReader());
  EXPECT_EQ(c.MarshalJSON().value(), R"({"id":3,"value":{},"isDimension":false})");
  EXPECT_EQ(c.MarshalCapLit().value(), "(id = 3, value = (), isDimension = false)");
}

TEST(TextFormTest, EmptyRecordPrintsEveryField) {
  Record r = NewBVF();
  EXPECT_EQ(r->MarshalJSON().value(), kEmptyRecordJSON);
  EXPECT_EQ(r->MarshalCapLit().value(), kEmptyRecordLiteral);
}

TEST(TextFormTest, RecordValuesAndCustomSeparators) {
  Record r = NewBVF();
  r->SetTimestampNano(-5);
  r->SetIpv4SrcAddr(0xC0000201);
  r->SetSampleAdj(true);
  r->SetSrcBgpAsPath("65000 65001");
  const std::vector<uint8_t> v6 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  r->SetIpv6DstAddr({v6.data(), v6.size()});
  r->SetAppProtocol(5);
  Custom_List list = r->InitCustom(2);
  // isDimension is left unset on both elements, so the expected text shows it as false.
  list.At(0).SetId(1);
  list.At(0).Value().SetUint32Val(10);
  list.At(1).SetId(2);
  list.At(1).Value().SetStrVal("x");

  std::string json = r->MarshalJSON().value();
  // The fragments include the comma that follows, so a number with extra digits at its end would
  // not match.
  EXPECT_THAT(json, HasSubstr(R"({"timestampNano":-5,)"));
  EXPECT_THAT(json, HasSubstr(R"("ipv4SrcAddr":3221225985,)"));
  EXPECT_THAT(json, HasSubstr(R"("sampleAdj":true,)"));
  EXPECT_THAT(json, HasSubstr(R"("srcBgpAsPath":"65000 65001",)"));
  EXPECT_THAT(json, HasSubstr(R"("ipv6DstAddr":"IAENuAAAAAAAAAAAAAAAAQ==","ipv6SrcAddr":null,)"));
  // The space after the comma between the two elements is expected: list elements are separated by
  // ", " even in JSON, where members use a bare comma.
  EXPECT_THAT(json, HasSubstr(R"("custom":[{"id":1,"value":{"uint32Val":10},"isDimension":false}, )"
                              R"({"id":2,"value":{"strVal":"x"},"isDimension":false}],)"));
  EXPECT_THAT(json, HasSubstr(R"("appProtocol":5,)"));

  std::string literal = r->MarshalCapLit().value();
  EXPECT_THAT(literal, HasSubstr("(timestampNano = -5, "));
  EXPECT_THAT(literal, HasSubstr("srcBgpAsPath = \"65000 65001\", "));
  EXPECT_THAT(literal,
              HasSubstr("custom = [(id = 1, value = (uint32Val = 10), isDimension = false), "
                        "(id = 2, value = (strVal = \"x\"), isDimension = false)], "));
}

TEST(TextFormTest, WriteMatchesMarshalPastTheBufferSize) {
  Record r = NewBVF();
  // 6000 characters exceed the 4096-byte threshold, so the check after this text flushes at once,
  // before the list begins.
  r->SetDstBgpCommunity(std::string(6000, 'c'));
  Custom_List list = r->InitCustom(300);
  // Each element takes about 60 bytes, so 300 of them make roughly 18000 and cause several more
  // flushes inside the list. The numbered strings make a lost, repeated or reordered piece
  // visible.
  for (int i = 0; i < 300; ++i) list.At(i).Value().SetStrVal("value " + std::to_string(i));
  std::ostringstream json, literal;
  ASSERT_TRUE(r->WriteJSON(json).has_value());
  ASSERT_TRUE(r->WriteCapLit(literal).has_value());
  // Marshal has no sink and so never flushes, which makes its result a reference that does not
  // depend on where the stream was cut.
  EXPECT_EQ(json.str(), r->MarshalJSON().value());
  EXPECT_EQ(literal.str(), r->MarshalCapLit().value());
}

TEST(TextFormTest, FloatsJSONCannotCarryEndTheWriting) {
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    Record r = NewBVF();
    Custom_List list = r->InitCustom(2);
    // The first element is printable and the second is not, so the failure comes in the middle of
    // the list, after text has already been produced.
    list.At(0).Value().SetUint8Val(1);
    list.At(1).Value().SetFloat32Val(f);
    auto marshalled = r->MarshalJSON();
    ASSERT_FALSE(marshalled.has_value());
    EXPECT_THAT(marshalled.error().What(), HasSubstr("json: unsupported value: "));
    // The literal form refuses these floats too, since both forms share the float printer.
    EXPECT_FALSE(r->MarshalCapLit().has_value());

    // What came before the failure reaches the sink; nothing after it.
    std::ostringstream sink;
    // This record stays below the flush threshold, so the text before the failure reaches the sink
    // only through the flush that WriteForm does after the error.
    EXPECT_FALSE(r->WriteJSON(sink).has_value());
    EXPECT_THAT(sink.str(),
                HasSubstr(R"("custom":[{"id":0,"value":{"uint8Val":1},"isDimension":false}, )"));
    // appProtocol comes after the custom list in field order, so its absence shows that printing
    // stopped at the bad element.
    EXPECT_THAT(sink.str(), ::testing::Not(HasSubstr("appProtocol")));
  }
  Message message;
  Custom c = NewCustom(message);
  c.Value().SetFloat32Val(std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(c.MarshalJSON().error().What(), "json: unsupported value: NaN");
}

TEST(TextFormTest, SinkFailureIsReturned) {
  Record r = NewBVF();
  std::ostringstream sink;
  // With badbit set beforehand, the stream ignores writes. The empty record is too short to flush
  // early, so the error comes from the final flush, after all fields were appended without
  // trouble.
  sink.setstate(std::ios::badbit);
  auto status = r->WriteJSON(sink);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().What(), HasSubstr("writing the text form failed"));
  // The stream stays in its failed state, so the second form fails on the same sink without
  // further setup.
  EXPECT_FALSE(r->WriteCapLit(sink).has_value());
}

}  // namespace
}  // namespace zyflow
