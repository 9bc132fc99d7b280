/*
 * Checks duration formatting and parsing against fixed tables that pair texts with nanosecond
 * counts. One table runs in both directions, so a row pins the printed form and also the reading
 * of that form. The other tables feed the parser alone: one adds spellings the formatter would not
 * print, the other holds rejected texts with their complete messages. Rows at the edges of the
 * 64-bit range appear in all three tables.
 */
#include "platform/gotext/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace platform::gotext {
namespace {

using std::chrono::nanoseconds;
using namespace std::chrono_literals;

// 2^63 - 1 nanoseconds is 9223372036.854775807 seconds, which is the 2562047h47m16.854775807s row
// below.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// The magnitude here is 2^63, one more than kMax, so it has no positive counterpart in 64 signed
// bits. Its rows fail if either direction simply negates the count or accumulates a positive
// signed value.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Shared by the canonical table and the accepted-forms table.
struct Case {
  std::string text;
  // Coarser integer literals such as 1500ms convert implicitly because nothing is lost. A literal
  // like 1.5s has a floating-point count and would not convert, hence the whole-number spellings
  // in the tables.
  nanoseconds d;
};

// Each of these is both the text FormatDuration gives and one ParseDuration reads back.
const Case kCanonical[] = {
    {"0s", 0ns},
    {"1ns", 1ns},
    {"500ns", 500ns},
    {"999ns", 999ns},
    {"1\u00b5s", 1us},
    {"1.1\u00b5s", 1100ns},
    {"2\u00b5s", 2us},
    {"999.999\u00b5s", 999999ns},
    {"1ms", 1ms},
    {"1.000001ms", 1000001ns},
    {"2.2ms", 2200us},
    {"999.999999ms", 999999999ns},
    {"1s", 1s},
    {"1.5s", 1500ms},
    {"3.3s", 3300ms},
    {"59.999999999s", 59999999999ns},
    {"1m0s", 1min},
    {"4m5s", 4min + 5s},
    {"4m5.001s", 4min + 5001ms},
    {"8m0.000000001s", 8min + 1ns},
    {"20m0s", 20min},
    {"1h0m0s", 1h},
    {"5h6m7.001s", 5h + 6min + 7001ms},
    {"25h1m1s", 25h + 1min + 1s},
    {"-1ns", -1ns},
    {"-1.5s", -1500ms},
    {"-20m0s", -20min},
    {"2562047h47m16.854775807s", nanoseconds(kMax)},
    {"-2562047h47m16.854775808s", nanoseconds(kMin)},
};

// A mismatch doesn't stop the loop, so one run reports all wrong rows; the raw count identifies
// the row.
TEST(FormatDurationTest, GoNotation) {
  for (const auto& c : kCanonical) EXPECT_EQ(FormatDuration(c.d), c.text) << c.d.count();
}

// Parses the table's text rather than the output of FormatDuration, so a formatting mistake cannot
// hide a matching parsing mistake.
TEST(ParseDurationTest, ReadsFormattedText) {
  for (const auto& c : kCanonical) {
    auto got = ParseDuration(c.text);
    // Must be an ASSERT: the next line dereferences the result. The streamed error() is evaluated
    // only when the check fails, which is when an error exists.
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
    EXPECT_EQ(*got, c.d) << c.text;
  }
}

// Covers optional signs, a missing digit on one side of the point, trailing zeros, units in free
// order ("10.5s4m") and both spellings of the micro prefix.
TEST(ParseDurationTest, AcceptedForms) {
  // Some rows constrain the arithmetic. 9007199254740993 is 2^53 + 1, which a double cannot hold,
  // so whole numbers need integer arithmetic. The 0.333...h row is exactly a tiny part of a
  // nanosecond short of 20 minutes, yet 20 minutes is expected, so cutting off the exact product
  // would come out 1ns low.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"+0", 0ns},
      {"0s", 0ns},
      {"+5s", 5s},
      {"5.0s", 5s},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"1.0040s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},  // micro sign
      {"12\u03bcs", 12us},  // Greek small mu
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"52763797000ns", 52763797000ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((std::int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(kMax)},
      {"9223372036854775.807us", nanoseconds(kMax)},
      {"9223372036s854ms775us807ns", nanoseconds(kMax)},
      {"-9223372036854775808ns", nanoseconds(kMin)},
      {"-9223372036854775.808us", nanoseconds(kMin)},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
      // Fraction digits past what 63 bits hold are read and ignored.
      {"1.00000000000000000000000000000000000001s", 1s},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
    // Comparing plain integers makes a failure print both counts.
    EXPECT_EQ(got->count(), c.d.count()) << c.text;
  }
}

// The quoted unit runs up to the next digit or point: "1.5e3s" reports "e", while "1s " reports "s
// " with its space. The duration is quoted in full, whatever part was at fault.
TEST(ParseDurationTest, ErrorsWordedLikeGo) {
  // Raw strings keep the expected backslashes literal. Inputs such as "\xff" + "ff" are joined
  // from two pieces because a C++ hex escape would swallow the f's that follow it.
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"--1s", R"(time: invalid duration "--1s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5e3s", R"(time: unknown unit "e" in duration "1.5e3s")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
      // Bytes outside printable ASCII are escaped one by one, valid UTF-8 or not.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {std::string("\xff") + "ff", R"(time: invalid duration "\xffff")"},
      {std::string("hello \xff") + "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"1\ts", R"(time: unknown unit "\x09s" in duration "1\x09s")"},
      // Out of range.
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      // Two terms of 2^63 each must not wrap around to zero.
      {"-9223372036854775808ns9223372036854775808ns",
       R"(time: invalid duration "-9223372036854775808ns9223372036854775808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.text);
    // A success here must end the test, since error() is read next; the message shows the value
    // that was wrongly accepted.
    ASSERT_FALSE(got.has_value()) << c.text << " gave " << got->count();
    EXPECT_EQ(got.error().What(), c.want);
  }
}

}  // namespace
}  // namespace platform::gotext
