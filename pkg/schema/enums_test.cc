/*
 * Checks enum text and JSON decoding against generated test enums, calling the templates that look
 * up the descriptor from the enum type. The decoding cases run through one table that compares
 * success, the resulting value and the exact error text.
 */
#include "pkg/schema/enums.h"

#include <gtest/gtest.h>

#include <string>

#include "zy/schematest/legacy.pb.h"
#include "zy/schematest/order/charlie.pb.h"

namespace schema {
namespace {

namespace st = ::zy::schematest;

TEST(EnumTextTest, DeclaredNameElseDecimal) {
  EXPECT_EQ(EnumText(st::SHARING_QUOTA), "SHARING_QUOTA");
  // Neither 7 nor -3 is declared in Sampling, so the number itself is printed, sign included.
  EXPECT_EQ(EnumText(static_cast<st::Sampling>(7)), "7");
  EXPECT_EQ(EnumText(static_cast<st::Sampling>(-3)), "-3");
  // An alias number gives the first declared name.
  EXPECT_EQ(EnumText(static_cast<st::order::Colour>(1)), "COLOUR_RED");
}

TEST(UnmarshalEnumJSONTest, NamesNumbersAndErrors) {
  struct Case {
    std::string input;
    bool ok;
    int32_t want;       // the value after the call
    const char* error;  // the error text when !ok
  };
  // The limits are tested on both sides: 2147483647 passes, while 2147483648 and -2147483649 are
  // each one step too far. 1e2 equals 100 but is refused, because the parser treats an exponent as
  // a floating-point number. Undeclared numbers such as 7 are accepted, undeclared names are not.
  const Case cases[] = {
      {"\"SHARING_QUOTA\"", true, 1, ""},
      {"\"SAMPLING_HALF\"", true, 2, ""},
      {"7", true, 7, ""},
      {"-1", true, -1, ""},
      {" 2 ", true, 2, ""},
      {"2147483647", true, 2147483647, ""},
      {"\"NOT_DECLARED\"", false, 9,
       "invalid value for enum zy.schematest.Sampling: \"NOT_DECLARED\""},
      {"\"SHARING_QUOTA", false, 9,
       "invalid input for enum zy.schematest.Sampling: \"SHARING_QUOTA"},
      {"\"A\" \"B\"", false, 9, "invalid input for enum zy.schematest.Sampling: \"A\" \"B\""},
      {"true", false, 9, "invalid input for enum zy.schematest.Sampling: true"},
      {"", false, 9, "invalid input for enum zy.schematest.Sampling: "},
      {"1.5", false, 9, "invalid input for enum zy.schematest.Sampling: 1.5"},
      {"1e2", false, 9, "invalid input for enum zy.schematest.Sampling: 1e2"},
      {"2147483648", false, 9, "invalid input for enum zy.schematest.Sampling: 2147483648"},
      {"-2147483649", false, 9, "invalid input for enum zy.schematest.Sampling: -2147483649"},
      {"null", false, 9, "invalid input for enum zy.schematest.Sampling: null"},
      {"SHARING_QUOTA", false, 9, "invalid input for enum zy.schematest.Sampling: SHARING_QUOTA"},
  };
  for (const Case& c : cases) {
    // Starts at 9, which no successful case produces, so finding 9 afterwards proves that a failed
    // call left the target alone.
    st::Sampling target = static_cast<st::Sampling>(9);
    auto result = UnmarshalEnumJSON(c.input, &target);
    EXPECT_EQ(result.has_value(), c.ok) << c.input;
    EXPECT_EQ(static_cast<int32_t>(target), c.want) << c.input;
    // The error may only be read when there is one; a wrong success has already been reported
    // above.
    if (!c.ok && !result.has_value()) {
      EXPECT_EQ(result.error().What(), c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace schema
