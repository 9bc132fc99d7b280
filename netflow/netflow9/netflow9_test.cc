/*
 * Builds NetFlow version 9 packets byte by byte and checks what Read returns for them: the decoded
 * flow sets, the error text and the templates left in the session. A small chained writer feeds
 * helpers that make headers, flow sets and template bodies, and Concat joins their output into one
 * datagram. Templates live in the session, so tests that share one between calls to Read depend on
 * the order of the calls, while the table-driven tests that need a session make a new one per
 * case. Further tests bound the fields and memory one packet can cost, check that a record
 * outlives both input and packet, and pin the text forms.
 */
#include "netflow/netflow9/netflow9.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "netflow/netflow9/debug.h"
#include "netflow/session/session.h"
#include "test/alloc/alloc.h"

namespace netflow::netflow9 {
namespace {

using ::testing::ElementsAre;
using Bytes = std::vector<uint8_t>;

// Error texts print the source id in decimal, so this value shows up there as 16909060.
constexpr uint32_t kSource = 0x01020304;

// Appends big-endian numbers.
struct Wire {
  Bytes b;
  Wire& U8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // High byte first: 0x0102 is appended as 01 02. U32 builds on this, so 0x0a000001 becomes 0a 00
  // 00 01, the address 10.0.0.1.
  Wire& U16(uint16_t v) { return U8(v >> 8).U8(v & 0xff); }
  Wire& U32(uint32_t v) { return U16(v >> 16).U16(v & 0xffff); }
  Wire& Raw(const Bytes& more) {
    b.insert(b.end(), more.begin(), more.end());
    return *this;
  }
  Wire& Zeros(size_t n) { return Raw(Bytes(n, 0)); }
};

// Makes the 20-byte header: two 16-bit numbers, then four 32-bit ones. `count` is written as given
// and not checked against the flow sets that follow, which lets a case announce too many or too
// few.
Bytes Header(uint16_t count, uint32_t source = kSource, uint16_t version = 9) {
  // The chain yields a reference to a temporary Wire, so `b` is copied into the return value
  // before that temporary dies.
  return Wire().U16(version).U16(count).U32(1000).U32(1700000000).U32(42).U32(source).b;
}

// A flow set of `id` around `body`, its length field counting the 4 header bytes.
Bytes FlowSet(uint16_t id, const Bytes& body) {
  // A body of 12 bytes gives length 16. Above 65531 bytes the cast would wrap the length, so
  // larger bodies cannot be described. Cases that need a wrong length write the flow set with Wire
  // instead.
  return Wire().U16(id).U16(static_cast<uint16_t>(body.size() + 4)).Raw(body).b;
}

// A template record body: id, count, then (type, length) pairs.
Bytes TemplateBody(uint16_t id, std::vector<std::pair<uint16_t, uint16_t>> specs) {
  Wire w;
  // The count comes from `specs`, so it always agrees with the pairs written. Cases with a cut or
  // miscounted record spell out their bytes with Wire.
  w.U16(id).U16(static_cast<uint16_t>(specs.size()));
  for (auto [type, length] : specs) w.U16(type).U16(length);
  return w.b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A template of IN_BYTES (1, 4 bytes) and IPV4_SRC_ADDR (8, 4 bytes).
const Bytes kTemplate256 = FlowSet(0, TemplateBody(256, {{1, 4}, {8, 4}}));
const Bytes kData256 = FlowSet(256, Wire().U32(1500).U32(0x0a000001).U32(40).U32(0x0a000002).b);

// No error reads as an empty string, so one comparison covers both the cases that succeed and
// those that fail.
std::string ErrorText(const ReadResult& r) { return r.error ? r.error->What() : ""; }

TEST(Netflow9Read, FlowSetWalk) {
  struct Case {
    std::string name;
    Bytes packet;
    std::string error;
    // Both counts cover the flow sets finished before the walk stopped; a failing flow set is not
    // among them.
    size_t template_sets;
    size_t data_sets;
  };
  // The illegal sizes in the texts are the length field less the 4 header bytes: 4 gives 0 and 2
  // gives -2. In the stray-bytes case the two zeros are read as an id, then the length is missing,
  // so header number 2 (counted from 0) is the truncated one. In the last two cases a single byte
  // is left where a 16-bit number is due; that is an error, unlike data that ends between two
  // numbers, which ends the flow set quietly.
  const Case cases[] = {
      {"count 0 reads nothing after the header", Concat({Header(0), kTemplate256, kData256}), "", 0,
       0},
      {"count bounds flow sets", Concat({Header(1), kTemplate256, kData256}), "", 1, 0},
      {"count above the flow sets present", Concat({Header(3), kTemplate256, kData256}), "", 1, 1},
      {"stray bytes after two flow sets", Concat({Header(3), kTemplate256, kData256, {0, 0}}),
       "netflow9 FlowSetHeader 2 truncated", 1, 1},
      {"length 4", Concat({Header(1), Wire().U16(0).U16(4).b}),
       "netflow9 FlowSet 0 has illegal size 0 bytes", 0, 0},
      {"length 2", Concat({Header(1), Wire().U16(0).U16(2).Zeros(4).b}),
       "netflow9 FlowSet 0 has illegal size -2 bytes", 0, 0},
      {"body longer than the data",
       Concat({Header(2), kTemplate256, Wire().U16(256).U16(16).Zeros(4).b}),
       "netflow9 FlowSet 1 truncated; header says 12 bytes, but message contains only 4", 1, 0},
      {"nothing after the header", Header(1), "netflow9 message has zero-length body", 0, 0},
      {"template record cut inside a number",
       Concat({Header(1), FlowSet(0, Wire().U16(256).U8(0).b)}), "unexpected EOF", 0, 0},
      {"template specifier cut inside a number",
       Concat({Header(1), FlowSet(0, Wire().U16(256).U16(1).U16(8).U8(0).b)}), "unexpected EOF", 0,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new session per case, because a template registered by one case would otherwise let the
    // next one decode data it should skip.
    auto session = session::New();
    ReadResult r = Read(c.packet, session.get());
    // Once the header is valid the packet comes back even with an error, holding what was decoded
    // up to there.
    ASSERT_TRUE(r.packet.has_value());
    EXPECT_EQ(ErrorText(r), c.error);
    EXPECT_EQ(r.packet->template_flow_sets.size(), c.template_sets);
    EXPECT_EQ(r.packet->data_flow_sets.size(), c.data_sets);
  }
}

TEST(Netflow9Read, HeaderErrors) {
  const Bytes full = Header(1);
  struct Case {
    // How many bytes of the 20-byte header are kept.
    size_t length;
    std::string error;
  };
  // The fields start at offsets 0, 2, 4, 8, 12 and 16. A cut exactly at a start reports EOF; a cut
  // inside a field reports unexpected EOF. So 6 falls within sysUpTime (4 to 7), and 19 leaves
  // three of the four source-id bytes.
  const Case cases[] = {
      {0, "netflow9 header truncated while reading version field: EOF"},
      {1, "netflow9 header truncated while reading version field: unexpected EOF"},
      {2, "netflow9 header truncated while reading count field: EOF"},
      {6, "netflow9 header truncated while reading sysUpTime field: unexpected EOF"},
      {8, "netflow9 header truncated while reading unix-secs field: EOF"},
      {12, "netflow9 header truncated while reading sequence-number field: EOF"},
      {19, "netflow9 header truncated while reading source-id field: unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    ReadResult r = Read(std::span(full).first(c.length), nullptr);
    // A bad header yields no packet at all, in contrast to an error among the flow sets.
    EXPECT_FALSE(r.packet.has_value());
    EXPECT_EQ(ErrorText(r), c.error);
  }
  // The version is checked once the whole header is in.
  ReadResult r = Read(Header(1, kSource, 5), nullptr);
  EXPECT_FALSE(r.packet.has_value());
  EXPECT_EQ(ErrorText(r), "version 5 is not a valid NetFlow packet version");
}

TEST(Netflow9Read, TemplateServesLaterFlowSetsOnly) {
  auto session = session::New();
  // Data before its template: skipped, while the template is registered.
  ReadResult first = Read(Concat({Header(2), kData256, kTemplate256}), session.get());
  ASSERT_EQ(ErrorText(first), "");
  // Skipping is not an error, and the skipped bytes are not kept: the template that follows in the
  // same packet does not bring them back.
  EXPECT_TRUE(first.packet->data_flow_sets.empty());
  EXPECT_NE(session->GetTemplate(kSource, 256), nullptr);
  // Templates are looked up by source id as well as template id, so another source does not see
  // this one.
  EXPECT_EQ(session->GetTemplate(kSource + 1, 256), nullptr);

  // The template registered by the first packet serves the second, and the template of a packet
  // serves its own later data flow set.
  for (const Bytes& packet :
       {Concat({Header(1), kData256}), Concat({Header(2), kTemplate256, kData256})}) {
    ReadResult r = Read(packet, session.get());
    ASSERT_EQ(ErrorText(r), "");
    ASSERT_EQ(r.packet->data_flow_sets.size(), 1u);
    const auto& records = r.packet->data_flow_sets[0].records;
    ASSERT_EQ(records.size(), 2u);
    const Field& bytes = records[1].fields[0];
    EXPECT_EQ(bytes.type, 1);
    ASSERT_TRUE(bytes.translated.has_value());
    EXPECT_EQ(bytes.translated->name, "octetDeltaCount");
    // std::get throws when the variant holds another type, so this also checks that the four wire
    // bytes were converted to a uint64_t.
    EXPECT_EQ(std::get<uint64_t>(*bytes.translated->value), 40u);
    const Field& addr = records[1].fields[1];
    EXPECT_EQ(addr.translated->String(), "sourceIPv4Address=10.0.0.2");
    // The raw bytes stay available next to the translated value.
    EXPECT_THAT(addr.bytes, ElementsAre(10, 0, 0, 2));
  }
}

TEST(Netflow9Read, TemplateFlowSetRecords) {
  struct Case {
    std::string name;
    Bytes body;
    std::vector<uint16_t> registered;
  };
  // Two bytes of padding are read as id 0, then the field count meets EOF and the set ends. In the
  // second case 257 sits behind the empty record 300 and is not reached. In the third, 257
  // announces two specifiers but has one, and EOF comes exactly between specifiers, so only that
  // record is lost.
  const Case cases[] = {
      {"two records and two bytes of padding",
       Concat({TemplateBody(256, {{1, 4}}), TemplateBody(257, {{2, 4}, {8, 4}}), {0, 0}}),
       {256, 257}},
      {"a record with no fields ends the flow set",
       Concat({TemplateBody(256, {{1, 4}}), TemplateBody(300, {}), TemplateBody(257, {{2, 4}})}),
       {256}},
      {"a record cut at a specifier boundary is dropped",
       Concat({TemplateBody(256, {{1, 4}}), Wire().U16(257).U16(2).U16(1).U16(4).b}),
       {256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<session::BasicSession>();
    ReadResult r = Read(Concat({Header(1), FlowSet(0, c.body)}), session.get());
    ASSERT_EQ(ErrorText(r), "");
    std::vector<uint16_t> ids;
    for (const auto& rec : r.packet->template_flow_sets.at(0).records) ids.push_back(rec.ID());
    EXPECT_EQ(ids, c.registered);
    // The size shows that nothing beyond the listed ids was stored, which the lookups below cannot
    // show.
    EXPECT_EQ(session->Size(), c.registered.size());
    for (uint16_t id : c.registered) EXPECT_NE(session->GetTemplate(kSource, id), nullptr);
  }
}

TEST(Netflow9Read, OptionsTemplates) {
  // Template 260: scope length 6 (one specifier; the odd bytes round down), options length 8.
  Bytes body = Wire()
                   .U16(260)
                   .U16(6)
                   .U16(8)
                   .U16(1)
                   .U16(4)  // scope: system, 4 bytes
                   .U16(34)
                   .U16(4)
                   .U16(35)
                   .U16(1)  // samplingInterval, samplingAlgorithm
                   .U16(261)
                   .U16(4)
                   .U16(4)  // a second record: never read
                   .U16(1)
                   .U16(4)
                   .U16(2)
                   .U16(4)
                   .b;
  auto session = session::New();
  // Flow set id 1 selects the options template decoder, whose record takes all the bytes left in
  // the body. That is why record 261 disappears without an error.
  ReadResult r = Read(Concat({Header(1), FlowSet(1, body)}), session.get());
  ASSERT_EQ(ErrorText(r), "");
  ASSERT_EQ(r.packet->options_template_flow_sets.size(), 1u);
  const auto& set = r.packet->options_template_flow_sets[0];
  ASSERT_EQ(set.records.size(), 1u);
  const auto& rec = set.records[0];
  EXPECT_EQ(rec.scope_field_count, 1);
  EXPECT_EQ(rec.field_count, 2);
  EXPECT_EQ(rec.String(),
            "id=260 fields=2 (type=34 length=4,type=35 length=1) scope fields=1 (type=1 length=4)");
  // The length is the one from the wire: 4 header bytes, 18 for record 260 and 14 for the ignored
  // 261.
  EXPECT_EQ(set.String(), "id=1 (option template flow set) length=36 (1 records)");
  EXPECT_NE(session->GetTemplate(kSource, 260), nullptr);
  EXPECT_EQ(session->GetTemplate(kSource, 261), nullptr);

  // Options data: records of 4 + 4 + 1 = 9 bytes; a 2-byte tail of padding makes no record.
  Bytes data = Wire().U32(1).U32(100).U8(2).U32(1).U32(1000).U8(1).Zeros(2).b;
  // Uses the same session as the first call, since the options template must already be
  // registered. The type of the stored template, not the flow set id, sends this data to the
  // options data sets.
  r = Read(Concat({Header(1), FlowSet(260, data)}), session.get());
  ASSERT_EQ(ErrorText(r), "");
  ASSERT_EQ(r.packet->options_data_flow_sets.size(), 1u);
  const auto& records = r.packet->options_data_flow_sets[0].records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].scope_fields.size(), 1u);
  ASSERT_EQ(records[1].fields.size(), 2u);
  EXPECT_EQ(records[1].fields[0].translated->String(), "samplingInterval=1000");
  EXPECT_EQ(std::get<uint8_t>(*records[1].fields[1].translated->value), 1);
}

TEST(Netflow9Read, DataRecordsAndPadding) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint16_t, uint16_t>> specs;
    size_t body;
    // One entry per expected record: the number of fields in it.
    std::vector<size_t> fields_per_record;
  };
  // Records are cut by the template's total length. With lengths 1 and 4 that is 5 bytes: 16 bytes
  // leave a tail of 1, which fills the first field exactly and counts as a record of one field; 13
  // bytes leave 3, where the 4-byte field gets only 2, so the tail is dropped. With lengths 4 and
  // 4 a tail of 2 fails in its first field.
  const Case cases[] = {
      {"three records and 2 bytes of padding", {{1, 4}, {2, 4}}, 3 * 8 + 2, {2, 2, 2}},
      {"padding that ends at a field boundary is a short record",
       {{4, 1}, {1, 4}},
       3 * 5 + 1,
       {2, 2, 2, 1}},
      {"a short last piece inside a field is dropped", {{4, 1}, {1, 4}}, 2 * 5 + 3, {2, 2}},
      {"a template whose records take no bytes", {{1, 0}, {2, 0}}, 8, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = session::New();
    Bytes body(c.body);
    // The bytes are 1, 2, 3 and so on, so the padding is not zero. The decoder has to recognise it
    // by length alone.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i + 1);
    ReadResult r =
        Read(Concat({Header(2), FlowSet(0, TemplateBody(256, c.specs)), FlowSet(256, body)}),
             session.get());
    ASSERT_EQ(ErrorText(r), "");
    // The flow set is kept even when it yields no records, as with the template of zero-length
    // fields.
    ASSERT_EQ(r.packet->data_flow_sets.size(), 1u);
    std::vector<size_t> got;
    for (const auto& rec : r.packet->data_flow_sets[0].records) {
      got.push_back(rec.fields.size());
      EXPECT_EQ(rec.template_id, 256);
    }
    EXPECT_EQ(got, c.fields_per_record);
  }
}

TEST(Netflow9Read, UnknownTypeKeepsOnlyItsType) {
  auto session = session::New();
  ReadResult r = Read(
      Concat({Header(2), FlowSet(0, TemplateBody(256, {{65000, 2}})), FlowSet(256, {0xab, 0xcd})}),
      session.get());
  ASSERT_EQ(ErrorText(r), "");
  const Field& f = r.packet->data_flow_sets.at(0).records.at(0).fields.at(0);
  ASSERT_TRUE(f.translated.has_value());
  // The type is filled in before the dictionary entry is examined, so it is there although name
  // and value are not.
  EXPECT_EQ(f.translated->type, 65000);
  EXPECT_EQ(f.translated->name, "");
  EXPECT_FALSE(f.translated->value.has_value());
  EXPECT_THAT(f.bytes, ElementsAre(0xab, 0xcd));
}

// A file that cannot be opened gives an empty vector rather than an error, so callers have to
// check the size.
Bytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Netflow9Read, ZeroLengthFieldFloodIsRefused) {
  // The fuzz seed: a template of 507 zero-length fields and one 1-byte field, then 2032 data
  // bytes, in one 4 KiB datagram; unbounded, every data byte is a record of 508 fields.
  Bytes flood = ReadFile(ZY_SOURCE_DIR "/fuzz/netflow9/corpus/v9/zero_length_fields");
  // 20 header bytes, 2040 for the template flow set (4 + 4 + 508 * 4) and 2036 for the data flow
  // set (4 + 2032). The check also catches a seed file that was not found.
  ASSERT_EQ(flood.size(), 4096u);
  auto session = session::New();
  ASSERT_EQ(ErrorText(Read(Header(0), session.get())), "");  // builds the dictionary
  // Declared outside the block below so the result can be examined after the counter is gone,
  // without the checks' own allocations being measured.
  ReadResult r;
  size_t peak = 0;
  {
    test::alloc::Counter counter;
    r = Read(flood, session.get());
    peak = counter.Peak();
  }
  EXPECT_EQ(ErrorText(r),
            "netflow9 DataFlowSet 1 with source-id 7, template-id 256: netflow9 packet decodes "
            "into more than 32768 fields");
  ASSERT_TRUE(r.error.has_value());
  // Callers can tell this error by its kind, without comparing texts.
  EXPECT_TRUE(r.error->Is(kTooManyFields));
  ASSERT_TRUE(r.packet.has_value());
  EXPECT_EQ(r.packet->template_flow_sets.size(), 1u);
  // At 508 fields each, 64 records use 32512 of the 32768 fields and the 65th no longer fits. The
  // 64 decoded records are discarded along with their flow set.
  EXPECT_TRUE(r.packet->data_flow_sets.empty());
  EXPECT_NE(session->GetTemplate(7, 256), nullptr);
  // 5 MiB is 160 bytes for each of the 32768 allowed fields.
  EXPECT_LT(peak, size_t{5} << 20);
}

TEST(Netflow9Read, FieldsPerPacketAreBounded) {
  // Records of 16 fields, 15 of them zero-length, per data byte: 2048 bytes make 32768 fields.
  std::vector<std::pair<uint16_t, uint16_t>> specs(15, {210, 0});
  // The 1-byte field has to come last. A data record stops when its bytes run out, so with this
  // field first the 15 empty ones would never be made.
  specs.push_back({4, 1});
  const Bytes tmpl = FlowSet(0, TemplateBody(256, specs));
  Wire options;
  // Scope length 4 is one specifier and option length 60 is fifteen. The 1-byte field is the scope
  // field here: options data records make zero-length fields even with no bytes left, so each data
  // byte again costs 16 fields.
  options.U16(257).U16(4).U16(15 * 4).U16(4).U16(1);
  for (int i = 0; i < 15; ++i) options.U16(210).U16(0);
  const Bytes options_tmpl = FlowSet(1, options.b);
  struct Case {
    std::string name;
    Bytes packet;
    std::string error;  // after "netflow9 DataFlowSet "
    size_t data_sets;
  };
  // Byte 2049 would need 16 more fields when none are left. In the split case 1024 + 1025 bytes
  // cross the bound together, so the second data flow set fails while the first is kept.
  const Case cases[] = {
      {"data at the bound", Concat({Header(2), tmpl, FlowSet(256, Bytes(2048, 6))}), "", 1},
      {"data beyond the bound", Concat({Header(2), tmpl, FlowSet(256, Bytes(2049, 6))}),
       "1 with source-id 16909060, template-id 256", 0},
      {"the bound is the packet's, not the flow set's",
       Concat({Header(3), tmpl, FlowSet(256, Bytes(1024, 6)), FlowSet(256, Bytes(1025, 6))}),
       "2 with source-id 16909060, template-id 256", 1},
      {"options data at the bound", Concat({Header(2), options_tmpl, FlowSet(257, Bytes(2048, 6))}),
       "", 1},
      {"options data beyond the bound",
       Concat({Header(2), options_tmpl, FlowSet(257, Bytes(2049, 6))}),
       "1 with source-id 16909060, template-id 257", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = session::New();
    ReadResult r = Read(c.packet, session.get());
    ASSERT_TRUE(r.packet.has_value());
    size_t records = 0;
    for (const auto& set : r.packet->data_flow_sets) records += set.records.size();
    for (const auto& set : r.packet->options_data_flow_sets) records += set.records.size();
    if (c.error.empty()) {
      EXPECT_EQ(ErrorText(r), "");
      // 2048 records of 16 fields are exactly 32768, so the bound itself is still allowed.
      EXPECT_EQ(records, 2048u);
    } else {
      EXPECT_EQ(ErrorText(r), "netflow9 DataFlowSet " + c.error +
                                  ": netflow9 packet decodes into more than 32768 fields");
    }
    EXPECT_EQ(r.packet->data_flow_sets.size() + r.packet->options_data_flow_sets.size(),
              c.data_sets);
  }
}

TEST(Netflow9Read, TextsAreRenderedOnlyForDebugLines) {
  // With debug output on, the texts are really built and the allocation limit below would not
  // hold.
  if (Debug().Enabled()) GTEST_SKIP() << "NETFLOWDEBUG is set";
  // A template's text is six times its wire size ("type=60000 length=60000," per 4 bytes); with
  // debugging off, decoding copies the wire bytes a few times and renders nothing.
  std::vector<std::pair<uint16_t, uint16_t>> specs(1000, {60000, 60000});
  Bytes packet = Concat({Header(1), FlowSet(0, TemplateBody(256, specs))});
  // The first decode of the process builds the dictionary; count a later one.
  auto warm = session::New();
  ASSERT_EQ(ErrorText(Read(packet, warm.get())), "");
  auto session = session::New();
  test::alloc::Counter counter;
  ReadResult r = Read(packet, session.get());
  ASSERT_EQ(ErrorText(r), "");
  // The packet is 4028 bytes, so the limit is 16112. Rendering the template just once would take
  // about 24000 bytes and break it.
  EXPECT_LT(counter.Total(), 4 * packet.size());
}

// A template of another protocol stored under the same key.
struct ForeignTemplate final : session::Template {
  // Matches the id of the data flow set in the test below, so the session lookup finds this
  // template.
  uint16_t ID() const override { return 300; }
  std::string_view KindName() const override { return "ipfix.TemplateRecord"; }
};

TEST(Netflow9Read, ForeignTemplateIsRejected) {
  auto session = session::New();
  session->AddTemplate(kSource, std::make_shared<ForeignTemplate>());
  ReadResult r =
      Read(Concat({Header(3), kTemplate256, kData256, FlowSet(300, Bytes(8))}), session.get());
  // A missing template is skipped quietly, but one of an unexpected type ends the walk with an
  // error. The two flow sets before it are kept.
  EXPECT_EQ(ErrorText(r),
            "netflow9 DataFlowSet 2 with source-id 16909060, template-id 300, retrieved template "
            "record of type ipfix.TemplateRecord; rejected");
  ASSERT_TRUE(r.packet.has_value());
  EXPECT_EQ(r.packet->template_flow_sets.size(), 1u);
  EXPECT_EQ(r.packet->data_flow_sets.size(), 1u);
}

TEST(Netflow9Read, WithoutSession) {
  // Without a session the template is decoded into the packet but registered nowhere, so even the
  // data right behind it is skipped.
  ReadResult r = Read(Concat({Header(2), kTemplate256, kData256}), nullptr);
  ASSERT_EQ(ErrorText(r), "");
  EXPECT_EQ(r.packet->template_flow_sets.size(), 1u);
  EXPECT_TRUE(r.packet->data_flow_sets.empty());

  // A session but no translator of its own: a translator is made; an explicit one is used.
  auto session = session::New();
  Translate translator(*session);
  r = Read(Concat({Header(2), kTemplate256, kData256}), session.get(), &translator);
  ASSERT_EQ(r.packet->data_flow_sets.size(), 1u);
  EXPECT_TRUE(r.packet->data_flow_sets[0].records[0].fields[0].translated.has_value());

  // Decoding a data flow set directly without a translator leaves fields untranslated.
  TemplateRecord t;
  t.template_id = 256;
  t.field_count = 1;
  t.fields = {{1, 4}};
  DataFlowSet set;
  Bytes body = {0, 0, 0, 9};
  read::Buffer b(body);
  // No field budget is passed, so the flow set works with one of its own.
  ASSERT_TRUE(set.Unmarshal(b, t, nullptr));
  ASSERT_EQ(set.records.size(), 1u);
  EXPECT_FALSE(set.records[0].fields[0].translated.has_value());
}

TEST(Netflow9Read, PacketOwnsItsBytes) {
  auto session = session::New();
  Bytes packet = Concat({Header(2), kTemplate256, kData256});
  ReadResult r = Read(packet, session.get());
  // Overwrites the input before releasing it, so a record that still looked into it would show
  // 0xff instead of the address.
  std::fill(packet.begin(), packet.end(), 0xff);
  packet.clear();
  packet.shrink_to_fit();
  // The copied record carries its own share of the storage, which is why it survives the reset of
  // the packet.
  DataRecord kept = r.packet->data_flow_sets.at(0).records.at(0);
  r.packet.reset();
  EXPECT_THAT(kept.fields[1].bytes, ElementsAre(10, 0, 0, 1));
  EXPECT_EQ(kept.fields[1].translated->String(), "sourceIPv4Address=10.0.0.1");
}

TEST(Netflow9Text, Forms) {
  EXPECT_EQ((FlowSetHeader{0, 24}).String(), "id=0 (template flow set) length=24");
  EXPECT_EQ((FlowSetHeader{1, 20}).String(), "id=1 (option template flow set) length=20");
  EXPECT_EQ((FlowSetHeader{255, 8}).String(), "id=255 (reserved future use) length=8");
  EXPECT_EQ((FlowSetHeader{256, 8}).String(), "id=256 (data set) length=8");

  auto session = session::New();
  ReadResult r = Read(Concat({Header(1), FlowSet(0, Concat({TemplateBody(256, {{1, 4}, {8, 4}}),
                                                            TemplateBody(257, {{2, 8}})}))}),
                      session.get());
  // Length 24 is 4 header bytes, 12 for the template with two fields and 8 for the one with a
  // single field.
  EXPECT_EQ(r.packet->template_flow_sets.at(0).String(),
            "{id=0 (template flow set) length=24 [id=256 fields=2 (type=1 length=4,type=8 "
            "length=4) id=257 fields=1 (type=2 length=8)]}");
  TranslatedField none{"", 5, std::nullopt};
  EXPECT_EQ(none.String(), "=<nil>");
}

TEST(Netflow9Text, HexDump) {
  Bytes bytes;
  // Eighteen bytes make one full row and one of two bytes, which shows the padding of the hex
  // columns. Only 'A' is printable; the others appear as dots.
  for (int i = 0; i < 18; ++i) bytes.push_back(static_cast<uint8_t>(i == 1 ? 'A' : i));
  EXPECT_EQ(HexDump(bytes),
            "00000000  00 41 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f  |.A..............|\n"
            "00000010  10 11                                             |..|\n");
  EXPECT_EQ(HexDump({}), "");
}

}  // namespace
}  // namespace netflow::netflow9
