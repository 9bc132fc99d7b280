/*
 * Runs Read over whole IPFIX messages and checks the error text, the decoded sets and the
 * templates left in the session. A BasicSession keeps templates by observation domain and template
 * id, so where a test sends several messages on one session, their order matters. Read returns
 * error and message side by side: a message that fails after its header still holds the sets
 * decoded before the failure. Error texts are compared whole, so their wording is part of what is
 * tested.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "netflow/ipfix/ipfix.h"
#include "netflow/ipfix/wire_builder.h"
#include "netflow/session/session.h"

namespace netflow::ipfix {
namespace {

using Bytes = std::vector<uint8_t>;

// A template of another protocol stored under an IPFIX key.
struct ForeignTemplate : session::Template {
  explicit ForeignTemplate(uint16_t id) : id(id) {}
  uint16_t ID() const override { return id; }
  // ForeignTemplateIsRejected expects this text in the error, so the two change together.
  std::string_view KindName() const override { return "netflow9.TemplateRecord"; }
  uint16_t id;
};

// Two elements of two bytes each give 4-byte records: {0, 80, 1, 187} is one record with the ports
// 80 and 443 (1 * 256 + 187).
const TemplateSpec kPorts{256, {{7, 2}, {11, 2}}};

// Here length is what the header claims and total is what is really there, so the two can
// disagree. Only the low version byte is overwritten, so version must stay below 256.
Bytes Header(uint16_t version, uint16_t length, size_t total) {
  WireBuilder b;
  Bytes out = b.Finish(length);
  out[1] = static_cast<uint8_t>(version);
  out.resize(total, 0);
  return out;
}

TEST(ReadTest, MalformedMessages) {
  struct Case {
    const char* name;
    Bytes datagram;
    std::string error;
    // False when the header itself failed, true once it was read, even though the rest then
    // failed.
    bool has_message;
  };
  // Plain EOF means no byte of the wanted part was there, unexpected EOF that it was cut inside.
  // With 8 bytes, version, length and export time are complete and the sequence number has
  // nothing; with 10 it has two of its four bytes. Sizes in the messages leave headers out: 100 -
  // 16 = 84, 60 - 16 = 44, and a set length of 2 gives 2 - 4 = -2.
  const std::vector<Case> cases = {
      {"8 bytes", Header(10, 16, 8),
       "ipfix header truncated while reading sequence-number field: EOF", false},
      {"10 bytes", Header(10, 16, 10),
       "ipfix header truncated while reading sequence-number field: unexpected EOF", false},
      {"1 byte", Bytes{0}, "ipfix header truncated while reading version field: unexpected EOF",
       false},
      {"14 bytes", Header(10, 16, 14),
       "ipfix header truncated while reading observation-domain-id field: unexpected EOF", false},
      {"length 15", Header(10, 15, 40), "short buffer", false},
      {"version 9", Header(9, 40, 40), "version 9 is not a valid IPFIX message version", false},
      {"header only", Header(10, 16, 16), "ipfix message has illegal size 16 bytes", true},
      {"length 100 in 60 bytes", Header(10, 100, 60),
       "ipfix message truncated; header says 84 bytes, but message contains only 44: unexpected "
       "EOF",
       true},
      {"length 100 in 16 bytes", Header(10, 100, 16),
       "ipfix message truncated; header says 84 bytes, but message contains only 0: EOF", true},
      {"one stray byte", WireBuilder().TemplateSet({kPorts}).Raw({0}).Finish(), "unexpected EOF",
       true},
      {"two stray bytes", WireBuilder().TemplateSet({kPorts}).Raw({1, 0}).Finish(), "EOF", true},
      {"three stray bytes", WireBuilder().TemplateSet({kPorts}).Raw({1, 0, 0}).Finish(),
       "unexpected EOF", true},
      {"set length 4", WireBuilder().RawSet(256, 4).Finish(),
       "ipfix Set 0 has illegal size 0 bytes", true},
      {"second set length 2", WireBuilder().TemplateSet({kPorts}).RawSet(2, 2).Finish(),
       "ipfix Set 1 has illegal size -2 bytes", true},
      {"set runs past the end", WireBuilder().RawSet(2, 20, {1, 0, 0, 0}).Finish(),
       "unexpected EOF", true},
      {"set header at the very end", WireBuilder().RawSet(2, 20).Finish(), "EOF", true},
      {"set id 1", WireBuilder().Set(1, {0, 0, 0, 0}).Finish(),
       "protocol error: received invalid set id", true},
      {"set id 0", WireBuilder().Set(0, {0, 0, 0, 0}).Finish(),
       "protocol error: received invalid set id", true},
      {"template cut inside a value", WireBuilder().TemplateSet({kPorts}, {1}).Finish(),
       "unexpected EOF", true},
      {"template cut inside a specifier", WireBuilder().Set(2, {1, 0, 0, 1, 0, 7, 0}).Finish(),
       "unexpected EOF", true},
      {"enterprise number cut short",
       WireBuilder().Set(2, {1, 0, 0, 1, 0x80, 1, 0, 4, 0, 0}).Finish(), "unexpected EOF", true},
      {"scope count above field count",
       WireBuilder().Set(3, {1, 0, 0, 2, 0, 3, 0, 7, 0, 2}).Finish(),
       "protocol error: scope field count 3 higher than field count 2", true},
      {"options template with 5 stray bytes",
       WireBuilder().OptionsTemplateSet({{257, {{7, 2}}, {{11, 2}}}}, {0, 0, 0, 0, 0}).Finish(),
       "unexpected EOF", true},
      {"options template record cut at a value boundary",
       WireBuilder().Set(3, {1, 1, 0, 2, 0, 1, 0, 7, 0, 2}).Finish(), "EOF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session keeps the templates stored by one case out of the next.
    session::BasicSession s;
    ReadResult r = Read(c.datagram, &s);
    ASSERT_TRUE(r.error.has_value());
    EXPECT_EQ(r.error->What(), c.error);
    EXPECT_EQ(r.message.has_value(), c.has_message);
  }
}

// Sets are handled in wire order, so the template from the first set already serves the second set
// of the same message.
TEST(ReadTest, TemplateThenDataInOneMessage) {
  session::BasicSession s;
  Bytes d = WireBuilder(7, 1700000000, 42)
                .TemplateSet({kPorts})
                .DataSet(256, {0, 80, 1, 187, 0, 53, 0, 53})
                .Finish();
  ReadResult r = Read(d, &s);
  // The streamed text is evaluated only when the assertion fails, so the empty error is not
  // dereferenced on success.
  ASSERT_TRUE(r.ok()) << r.error->What();
  const Message& m = *r.message;
  EXPECT_EQ(m.header.version, 10);
  EXPECT_EQ(m.header.length, d.size());
  EXPECT_EQ(m.header.export_time, 1700000000u);
  EXPECT_EQ(m.header.sequence_number, 42u);
  EXPECT_EQ(m.header.observation_domain_id, 7u);
  ASSERT_EQ(m.template_sets.size(), 1u);
  ASSERT_EQ(m.data_sets.size(), 1u);
  const DataSet& set = m.data_sets[0];
  EXPECT_EQ(set.header.id, 256);
  // 4 bytes of set header and 8 of data, which at 4 bytes a record makes two records.
  EXPECT_EQ(set.header.length, 12);
  EXPECT_EQ(set.observation_domain_id, 7u);
  ASSERT_EQ(set.records.size(), 2u);
  const auto& f = set.records[0].fields;
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0].translated->name, "sourceTransportPort");
  EXPECT_EQ(std::get<uint16_t>(*f[0].translated->value), 80);
  EXPECT_EQ(std::get<uint16_t>(*f[1].translated->value), 443);
  EXPECT_EQ(set.records[1].template_id, 256);
  EXPECT_EQ(set.records[1].observation_domain_id, 7u);
  // The record in the message is the very template the session holds.
  EXPECT_EQ(s.GetTemplate(7, 256), m.template_sets[0].records[0]);
  // Another observation domain does not see it.
  EXPECT_EQ(s.GetTemplate(8, 256), nullptr);
}

// Data that comes first is dropped without an error and not kept back until its template arrives.
// The template set behind it is still stored, which is why the same data decodes in the second
// message on this session.
TEST(ReadTest, DataBeforeItsTemplateIsPassedOver) {
  session::BasicSession s;
  Bytes d = WireBuilder(7).DataSet(256, {0, 80, 1, 187}).TemplateSet({kPorts}).Finish();
  ReadResult r = Read(d, &s);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r.message->data_sets.empty());
  EXPECT_EQ(r.message->template_sets.size(), 1u);
  // The next message finds the template.
  r = Read(WireBuilder(7).DataSet(256, {0, 80, 1, 187}).Finish(), &s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message->data_sets.size(), 1u);
}

// With a null session there is nowhere to look a template up, so even a data set that follows its
// template is left out, while the template set itself is still returned.
TEST(ReadTest, WithoutSessionDataIsPassedOverAndNothingIsTranslated) {
  Bytes d = WireBuilder(7).TemplateSet({kPorts}).DataSet(256, {0, 80, 1, 187}).Finish();
  ReadResult r = Read(d, nullptr);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message->template_sets.size(), 1u);
  EXPECT_TRUE(r.message->data_sets.empty());
}

TEST(ReadTest, BytesBeyondLengthAreIgnored) {
  session::BasicSession s;
  Bytes d = WireBuilder(1).TemplateSet({kPorts}).DataSet(256, {0, 80, 1, 187}).Finish();
  const size_t length = d.size();
  // Read as a set header, these bytes would claim id 65535 and length 65535, far past the end.
  // Success shows that decoding stops at the header's length.
  d.resize(length + 20, 0xff);
  ReadResult r = Read(d, &s);
  ASSERT_TRUE(r.ok()) << r.error->What();
  EXPECT_EQ(r.message->header.length, length);
  EXPECT_EQ(r.message->data_sets.size(), 1u);
}

// Id 100 lies in the reserved range 4 to 255. Such a set is stepped over, unlike ids 0 and 1,
// which fail the message, so the template set behind it must still be stored.
TEST(ReadTest, ReservedSetIsPassedOver) {
  session::BasicSession s;
  Bytes d = WireBuilder(1).Set(100, {9, 9, 9, 9}).TemplateSet({kPorts}).Finish();
  ReadResult r = Read(d, &s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message->template_sets.size(), 1u);
  EXPECT_NE(s.GetTemplate(1, 256), nullptr);
}

// The number of trailing bytes decides the result. One byte fails the message (see the malformed
// cases), two are too few for a template id and a field count and pass as padding, and four form a
// whole record.
TEST(ReadTest, TemplateSetPadding) {
  {
    session::BasicSession s;
    ReadResult r = Read(WireBuilder(1).TemplateSet({kPorts}, {0, 0}).Finish(), &s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.message->template_sets[0].records.size(), 1u);
    EXPECT_EQ(s.Size(), 1u);
  }
  {
    // Four zero bytes are a template record of id 0 without fields.
    session::BasicSession s;
    ReadResult r = Read(WireBuilder(1).TemplateSet({kPorts}, {0, 0, 0, 0}).Finish(), &s);
    ASSERT_TRUE(r.ok());
    const auto& records = r.message->template_sets[0].records;
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1]->template_id, 0);
    EXPECT_TRUE(records[1]->fields.empty());
    EXPECT_EQ(s.GetTemplate(1, 0), records[1]);
  }
}

TEST(ReadTest, OptionsTemplateSets) {
  const TemplateSpec options{257, {{7, 2}, {11, 2}}, {{10, 4}}};
  // An options template record starts with three 2-byte values: id, field count and scope field
  // count. Up to 4 zero bytes cannot complete them and pass as padding, 5 fail in the malformed
  // cases, and 6 make a record, as checked after the loop.
  for (size_t padding = 0; padding <= 4; ++padding) {
    SCOPED_TRACE(padding);
    session::BasicSession s;
    ReadResult r =
        Read(WireBuilder(1).OptionsTemplateSet({options}, Bytes(padding, 0)).Finish(), &s);
    ASSERT_TRUE(r.ok()) << r.error->What();
    ASSERT_EQ(r.message->options_template_sets.size(), 1u);
    const auto& records = r.message->options_template_sets[0].records;
    ASSERT_EQ(records.size(), 1u);
    // The field count includes the scope fields: two ordinary ones and one scope field.
    EXPECT_EQ(records[0]->field_count, 3);
    EXPECT_EQ(records[0]->scope_field_count, 1);
    ASSERT_EQ(records[0]->scope_fields.size(), 1u);
    EXPECT_EQ(records[0]->scope_fields[0].information_element_id, 10);
    EXPECT_EQ(records[0]->fields.size(), 2u);
    EXPECT_EQ(s.GetTemplate(1, 257), records[0]);
  }
  // Six zero bytes are an options template of id 0 without fields.
  session::BasicSession s;
  ReadResult r = Read(WireBuilder(1).OptionsTemplateSet({}, Bytes(6, 0)).Finish(), &s);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.message->options_template_sets[0].records.size(), 1u);
  EXPECT_NE(s.GetTemplate(1, 0), nullptr);
}

TEST(ReadTest, EnterpriseSpecifier) {
  session::BasicSession s;
  // 0x80, 1 is element 1 with the enterprise bit set, so a 4-byte enterprise number follows its
  // length: 0x7579 is 30073. The next specifier has the bit clear and ends after its length.
  ReadResult r = Read(
      WireBuilder(1).Set(2, {1, 0, 0, 2, 0x80, 1, 0, 4, 0, 0, 0x75, 0x79, 0, 8, 0, 4}).Finish(),
      &s);
  ASSERT_TRUE(r.ok()) << r.error->What();
  const auto& t = *r.message->template_sets[0].records[0];
  ASSERT_EQ(t.fields.size(), 2u);
  EXPECT_TRUE(t.fields[0].IsEnterprise());
  EXPECT_EQ(t.fields[0].information_element_id, 1);
  EXPECT_EQ(t.fields[0].enterprise_number, 30073u);
  EXPECT_EQ(t.fields[0].Len(), 8u);
  EXPECT_FALSE(t.fields[1].IsEnterprise());
  EXPECT_EQ(t.fields[1].Len(), 4u);
  // 4 bytes of record header, 8 for the enterprise specifier and 4 for the plain one.
  EXPECT_EQ(t.Len(), 16u);
  EXPECT_EQ(t.String(), "id=256 fields=2 (id=1 length=4 enterprise=30073,id=8 length=4)");
}

// A template without fields overwrites the earlier 256 in the session. The data set still finds a
// template and so appears in the message, but a record would take no bytes, and DecodeDataRecords
// stops before adding one.
TEST(ReadTest, WithdrawalReplacesTemplateAndYieldsNoRecords) {
  session::BasicSession s;
  ASSERT_TRUE(Read(WireBuilder(1).TemplateSet({kPorts}).Finish(), &s).ok());
  ReadResult r =
      Read(WireBuilder(1).TemplateSet({{256, {}}}).DataSet(256, {0, 80, 1, 187}).Finish(), &s);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r.message->data_sets.size(), 1u);
  EXPECT_TRUE(r.message->data_sets[0].records.empty());
}

TEST(ReadTest, ForeignTemplateIsRejected) {
  session::BasicSession s;
  s.AddTemplate(5, std::make_shared<ForeignTemplate>(300));
  ReadResult r = Read(WireBuilder(5).TemplateSet({kPorts}).DataSet(300, {0, 1, 0, 2}).Finish(), &s);
  ASSERT_FALSE(r.ok());
  // Sets are counted from 0 across kinds, so the data set behind the template set is number 1.
  EXPECT_EQ(r.error->What(),
            "ipfix DataSet 1 with observation-domain-id 5, template-id 300, retrieved template "
            "record of type netflow9.TemplateRecord; rejected");
  EXPECT_EQ(r.message->template_sets.size(), 1u);
}

// Decoding stops at the invalid set and undoes nothing: the sets before it stay in the message and
// template 256 stays in the session, while template 300 behind it is not reached.
TEST(ReadTest, FailureKeepsEarlierSetsAndTheirTemplates) {
  session::BasicSession s;
  Bytes d = WireBuilder(3)
                .TemplateSet({kPorts})
                .DataSet(256, {0, 80, 1, 187})
                .Set(1, {0, 0, 0, 0})
                .TemplateSet({{300, {{8, 4}}}})
                .Finish();
  ReadResult r = Read(d, &s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->What(), "protocol error: received invalid set id");
  EXPECT_EQ(r.message->template_sets.size(), 1u);
  EXPECT_EQ(r.message->data_sets.size(), 1u);
  EXPECT_NE(s.GetTemplate(3, 256), nullptr);
  EXPECT_EQ(s.GetTemplate(3, 300), nullptr);
}

TEST(ReadTest, Renderings) {
  // The expected time is written in UTC, so the zone is fixed before anything is rendered, and
  // tzset makes the C library take it up. Both act on the whole process and are not undone here.
  setenv("TZ", "UTC", 1);
  tzset();
  MessageHeader h{10, 52, 1700000000, 9, 4};
  EXPECT_EQ(h.String(), "version=10, length=52, time=2023-11-14 22:13:20 +0000 UTC, seq=9, odid=4");
  // The ids sit on the edges of the ranges: 4 and 255 bound the reserved ids, 256 and 65535 the
  // data sets.
  const std::vector<std::pair<uint16_t, std::string>> sets = {
      {0, "id=0 (legacy, invalid) length=8"},     {1, "id=1 (legacy, invalid) length=8"},
      {2, "id=2 (template set) length=8"},        {3, "id=3 (options template set) length=8"},
      {4, "id=4 (reserved future use) length=8"}, {255, "id=255 (reserved future use) length=8"},
      {256, "id=256 (data set) length=8"},        {65535, "id=65535 (data set) length=8"},
  };
  for (const auto& [id, text] : sets) EXPECT_EQ((SetHeader{id, 8}.String()), text);
  EXPECT_EQ((SetHeader{0x1234, 0xabcd}.Bytes()), (std::array<uint8_t, 4>{0x12, 0x34, 0xab, 0xcd}));
  EXPECT_EQ((TemplateSet{{2, 8}, {}}.String()), "id=2 (template set) length=8 ()");

  session::BasicSession s;
  // The set length of 22 is 4 bytes of set header, 6 of record header and three 4-byte specifiers.
  // A field length of 65535 marks variable length and is still rendered as the plain number.
  ReadResult r = Read(
      WireBuilder(1).OptionsTemplateSet({{257, {{7, 2}, {11, 65535}}, {{10, 4}}}}).Finish(), &s);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.message->options_template_sets[0].String(),
            "id=3 (options template set) length=22 (1 records)");
  EXPECT_EQ(r.message->options_template_sets[0].records[0]->String(),
            "id=257 fields=3 (id=7 length=2,id=11 length=65535) scope fields=1 (id=10 length=4)");
  EXPECT_TRUE(r.message->options_template_sets[0].records[0]->fields[1].IsVariableLength());
}

// A decoded message must own what it holds. The datagram is zeroed and freed before the value is
// read, and the message is copied and its source destroyed, so a value that still referred to
// either could not be relied on to print 192.0.2.1.
TEST(ReadTest, MessageOutlivesItsDatagram) {
  session::BasicSession s;
  std::optional<Message> kept;
  {
    Bytes d = WireBuilder(1).TemplateSet({{256, {{8, 4}}}}).DataSet(256, {192, 0, 2, 1}).Finish();
    kept = std::move(Read(d, &s).message);
    std::fill(d.begin(), d.end(), 0);
  }
  Message copy = *kept;
  kept.reset();
  const auto& v = *copy.data_sets[0].records[0].fields[0].translated->value;
  EXPECT_EQ(translate::ToString(v), "192.0.2.1");
}

}  // namespace
}  // namespace netflow::ipfix
