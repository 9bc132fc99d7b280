/*
 * Feeds hand-built IPFIX and NetFlow v9 datagrams to a processor and compares the sub-messages,
 * stored templates, log lines and meter counts that come out. In the fixture, Process keeps the
 * buffer and refills the one shared out_, and Summary reduces out_ to comparable values. The
 * processor remembers templates between calls, so the order of datagrams within a test matters:
 * data counts as flows only after its template was seen. The two limit tests build processors of
 * their own with tiny bounds, to reach eviction after a few datagrams.
 */
#include "pkg/proxy/flow/ipfix_processor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/proxy/flow/test_util.h"

namespace proxy::flow {
namespace {

using testing::Be;
using ::testing::ElementsAre;
using testing::Hex;
using testing::IpfixMessage;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::Set;
using testing::TemplateRecord;

// Copies the view into a vector so that it can be compared with the vector Hex returns.
std::vector<uint8_t> Bytes(const SubMessage& m) { return {m.Data.view.begin(), m.Data.view.end()}; }

// What a test expects of one sub-message, without its bytes. Equality lets ElementsAre compare
// whole lists, and the stream operator makes a failed match readable.
struct Result {
  uint64_t flows;
  WhenToSend rule;
  size_t size;
  friend bool operator==(const Result&, const Result&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Result& r) {
    return os << "{" << r.flows << ", " << WhenToSendName(r.rule) << ", " << r.size << " bytes}";
  }
};

class IpfixProcessorTest : public ::testing::Test {
 protected:
  // Processes `d` (kept alive in the fixture) and returns its sub-messages.
  const SubMessages& Process(std::vector<uint8_t> d) {
    // The buffer is stored before processing so that a test can compare its address with that of a
    // sub-message, through kept_.back().
    kept_.push_back(SharedBytes::From(std::move(d)));
    p_.ProcessMessage(kept_.back(), out_);
    // This is a reference to out_, not a copy: the next Process call overwrites what an earlier
    // returned reference shows. Check one result before asking for the next.
    return out_;
  }
  // Describes only the latest datagram, since out_ is replaced by each call.
  std::vector<Result> Summary() const {
    std::vector<Result> r;
    for (const auto& m : out_) r.push_back({m.FlowCount, m.SendRule, m.Data.size()});
    return r;
  }

  // Meter names are process-wide: each test has tags of its own.
  std::string tags_ =
      std::string("^test=") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // logs_ and tags_ must stay declared before p_: members are initialized in declaration order,
  // and p_ is built from both.
  LogCapture logs_;
  IPFixMessageProcessor p_{logs_.Logger(), tags_};
  SubMessages out_;
  std::vector<SharedBytes> kept_;
};

// Template 256 (two 4-byte fields) and a data set of three records.
constexpr std::string_view kHeader = "000a 003c 00000064 00000005 00000001";
// Set id 2, 16 bytes long: template 256 with 2 fields, element 8 and element 12, of 4 bytes each.
// A record therefore takes 8 bytes, and the 28-byte data set below holds (28 - 4) / 8 = 3 of them.
constexpr std::string_view kTemplateSet = "0002 0010 0100 0002 0008 0004 000c 0004";
constexpr std::string_view kDataSet =
    "0100 001c c0000201 c0000202 c0000203 c0000204 c0000205 c0000206";

TEST_F(IpfixProcessorTest, SplitsTemplatesFromDataThenCountsDataAlone) {
  const auto& out =
      Process(Hex(std::string(kHeader) + std::string(kTemplateSet) + std::string(kDataSet)));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].FlowCount, 0u);
  EXPECT_EQ(out[0].SendRule, WhenToSend::ALWAYS);
  // Each half gets a copy of the header with its length field rewritten: 16 + 16 = 32 (0x20) here
  // and 16 + 28 = 44 (0x2c) for the data, against 60 (0x3c) in the input. Time, sequence number
  // and domain stay as they were.
  EXPECT_EQ(Bytes(out[0]), Hex("000a 0020 00000064 00000005 00000001" + std::string(kTemplateSet)));
  EXPECT_EQ(out[1].FlowCount, 3u);
  EXPECT_EQ(out[1].SendRule, WhenToSend::AS_PERMITTED);
  EXPECT_EQ(Bytes(out[1]), Hex("000a 002c 00000064 00000005 00000001" + std::string(kDataSet)));

