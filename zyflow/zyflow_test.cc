/*
 * Checks the views against the raw words of the messages they build. Many tests write through one
 * setter, read the struct back untyped through capnp::AnyStruct and compare its whole data section
 * with expected bytes, so a write that strays into a neighbouring field fails as well. The field
 * macro supplies names, setters and getters, while two hand-written tables supply offsets and
 * pointer slots, so the generated layout is held against an independent statement of it. Further
 * tests cover malformed and read-only input, adopting against copying lists, and how long views
 * stay valid.
 */
#include "zyflow/zyflow.h"

#include <capnp/any.h>
#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

namespace zyflow {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Gives a copy of the stored bytes, so a later write to the record does not show in a vector taken
// earlier. These are the bytes before a field's default is applied, unlike what the getters
// return.
std::vector<uint8_t> DataSection(const BVF& r) {
  auto d = capnp::AnyStruct::Reader(r.reader()).getDataSection();
  return {d.begin(), d.end()};
}

// For a Custom this is 24 bytes: the id at 0, the narrow values at 4, the 16-bit discriminant at
// 8, the dimension flag in byte 10 and the 64-bit value at 16.
std::vector<uint8_t> DataSection(const Custom& c) {
  auto d = capnp::AnyStruct::Reader(c.reader()).getDataSection();
  return {d.begin(), d.end()};
}

std::vector<uint8_t> ToVector(Bytes b) { return {b.begin(), b.end()}; }
// The span borrows the vector's storage, so the vector must outlive its use. The setters copy the
// bytes before they return.
Bytes AsBytes(const std::vector<uint8_t>& v) { return {v.data(), v.size()}; }

// The places of the record's fields in the data section, as the ingest service expects them.
struct Place {
  // Counted in bytes from the start of the data section; for a flag, the byte that holds its bit.
  size_t offset;
  size_t width;  // bytes; 0 for a flag
  int bit;       // bit within the byte, for a flag
};
// Offsets do not simply rise from entry to entry, because small fields fill gaps left by
// alignment: deviceId ends at 140, the 8-byte timestamp has to start at 144, and srcNextHopAs
// takes the four bytes between them. In the same way the route lengths at 173 and 174 share a word
// with the flags at 172. The last entry ends at 240, the size of the section.
const std::map<std::string, Place>& ScalarPlaces() {
  static const std::map<std::string, Place> places = {
      {"timestampNano", {0, 8, 0}},
      {"dstAs", {8, 4, 0}},
      {"dstGeo", {12, 4, 0}},
      {"dstMac", {16, 4, 0}},
      {"headerLen", {20, 4, 0}},
      {"inBytes", {24, 8, 0}},
      {"inPkts", {32, 8, 0}},
      {"inputPort", {40, 4, 0}},
      {"ipSize", {44, 4, 0}},
      {"ipv4DstAddr", {48, 4, 0}},
      {"ipv4SrcAddr", {52, 4, 0}},
      {"l4DstPort", {56, 4, 0}},
      {"l4SrcPort", {60, 4, 0}},
      {"outputPort", {64, 4, 0}},
      {"protocol", {68, 4, 0}},
      {"sampledPacketSize", {72, 4, 0}},
      {"srcAs", {76, 4, 0}},
      {"srcGeo", {80, 4, 0}},
      {"srcMac", {84, 4, 0}},
      {"tcpFlags", {88, 4, 0}},
      {"tos", {92, 4, 0}},
      {"vlanIn", {96, 4, 0}},
      {"vlanOut", {100, 4, 0}},
      {"ipv4NextHop", {104, 4, 0}},
      {"mplsType", {108, 4, 0}},
      {"outBytes", {112, 8, 0}},
      {"outPkts", {120, 8, 0}},
      {"tcpRetransmit", {128, 4, 0}},
      {"sampleRate", {132, 4, 0}},
      {"deviceId", {136, 4, 0}},
      {"timestamp", {144, 8, 0}},
      {"srcNextHopAs", {140, 4, 0}},
      {"dstNextHopAs", {152, 4, 0}},
      {"srcGeoRegion", {156, 4, 0}},
      {"dstGeoRegion", {160, 4, 0}},
      {"srcGeoCity", {164, 4, 0}},
      {"dstGeoCity", {168, 4, 0}},
      {"big", {172, 0, 0}},
      {"sampleAdj", {172, 0, 1}},
      {"ipv4DstNextHop", {176, 4, 0}},
      {"ipv4SrcNextHop", {180, 4, 0}},
      {"srcRoutePrefix", {184, 4, 0}},
      {"dstRoutePrefix", {188, 4, 0}},
      {"srcRouteLength", {173, 1, 0}},
      {"dstRouteLength", {174, 1, 0}},
      {"srcSecondAsn", {192, 4, 0}},
      {"dstSecondAsn", {196, 4, 0}},
      {"srcThirdAsn", {200, 4, 0}},
      {"dstThirdAsn", {204, 4, 0}},
      {"srcEthMac", {208, 8, 0}},
      {"dstEthMac", {216, 8, 0}},
      {"isMetric", {172, 0, 2}},
      {"appProtocol", {224, 4, 0}},
      {"platformIngestTimestampNano", {232, 8, 0}},
  };
  return places;
}

// Indexes into the pointer section. Slots 0 to 13 are each named once, matching the 14 pointers
// that a new record is checked to have.
const std::map<std::string, int>& PointerSlots() {
  static const std::map<std::string, int> slots = {
      {"srcFlowTags", 0},
      {"dstFlowTags", 1},
      {"flowTags", 2},
      {"dstBgpAsPath", 3},
      {"dstBgpCommunity", 4},
      {"srcBgpAsPath", 5},
      {"srcBgpCommunity", 6},
      {"ipv6DstAddr", 7},
      {"ipv6SrcAddr", 8},
      {"custom", 9},
      {"ipv6SrcNextHop", 10},
      {"ipv6DstNextHop", 11},
      {"ipv6SrcRoutePrefix", 12},
      {"ipv6DstRoutePrefix", 13},
  };
  return slots;
}

// One scalar field with its type erased: values travel as uint64_t, so a single loop can drive
// flags and fields of 1, 4 and 8 bytes alike.
struct ScalarField {
  std::string key;
  size_t size;
  bool is_bool;
  // Casts the value down to the field's type, so the caller passes one that fits if it wants to
  // read the same number back.
  std::function<void(BVF&, uint64_t)> set;
  std::function<uint64_t(const BVF&)> get;
};

std::vector<ScalarField> ScalarFields() {
  std::vector<ScalarField> fields;
// Expands to one entry per scalar field. The lambdas capture nothing and name that field's own
// setter and getter, so an accessor wired to the wrong field shows up as bytes in the wrong place.
#define SCALAR(type, Name, key)                                                    \
  fields.push_back({#key, sizeof(type), std::is_same_v<type, bool>,                \
                    [](BVF& r, uint64_t v) { r.Set##Name(static_cast<type>(v)); }, \
                    [](const BVF& r) { return static_cast<uint64_t>(r.Name()); }});
// Swallows the text, data and list fields, which have no scalar accessor to call.
#define NONE(...)
  ZYFLOW_BVF_FIELDS(SCALAR, NONE, NONE, NONE)
#undef SCALAR
#undef NONE
  return fields;
}

TEST(BVFTest, NewRecordIsZeroAndReadsDefaults) {
  Record r = NewBVF();
  auto any = capnp::AnyStruct::Reader(r->reader());
  // 30 data words of 8 bytes each.
  EXPECT_EQ(any.getDataSection().size(), 240u);
  EXPECT_EQ(any.getPointerSection().size(), 14u);
  // All bytes are zero although appProtocol reads as 4294967295: Cap'n Proto stores a scalar XORed
  // with its default, so a default value is stored as zero.
  EXPECT_THAT(DataSection(*r), ElementsAreArray(std::vector<uint8_t>(240, 0)));
  for (auto p : any.getPointerSection()) EXPECT_TRUE(p.isNull());

  EXPECT_EQ(r->AppProtocol(), 4294967295u);
  for (const auto& f : ScalarFields()) {
    if (f.key != "appProtocol") {
      EXPECT_EQ(f.get(*r), 0u) << f.key;
    }
  }
  EXPECT_EQ(r->SrcFlowTags(), "");
  // A null data() marks the field as absent; an empty span alone would not tell it from a present
  // but empty one.
  EXPECT_EQ(r->Ipv6SrcAddr().data(), nullptr);
  EXPECT_EQ(r->Custom().Len(), 0);
}

// Every scalar field writes exactly its own bytes (or bit), little-endian, and reads back.
TEST(BVFTest, EveryScalarFieldLandsAtItsPlace) {
  // Eight different bytes, 0x11 lowest, so a wrong byte order or width cannot pass by chance. A
  // 4-byte field gets 0x44332211, stored as 11 22 33 44, and a 1-byte field gets 0x11.
  const uint64_t pattern = 0x8877665544332211;
  auto fields = ScalarFields();
  // Together with the lookup in the loop this ties the two lists to each other: a field without a
  // place fails the lookup, and a place left without a field fails the count.
  ASSERT_EQ(fields.size(), ScalarPlaces().size());
  for (const auto& f : fields) {
    SCOPED_TRACE(f.key);
    auto it = ScalarPlaces().find(f.key);
    ASSERT_NE(it, ScalarPlaces().end());
    const Place& place = it->second;
    // A fresh record for each field, so that the comparison of all 240 bytes sees the effect of
    // one setter only.
    Record r = NewBVF();
    // A flag takes 1 because any other non-zero value would read back as 1. The 8-byte case skips
    // the mask, since shifting a 64-bit one by 64 is undefined.
    uint64_t value =
        f.is_bool ? 1 : (f.size == 8 ? pattern : pattern & ((1ull << (8 * f.size)) - 1));
    f.set(*r, value);
    EXPECT_EQ(f.get(*r), value);

    std::vector<uint8_t> want(240, 0);
    if (f.is_bool) {
      // For example sampleAdj, bit 1 of byte 172, expects 0x02 there.
      want[place.offset] = uint8_t(1u << place.bit);
    } else {
      // For appProtocol 0x44332211 becomes 0xBBCCDDEE, so the bytes expected from offset 224 are
      // EE DD CC BB.
      uint64_t stored = f.key == "appProtocol" ? value ^ 0xFFFFFFFFu : value;
      for (size_t i = 0; i < place.width; ++i) want[place.offset + i] = uint8_t(stored >> (8 * i));
    }
    EXPECT_THAT(DataSection(*r), ElementsAreArray(want));
  }
}

// The field's default is 0xFFFFFFFF, and XOR with it flips every bit: 5 is stored as 0xFFFFFFFA,
// low byte first. Writing the default itself leaves four zero bytes, the same as a field that was
// not set.
TEST(BVFTest, AppProtocolIsStoredInverted) {
  struct Case {
    uint32_t value;
    std::array<uint8_t, 4> bytes;
  };
  for (const Case& c : {Case{0, {0xFF, 0xFF, 0xFF, 0xFF}}, Case{5, {0xFA, 0xFF, 0xFF, 0xFF}},
                        Case{0xFFFFFFFF, {0, 0, 0, 0}}}) {
    Record r = NewBVF();
    r->SetAppProtocol(c.value);
    auto data = DataSection(*r);
    EXPECT_THAT(std::vector<uint8_t>(data.begin() + 224, data.begin() + 228),
                ElementsAreArray(c.bytes))
        << c.value;
    EXPECT_EQ(r->AppProtocol(), c.value);
  }
}

// The flags are big in bit 0, sampleAdj in bit 1 and isMetric in bit 2. Setting the last two gives
// 0x02 | 0x04 = 0x06, and clearing sampleAdj leaves 0x04. The route length is written in between
// to show that its byte, 173, and the flag byte do not touch each other.
TEST(BVFTest, FlagsShareByte172WithoutDisturbingEachOther) {
  Record r = NewBVF();
  r->SetSampleAdj(true);
  EXPECT_EQ(DataSection(*r)[172], 0x02);
  EXPECT_FALSE(r->Big());
  EXPECT_FALSE(r->IsMetric());
  r->SetIsMetric(true);
  EXPECT_EQ(DataSection(*r)[172], 0x06);
  r->SetSrcRouteLength(24);
  r->SetSampleAdj(false);
  auto data = DataSection(*r);
  EXPECT_EQ(data[172], 0x04);
  EXPECT_EQ(data[173], 0x18);
  EXPECT_TRUE(r->IsMetric());
  EXPECT_FALSE(r->SampleAdj());
}

// The neighbours are the flags at 172 and dstRouteLength at 174, so a write wider than one byte
// would break the comparison.
TEST(BVFTest, SrcRouteLengthWritesOnlyByte173) {
  Record r = NewBVF();
  r->SetSrcRouteLength(24);
  std::vector<uint8_t> want(240, 0);
  want[173] = 0x18;
  EXPECT_THAT(DataSection(*r), ElementsAreArray(want));
}

// Each text and data field uses its own pointer slot, and reads back what was written.
TEST(BVFTest, PointerFieldsUseTheirSlots) {
  struct Case {
    std::string key;
    std::function<void(BVF&)> set;
    std::function<std::vector<uint8_t>(const BVF&)> get;
    std::vector<uint8_t> want;
  };
  auto text = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // Sixteen different bytes, 0x20 to 0x2F, so that a shortened or reordered copy is noticed.
  std::vector<uint8_t> v6(16);
  for (int i = 0; i < 16; ++i) v6[i] = uint8_t(0x20 + i);
  std::vector<Case> cases;
// Each field gets a text made from its own key, such as "srcFlowTags-value", so reading another
// field's slot gives the wrong text. The getter lambda checks the string view and returns the raw
// bytes, which covers both accessors.
#define TEXT(Name, key)                                              \
  cases.push_back({#key, [](BVF& r) { r.Set##Name(#key "-value"); }, \
                   [](const BVF& r) {                                \
                     EXPECT_EQ(r.Name(), #key "-value");             \
                     return ToVector(r.Name##Bytes());               \
                   },                                                \
                   text(#key "-value")});
// The setter lambda refers to v6 instead of holding a copy, which works because the cases run
// while v6 is still in scope.
#define DATA(Name, key)                                             \
  cases.push_back({#key, [&](BVF& r) { r.Set##Name(AsBytes(v6)); }, \
                   [](const BVF& r) { return ToVector(r.Name()); }, v6});
#define NONE(...)
  ZYFLOW_BVF_FIELDS(NONE, TEXT, DATA, NONE)
#undef TEXT
#undef DATA
#undef NONE
  ASSERT_EQ(cases.size(), 13u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    Record r = NewBVF();
    c.set(*r);
    EXPECT_EQ(c.get(*r), c.want);
    auto pointers = capnp::AnyStruct::Reader(r->reader()).getPointerSection();
    // Exactly one slot may be set, the field's own. A key missing from the table makes at() throw,
    // which fails the test.
    for (int i = 0; i < 14; ++i)
      EXPECT_EQ(pointers[i].isNull(), i != PointerSlots().at(c.key)) << i;
    EXPECT_THAT(DataSection(*r), ElementsAreArray(std::vector<uint8_t>(240, 0)));
  }
}

TEST(BVFTest, EmptyTextIsStoredAsItsZeroByte) {
  Record r = NewBVF();
  r->SetSrcFlowTags("");
  auto p = capnp::AnyStruct::Reader(r->reader()).getPointerSection()[0];
  ASSERT_FALSE(p.isNull());
  // Text and data are both byte lists, so reading the blob as data shows the stored count with the
  // final zero, which the text reader leaves out.
  EXPECT_EQ(p.getAs<capnp::Data>().size(), 1u);  // the final zero alone
  EXPECT_EQ(r->SrcFlowTags(), "");
  EXPECT_TRUE(r->SrcFlowTagsBytes().empty());
}

TEST(BVFTest, PresentEmptyDataDiffersFromAbsent) {
  Record r = NewBVF();
  // A size of zero still allocates the blob, which sets the pointer; only the copying of bytes is
  // skipped.
  r->SetIpv6SrcAddr({});
  EXPECT_NE(r->Ipv6SrcAddr().data(), nullptr);
  EXPECT_TRUE(r->Ipv6SrcAddr().empty());
  EXPECT_EQ(r->Ipv6DstAddr().data(), nullptr);
}

// Readers of malformed pointers give empty values and never throw.
TEST(BVFTest, MalformedPointersReadEmpty) {
  // Plants pointers of the wrong kind through the untyped view, since the typed setters cannot
  // produce them, then reads them through BVF. The slots used are 0 to 2 for the flow tag texts, 7
  // for ipv6DstAddr and 9 for the custom list.
  capnp::MallocMessageBuilder message;
  auto root = message.initRoot<schema::BVF>();
  root.setDstAs(9);

  auto pointers = capnp::AnyStruct::Builder(kj::mv(root)).getPointerSection();
  // Text without its final zero: a byte list "abc" of three elements.
  pointers[0].setAs<capnp::Data>(kj::StringPtr("abc").asBytes());
  // Text and data pointing at a struct; the custom list pointing at a struct.
  pointers[1].initAs<schema::Custom>().setId(1);
  pointers[7].initAs<schema::Custom>().setId(2);
  pointers[9].initAs<schema::Custom>().setId(3);
  // Text pointing at a list of 32-bit numbers.
  pointers[2].initAs<capnp::List<uint32_t>>(2);

  // Serializing and reading back gives the views a decoded message. The reader works on the words
  // in place, so they must stay alive as long as it does.
  auto words = capnp::messageToFlatArray(message);
  capnp::FlatArrayMessageReader reader(words);
  BVF r(reader.getRoot<schema::BVF>());
  // A bad pointer spoils only its own field; the data section still reads normally.
  EXPECT_EQ(r.DstAs(), 9u);
  EXPECT_EQ(r.SrcFlowTags(), "");
  EXPECT_TRUE(r.SrcFlowTagsBytes().empty());
  EXPECT_EQ(r.DstFlowTags(), "");
  EXPECT_EQ(r.FlowTags(), "");
  // Malformed data gives the same null span as an absent field, which is why the JSON below prints
  // null and not an empty string.
  EXPECT_EQ(r.Ipv6DstAddr().data(), nullptr);
  EXPECT_EQ(r.Custom().Len(), 0);
  auto json = r.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("srcFlowTags":"","dstFlowTags":"")"));
  EXPECT_THAT(*json, ::testing::HasSubstr(R"("ipv6DstAddr":null)"));
}

TEST(BVFTest, ReadOnlyViewDropsWrites) {
  Record built = NewBVF();
  built->SetDstAs(7);
  // What makes a view writable is being made from a builder. This one is made from a reader, so it
  // drops writes even though the message under it is still being built.
  BVF view(built->reader());
  EXPECT_FALSE(view.writable());
  view.SetDstAs(8);
  view.SetSrcFlowTags("x");
  EXPECT_EQ(built->DstAs(), 7u);
  EXPECT_EQ(built->SrcFlowTags(), "");
}

TEST(CustomTest, NewCustomIsEmpty) {
  Message message;
  Custom c = NewCustom(message);
  EXPECT_EQ(c.Id(), 0u);
  // The discriminant of a zeroed struct is 0, which is uint32Val, so an untouched value cannot be
  // told from a uint32 of zero.
  EXPECT_EQ(c.Value().Which(), CUSTOMVALUE_UINT32VAL);
  EXPECT_EQ(c.Value().Uint32Val(), 0u);
  EXPECT_FALSE(c.IsDimension());
  EXPECT_EQ(c.Value().StrVal(), "");
  EXPECT_EQ(DataSection(c).size(), 24u);
}

TEST(CustomTest, NarrowMemberKeepsTheRestOfTheSharedBytes) {
  Message message;
  Custom c = NewCustom(message);
  c.Value().SetUint32Val(0x11223344);
  c.Value().SetUint8Val(7);
  EXPECT_EQ(c.Value().Which(), CUSTOMVALUE_UINT8VAL);
  EXPECT_EQ(c.Value().Which(), 6);
  EXPECT_EQ(c.Value().Uint8Val(), 7);
  // The getter ignores Which and reads all four bytes at offset 4. They held 44 33 22 11; the
  // 8-bit setter replaced only the first with 07, which reads as 0x11223307.
  EXPECT_EQ(c.Value().Uint32Val(), 0x11223307u);
  auto data = DataSection(c);
  EXPECT_THAT(std::vector<uint8_t>(data.begin() + 4, data.begin() + 10),
              ElementsAre(7, 0x33, 0x22, 0x11, 6, 0));
}

TEST(CustomTest, MembersWriteTheirDiscriminantAndPlace) {
  struct Case {
    const char* name;
    // Taken by value on purpose: a copied view still points at the same struct, so the write lands
    // in the message.
    std::function<void(CustomValue)> set;
    CustomValue_Which which;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  // Expected bytes are little-endian: 443 is 0x01BB and gives BB 01, and 1.0f has the bits
  // 0x3F800000.
  const std::vector<Case> cases = {
      {"uint32",
       [](CustomValue v) { v.SetUint32Val(0xA1B2C3D4); },
       CUSTOMVALUE_UINT32VAL,
       4,
       {0xD4, 0xC3, 0xB2, 0xA1}},
      {"float32",
       [](CustomValue v) { v.SetFloat32Val(1.0f); },
       CUSTOMVALUE_FLOAT32VAL,
       4,
       {0x00, 0x00, 0x80, 0x3F}},
      {"uint64",
       [](CustomValue v) { v.SetUint64Val(0x0102030405060708); },
       CUSTOMVALUE_UINT64VAL,
       16,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"uint16",
       [](CustomValue v) { v.SetUint16Val(443); },
       CUSTOMVALUE_UINT16VAL,
       4,
       {0xBB, 0x01}},
      {"uint8", [](CustomValue v) { v.SetUint8Val(200); }, CUSTOMVALUE_UINT8VAL, 4, {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    Custom custom = NewCustom(message);
    custom.SetId(0xCAFE);
    c.set(custom.Value());
    // Starts from zeros and fills in just the id, the discriminant and the value, so any other
    // byte a setter touches fails the test. The discriminants are all below 256, so byte 9 stays
    // zero.
    std::vector<uint8_t> want(24, 0);
    want[0] = 0xFE;
    want[1] = 0xCA;
    want[8] = uint8_t(c.which);
    std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + c.offset);
    EXPECT_THAT(DataSection(custom), ElementsAreArray(want));
    EXPECT_EQ(custom.Value().Which(), c.which);
  }
}

TEST(CustomTest, PointerMembersShareSlotZero) {
  Message message;
  Custom c = NewCustom(message);
  c.Value().SetStrVal("eth0");
  EXPECT_EQ(c.Value().Which(), CUSTOMVALUE_STRVAL);
  EXPECT_EQ(c.Value().StrVal(), "eth0");
  EXPECT_EQ(ToVector(c.Value().StrValBytes()), (std::vector<uint8_t>{'e', 't', 'h', '0'}));
  const std::vector<uint8_t> addr = {10, 0, 0, 1};
  // The second member takes over the pointer that held the text, so only the value set last can be
  // read.
  c.Value().SetAddrVal(AsBytes(addr));
  EXPECT_EQ(c.Value().Which(), CUSTOMVALUE_ADDRVAL);
  EXPECT_EQ(ToVector(c.Value().AddrVal()), addr);
}

TEST(CustomTest, DimensionFlagLeavesTheDiscriminant) {
  Message message;
  Custom c = NewCustom(message);
  c.Value().SetUint16Val(1);
  c.SetIsDimension(true);
  auto data = DataSection(c);
  EXPECT_EQ(data[8], CUSTOMVALUE_UINT16VAL);
  // The flag is bit 0 of the byte right after the 16-bit discriminant, so writing it must not
  // reach back into bytes 8 and 9.
  EXPECT_EQ(data[10], 0x01);
  EXPECT_TRUE(c.IsDimension());
}

TEST(CustomListTest, OutOfRangeIndexesGiveEmptyAndChangeNothing) {
  Message message;
  Custom_List list = NewCustomList(message, 2);
  list.At(0).SetId(1);
  list.At(1).SetId(2);
  Custom src = NewCustom(message);
  src.SetId(99);
  // One below the first index, the first index past the end, and one far outside.
  for (int i : {-1, 2, 1000}) {
    Custom c = list.At(i);
    EXPECT_EQ(c.Id(), 0u) << i;
    EXPECT_EQ(c.Value().Which(), 0) << i;
    list.Set(i, src);
    c.SetId(5);  // an empty Custom drops writes
  }
  std::vector<uint32_t> ids;
  for (const Custom& c : list.ToArray()) ids.push_back(c.Id());
  EXPECT_THAT(ids, ElementsAre(1, 2));
}

TEST(CustomListTest, WholeElementSettersWriteIdDiscriminantAndPlace) {
  struct Case {
    const char* name;
    std::function<void(Custom_List&, int)> set;
    CustomValue_Which which;
    size_t offset;
    std::vector<uint8_t> bytes;
  };
  const std::vector<Case> cases = {
      {"uint64",
       [](Custom_List& l, int i) { l.SetUint64At(i, 0xCAFE, 0x0102030405060708); },
       CUSTOMVALUE_UINT64VAL,
       16,
       {8, 7, 6, 5, 4, 3, 2, 1}},
      {"uint32",
       [](Custom_List& l, int i) { l.SetUint32At(i, 0xCAFE, 0xA1B2C3D4); },
       CUSTOMVALUE_UINT32VAL,
       4,
       {0xD4, 0xC3, 0xB2, 0xA1}},
      {"uint16",
       [](Custom_List& l, int i) { l.SetUint16At(i, 0xCAFE, 443); },
       CUSTOMVALUE_UINT16VAL,
       4,
       {0xBB, 0x01}},
      {"uint8",
       [](Custom_List& l, int i) { l.SetUint8At(i, 0xCAFE, 200); },
       CUSTOMVALUE_UINT8VAL,
       4,
       {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Message message;
    Custom_List list = NewCustomList(message, 3);
    // Writes the middle of three elements, so that spilling over in either direction would show in
    // a neighbour.
    c.set(list, 1);
    for (int i : {-1, 3}) c.set(list, i);  // outside the list: nothing
    std::vector<uint8_t> want(24, 0);
    want[0] = 0xFE;
    want[1] = 0xCA;
    want[8] = uint8_t(c.which);
    std::copy(c.bytes.begin(), c.bytes.end(), want.begin() + c.offset);
    EXPECT_THAT(DataSection(list.At(1)), ElementsAreArray(want));
    EXPECT_THAT(DataSection(list.At(0)), ElementsAreArray(std::vector<uint8_t>(24, 0)));
    EXPECT_THAT(DataSection(list.At(2)), ElementsAreArray(std::vector<uint8_t>(24, 0)));
  }
}

TEST(CustomListTest, SetDeepCopiesFromAnotherMessage) {
  Record r = NewBVF();
  Custom_List list = NewCustomList(r, 1);
  {
    Message other;
    Custom src = NewCustom(other);
    src.SetId(7);
    src.Value().SetStrVal("core-1");
    src.SetIsDimension(true);
    // The text has to be copied along with the data bytes, because the message that holds it is
    // destroyed at the end of this block.
    list.Set(0, src);
  }  // the source message is gone; the list holds its own copy
  r->SetCustom(list);
  Custom c = r->Custom().At(0);
  EXPECT_EQ(c.Id(), 7u);
  EXPECT_EQ(c.Value().Which(), CUSTOMVALUE_STRVAL);
  EXPECT_EQ(c.Value().StrVal(), "core-1");
  EXPECT_TRUE(c.IsDimension());
}

TEST(CustomListTest, SettingAnElementFromItselfKeepsIt) {
  Record r = NewBVF();
  Custom_List list = r->InitCustom(2);
  list.At(0).Value().SetStrVal("keep");
  // Set sees that source and target are the same struct and returns early; copying would overwrite
  // the text while it is being read. The next call copies between two different elements and gives
  // the second its own text.
  list.Set(0, list.At(0));
  list.Set(1, list.At(0));
  EXPECT_EQ(list.At(0).Value().StrVal(), "keep");
  EXPECT_EQ(list.At(1).Value().StrVal(), "keep");
}

TEST(CustomListTest, SetCustomAdoptsAListMadeInTheRecordsMessage) {
  Record r = NewBVF();
  Custom_List list = NewCustomList(r, 3);
  for (int i = 0; i < 3; ++i) {
    Custom c = NewCustom(r.message());
    c.SetId(100 + i);
    c.Value().SetUint64Val(1000 + i);
    list.Set(i, c);
  }
  // The list remembers the message and the slot it was made in. As that is the record's own
  // message, SetCustom takes the list out of the slot and links it in place.
  r->SetCustom(list);
  // Adopted, not copied: the record's list is the very list that was filled.
  EXPECT_EQ(capnp::AnyStruct::Reader(r->Custom().reader()[0]).getDataSection().begin(),
            capnp::AnyStruct::Reader(list.reader()[0]).getDataSection().begin());
  // Setting it again, or setting the record's own list, keeps the values.
  r->SetCustom(list);
  // The slot is empty by now, and the view from Custom() carries no home message, so the repeated
  // calls cannot adopt. They end at the check for the same list, which returns before anything is
  // cleared.
  r->SetCustom(r->Custom());
  ASSERT_EQ(r->Custom().Len(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(r->Custom().At(i).Id(), uint32_t(100 + i));
    EXPECT_EQ(r->Custom().At(i).Value().Uint64Val(), uint64_t(1000 + i));
  }
}

TEST(CustomListTest, SetCustomCopiesAnotherRecordsList) {
  Record a = NewBVF();
  Custom_List list = a->InitCustom(1);
  list.At(0).Value().SetStrVal("from-a");
  Record b = NewBVF();
  // This view has no home message, so the list and its text are deep-copied into the second
  // record's message.
  b->SetCustom(a->Custom());
  // The move assignment frees the first record's storage, so a text still shared with it would now
  // dangle.
  a = NewBVF();  // drop the first record and its message
  ASSERT_EQ(b->Custom().Len(), 1);
  EXPECT_EQ(b->Custom().At(0).Value().StrVal(), "from-a");
}

// A record holds its message and first segment behind a unique_ptr. Moving it moves only that
// pointer and the view, while the words the view refers to keep their address.
TEST(RecordTest, ViewsSurviveMovesOfTheRecord) {
  Record r = NewBVF();
  r->SetDstAs(42);
  r->SetDstBgpAsPath("65000 65001");
  std::vector<Record> records;
  records.push_back(std::move(r));
  for (int i = 0; i < 10; ++i) records.push_back(NewBVF());  // force reallocation
  EXPECT_EQ(records[0]->DstAs(), 42u);
  EXPECT_EQ(records[0]->DstBgpAsPath(), "65000 65001");
}

// The first segment has 128 words, or 1024 bytes. The path needs 5001 bytes with its final zero,
// and the list 100 elements of 4 words each, so both go into further segments. Earlier objects do
// not move when the message grows, so the path and the list view stay valid while the texts are
// added.
TEST(RecordTest, LargeRecordsGrowPastTheFirstSegment) {
  Record r = NewBVF();
  std::string path(5000, '7');
  r->SetSrcBgpAsPath(path);
  Custom_List list = r->InitCustom(100);
  for (int i = 0; i < 100; ++i) list.At(i).Value().SetStrVal("value-" + std::to_string(i));
  EXPECT_EQ(r->SrcBgpAsPath(), path);
  EXPECT_EQ(r->Custom().At(99).Value().StrVal(), "value-99");
}

}  // namespace
}  // namespace zyflow
