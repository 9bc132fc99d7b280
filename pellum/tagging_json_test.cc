/*
 * Pins the exact JSON text the tag records produce and the way the service's answers are read. The
 * writing tests compare whole strings, so key order, escaping and omitted members are checked
 * together. The reading tests run tables of accepted and rejected inputs, comparing the fields or
 * the error text. Messages worded by the JSON library are matched just by their beginning.
 */
#include "pellum/tagging_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace pellum {
namespace {

// Covers the three rules for leaving a member out: text is always written, 0 is dropped, and a
// list without elements is dropped.
TEST(TaggingJsonTest, CriteriaKeysInFieldOrderAndOmittedWhenEmpty) {
  struct Case {
    const char* name;
    TagCriteria criteria;
    std::string want;
  };
  // Filled in the reverse of the table's order, so the expected text can only come from walking
  // the table.
  TagCriteria many;
  many.DeviceSubtypeRegexes = {{"nokialayer2"}};
  many.Str17 = {{{"prefix", "p"}}};
  many.Inet00 = {{"10.0.0.0/8"}};
  many.Int01 = {{"2"}};
  many.Int00 = {{"1", "5-9"}};
  many.Int6400 = {{"64"}};
  // The second element is wholly empty yet must still be written: omission applies to members of
  // the criteria, not to list elements.
  many.Str00 = {{{"exact", "x"}, {"", ""}}};
  many.NextHopIPAddresses = {{"10.0.0.1"}};
  many.DeviceNameRegexes = {{"r1"}};
  many.TCPFlags = 2;
  many.Protocols = {{6, 17}};
  many.PortRanges = std::vector<std::string>{};  // present but empty: left out
  many.Direction = "src";
  TagCriteria flags;
  flags.TCPFlags = 255;
  const Case cases[] = {
      {"empty", TagCriteria{}, R"({"direction":""})"},
      {"tcp flags", flags, R"({"direction":"","tcp_flags":255})"},
      {"many", many,
       R"({"direction":"src","protocol":[6,17],"tcp_flags":2,"device_name":["r1"],)"
       R"("nexthop":["10.0.0.1"],"str00":[{"action":"exact","value":"x"},{"action":"","value":""}],)"
       R"("int64_00":["64"],"int00":["1","5-9"],"int01":["2"],"inet_00":["10.0.0.0/8"],)"
       R"("str17":[{"action":"prefix","value":"p"}],"device_subtype":["nokialayer2"]})"},
  };
  for (const Case& c : cases) EXPECT_EQ(MarshalJSON(c.criteria), c.want) << c.name;
}

TEST(TaggingJsonTest, EveryCriteriaKeyOnce) {
  // The table gives all 70 members, each key once, Direction first.
  std::set<std::string_view> keys;
  for (const auto& f : kTagCriteriaFields) keys.insert(f.key);
  // The array has 70 slots, so 70 distinct keys leave no room for a duplicate.
  EXPECT_EQ(keys.size(), 70u);
  EXPECT_EQ(kTagCriteriaFields.front().key, "direction");
  // Missing entries would leave empty slots at the end of the array, so the last key also shows
  // that the table is full.
  EXPECT_EQ(kTagCriteriaFields.back().key, "device_subtype");
}

// An upsert keeps the difference between no list and an empty list, unlike the lists inside a
// criteria.
TEST(TaggingJsonTest, UpsertStringsAndCriteriaList) {
  TagUpsert absent{"v", std::nullopt};
  EXPECT_EQ(MarshalJSON(absent), R"({"value":"v","criteria":null})");
  TagUpsert empty{"v", std::vector<TagCriteria>{}};
  EXPECT_EQ(MarshalJSON(empty), R"({"value":"v","criteria":[]})");

  TagUpsert escaped{"<a>&\t\x01\xff é\u2028\"\\/", std::vector<TagCriteria>{{}}};
  EXPECT_EQ(MarshalJSON(escaped), R"({"value":"\u003ca\u003e\u0026\t\u0001\ufffd é\u2028\"\\/",)"
                                  R"("criteria":[{"direction":""}]})");
  EXPECT_EQ(MarshalJSON(FlexStringCriteria{}), R"({"action":"","value":""})");
}

TEST(TaggingJsonTest, SenderAndCustomDimension) {
  EXPECT_EQ(MarshalJSON(TagBatchPartSender{}), "{}");
  // The two members before it are skipped, so host_name must not start with a comma.
  EXPECT_EQ(MarshalJSON(TagBatchPartSender{"", "", "h"}), R"({"host_name":"h"})");
  EXPECT_EQ(MarshalJSON(TagBatchPartSender{"a", "b", "c"}),
            R"({"service_name":"a","service_instance":"b","host_name":"c"})");
  CustomDimension d{0, "Source SAP Description", "tv_src_sap", "string", true, true};
  EXPECT_EQ(MarshalJSON(d),
            R"({"id":0,"display_name":"Source SAP Description","name":"tv_src_sap",)"
            R"("type":"string","is_bulk":true,"internal":true})");
  // Empty text and false are written for a dimension, and the id may be negative.
  EXPECT_EQ(MarshalJSON(CustomDimension{-5, "", "", "", false, false}),
            R"({"id":-5,"display_name":"","name":"","type":"","is_bulk":false,"internal":false})");
}

