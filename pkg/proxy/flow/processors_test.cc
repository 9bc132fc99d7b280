/*
 * Feeds single datagrams to the message processors and checks the flow count and send rule that
 * come out, then which processor a flow type selects. Datagrams pass through One, which reduces
 * the result to a comparable Got after checking that the processor handed on one sub-message over
 * the same memory. A processor keeps its state from one datagram to the next, so in the sFlow and
 * batch tests the order of the calls is part of the case: a repeated mismatch logs less than the
 * first, and a remembered element size carries over.
 */
#include "pkg/proxy/flow/processors.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/proxy/flow/detect.h"
#include "pkg/proxy/flow/fast_count.h"
#include "pkg/proxy/flow/ipfix_processor.h"
#include "pkg/proxy/flow/test_util.h"
#include "pkg/proxy/flow/zyflow_fixture.h"
#include "zyflow/batch.h"

namespace proxy::flow {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Hex;
using ::testing::IsEmpty;
using testing::LogCapture;
using ::testing::StartsWith;

struct Got {
  uint64_t flows;
  WhenToSend rule;
  friend bool operator==(const Got&, const Got&) = default;
  // GoogleTest prints a failed comparison through this operator, so the rule appears by name.
  friend std::ostream& operator<<(std::ostream& os, const Got& g) {
    return os << "{" << g.flows << ", " << WhenToSendName(g.rule) << "}";
  }
};

Got One(MessageProcessor& p, std::vector<uint8_t> d) {
  SharedBytes bytes = SharedBytes::From(std::move(d));
  SubMessages out;
  p.ProcessMessage(bytes, out);
  EXPECT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Data.data(), bytes.data());  // the datagram itself
  return {out[0].FlowCount, out[0].SendRule};
}

// The meters are looked up by name, so a tag of its own keeps each test's exact counts apart from
// those of other tests. Works only while a test runs, since current_test_info is null outside one.
std::string Tags() {
  return std::string("^test=") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

TEST(V5MessageProcessor, CountFromHeader) {
  V5MessageProcessor p;
  EXPECT_EQ(One(p, testing::V5Packet(30)), (Got{30, WhenToSend::AS_PERMITTED}));
  EXPECT_EQ(One(p, Hex("0005 0001")), (Got{1, WhenToSend::AS_PERMITTED}));  // size not compared
  EXPECT_EQ(One(p, testing::V5Packet(0)), (Got{0, WhenToSend::INVALID}));
  // Counts 1 and 30 pass above, while their outer neighbours 0 and 31 do not. The next two cases
  // are a wrong version and a count cut off after its first byte.
  EXPECT_EQ(One(p, testing::V5Packet(31)), (Got{0, WhenToSend::INVALID}));
  EXPECT_EQ(One(p, Hex("0009 0001 0000")), (Got{0, WhenToSend::INVALID}));
  EXPECT_EQ(One(p, Hex("0005 00")), (Got{0, WhenToSend::INVALID}));
}

TEST(NullMessageProcessor, PassesEverything) {
  NullMessageProcessor p;
  EXPECT_EQ(One(p, Hex("01")), (Got{0, WhenToSend::AS_PERMITTED}));
}

TEST(SFlowMessageProcessor, FlowSamplesAreFlows) {
  LogCapture logs;
  SFlowMessageProcessor p(logs.Logger(), Tags());
  EXPECT_EQ(One(p, testing::SflowDatagram(3, 2, 1)), (Got{2, WhenToSend::AS_PERMITTED}));
  EXPECT_EQ(One(p, testing::SflowDatagram(2, 0, 2)), (Got{0, WhenToSend::IGNORE}));
  // Version 4 and a short datagram: invalid, not logged.
  auto v4 = testing::SflowDatagram(1, 1, 0);
  // The version is a big-endian 32-bit word at the start, so byte 3 holds its low part.
  v4[3] = 4;
  EXPECT_EQ(One(p, v4), (Got{0, WhenToSend::INVALID}));
  EXPECT_EQ(One(p, Hex("00000005 00000001")), (Got{0, WhenToSend::INVALID}));
  EXPECT_THAT(logs.Messages(), IsEmpty());
}

TEST(SFlowMessageProcessor, TooManySamplesIsInvalidAndMismatchCountsTheAnnouncement) {
  LogCapture logs;
  SFlowMessageProcessor p(logs.Logger(), Tags());
  auto too_many = testing::SflowDatagram(501, 1, 0);
  EXPECT_EQ(One(p, too_many), (Got{0, WhenToSend::INVALID}));
  // Three samples announced, two present.
  EXPECT_EQ(One(p, testing::SflowDatagram(3, 2, 0)), (Got{3, WhenToSend::AS_PERMITTED}));
  // The second mismatch raises the meter to 2 but adds no log line, so together with the line for
  // the 501 samples there are two messages.
  EXPECT_EQ(One(p, testing::SflowDatagram(3, 2, 0)), (Got{3, WhenToSend::AS_PERMITTED}));

  auto m = logs.Messages();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0], "sflow flow-counter received a packet with count 501: data is too long, " +
                      FormatBytes(too_many));
  EXPECT_THAT(m[1], StartsWith("mismatch in sflow counting, defaulting to sample count as flow "
                               "count: "));
  EXPECT_THAT(m[1], HasSubstr("mismatch in counting"));
  EXPECT_EQ(common::metrics::DeferredMeter("proxy_SflowCountMismatch" + Tags()).Count(), 2);
  EXPECT_EQ(common::metrics::DeferredMeter("proxy_SflowCountTooHigh" + Tags()).Count(), 1);
}