  // The same data set alone, later: the datagram itself, shared.
  const auto& later = Process(Hex("000a 002c 00000065 00000006 00000001" + std::string(kDataSet)));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].FlowCount, 3u);
  EXPECT_EQ(later[0].SendRule, WhenToSend::AS_PERMITTED);
  // Equal addresses prove that a datagram needing no split is passed on without copying its bytes.
  EXPECT_EQ(later[0].Data.data(), kept_.back().data());
  EXPECT_THAT(logs_.Messages(), IsEmpty());
}

TEST_F(IpfixProcessorTest, NetflowV9SplitCarriesHeaderFieldsAndSetCounts) {
  // Two template flow sets (256 and 257), one data flow set of 256, source id 9.
  const std::string tmpl2 = "0000 000c 0101 0001 0007 0002";
  const auto& out = Process(Hex("0009 0003 000001f4 000003e8 00000007 00000009" +
                                std::string("0000 0010 0100 0002 0008 0004 000c 0004") + tmpl2 +
                                std::string(kDataSet)));
  ASSERT_EQ(out.size(), 2u);
  // The second header field of NetFlow v9 is a count, not a byte length, so the split divides it:
  // 3 in the input becomes 2 for the template sets and 1 for the data set.
  EXPECT_EQ(Bytes(out[0]), Hex("0009 0002 000001f4 000003e8 00000007 00000009"
                               "0000 0010 0100 0002 0008 0004 000c 0004" +
                               tmpl2));
  EXPECT_EQ(Bytes(out[1]),
            Hex("0009 0001 000001f4 000003e8 00000007 00000009" + std::string(kDataSet)));
  EXPECT_EQ(out[1].FlowCount, 3u);
  ASSERT_NE(p_.FindTemplate(9, 257), nullptr);
  EXPECT_EQ(p_.FindTemplate(9, 257)->len, 2);
  EXPECT_EQ(p_.FindTemplate(1, 256), nullptr);  // domains are apart
}

TEST_F(IpfixProcessorTest, DataBeforeTemplateIsIgnoredButTravelsInTheSplit) {
  // Set 300 (0x012c) with 12 bytes of body. Without a template its record size is unknown, so it
  // adds nothing to the flow count.
  const std::string unknown = "012c 0010 0a000001 0a000002 0a000003";
  Process(Hex("000a 0020 00000064 00000005 00000001" + unknown));
  EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::IGNORE, 32}));
  EXPECT_THAT(logs_.Messages(), ElementsAre("ipfix data set 300 received before template"));

  // The input is 16 + 16 + 28 + 16 = 76 bytes (0x4c). The unknown set stays with the data, giving
  // 16 + 28 + 16 = 60 (0x3c), while the flow count covers only the three records of set 256.
  const auto& out = Process(Hex("000a 004c 00000064 00000005 00000001" + std::string(kTemplateSet) +
                                std::string(kDataSet) + unknown));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(Bytes(out[1]),
            Hex("000a 003c 00000064 00000005 00000001" + std::string(kDataSet) + unknown));
  EXPECT_EQ(out[1].FlowCount, 3u);
}

TEST_F(IpfixProcessorTest, OptionsDataIsAlwaysSentAndCountsNoFlows) {
  // Options template 257: one scope field (4 bytes) and one option field (4 bytes).
  auto options_set = Set(3, Be().U16(257).U16(2).U16(1).U16(10).U16(4).U16(34).U16(4).b);
  Process(IpfixMessage(1, {options_set}));
  EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::ALWAYS, 16 + 18}));
  ASSERT_NE(p_.FindTemplate(1, 257), nullptr);
  EXPECT_TRUE(p_.FindTemplate(1, 257)->options);

  auto options_data = Set(257, Hex("00000001 00000064"));
  Process(IpfixMessage(1, {options_data}));
  EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::ALWAYS, 16 + 12}));

  Process(IpfixMessage(1, {Set(2, TemplateRecord(256, {4, 4}))}));
  // There is no template set here, so the datagram is not split. The options data raises the rule
  // of the whole datagram to ALWAYS, and the one 8-byte record of set 256 is still counted as a
  // flow.
  Process(IpfixMessage(1, {options_data, Set(256, Hex("01020304 05060708"))}));
  EXPECT_THAT(Summary(), ElementsAre(Result{1, WhenToSend::ALWAYS, 16 + 12 + 12}));
}