TEST(TaggingJsonTest, ReadsServerResponses) {
  struct Case {
    std::string_view in;
    APIServerResponse want;
  };
  const Case cases[] = {
      {R"({"guid":"G-1","message":"m"})", {"G-1", "m", ""}},
      {R"({"GUID":"X","Error":"e"})", {"X", "", "e"}},
      {R"({"Guid":"a","guid":"b"})", {"b", "", ""}},  // both select guid; the last wins
      {R"({"guid":"b","GUID":"a"})", {"a", "", ""}},
      {R"({"guid":null,"message":"m"})", {"", "m", ""}},
      {R"({"other":[1,{"x":2}],"guid":"g"})", {"g", "", ""}},
      {R"( {"guid":"\u0041\n\ud83d\ude00"} )", {"A\n\xf0\x9f\x98\x80", "", ""}},
      {"null", {}},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalAPIServerResponse(c.in);
    // Has to be an ASSERT, because the lines below read through r.
    ASSERT_TRUE(r) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->GUID, c.want.GUID) << c.in;
    EXPECT_EQ(r->Message, c.want.Message) << c.in;
    EXPECT_EQ(r->Error, c.want.Error) << c.in;
  }
}

// Blank input, wrong types, trailing text, a second value and cut-off text each fail. The
// wrong-type rows name either the field or, for the outermost value, the record type.
TEST(TaggingJsonTest, RejectsMalformedAnswers) {
  struct Case {
    std::string_view in;
    std::string want;  // the whole text, or a part of it for the parser's own messages
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n", "unexpected end of JSON input"},
      {R"({"guid":5})",
       "json: cannot unmarshal number into field APIServerResponse.guid of type string"},
      {R"({"message":{}})",
       "json: cannot unmarshal object into field APIServerResponse.message of type string"},
      {"[]", "json: cannot unmarshal array into value of type APIServerResponse"},
      {R"("guid")", "json: cannot unmarshal string into value of type APIServerResponse"},
      {R"({"guid":"g"} x)", "json: parse error"},
      {R"({"guid":"g"}{})", "json: parse error"},
      {R"({"guid":"g")", "json: parse error"},
      {"<html>", "json: parse error"},
  };
  for (const Case& c : cases) {
    auto r = UnmarshalAPIServerResponse(c.in);
    ASSERT_FALSE(r) << c.in;
    // Parser messages go on with a position and details that belong to the library, so the rows
    // give just their start.
    EXPECT_THAT(r.error().What(), ::testing::StartsWith(c.want)) << c.in;
  }
}

TEST(TaggingJsonTest, ReadsDimensionLists) {
  // Combines a null element, a key in capitals and a null member in one list.
  auto l = UnmarshalCustomDimensionList(
      R"({"customDimensions":[null,{"name":"tv_dst_sap","id":7,"IS_BULK":true,"internal":null}]})");
  ASSERT_TRUE(l) << l.error().What();
  ASSERT_TRUE(l->Dimensions);
  ASSERT_EQ(l->Dimensions->size(), 2u);
  // The null keeps its place as an empty optional, so the real dimension stays at index 1.
  EXPECT_FALSE((*l->Dimensions)[0]);
  ASSERT_TRUE((*l->Dimensions)[1]);
  EXPECT_EQ((*l->Dimensions)[1]->Name, "tv_dst_sap");
  EXPECT_EQ((*l->Dimensions)[1]->ID, 7);
  EXPECT_TRUE((*l->Dimensions)[1]->IsBulk);
  EXPECT_FALSE((*l->Dimensions)[1]->IsInternal);

  // A missing key, a null member and a null document each leave the list absent rather than empty.
  for (std::string_view none : {"{}", R"({"customDimensions":null})", "null"}) {
    auto n = UnmarshalCustomDimensionList(none);
    ASSERT_TRUE(n) << none;
    EXPECT_FALSE(n->Dimensions) << none;
  }
  // 1.5 and 9223372036854775808, which is 2^63 and one above the int64 maximum, are quoted in the
  // message, while a string is named by its type alone. An error inside an element names the
  // CustomDimension field, not the list.
  const std::pair<std::string_view, std::string> bad[] = {
      {R"({"customDimensions":{}})",
       "json: cannot unmarshal object into field CustomDimensionList.customDimensions of type "
       "[]*pellum.CustomDimension"},
      {R"({"customDimensions":[1]})",
       "json: cannot unmarshal number into field CustomDimensionList.customDimensions of type "
       "pellum.CustomDimension"},
      {R"({"customDimensions":[{"id":1.5}]})",
       "json: cannot unmarshal number 1.5 into field CustomDimension.id of type int64"},
      {R"({"customDimensions":[{"id":9223372036854775808}]})",
       "json: cannot unmarshal number 9223372036854775808 into field CustomDimension.id of type "
       "int64"},
      {R"({"customDimensions":[{"id":"1"}]})",
       "json: cannot unmarshal string into field CustomDimension.id of type int64"},
      {R"({"customDimensions":[{"is_bulk":"yes"}]})",
       "json: cannot unmarshal string into field CustomDimension.is_bulk of type bool"},
  };
  for (const auto& [in, want] : bad) {
    auto r = UnmarshalCustomDimensionList(in);
    ASSERT_FALSE(r) << in;
    // These messages are built by the reader itself, so the whole text is compared.
    EXPECT_EQ(r.error().What(), want) << in;
  }
}

}  // namespace
}  // namespace pellum
