/*
 * Pins the exact output of the three value printers with tables of inputs and expected text. Each
 * row gets a fresh string, since the printers append and a shared one would carry earlier rows
 * along. Finite floats are also parsed back, so notation and round trip are both checked.
 * Non-finite floats have their own test, because there the output must stay untouched.
 */
#include "zyflow/json_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

namespace zyflow {
namespace {

TEST(AppendJSONStringTest, EscapesAsAJSONEncoderDoes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\x7f/", "\"\x7f/\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},                              // cut short
      {"\xc0\x80", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82x", R"("\ufffd\ufffdx")"},                    // bad continuation
      {"\xf0\x9f\x98\x80\xff<", "\"\xf0\x9f\x98\x80\\ufffd\\u003c\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(out, c.in);
    EXPECT_EQ(out, c.want) << "input: " << c.in;
  }
}

TEST(AppendBase64Test, StandardAlphabetWithPadding) {
  struct Case {
    std::vector<uint8_t> in;
    std::string want;
  };
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  // The rows cover remainders of zero, one and two bytes. FF FE is padded to the bits 111111
  // 111111 111000, that is 63, 63 and 56, which gives "//4" and one '='.
  const std::vector<Case> cases = {
      {bytes(""), ""},
      {bytes("f"), "Zg=="},
      {bytes("fo"), "Zm8="},
      {bytes("foo"), "Zm9v"},
      {bytes("foob"), "Zm9vYg=="},
      {bytes("fooba"), "Zm9vYmE="},
      {bytes("foobar"), "Zm9vYmFy"},
      {{0xFF, 0xFE}, "//4="},
      {{0xFB, 0xFF}, "+/8="},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "IAENuAAAAAAAAAAAAAAAAQ=="},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendBase64(out, c.in);
    EXPECT_EQ(out, c.want);
  }
}

TEST(AppendFloat32Test, ShortestRoundTripForm) {
  struct Case {
    float in;
    std::string want;
  };
  // 0.00123f shows the fixed layout: its digits are 123 with exponent -3, so the point position is
  // -2 and two zeros go between "0." and the digits.
  const std::vector<Case> cases = {
      {0.0f, "0"},
      {-0.0f, "-0"},
      {1.5f, "1.5"},
      {0.1f, "0.1"},
      {100.0f, "100"},
      {0.00123f, "0.00123"},
      {-2.75f, "-2.75"},
      {16777216.0f, "16777216"},
      {123456.789f, "123456.79"},
      {1e-6f, "0.000001"},            // at the threshold: still fixed
      {9.999999e-7f, "9.999999e-7"},  // just below it
      {1e-7f, "1e-7"},
      {-2.5e-10f, "-2.5e-10"},
      {1e20f, "100000000000000000000"},
      {1e21f, "1e+21"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {std::numeric_limits<float>::min(), "1.1754944e-38"},
      {std::numeric_limits<float>::denorm_min(), "1e-45"},
  };
  for (const auto& c : cases) {
    std::string out;
    ASSERT_TRUE(AppendFloat32(out, c.in)) << c.want;
    EXPECT_EQ(out, c.want);
    // Float equality treats -0 and 0 as equal, so the sign of zero is checked by the text
    // comparison alone.
    EXPECT_EQ(std::strtof(out.c_str(), nullptr), c.in) << out;  // reads back to the same float
  }
}

TEST(AppendFloat32Test, RefusesValuesJSONCannotCarry) {
  for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                  -std::numeric_limits<float>::infinity()}) {
    // Starting from non-empty text shows that a refusal neither appends nor clears.
    std::string out = "x";
    EXPECT_FALSE(AppendFloat32(out, f));
    EXPECT_EQ(out, "x");
  }
}

}  // namespace
}  // namespace zyflow