TEST_F(IpfixProcessorTest, MalformedSetEndsTheWalkWithTheWholeDatagram) {
  // A set header announcing 3 bytes, 9 bytes before the end, after a valid template set.
  Process(Hex(std::string(kHeader) + std::string(kTemplateSet) + "0100 0003 0000000000"));
  EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::ALWAYS, 41}));
  EXPECT_NE(p_.FindTemplate(1, 256), nullptr);
  // A set longer than what is left, after a data set that was counted.
  Process(Hex(std::string(kHeader) + std::string(kDataSet) + "0100 0040 0000000000000000"));
  EXPECT_THAT(Summary(), ElementsAre(Result{3, WhenToSend::AS_PERMITTED, 56}));
  // Up to 4 trailing bytes are not a set.
  Process(Hex(std::string(kHeader) + std::string(kDataSet) + "0100 0040"));
  EXPECT_THAT(Summary(), ElementsAre(Result{3, WhenToSend::AS_PERMITTED, 48}));

  // Both faults share one log-once logger: the first is logged, both are counted.
  auto m = logs_.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0],
              ::testing::StartsWith("ipfix set 1 too short for its header: (3, 9) [0 10 0 60 "));
  // Two, not three: the datagram with 4 trailing bytes is no fault and does not touch the meter.
  EXPECT_EQ(common::metrics::DeferredMeter("proxy_IpfixSetTooShort" + tags_).Count(), 2);

  LogCapture fresh;
  // A fresh processor is needed because p_ has already used up its single log line for this kind
  // of fault. It has no template for set 256 either; capturing at info level keeps the message
  // about that out of the list, and the extra "b" gives it separate meters.
  IPFixMessageProcessor q(fresh.Logger(platform::zlog::Level::kInfo), tags_ + "b");
  q.ProcessMessage(SharedBytes::From(Hex(std::string(kHeader) + std::string(kDataSet) +
                                         "0100 0040 0000000000000000")),
                   out_);
  EXPECT_THAT(fresh.Messages(),
              ElementsAre(::testing::StartsWith("incomplete ipfix set 1: (64, 12) [0 10 0 60 ")));
}

TEST_F(IpfixProcessorTest, InvalidHeaders) {
  // In turn: too short for the fixed headers, an unsupported version, and one byte less than the
  // 20-byte NetFlow v9 and the 16-byte IPFIX header.
  for (std::string_view hex : {"000a00", "0008 0000 00000000 00000000 00000000",
                               "0009 0001 00000000 00000000 00000000 000000",  // 19 bytes
                               "000a 0010 00000000 00000000 000000"}) {        // 15 bytes
    Process(Hex(hex));
    EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::INVALID, Hex(hex).size()})) << hex;
  }
  // A complete header with no sets behind it is valid but carries no flows, hence IGNORE and not
  // INVALID.
  Process(Hex("000a 0010 00000000 00000000 00000001"));
  EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::IGNORE, 16}));
}

TEST_F(IpfixProcessorTest, FixedLengthCountIgnoresPadding) {
  Process(IpfixMessage(1, {Set(2, TemplateRecord(256, {4, 4}))}));
  // The body has 27 bytes and a record 8, so 27 / 8 gives 3 records and the 3 bytes left over are
  // taken as padding.
  Process(IpfixMessage(1, {Set(256, Be().Zeros(24 + 3).b)}));
  EXPECT_THAT(Summary(), ElementsAre(Result{3, WhenToSend::AS_PERMITTED, 16 + 31}));
}

TEST_F(IpfixProcessorTest, ZeroLengthTemplateKeepsEarlierDefinition) {
  Process(IpfixMessage(1, {Set(2, TemplateRecord(256, {4, 4}))}));
  // Template 256 with a field count of 0. Storing it would replace the 8-byte definition and leave
  // no record size to divide by; the 24 bytes sent afterwards must still count as 3 records. It is
  // sent twice to show that the message is logged once.
  Process(IpfixMessage(1, {Set(2, Hex("0100 0000"))}));
  Process(IpfixMessage(1, {Set(2, Hex("0100 0000"))}));
  Process(IpfixMessage(1, {Set(256, Be().Zeros(24).b)}));
  EXPECT_THAT(Summary(), ElementsAre(Result{3, WhenToSend::AS_PERMITTED, 16 + 28}));
  EXPECT_THAT(logs_.Messages(),
              ElementsAre("ipfix template definition 256 has zero length: [0 10 0 24 0 0 3 232 0 0 "
                          "0 7 0 0 0 1 0 2 0 8 1 0 0 0]"));
}

