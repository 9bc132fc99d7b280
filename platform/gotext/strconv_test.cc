/*
 * Runs the three parsers over tables of texts and compares either the parsed number or the whole
 * error text. The cases sit on both sides of the range limits for a given bit count, and beside
 * them are malformed texts that must be told apart from numbers that are too large.
 */
#include "platform/gotext/strconv.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::gotext {
namespace {

// The largest value of each width parses and the next one is out of range: 255 and 256 for 8 bits.
// A sign or a blank is a syntax error.
TEST(StrconvTest, ParseUint) {
  struct Case {
    std::string text;
    int bits;
    uint64_t want;
    std::string error;  // empty: parses
  } cases[] = {
      {"0", 8, 0, ""},
      {"255", 8, 255, ""},
      {"256", 8, 0, "strconv.ParseUint: parsing \"256\": value out of range"},
      {"4294967295", 32, 4294967295u, ""},
      {"4294967296", 32, 0, "strconv.ParseUint: parsing \"4294967296\": value out of range"},
      {"18446744073709551615", 64, UINT64_MAX, ""},
      {"18446744073709551616", 64, 0,
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"x", 8, 0, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"", 32, 0, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"+1", 32, 0, "strconv.ParseUint: parsing \"+1\": invalid syntax"},
      {" 1", 32, 0, "strconv.ParseUint: parsing \" 1\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseUint(c.text, c.bits);
    if (c.error.empty()) {
      // ASSERT leaves the test at the first failure, so `*got` is not read from a failed result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

// Signed ranges reach one further below zero: with 8 bits -128 parses and -129 does not. A sign
// without digits is a syntax error.
TEST(StrconvTest, ParseInt) {
  struct Case {
    std::string text;
    int bits;
    int64_t want;
    std::string error;
  } cases[] = {
      {"-5", 64, -5, ""},
      {"+7", 64, 7, ""},
      {"9223372036854775807", 64, INT64_MAX, ""},
      {"-9223372036854775808", 64, INT64_MIN, ""},
      {"9223372036854775808", 64, 0,
       "strconv.ParseInt: parsing \"9223372036854775808\": value out of range"},
      {"-129", 8, 0, "strconv.ParseInt: parsing \"-129\": value out of range"},
      {"-128", 8, -128, ""},
      {"a", 64, 0, "strconv.ParseInt: parsing \"a\": invalid syntax"},
      {"-", 64, 0, "strconv.ParseInt: parsing \"-\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseInt(c.text, c.bits);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

TEST(StrconvTest, AtoiNamesItselfInItsErrors) {
  EXPECT_EQ(Atoi("-42").value(), -42);
  EXPECT_EQ(Atoi("+42").value(), 42);
  EXPECT_EQ(Atoi("x").error().What(), "strconv.Atoi: parsing \"x\": invalid syntax");
  // One above INT64_MAX, so the range error has to carry the Atoi name as well.
  EXPECT_EQ(Atoi("9223372036854775808").error().What(),
            "strconv.Atoi: parsing \"9223372036854775808\": value out of range");
}

}  // namespace
}  // namespace platform::gotext
