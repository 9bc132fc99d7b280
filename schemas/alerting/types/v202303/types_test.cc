/*
 * Checks the wire bytes of the filter and sorting messages against hand-written hex. A table of
 * fill functions sets up one filter per case, and the serialized result goes through Hex for
 * comparison. Two further tests start from raw bytes instead, to show what decoding keeps.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvex/alerting/types/v202303/types.pb.h"

namespace schemas::alerting::types::v202303 {
namespace {

namespace pb = ::tarvex::alerting::types::v202303;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(AttributeFilterWireTest, SetOneofMembersAreWrittenEvenWhenZero) {
  struct Case {
    const char* name;
    void (*fill)(pb::AttributeFilter*);
    const char* hex;
  };
  // not lies outside the oneof, so false is left out, while members of the oneof are written with
  // zero or empty values.
  const Case cases[] = {
      {"empty=false", [](pb::AttributeFilter* f) { f->set_empty(false); }, "10 00"},
      {"equals=\"\"", [](pb::AttributeFilter* f) { f->set_equals(""); }, "1A 00"},
      {"in={}", [](pb::AttributeFilter* f) { f->mutable_in(); }, "3A 00"},
      {"not=false", [](pb::AttributeFilter* f) { f->set_not_(false); }, ""},
      {"any then equals",
       [](pb::AttributeFilter* f) {
         // equals replaces any, but not survives: 08 01 is not, and 1A 01 78 is equals with x.
         f->set_any(true);
         f->set_not_(true);
         f->set_equals("x");
       },
       "08 01 1A 01 78"},
  };
  for (const Case& c : cases) {
    pb::AttributeFilter f;
    c.fill(&f);
    EXPECT_EQ(Hex(f.SerializeAsString()), c.hex) << c.name;
  }
}

TEST(AttributeFilterWireTest, EmptyInDecodesAsSet) {
  pb::AttributeFilter f;
  // The length 2 is needed because the string has a zero byte, where a plain C string would end.
  ASSERT_TRUE(f.ParseFromString(std::string("\x3a\x00", 2)));
  EXPECT_EQ(f.value_case(), pb::AttributeFilter::kIn);
  EXPECT_EQ(f.in().values_size(), 0);
}

TEST(SeverityWireTest, UndeclaredNumberSurvivesARoundTrip) {
  pb::SortingField field;
  // Field 2 (order) with the undeclared SortOrder 7, and a proto3 enum keeps it as is.
  ASSERT_TRUE(field.ParseFromString(std::string("\x10\x07", 2)));
  EXPECT_EQ(static_cast<int>(field.order()), 7);
  EXPECT_EQ(Hex(field.SerializeAsString()), "10 07");
}

}  // namespace
}  // namespace schemas::alerting::types::v202303