TEST_F(IpfixProcessorTest, VariableLengthFieldsAreWalked) {
  // [4-byte field, variable-length interfaceName (82), 2-byte field].
  Process(IpfixMessage(1, {Set(2, Hex("0102 0003 0001 0004 0052 ffff 0007 0002"))}));
  const templateInfo* t = p_.FindTemplate(1, 258);
  ASSERT_NE(t, nullptr);
  // A length of 0xffff marks the variable-length field, which becomes -1 in the map. It adds
  // nothing to len, so 4 + 2 = 6 is the sum of the fixed parts and not a record size.
  EXPECT_THAT(t->recordParseMap, ElementsAre(4, -1, 2));
  EXPECT_EQ(t->len, 6);

  Be body;
  body.U32(1).U8(3).Bytes(Hex("616263")).U16(80);    // 4 + (1 + 3) + 2
  // A first length byte of 255 means that the real length follows in 16 bits, so this field takes
  // 3 + 300 bytes where the one above takes 1 + 3.
  body.U32(2).U8(255).U16(300).Zeros(300).U16(443);  // 4 + (3 + 300) + 2
  Process(IpfixMessage(1, {Set(258, body.b)}));
  EXPECT_THAT(Summary(), ElementsAre(Result{2, WhenToSend::AS_PERMITTED, 16 + 4 + 10 + 309}));

  // A record cut short inside its variable-length field is not counted.
  Be cut;
  // The first record is whole, 10 bytes. The second announces 300 bytes but only 10 follow, so the
  // walk stops after counting 1.
  cut.U32(1).U8(3).Bytes(Hex("616263")).U16(80).U32(2).U8(255).U16(300).Zeros(10);
  Process(IpfixMessage(1, {Set(258, cut.b)}));
  EXPECT_THAT(Summary(), ElementsAre(Result{1, WhenToSend::AS_PERMITTED, 16 + 4 + 10 + 17}));

  auto m = logs_.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0],
              ::testing::StartsWith(
                  "ipfix template definition 258 contains a variable-length field 82: [0 10 "));
}

TEST_F(IpfixProcessorTest, EnterpriseFieldsAndTruncatedTemplates) {
  // Enterprise element 0x8001 (4 bytes, PEN 9) and element 2 (4 bytes): 8 bytes a record.
  Process(IpfixMessage(1, {Set(2, Hex("0103 0002 8001 0004 00000009 0002 0004"))}));
  ASSERT_NE(p_.FindTemplate(1, 259), nullptr);
  EXPECT_EQ(p_.FindTemplate(1, 259)->len, 8);
  Process(IpfixMessage(1, {Set(259, Be().Zeros(16).b)}));
  EXPECT_THAT(Summary(), ElementsAre(Result{2, WhenToSend::AS_PERMITTED, 16 + 20}));

  // Template 261 is stored; 260 announces three fields and has two: the rest of the set goes.
  Process(IpfixMessage(1, {Set(2, Hex("0105 0001 0001 0004"
                                      "0104 0003 0001 0004 0002 0004"))}));
  EXPECT_NE(p_.FindTemplate(1, 261), nullptr);
  EXPECT_EQ(p_.FindTemplate(1, 260), nullptr);
  // An enterprise field without its enterprise number.
  Process(IpfixMessage(1, {Set(2, Hex("0106 0001 8001 0004"))}));
  EXPECT_EQ(p_.FindTemplate(1, 262), nullptr);

  auto m = logs_.Messages();
  ASSERT_EQ(m.size(), 1u);  // one log-once logger for both kinds
  // The field index in the message starts at 0, so "2th" is the third field, the one that was
  // announced but is not there.
  EXPECT_THAT(m[0],
              ::testing::StartsWith("ipfix template definition 260 truncated on 2th field: ["));
  EXPECT_EQ(common::metrics::DeferredMeter("proxy_IpfixTruncatedTemplate" + tags_).Count(), 2);
}

TEST_F(IpfixProcessorTest, NetflowV9OptionsTemplateFieldsFromScopeAndOptionLengths) {
  // Template 259, option scope length 4, option length 8: three fields of 4, 4 and 1 bytes.
  Process(testing::Netflow9Packet(
      9, {Set(1, Hex("0103 0004 0008 0001 0004 0022 0004 0023 0001 0000"))}));
  EXPECT_THAT(Summary(), ElementsAre(Result{0, WhenToSend::ALWAYS, 20 + 24}));
  const templateInfo* t = p_.FindTemplate(9, 259);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->len, 9);
  EXPECT_TRUE(t->options);
}

