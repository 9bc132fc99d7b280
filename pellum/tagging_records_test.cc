// The binary codec, equality, text forms and registration of the "tagging.proto" records.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "pellum/package.h"
#include "pellum/tagging.h"
#include "pkg/schema/records.h"

namespace pellum {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Turns hex text into bytes. Spaces may stand between pairs but not inside one, since two
// characters are always taken together.
std::vector<uint8_t> H(std::string_view hex) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Maps success to empty text, so a single expected string covers both outcomes.
std::string ErrorText(const platform::Status& st) { return st ? "" : st.error().Message(); }

TEST(TagCriteriaCodec, EncodesEveryKindInFieldOrder) {
  TagCriteria c;
  c.Direction = "src";
  c.PortRanges = {"80", ""};
  c.Protocols = {6, 17, 300};
  c.TCPFlags = 2;
  c.Str00 = {FlexStringCriteria{"", ""}};
  c.Str17 = {FlexStringCriteria{"prefix", "ab"}};
  // Each tag is field number * 8 + wire type. 0A is field 1 with a length, and A2 01 is 162 = 20 *
  // 8 + 2, so Str00 is field 20. Protocols are packed into one run of 4 bytes, where 300 takes
  // two: AC 02 is 44 + 2 * 128. The empty port and the empty Str00 element are still written, each
  // with length 0.
  const std::vector<uint8_t> want =
      H("0A 03 73 72 63 12 02 38 30 12 00 1A 04 06 11 AC 02 58 02 A2 01 00 "
        "B2 03 0C 0A 06 70 72 65 66 69 78 12 02 61 62");
  // 5 for the direction, 4 + 2 for the ports, 6 for the protocols, 2 for the flags, 3 for Str00
  // and 15 for Str17.
  EXPECT_EQ(c.Size(), 37u);
  EXPECT_EQ(*c.Marshal(), want);

  TagCriteria back;
  ASSERT_TRUE(back.Unmarshal(want));
  EXPECT_TRUE(back.Equal(c));
  EXPECT_EQ(back.String(), c.String());

  // Str17 (54) comes after Inet04 (53) and before DeviceSubtypeRegexes (70).
  TagCriteria order;
  order.DeviceSubtypeRegexes = {"d"};
  order.Str17 = {FlexStringCriteria{"", "v"}};
  order.Inet04 = {"i"};
  // The fields were set in reverse, yet the tags ascend: AA 03 is 426 = 53 * 8 + 2, B2 03 is 54 *
  // 8 + 2 and B2 04 is 70 * 8 + 2.
  EXPECT_EQ(*order.Marshal(), H("AA 03 01 69 B2 03 03 12 01 76 B2 04 01 64"));
}

TEST(TagCriteriaCodec, ProtocolsReadInBothForms) {
  const std::vector<uint32_t> want = {6, 17, 300};
  // The first input is one packed run (tag 1A); the second repeats tag 18 before each number. Both
  // must give the same list.
  for (const char* in : {"1A 04 06 11 AC 02", "18 06 18 11 18 AC 02"}) {
    TagCriteria c;
    ASSERT_TRUE(c.Unmarshal(H(in))) << in;
    EXPECT_EQ(c.Protocols, want) << in;
  }
  TagCriteria empty_run;
  ASSERT_TRUE(empty_run.Unmarshal(H("1A 00")));
  // A run of length 0 does not create the list, so it stays absent rather than empty.
  EXPECT_FALSE(empty_run.Protocols.has_value());

  TagCriteria cut;
  // The run is 1 byte long, but AC has its continuation bit set and wants another. More bytes
  // follow, yet they lie outside the run, so reading must fail.
  EXPECT_EQ(ErrorText(cut.Unmarshal(H("1A 01 AC 0A 01 61"))), "unexpected EOF");
}

TEST(TagCriteriaText, EmptyRecord) {
  TagCriteria c;
  EXPECT_EQ(c.Size(), 0u);
  EXPECT_TRUE(c.Marshal()->empty());
  const std::string s = c.String();
  // The compact form names each field even when empty, so adding or renaming a field changes this
  // length.
  EXPECT_EQ(s.size(), 1489u);
  EXPECT_THAT(s, ::testing::StartsWith("&TagCriteria{Direction:,PortRanges:[],Protocols:[],"));
  EXPECT_THAT(s, ::testing::EndsWith(",Str32:[]FlexStringCriteria{},DeviceSubtypeRegexes:[],}"));

  const std::string lit = c.LiteralString();
  // The literal form gives one line to each of 37 fields; the 33 Str lists make up the rest of the
  // 70 and are left out while absent.
  EXPECT_EQ(std::count(lit.begin(), lit.end(), '\n'), 37);
  EXPECT_THAT(lit, ::testing::StartsWith("&pellum.TagCriteria{Direction: \"\",\n"
                                         "PortRanges: []string(nil),\n"
                                         "Protocols: []uint32(nil),\n"));
  EXPECT_THAT(lit, HasSubstr("\nTCPFlags: 0x0,\n"));
  EXPECT_THAT(lit, ::testing::EndsWith("DeviceSubtypeRegexes: []string(nil),\n}"));
  EXPECT_THAT(lit, Not(HasSubstr("Str05")));
  // Present but empty is enough to make the list appear in the literal form, while the compact
  // form prints the same text as before.
  c.Str05.emplace();
  EXPECT_THAT(c.LiteralString(), HasSubstr("\nStr05: []pellum.FlexStringCriteria{},\n"));
  EXPECT_EQ(c.String(), s);
}

// The two forms differ in more than layout: the compact one prints numbers in decimal with spaces
// between them, the literal one in hex with commas, so 17 becomes 0x11. Neither escapes the & as
// JSON would.
TEST(TagCriteriaText, FilledRecord) {
  TagCriteria c;
  c.Direction = "src";
  c.Protocols = {6, 17};
  c.Str00 = {FlexStringCriteria{"prefix", "a&b"}};
  const std::string s = c.String();
  EXPECT_THAT(s, ::testing::StartsWith(
                     "&TagCriteria{Direction:src,PortRanges:[],Protocols:[6 17],ASNRanges:[],"));
  EXPECT_THAT(s, HasSubstr(",TCPFlags:0,"));
  EXPECT_THAT(s, HasSubstr(",Str00:[]FlexStringCriteria{FlexStringCriteria{Action:prefix,"
                           "Value:a&b,},},Str01:[]FlexStringCriteria{},"));
  EXPECT_THAT(c.LiteralString(),
              HasSubstr("\nStr00: []pellum.FlexStringCriteria{pellum.FlexStringCriteria{"
                        "Action:\"prefix\", Value:\"a&b\"}},\n"));
  EXPECT_THAT(c.LiteralString(), HasSubstr("\nProtocols: []uint32{0x6, 0x11},\n"));

  // The compact form cannot tell "1 2" from "1" and "2".
  TagCriteria one, two;
  one.PortRanges = {"1 2"};
  two.PortRanges = {"1", "2"};
  EXPECT_EQ(one.String(), two.String());
  // Equality looks at the elements and not at the printed text.
  EXPECT_FALSE(one.Equal(two));
}

// An absent list equals an empty one, but the order of elements counts.
TEST(TagCriteriaEqual, ListsAndOperands) {
  TagCriteria unset, empty;
  empty.PortRanges.emplace();
  empty.Str03.emplace();
  EXPECT_TRUE(unset.Equal(empty));
  TagCriteria ab, ba;
  ab.CountryCodes = {"a", "b"};
  ba.CountryCodes = {"b", "a"};
  EXPECT_FALSE(ab.Equal(ba));
  FlexStringCriteria f;
  // An operand that holds a pointer to another record type compares unequal instead of failing.
  EXPECT_FALSE(unset.Equal(std::any(&f)));
  // Two null records are equal. A null and a real record are not, even when the record is empty.
  EXPECT_TRUE(Equal(static_cast<const TagCriteria*>(nullptr),
                    std::any(static_cast<const TagCriteria*>(nullptr))));
  EXPECT_FALSE(Equal(static_cast<const TagCriteria*>(nullptr), std::any(&unset)));
}

TEST(FlexStringCriteriaCodec, DecodeTable) {
  struct Case {
    const char* in;
    const char* error;
    const char* action;
    const char* value;
  };
  // 08 is field 1 with wire type 0, 0C is field 1 with the end-group type, and 1A is field 3,
  // which is unknown and skipped. If a field occurs twice, the last one wins. The length FF ... 01
  // has all 64 bits set, which reads as -1. Under tag 08 the wrong wire type is reported before
  // the overlong number is read; under the unknown 18 the number must be skipped, so its overflow
  // shows.
  const Case cases[] = {
      {"08 01", "proto: wrong wireType = 0 for field Action", "", ""},
      {"10 01", "proto: wrong wireType = 0 for field Value", "", ""},
      {"00", "proto: FlexStringCriteria: illegal tag 0 (wire type 0)", "", ""},
      {"0C", "proto: FlexStringCriteria: wiretype end group for non-group", "", ""},
      {"1A 01 41", "", "", ""},
      {"0A 01 61 0A 01 62", "", "b", ""},
      {"0A 01 61 12 02 78 79", "", "a", "xy"},
      {"0A 05 61", "unexpected EOF", "", ""},
      {"0A 01 61 1A 05 61", "unexpected EOF", "a", ""},
      {"12 FF FF FF FF FF FF FF FF FF 01", "proto: negative length found during unmarshaling", "",
       ""},
      {"08 80 80 80 80 80 80 80 80 80 80", "proto: wrong wireType = 0 for field Action", "", ""},
      {"18 80 80 80 80 80 80 80 80 80 80", "proto: integer overflow", "", ""},
  };
  for (const Case& c : cases) {
    FlexStringCriteria f;
    EXPECT_EQ(ErrorText(f.Unmarshal(H(c.in))), c.error) << c.in;
    // Checked after failures too: fields decoded before the error keep their values, such as "a"
    // in the row that breaks off in field 3.
    EXPECT_EQ(f.Action, c.action) << c.in;
    EXPECT_EQ(f.Value, c.value) << c.in;
  }
  FlexStringCriteria neg;
  auto st = neg.Unmarshal(H("12 FF FF FF FF FF FF FF FF FF 01"));
  // The error can be recognised by identity as well as by its text.
  EXPECT_TRUE(st.error().Is(ErrInvalidLengthTagging));
  EXPECT_EQ(FlexStringCriteria{}.Size(), 0u);
  EXPECT_EQ(FlexStringCriteria{}.String(), "&FlexStringCriteria{Action:,Value:,}");
}

// A part with three plain fields set, no lists and an empty sender. Its TTL of 360 needs two
// bytes: E8 02 is 104 + 2 * 128.
TagBatchPart GuidPart() {
  TagBatchPart p;
  p.BatchGUID = "g";
  p.ReplaceAll = true;
  p.TTLMinutes = 360;
  return p;
}

TEST(TagBatchPartCodec, Encodes) {
  // The trailing 42 00 is the sender, field 8. It is a plain member and not a list, so it is
  // written even when empty.
  EXPECT_EQ(*GuidPart().Marshal(), H("12 01 67 18 01 38 E8 02 42 00"));
  // For the same reason an empty part takes two bytes and not zero.
  EXPECT_EQ(*TagBatchPart{}.Marshal(), H("42 00"));
  TagBatchPart empty;
  ASSERT_TRUE(empty.Unmarshal(H("42 00")));
  EXPECT_TRUE(empty.Equal(TagBatchPart{}));

  TagBatchPart full = GuidPart();
  full.IsComplete = true;
  full.Upserts = {TagUpsert{}, TagUpsert{"v", std::vector<TagCriteria>{TagCriteria{}}}};
  full.Deletes = {TagDelete{"d"}};
  full.Sender.HostName = "h";
  const std::vector<uint8_t> want =
      H("12 01 67 18 01 20 01 2A 00 2A 05 0A 01 76 12 00 32 03 0A 01 64 38 E8 02 42 03 1A 01 68");
  EXPECT_EQ(full.Size(), want.size());
  EXPECT_EQ(*full.Marshal(), want);
  TagBatchPart back;
  ASSERT_TRUE(back.Unmarshal(want));
  EXPECT_TRUE(back.Equal(full));

  // These records have no member that is written while empty, so their defaults encode to nothing.
  EXPECT_TRUE(TagUpsert{}.Marshal()->empty());
  EXPECT_TRUE(TagDelete{}.Marshal()->empty());
  EXPECT_TRUE(TagBatchPartSender{}.Marshal()->empty());
  EXPECT_TRUE(APIServerResponse{}.Marshal()->empty());
}

TEST(TagBatchPartCodec, DecodeTable) {
  TagBatchPart ttl;
  // The number is read at full width and then cut to its low 32 bits, which leaves 5 and no error.
  ASSERT_TRUE(ttl.Unmarshal(H("38 85 80 80 80 10")));  // 2^32 + 5
  EXPECT_EQ(ttl.TTLMinutes, 5u);

  TagBatchPart flag;
  // Any non-zero number reads as true, not just 1.
  ASSERT_TRUE(flag.Unmarshal(H("18 02")));
  EXPECT_TRUE(flag.ReplaceAll);

  TagBatchPart reserved;
  // Field number 1 is skipped and leaves no trace in the part.
  ASSERT_TRUE(reserved.Unmarshal(H("0A 01 78")));
  EXPECT_TRUE(reserved.Equal(TagBatchPart{}));

  TagBatchPart bad;
  EXPECT_EQ(ErrorText(bad.Unmarshal(H("2A 02 08 01"))),
            "proto: wrong wireType = 0 for field Value");
  // The element whose decoding failed remains in the list, so a part must not be taken as complete
  // after an error.
  ASSERT_TRUE(bad.Upserts.has_value());
  EXPECT_EQ(bad.Upserts->size(), 1u);

  // The sender is merged into, not replaced.
  TagBatchPart merged;
  merged.Sender.HostName = "h";
  ASSERT_TRUE(merged.Unmarshal(H("42 03 0A 01 61")));
  EXPECT_EQ(merged.Sender.ServiceName, "a");
  EXPECT_EQ(merged.Sender.HostName, "h");
  TagBatchPart cut;
  cut.Sender.HostName = "h";
  // The sender's own bytes announce a one-byte string and then end. The name stays empty and the
  // host name set beforehand survives.
  EXPECT_EQ(ErrorText(cut.Unmarshal(H("42 02 0A 01"))), "unexpected EOF");
  EXPECT_EQ(cut.Sender.ServiceName, "");
  EXPECT_EQ(cut.Sender.HostName, "h");

  APIServerResponse r;
  EXPECT_EQ(ErrorText(r.Unmarshal(H("1A 01"))), "unexpected EOF");
  TagUpsert u;
  // The error names the innermost record, TagCriteria, and not the upsert around it. Byte 04 has
  // field number 0 as well, but the end-group type is what gets reported.
  EXPECT_EQ(ErrorText(u.Unmarshal(H("12 01 04"))),
            "proto: TagCriteria: wiretype end group for non-group");
  EXPECT_EQ(ErrorText(TagDelete{}.Unmarshal(H("14"))),
            "proto: TagDelete: wiretype end group for non-group");
}

// The compact form prints absent lists as empty ones, while the literal form leaves out Upserts
// and Deletes. The sender is nested without a leading &, unlike the record itself.
TEST(TagBatchPartText, EmptyPart) {
  TagBatchPart p;
  EXPECT_EQ(p.String(),
            "&TagBatchPart{BatchGUID:,ReplaceAll:false,IsComplete:false,Upserts:[]TagUpsert{},"
            "Deletes:[]TagDelete{},TTLMinutes:0,Sender:TagBatchPartSender{ServiceName:,"
            "ServiceInstance:,HostName:,},}");
  EXPECT_EQ(p.LiteralString(),
            "&pellum.TagBatchPart{BatchGUID: \"\",\nReplaceAll: false,\nIsComplete: false,\n"
            "TTLMinutes: 0x0,\nSender: pellum.TagBatchPartSender{ServiceName: \"\",\n"
            "ServiceInstance: \"\",\nHostName: \"\",\n},\n}");
  // Once present, the empty list appears at its place in field order, between IsComplete and
  // TTLMinutes.
  p.Deletes.emplace();
  EXPECT_THAT(p.LiteralString(), HasSubstr("IsComplete: false,\nDeletes: []pellum.TagDelete{},\n"
                                           "TTLMinutes: 0x0,\n"));
}

// Absent and empty criteria are equal here, although the JSON form writes null for one and [] for
// the other.
TEST(TagUpsertEqual, CriteriaLists) {
  TagUpsert a{"v", std::nullopt};
  TagUpsert b{"v", std::vector<TagCriteria>{}};
  EXPECT_TRUE(a.Equal(b));
  TagCriteria c;
  c.Direction = "x";
  a.Criteria = {c};
  b.Criteria = {c};
  EXPECT_TRUE(a.Equal(b));
  // Changing one text inside an element must be noticed, so the comparison goes through the nested
  // records.
  b.Criteria->front().Direction = "y";
  EXPECT_FALSE(a.Equal(b));
}

TEST(RangeRecords, CodecAndText) {
  // A zero is left out when encoding: {0, 5} becomes just 10 05. The value 300 takes two bytes, so
  // {10, 300} has size 5.
  const ASNRange wide_asn{10, 300}, end_only{0, 5}, pair{10, 20};
  EXPECT_EQ(*wide_asn.Marshal(), H("08 0A 10 AC 02"));
  EXPECT_EQ(wide_asn.Size(), 5u);
  EXPECT_EQ(*end_only.Marshal(), H("10 05"));
  EXPECT_TRUE(ASNRange{}.Marshal()->empty());
  EXPECT_EQ(pair.String(), "&ASNRange{Start:10,End:20,}");
  EXPECT_EQ(pair.LiteralString(), "&pellum.ASNRange{Start: 0xa,\nEnd: 0x14,\n}");
  // A null record prints as "nil" and is not read.
  EXPECT_EQ(String(static_cast<const VLanRange*>(nullptr)), "nil");

  FlexUint64Range wide;
  // 85 80 80 80 10 is 5 + 16 * 2^28 = 2^32 + 5. The 64-bit range keeps it; the 32-bit port range
  // below keeps the low half, 5.
  ASSERT_TRUE(wide.Unmarshal(H("08 85 80 80 80 10")));
  EXPECT_EQ(wide.Start, (uint64_t{1} << 32) + 5);
  PortRange narrow;
  ASSERT_TRUE(narrow.Unmarshal(H("10 85 80 80 80 10")));
  EXPECT_EQ(narrow.End, 5u);
  EXPECT_EQ(ErrorText(narrow.Unmarshal(H("0A 00"))), "proto: wrong wireType = 2 for field Start");
  EXPECT_EQ(ErrorText(narrow.Unmarshal(H("00"))), "proto: PortRange: illegal tag 0 (wire type 0)");
}

TEST(TaggingRecords, GettersDescriptorsAndRegistration) {
  // The free getters accept a null record and answer with the field's default.
  EXPECT_EQ(GetSender(static_cast<const TagBatchPart*>(nullptr)).HostName, "");
  EXPECT_FALSE(GetUpserts(static_cast<const TagBatchPart*>(nullptr)).has_value());
  EXPECT_EQ(GetTTLMinutes(static_cast<const TagBatchPart*>(nullptr)), 0u);
  TagBatchPart p = GuidPart();
  EXPECT_EQ(GetBatchGUID(&p), "g");
  p.Reset();
  EXPECT_TRUE(p.Equal(TagBatchPart{}));

  // The path is the record's index within the schema file, which matches its position in the list
  // of registered names below.
  EXPECT_THAT(TagBatchPartSender::Descriptor().path, ElementsAre(0));
  EXPECT_THAT(TagCriteria::Descriptor().path, ElementsAre(3));
  EXPECT_THAT(APIServerResponse::Descriptor().path, ElementsAre(11));
  // Records from one schema file share that file's compressed descriptor.
  EXPECT_EQ(TagCriteria::Descriptor().gzip, ASNRange::Descriptor().gzip);

  // A local registry, filled by Start. The match is on exact order: the twelve records in schema
  // order, then the file itself.
  schema::LegacyRegistry registry;
  ASSERT_TRUE(Start(registry));
  std::vector<std::string> names;
  for (const auto& e : registry.Entries()) names.push_back(e.name);
  EXPECT_THAT(
      names,
      ElementsAre("pellum.TagBatchPartSender", "pellum.TagBatchPart", "pellum.FlexStringCriteria",
                  "pellum.TagCriteria", "pellum.TagUpsert", "pellum.TagDelete", "pellum.ASNRange",
                  "pellum.VLanRange", "pellum.PortRange", "pellum.FlexUint32Range",
                  "pellum.FlexUint64Range", "pellum.APIServerResponse", "tagging.proto"));
  // Creates a record by its registered name and decodes into it without naming the type. The three
  // bytes set the direction to "x", so the size is 3 again.
  auto rec = registry.New("pellum.TagCriteria");
  ASSERT_NE(rec, nullptr);
  ASSERT_TRUE(rec->Unmarshal(H("0A 01 78")));
  EXPECT_EQ(rec->Size(), 3u);
}

}  // namespace
}  // namespace pellum
