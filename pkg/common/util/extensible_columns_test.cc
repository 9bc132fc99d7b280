/*
 * Runs both JSON loaders of the custom-column set on inline documents and checks what they keep,
 * log and reject. The documents mix column names that are in the name-to-id map with names that
 * are not, and the resulting set is then asked by field, by id and by label. Log output goes to an
 * in-memory writer, so a test can compare whole lines. Expected errors are spelled out in their Go
 * wording, so a change of text in a loader shows up here.
 */
#include "pkg/common/util/extensible_columns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// gtest builds a new fixture for each test, so captured lines do not carry over from one test to
// the next; within a test they add up until cleared.
class ExtensibleColumnsTest : public ::testing::Test {
 protected:
  std::shared_ptr<platform::zlog::StringWriter> out_ =
      std::make_shared<platform::zlog::StringWriter>();
  // Built from out_, so it must stay declared after it: members are initialised in declaration
  // order.
  platform::zlog::Logger log_{out_};
  CustomColumnMap columns_{{"c_mpls_label", 501}, {"c_mpls_exp", 502}, {"c_app", 503}};
};

TEST_F(ExtensibleColumnsTest, NewFormLoadsFiltersAndIndexes) {
  // The second object writes its keys in other letter cases, the third names a column outside the
  // map, and the last uses the struct's member names as keys, with a ColumnId of 7 that must give
  // way to the map's 503.
  auto set = NewExtensibleColumnSetFromJson(R"([
    {"dimension_label":"MPLS label","custom_column":"c_mpls_label","original_type":"unsigned32",
     "enterprise":0,"element_id":70,"metadata":{"bitfield":"0:20","metric_type":"gauge"}},
    {"Dimension_Label":"MPLS exp","CUSTOM_COLUMN":"c_mpls_exp","enterprise":0,"element_id":70,
     "metadata":{"bitfield":"20:23"}},
    {"dimension_label":"gone","custom_column":"not_in_map","enterprise":9,"element_id":1},
    {"Label":"app","ColumnName":"c_app","Enterprise":29305,"Field":12,"ColumnId":7}
  ])",
                                            columns_, log_);
  ASSERT_TRUE(set.has_value()) << set.error().What();
  const auto& s = **set;
  const auto& both = s.ColumnsByField(0, 70);
  // Both columns share enterprise 0 and element 70, so neither may replace the other, and the
  // checks below rely on input order.
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[0].Label, "MPLS label");
  EXPECT_TRUE(both[0].Bitfield);
  EXPECT_EQ(both[0].Low, 0);
  EXPECT_EQ(both[0].High, 20);
  EXPECT_EQ(both[0].MetricType, "gauge");
  EXPECT_EQ(both[1].Low, 20);
  EXPECT_EQ(both[1].High, 23);
  // With two columns on this field the first one loaded answers: 501, not 502.
  EXPECT_EQ(s.LookupColumn(0, 70), std::make_pair(501u, true));
  EXPECT_EQ(s.LookupColumn(9, 1), std::make_pair(0u, false));
  EXPECT_EQ(s.LookupColumnByName("gone"), std::make_pair(0u, false));
  EXPECT_EQ(s.LookupColumnByName("app"), std::make_pair(503u, true));  // id from the map
  EXPECT_EQ(s.ColumnById(502).Label, "MPLS exp");
  EXPECT_EQ(s.ColumnById(999).Label, "");
  EXPECT_EQ(s.AllColumns().size(), 3u);
  // The logged number counts kept columns: three here, although they carry only two enterprise
  // numbers, 0 and 29305.
  EXPECT_THAT(out_->Lines(),
              ElementsAre(R"({"l":"info","m":"Loading extensible columns, 3 ENT ids found"})"));
}