TEST(ZyflowMessageProcessor, FastCountAndItsFallback) {
  LogCapture logs;
  ZyflowMessageProcessor p(logs.Logger());
  EXPECT_EQ(One(p, testing::LibraryBatch(5)), (Got{5, WhenToSend::AS_PERMITTED}));
  // A record of 30 data words and 14 pointers takes 44 words of 8 bytes, which is 352 bytes.
  EXPECT_EQ(p.assumedElementSize(), 352);
  EXPECT_EQ(One(p, Hex("00 01 02")), (Got{0, WhenToSend::INVALID}));

  // The root pointer is a far pointer to a landing pad in the second segment: the fast count
  // fails, the full decode counts 3, and the first segment alone cannot be counted.
  using testing::ListPtr;
  using testing::StructPtr;
  // Word 0 is filler that the far pointer, with offset 1 into segment 1, has to skip. The list
  // holds 3 records of 44 words, hence 132, and the tag word after the list pointer carries the 3.
  std::vector<uint64_t> second{0xdeadbeefu, StructPtr(0, 0, 1), ListPtr(0, 7, 132),
                               StructPtr(3, 30, 14)};
  second.resize(4 + 132);
  auto packed = testing::Pack(testing::Framed({{2 | (1u << 3) | (uint64_t{1} << 32)}, second}));
  // Shows that the fast count fails even with the right element size, so the 3 below has to come
  // from the full decode.
  ASSERT_FALSE(ZyFlowFastCount(packed, 352));
  EXPECT_EQ(One(p, packed), (Got{3, WhenToSend::AS_PERMITTED}));
  EXPECT_EQ(p.assumedElementSize(), 0);
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("l":"warn")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("count":3,"fastCount":0,"elementSize":0)"));
  EXPECT_THAT(logs.Messages(), ElementsAre("zyflow fast count with full buffer failed"));

  // A list pointer beyond the fast count's bytes: decoded in full, and the full segment agrees.
  std::vector<uint64_t> far_root{StructPtr(16, 0, 1)};
  // Offset 16, counted from the word after the root, puts the list pointer at word 17. Two records
  // of 44 words make the 88.
  far_root.resize(17);
  far_root.push_back(ListPtr(0, 7, 88));
  far_root.push_back(StructPtr(2, 30, 14));
  far_root.resize(far_root.size() + 88);
  EXPECT_EQ(One(p, testing::Pack(testing::Framed({far_root}))), (Got{2, WhenToSend::AS_PERMITTED}));
  EXPECT_EQ(p.assumedElementSize(), 352);
  EXPECT_EQ(logs.Lines().size(), 1u);

  // The list of a large batch lies in a second segment: counted by the full decode. The warning
  // passes twice in ten minutes, then no more.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(One(p, testing::LibraryBatch(1000)), (Got{1000, WhenToSend::AS_PERMITTED}));
  }
  // One warning went to the far-pointer batch, so the first of these three uses up the second and
  // the other two are counted without a line.
  EXPECT_EQ(logs.Lines().size(), 2u);
}

TEST(NewMessageProcessor, ChoiceByFlowType) {
  LogCapture logs;
  // want is null and lends only its type, which the dynamic_cast tests the created processor
  // against.
  auto is = [&](std::string_view type, auto* want) {
    auto p = NewMessageProcessor(ProxyFlowType(std::string(type)), logs.Logger(), Tags());
    return dynamic_cast<decltype(want)>(p.get()) != nullptr;
  };
  EXPECT_TRUE(is("ipfix", static_cast<IPFixMessageProcessor*>(nullptr)));
  EXPECT_TRUE(is("netflow.v9", static_cast<IPFixMessageProcessor*>(nullptr)));
  EXPECT_TRUE(is("sflow", static_cast<SFlowMessageProcessor*>(nullptr)));
  EXPECT_TRUE(is("zyflow", static_cast<ZyflowMessageProcessor*>(nullptr)));
  EXPECT_TRUE(is("netflow.v5", static_cast<V5MessageProcessor*>(nullptr)));
  EXPECT_TRUE(is("internal", static_cast<NullMessageProcessor*>(nullptr)));
  EXPECT_TRUE(is("json", static_cast<NullMessageProcessor*>(nullptr)));
}

}  // namespace
}  // namespace proxy::flow
