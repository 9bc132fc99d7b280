/*
 * Exercises the generated MessagePart record: encoding, decoding, comparison, null handling and
 * lookup by name. Example() and kExample are the same record as a value and as bytes, and the
 * encoding and registry tests check one against the other. The decoding test builds its own input,
 * since it needs damaged or partial bytes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "pkg/schema/records.h"
#include "queue/message_part.rec.h"
#include "schemas/queue/package.h"

namespace schemas::queue {
namespace {

std::span<const uint8_t> Span(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

MessagePart Example() {
  MessagePart m;
  m.CompanyID = 1;
  m.GUID = "ab";
  m.PartNumber = 2;
  m.PartCount = 3;
  m.Data = std::vector<uint8_t>{1, 2};
  return m;
}

// Fields 1 to 5 in order: 08 01, 12 02 with ab, 18 02, 20 03, 2a 02 with 1 and 2. That is 2 + 4 +
// 2 + 2 + 4 = 14 bytes.
const std::vector<uint8_t> kExample = {0x08, 0x01, 0x12, 0x02, 0x61, 0x62, 0x18,
                                       0x02, 0x20, 0x03, 0x2a, 0x02, 0x01, 0x02};

TEST(MessagePart, EncodersPlaceTheBytes) {
  MessagePart m = Example();
  EXPECT_EQ(m.Size(), 14u);
  EXPECT_EQ(*m.Marshal(), kExample);
  // The filler ee shows which bytes were left alone. MarshalTo writes from the front, so byte 14
  // keeps it.
  std::vector<uint8_t> buf(20, 0xee);
  ASSERT_EQ(*m.MarshalTo(buf), 14u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + 14), kExample);
  EXPECT_EQ(buf[14], 0xee);
  std::fill(buf.begin(), buf.end(), 0xee);
  // MarshalToSizedBuffer writes against the end: 14 bytes in a buffer of 20 start at index 6.
  ASSERT_EQ(*m.MarshalToSizedBuffer(buf), 14u);
  EXPECT_EQ(std::vector<uint8_t>(buf.begin() + 6, buf.end()), kExample);
  EXPECT_EQ(buf[5], 0xee);
  std::vector<uint8_t> short_buf(13);
  EXPECT_FALSE(m.MarshalTo(short_buf).has_value());
  EXPECT_FALSE(m.MarshalToSizedBuffer(short_buf).has_value());
}

TEST(MessagePart, UnmarshalMergesAndErrorsAreThePackagesValues) {
  MessagePart m;
  m.PartCount = 9;
  m.GUID = "old";
  // GUID comes twice and the later b wins. PartCount is not in the input and keeps its 9.
  const std::vector<uint8_t> in = {0x12, 0x01, 0x61, 0x12, 0x01, 0x62, 0x08, 0x05};
  ASSERT_TRUE(m.Unmarshal(Span(in)));
  EXPECT_EQ(m.GUID, "b");
  EXPECT_EQ(m.CompanyID, 5u);
  EXPECT_EQ(m.PartCount, 9u);
  EXPECT_FALSE(m.Data.has_value());

  // What was decoded before an error stays.
  MessagePart p;
  const std::vector<uint8_t> bad = {0x08, 0x07, 0x18, 0x80, 0x80, 0x80, 0x80,
                                    0x80, 0x80, 0x80, 0x80, 0x80, 0x80};
  auto st = p.Unmarshal(Span(bad));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrIntOverflowMessagePart));
  EXPECT_EQ(p.CompanyID, 7u);
  // The length is nine ff and 01, which is 2^64 - 1, or -1 as a signed number.
  const std::vector<uint8_t> neg = {0x12, 0xff, 0xff, 0xff, 0xff, 0xff,
                                    0xff, 0xff, 0xff, 0xff, 0x01};
  EXPECT_TRUE(p.Unmarshal(Span(neg)).error().Is(ErrInvalidLengthMessagePart));
  // 33 and 3b open two groups and the next two 3c close them, so the skip ends after 4 bytes and
  // leaves the fifth.
  const std::vector<uint8_t> grp = {0x33, 0x3b, 0x3c, 0x3c, 0x3c};
  EXPECT_EQ(*skipMessagePart(Span(grp)), 4);
  const std::vector<uint8_t> end = {0x34};
  EXPECT_TRUE(skipMessagePart(Span(end)).error().Is(ErrUnexpectedEndOfGroupMessagePart));
}

TEST(MessagePart, EqualOperandForms) {
  MessagePart a = Example();
  MessagePart b = Example();
  // A null pointer still gives std::any a value, unlike std::any(), so the two are tested apart.
  const MessagePart* absent = nullptr;
  struct Case {
    const char* name;
    bool got;
    bool want;
  };
  // got is computed while the table is built, so the later changes to b do not affect these rows.
  const Case cases[] = {
      {"present vs pointer to equal", a.Equal(std::any(&b)), true},
      {"present vs equal by value", a.Equal(std::any(b)), true},
      {"present vs typed", a.Equal(b), true},
      {"present vs no value", a.Equal(std::any()), false},
      {"present vs null pointer", a.Equal(std::any(absent)), false},
      {"present vs another type", a.Equal(std::any(std::string("x"))), false},
      {"absent vs no value", Equal(absent, std::any()), true},
      {"absent vs null pointer", Equal(absent, std::any(absent)), true},
      {"absent vs present", Equal(absent, std::any(&a)), false},
      {"absent vs another type", Equal(absent, std::any(3)), false},
      {"present vs absent (free form)", Equal(&a, std::any(absent)), false},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  b.PartCount = 4;
  EXPECT_FALSE(a.Equal(b));
  b = Example();
  b.Data = std::vector<uint8_t>{1, 3};
  EXPECT_FALSE(a.Equal(b));
}

TEST(MessagePart, AbsentRecordAndReset) {
  // The free functions accept a null record, which a member call could not.
  const MessagePart* absent = nullptr;
  EXPECT_EQ(Size(absent), 0u);
  EXPECT_EQ(String(absent), "nil");
  EXPECT_EQ(LiteralString(absent), "nil");
  EXPECT_EQ(GetCompanyID(absent), 0u);
  EXPECT_EQ(GetGUID(absent), "");
  EXPECT_FALSE(GetData(absent).has_value());
  MessagePart m = Example();
  EXPECT_EQ(&GetData(&m), &m.Data);  // the record's own value
  m.Reset();
  EXPECT_TRUE(m.Equal(MessagePart()));
  EXPECT_FALSE(m.Data.has_value());
  EXPECT_EQ(MessagePart::Descriptor().path, std::vector<int>{0});
  EXPECT_EQ(ErrNoMoreMessages.name, std::string("No more messages to read"));
}

TEST(MessagePart, RegisteredByName) {
  schema::LegacyRegistry reg;
  Start(reg);
  // A second Start adds no further entries.
  Start(reg);
  auto entries = reg.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "queue.MessagePart");
  EXPECT_EQ(entries[1].name, "queue/message_part.proto");
  auto rec = reg.New("queue.MessagePart");
  ASSERT_TRUE(rec->Unmarshal(Span(kExample)));
  EXPECT_EQ(rec->String(), Example().String());
  EXPECT_EQ(*reg.FileDescriptor("queue/message_part.proto"), FileDescriptorMessagePart());
}

}  // namespace
}  // namespace schemas::queue