TEST_F(ExtensibleColumnsTest, BadBitfieldsAreLoggedAndColumnsKept) {
  struct Case {
    std::string metadata;
    std::string line;  // the logged line
  };
  // An empty line means no complaint is expected, as for 20:0, whose low bound lies above its high
  // one. In 0:256 only the second half fails, because 256 does not fit 8 bits, so the first half's
  // error prints as nil. The "error" key appears only when a number fails to parse; a wrong count
  // of parts or a value that is not a string gives a message alone.
  const Case cases[] = {
      {R"({"bitfield":"20:0"})", ""},
      {R"({"bitfield":"0:256"})",
       R"({"l":"error","error":"strconv.ParseUint: parsing \"256\": value out of range",)"
       R"("m":"found invalid bitfield value 0:256 for extensible column X: <nil>, )"
       R"(strconv.ParseUint: parsing \"256\": value out of range"})"},
      {R"({"bitfield":"a:b"})",
       R"({"l":"error","error":"strconv.ParseUint: parsing \"a\": invalid syntax\n)"
       R"(strconv.ParseUint: parsing \"b\": invalid syntax","m":"found invalid bitfield value )"
       R"(a:b for extensible column X: strconv.ParseUint: parsing \"a\": invalid syntax, )"
       R"(strconv.ParseUint: parsing \"b\": invalid syntax"})"},
      {R"({"bitfield":"0-20"})",
       R"({"l":"error","m":"found invalid bitfield value 0-20 for extensible column X"})"},
      {R"({"bitfield":"1:2:3"})",
       R"({"l":"error","m":"found invalid bitfield value 1:2:3 for extensible column X"})"},
      {R"({"bitfield":20})",
       R"({"l":"error","m":"found non-string bitfield 20 (float64) for extensible column X"})"},
      {R"({"metric_type":true})",
       R"({"l":"error","m":"found non-string metric_type true (bool) for extensible column X"})"},
  };
  for (const Case& c : cases) {
    // Drops the previous case's lines, which would otherwise upset the count below.
    out_->Clear();
    // The column is not in the map: its metadata is still read and logged.
    auto set = NewExtensibleColumnSetFromJson(
        R"([{"dimension_label":"X","custom_column":"nope","metadata":)" + c.metadata + "}]",
        columns_, log_);
    ASSERT_TRUE(set.has_value()) << c.metadata;
    auto lines = out_->Lines();
    // The closing "Loading" line is always expected; a complaint adds one line before it.
    ASSERT_EQ(lines.size(), c.line.empty() ? 1u : 2u) << c.metadata;
    if (!c.line.empty()) {
      EXPECT_EQ(lines[0], c.line);
    }
    EXPECT_THAT(lines.back(), HasSubstr("Loading extensible columns, 0 ENT ids found"));
  }
  // The same kind of bad bitfield on a column that is in the map: the column stays, with Bitfield
  // left false.
  auto kept = NewExtensibleColumnSetFromJson(
      R"([{"dimension_label":"X","custom_column":"c_app","metadata":{"bitfield":"0-20"}}])",
      columns_, log_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE((*kept)->ColumnById(503).Bitfield);
  EXPECT_EQ((*kept)->ColumnById(503).Label, "X");
}

TEST_F(ExtensibleColumnsTest, OldFormFillsOnlyTheFieldIndex) {
  // Enterprise 8 has no name in the map and element 71 of enterprise 0 has none either, so two
  // columns remain.
  auto set = ExtensibleColumnSetFromOldJson(
      R"({"0":{"70":"c_mpls_label","71":"absent"},"29305":{"12":"c_app"},"8":{"1":"absent"}})",
      columns_, log_);
  ASSERT_TRUE(set.has_value()) << set.error().What();
  EXPECT_EQ((*set)->LookupColumn(0, 70), std::make_pair(501u, true));
  EXPECT_EQ((*set)->LookupColumn(29305, 12), std::make_pair(503u, true));
  EXPECT_EQ((*set)->LookupColumn(0, 71), std::make_pair(0u, false));
  // c_app was loaded, as the field lookup above shows, yet the name and id lookups find nothing in
  // a set of the old form.
  EXPECT_EQ((*set)->LookupColumnByName("c_app"), std::make_pair(0u, false));
  EXPECT_EQ((*set)->ColumnById(501).ColumnName, "");
  EXPECT_THAT(out_->Text(), HasSubstr("Loading extensible columns, 2 ENT ids found"));
}

TEST_F(ExtensibleColumnsTest, MalformedInputFailsTheLoad) {
  struct Case {
    bool old_form;
    std::string json;
    std::string error;
  };
  // The numbers sit just past or well past their types: 65536 and 70000 for 16 bits, 4294967296 (2
  // to the 32nd) for 32 bits. That last key fails even though its inner object is empty.
  const Case cases[] = {
      {true, R"({"x":{"1":"a"}})", "json: cannot unmarshal number x into Go value of type uint32"},
      {true, R"({"0":{"70000":"a"}})",
       "json: cannot unmarshal number 70000 into Go value of type uint16"},
      {true, R"({"4294967296":{}})",
       "json: cannot unmarshal number 4294967296 into Go value of type uint32"},
      {true, R"({"0":{"1":5}})", "json: cannot unmarshal float64 into Go value of type string"},
      {true, "[1]",
       "json: cannot unmarshal []interface {} into Go value of type map[uint32]map[uint16]string"},
      {false, R"([{"enterprise":"x"}])",
       "json: cannot unmarshal string into Go struct field ExtensibleColumn.Enterprise of type "
       "uint32"},
      {false, R"([{"element_id":65536}])",
       "json: cannot unmarshal number 65536 into Go struct field ExtensibleColumn.Field of type "
       "uint16"},
      {false, R"({"a":1})",
       "json: cannot unmarshal map[string]interface {} into Go value of type "
       "[]util.ExtensibleColumn"},
      {false, "[", ""},
  };
  for (const Case& c : cases) {
    auto set = c.old_form ? ExtensibleColumnSetFromOldJson(c.json, columns_, log_)
                          : NewExtensibleColumnSetFromJson(c.json, columns_, log_);
    ASSERT_FALSE(set.has_value()) << c.json;
    // An empty error, used for the truncated document, asks only that the load fails and leaves
    // the parser's wording open.
    if (!c.error.empty()) {
      EXPECT_EQ(set.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace common::util