TEST_F(IpfixProcessorTest, UndefinedSetIdIsLeftOutOfTheSplitAndLoggedOnce) {
  const std::string odd = "0064 0008 01020304";
  for (int i = 0; i < 2; ++i) {
    const auto& out = Process(Hex("000a 0044 00000064 00000005 00000001" +
                                  std::string(kTemplateSet) + odd + std::string(kDataSet)));
    ASSERT_EQ(out.size(), 2u);
    // The input has 16 + 16 + 8 + 28 = 68 bytes. Neither 16 + 16 = 32 nor 16 + 28 = 44 has room
    // for the 8 bytes of set 100, so it is in neither message.
    EXPECT_EQ(out[0].Data.size(), 32u);
    EXPECT_EQ(out[1].Data.size(), 44u);
  }
  auto m = logs_.Messages();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_THAT(m[0], ::testing::StartsWith("ipfix set 1 has undefined setid 100: [0 10 0 68 "));
}

TEST(IpfixProcessorLimits, EvictsBeyondTheBoundsAndCounts) {
  LogCapture logs;
  IPFixMessageProcessor p(logs.Logger(), "^did=2", {.max_domains = 2, .max_templates = 3});
  SubMessages out;
  auto run = [&](std::vector<uint8_t> d) {
    p.ProcessMessage(SharedBytes::From(std::move(d)), out);
  };
  // Puts both template records into one set, so that domain 1 holds two templates. With the one of
  // domain 2 below, the bound of 3 is reached exactly.
  run(IpfixMessage(1, {Set(2, [] {
                     auto a = TemplateRecord(256, {4, 4});
                     auto b = TemplateRecord(257, {4});
                     a.insert(a.end(), b.begin(), b.end());
                     return a;
                   }())}));
  run(IpfixMessage(2, {Set(2, TemplateRecord(256, {4, 4}))}));
  EXPECT_EQ(p.TemplateCount(), 3u);
  // A new template at the bound pushes out one of its own domain's.
  run(IpfixMessage(2, {Set(2, TemplateRecord(257, {4}))}));
  EXPECT_EQ(p.TemplateCount(), 3u);
  // Domain 1 was used longer ago, but the template to go comes from domain 2 itself, so one
  // domain's new templates do not displace another's while it has some of its own.
  EXPECT_EQ(p.FindTemplate(2, 256), nullptr);
  EXPECT_NE(p.FindTemplate(2, 257), nullptr);
  // A redefinition is not a new template.
  run(IpfixMessage(2, {Set(2, TemplateRecord(257, {2}))}));
  EXPECT_EQ(p.FindTemplate(2, 257)->len, 2);
  // A third domain pushes out the one used longest ago (1), with its templates.
  run(IpfixMessage(3, {Set(2, TemplateRecord(256, {4, 4}))}));
  EXPECT_EQ(p.DomainCount(), 2u);
  // Domain 1 takes its two templates with it: 3 - 2 + 1 = 2.
  EXPECT_EQ(p.TemplateCount(), 2u);
  EXPECT_EQ(p.FindTemplate(1, 256), nullptr);
  run(IpfixMessage(3, {Set(256, Be().Zeros(16).b)}));
  EXPECT_EQ(out[0].FlowCount, 2u);
  EXPECT_EQ(p.evictions().domains, 1u);
  // The two templates that left with domain 1 are not counted here; they show only as one evicted
  // domain.
  EXPECT_EQ(p.evictions().templates, 1u);
  EXPECT_THAT(
      logs.Messages(),
      ElementsAre("ipfix template state full: evicted template 256 of observation domain 2"));
}

TEST(IpfixProcessorLimits, EmptyDomainAtTheTemplateBoundEvictsAnotherDomain) {
  LogCapture logs;
  IPFixMessageProcessor p(logs.Logger(), "^did=3", {.max_domains = 4, .max_templates = 1});
  SubMessages out;
  p.ProcessMessage(SharedBytes::From(IpfixMessage(1, {Set(2, TemplateRecord(256, {4}))})), out);
  // Domain 2 is new and has no template of its own to give up, so domain 1 goes although only 2 of
  // 4 domains are in use. The domain being filled must itself be spared, or its new template would
  // have nowhere to go.
  p.ProcessMessage(SharedBytes::From(IpfixMessage(2, {Set(2, TemplateRecord(256, {4}))})), out);
  EXPECT_EQ(p.DomainCount(), 1u);
  EXPECT_NE(p.FindTemplate(2, 256), nullptr);
  EXPECT_EQ(p.evictions().domains, 1u);
}

}  // namespace
}  // namespace proxy::flow
