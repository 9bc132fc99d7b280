/*
 * Sends small template and data messages through Read and checks how many records come out, where
 * padding begins and which fields get translated. DecodeWith puts a template and its data into one
 * message, so a test needs only specifiers and raw bytes. One test calls DataSet::Unmarshal
 * directly to do without a translator, and the last one measures memory while a message runs into
 * the field budget.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/wire_builder.h"
#include "netflow/session/session.h"
#include "test/alloc/alloc.h"

namespace netflow::ipfix {
namespace {

using Bytes = std::vector<uint8_t>;

// Decodes `data` as one data set of template 256 made of `fields`, in a fresh session.
ReadResult DecodeWith(const std::vector<SpecifierSpec>& fields, const Bytes& data,
                      session::BasicSession& s) {
  // A second call on the same session replaces template 256, which lets one test decode with two
  // layouts.
  return Read(WireBuilder(1).TemplateSet({{256, fields}}).DataSet(256, data).Finish(), &s);
}

TEST(RecordTest, RecordCountsAndPadding) {
  const std::vector<SpecifierSpec> eight = {{8, 4}, {12, 4}};
  const std::vector<SpecifierSpec> variable = {{8, 4}, {82, 65535}};
  struct Case {
    const char* name;
    std::vector<SpecifierSpec> fields;
    Bytes data;
    size_t records;
    std::string error;  // empty: none
  };
  // 27 bytes are three 8-byte records and 3 bytes over. The 20 bytes below are two records and a
  // third that lacks its second field, so its complete first field is dropped too.
  Bytes three_and_pad(27, 1);
  Bytes twenty(20, 1);
  // 8 fixed bytes, then a prefix announcing 300 bytes with only 100 present.
  Bytes long_value = {1, 2, 3, 4, 2, 'a', 'b', 5, 6, 7, 8, 255, 1, 44};
  long_value.resize(long_value.size() + 100, 'x');
  // 255 promises a two-byte size. With one of the two bytes present the message fails; with none,
  // as in prefix_last, the record passes as padding.
  Bytes prefix_second_to_last = {1, 2, 3, 4, 255, 1};
  Bytes prefix_last = {1, 2, 3, 4, 0, 9, 9, 9, 9, 255};
  // The last two templates consume no bytes, so decoding stops at once without records although 8
  // bytes remain.
  const std::vector<Case> cases = {
      {"three records and 3 bytes of padding", eight, three_and_pad, 3, ""},
      {"20 bytes of 8-byte records", eight, twenty, 2, ""},
      {"variable value longer than the set", variable, long_value, 1, ""},
      {"255 as second-to-last byte", variable, prefix_second_to_last, 0, "unexpected EOF"},
      {"255 as last byte", variable, prefix_last, 1, ""},
      {"template without specifiers", {}, Bytes(8, 1), 0, ""},
      {"only a zero-length specifier", {{210, 0}}, Bytes(8, 1), 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session::BasicSession s;
    ReadResult r = DecodeWith(c.fields, c.data, s);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << r.error->What();
      ASSERT_EQ(r.message->data_sets.size(), 1u);
      EXPECT_EQ(r.message->data_sets[0].records.size(), c.records);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error->What(), c.error);
    }
  }
}

// The data starts with the prefix 0 of the empty name, as the zero-length field takes no byte at
// all. Then come 0, 80 for the port and 3 as the size of "eth".
TEST(RecordTest, VariableAndZeroLengthFields) {
  session::BasicSession s;
  // paddingOctets of length 0, a variable-length interfaceName of size 0, then a port.
  ReadResult r =
      DecodeWith({{210, 0}, {82, 65535}, {7, 2}, {82, 65535}}, {0, 0, 80, 3, 'e', 't', 'h'}, s);
  ASSERT_TRUE(r.ok()) << r.error->What();
  ASSERT_EQ(r.message->data_sets[0].records.size(), 1u);
  const auto& f = r.message->data_sets[0].records[0].fields;
  ASSERT_EQ(f.size(), 4u);
  EXPECT_TRUE(f[0].bytes.empty());
  EXPECT_TRUE(f[1].bytes.empty());
  EXPECT_EQ(std::get<uint16_t>(*f[2].translated->value), 80);
  EXPECT_EQ(std::get<std::string>(*f[3].translated->value), "eth");
  // A three-byte prefix.
  Bytes long_name = {255, 1, 0};
  // After 255 the size is 1 * 256 + 0, so 256 characters have to follow the three prefix bytes.
  long_name.resize(3 + 256, 'n');
  r = DecodeWith({{82, 65535}}, long_name, s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message->data_sets[0].records[0].fields[0].bytes.size(), 256u);
}

// Element 1 appears twice: without an enterprise it translates to 256, under enterprise 12345 it
// is unknown and keeps only its ids and raw bytes. The port has the enterprise bit set with number
// 0 and is still found as the ordinary element.
TEST(RecordTest, Translations) {
  session::BasicSession s;
  ReadResult r = DecodeWith(
      {{8, 4}, {1, 8}, {1, 4, 12345}, {7, 2, 0, /*enterprise_bit=*/true}, {152, 8}, {27, 16}},
      {192,  0,  2,   1,                             // source address
       0,    0,  0,   0,    0,    0,    1,    0,     // 256 octets
       9,    9,  9,   9,                             // unknown element
       0,    22,                                     // port, IANA by bit
       0,    0,  1,   0x8b, 0xcf, 0xe5, 0x68, 0x00,  // ms timestamp
       0x20, 1,  0xd, 0xb8, 0,    0,    0,    0,    0, 0, 0, 0, 0, 0, 0, 1},
      s);
  ASSERT_TRUE(r.ok()) << r.error->What();
  const auto& f = r.message->data_sets[0].records[0].fields;
  ASSERT_EQ(f.size(), 6u);
  for (const auto& field : f) ASSERT_TRUE(field.translated.has_value());
  EXPECT_EQ(f[0].translated->name, "sourceIPv4Address");
  EXPECT_EQ(translate::ToString(*f[0].translated->value), "192.0.2.1");
  EXPECT_TRUE(std::holds_alternative<translate::IpAddr>(*f[0].translated->value));
  EXPECT_EQ(std::get<uint64_t>(*f[1].translated->value), 256u);
  EXPECT_EQ(f[2].translated->name, "");
  EXPECT_EQ(f[2].translated->enterprise_number, 12345u);
  EXPECT_EQ(f[2].translated->information_element_id, 1);
  EXPECT_FALSE(f[2].translated->value.has_value());
  EXPECT_EQ(f[2].bytes.size(), 4u);
  EXPECT_EQ(f[3].translated->name, "sourceTransportPort");
  EXPECT_EQ(std::get<uint16_t>(*f[3].translated->value), 22);
  EXPECT_TRUE(std::holds_alternative<translate::TimePoint>(*f[4].translated->value));
  EXPECT_EQ(translate::ToString(*f[5].translated->value), "2001:db8::1");
}

// Template 300 has scope fields only, so its record is decoded but not translated. A record of 301
// takes 4 + 2 + 2 + 1 = 9 of the 11 bytes, and the 2 left are too few for the next 4-byte scope
// field.
TEST(RecordTest, OptionsDataTranslatedOnlyWithBothKindsOfFields) {
  session::BasicSession s;
  Bytes d = WireBuilder(1)
                .OptionsTemplateSet(
                    {{300, {}, {{10, 4}, {14, 4}}}, {301, {{7, 2}, {11, 2}, {4, 1}}, {{10, 4}}}})
                .DataSet(300, {0, 0, 0, 1, 0, 0, 0, 2})
                .DataSet(301, {0, 0, 0, 3, 0, 80, 1, 187, 6, 0, 0})
                .Finish();
  ReadResult r = Read(d, &s);
  ASSERT_TRUE(r.ok()) << r.error->What();
  ASSERT_EQ(r.message->options_data_sets.size(), 2u);
  const auto& scope_only = r.message->options_data_sets[0].records;
  ASSERT_EQ(scope_only.size(), 1u);
  ASSERT_EQ(scope_only[0].scope_fields.size(), 2u);
  EXPECT_FALSE(scope_only[0].scope_fields[0].translated.has_value());
  EXPECT_FALSE(scope_only[0].scope_fields[1].translated.has_value());
  // Two stray bytes after the second record are padding.
  const auto& both = r.message->options_data_sets[1].records;
  ASSERT_EQ(both.size(), 1u);
  EXPECT_EQ(both[0].template_id, 301);
  EXPECT_EQ(both[0].scope_fields[0].translated->name, "ingressInterface");
  EXPECT_EQ(std::get<uint32_t>(*both[0].scope_fields[0].translated->value), 3u);
  ASSERT_EQ(both[0].fields.size(), 3u);
  EXPECT_EQ(both[0].fields[2].translated->name, "protocolIdentifier");
  EXPECT_EQ(std::get<uint8_t>(*both[0].fields[2].translated->value), 6);
}

TEST(RecordTest, UntranslatedWithoutTranslator) {
  auto tmpl = std::make_shared<TemplateRecord>();
  tmpl->template_id = 256;
  tmpl->field_count = 1;
  tmpl->fields = {{7, 2, 0, false}};
  Bytes body = {0, 80, 0, 81};
  read::Buffer b(body);
  DataSet set{{256, 8}, 1, {}};
  // No session takes part here, so the template is handed over directly and the null translator
  // leaves the fields untranslated.
  ASSERT_TRUE(set.Unmarshal(b, *tmpl, nullptr));
  ASSERT_EQ(set.records.size(), 2u);
  EXPECT_FALSE(set.records[0].fields[0].translated.has_value());
  EXPECT_EQ(set.records[1].fields[0].bytes[1], 81);
}

TEST(RecordTest, ZeroLengthFieldFloodFailsTheMessage) {
  // One data byte per record and thousands of zero-length fields would decode a few kilobytes
  // into hundreds of millions of fields.
  std::vector<SpecifierSpec> fields = {{4, 1}};
  // The new size counts the field already there: 16000 in all, of which only the first takes a
  // byte. 2000 data bytes would thus ask for 2000 records with 32 million fields.
  fields.resize(16000, {210, 0});
  session::BasicSession s;
  // Sent ahead, so that the peak measured below covers the data message alone.
  ASSERT_TRUE(Read(WireBuilder(1).TemplateSet({{256, fields}}).Finish(), &s).ok());
  ReadResult r;
  size_t peak = 0;
  {
    test::alloc::Counter counter;
    r = Read(WireBuilder(1).DataSet(256, Bytes(2000, 6)).Finish(), &s);
    peak = counter.Peak();
  }
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(kTooManyFields));
  // One message costs a few megabytes at most.
  EXPECT_LT(peak, size_t{5} << 20);
  // Two records (32,000 fields) decode; three (48,000) are too many.
  r = Read(WireBuilder(1).DataSet(256, Bytes(2, 6)).Finish(), &s);
  // The budget starts anew with each message, so the failure above does not carry over.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message->data_sets[0].records.size(), 2u);
  r = Read(WireBuilder(1).DataSet(256, Bytes(3, 6)).Finish(), &s);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error->Is(kTooManyFields));
}

}  // namespace
}  // namespace netflow::ipfix
