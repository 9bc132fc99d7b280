/*
 * Holds the float formatters to expected texts and checks that their output parses back to the
 * same value. The fixed texts pin digits and layout, with rows on both sides of the magnitudes
 * where the layout changes. The read-back test needs no expected text, so values can be added to
 * it freely. For JSON, finite numbers and refused values are tested apart, because one yields text
 * and the other an error.
 */
#include "platform/gotext/format_float.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace platform::gotext {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
// NaN differs from itself, so it fits the tables that compare text but not the read-back list,
// which compares values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Case {
  // Float literals widen to double without change, so 0.1f arrives as 0.10000000149...; `bits`
  // then decides whether it is narrowed again.
  double v;
  char format;
  int bits;
  std::string want;
};

TEST(FormatFloatTest, ShortestRoundTripText) {
  // Negative zero is checked as text because -0.0 == 0.0 holds. The literal 9007199254740993.0 is
  // 2^53 + 1, which rounds to 2^53 as a double, so the expected digits end in 992.
  const Case cases[] = {
      // %v ('g'): 'e' below 1e-4 and from 1e+06 up.
      {0, 'g', 64, "0"},
      {-0.0, 'g', 64, "-0"},
      {1, 'g', 64, "1"},
      {-2.5, 'g', 64, "-2.5"},
      {0.1, 'g', 64, "0.1"},
      {3.14, 'g', 64, "3.14"},
      {1.0 / 3, 'g', 64, "0.3333333333333333"},
      {0.0001, 'g', 64, "0.0001"},
      {0.00001, 'g', 64, "1e-05"},
      {1e-7, 'g', 64, "1e-07"},
      {1.5e-7, 'g', 64, "1.5e-07"},
      {100000, 'g', 64, "100000"},
      {123456, 'g', 64, "123456"},
      {999999, 'g', 64, "999999"},
      {1e6, 'g', 64, "1e+06"},
      {1.5e6, 'g', 64, "1.5e+06"},
      {1234567, 'g', 64, "1.234567e+06"},
      {123456789, 'g', 64, "1.23456789e+08"},
      {1e20, 'g', 64, "1e+20"},
      {1e21, 'g', 64, "1e+21"},
      {1e100, 'g', 64, "1e+100"},
      {9007199254740993.0, 'g', 64, "9.007199254740992e+15"},
      {5e-324, 'g', 64, "5e-324"},
      {std::numeric_limits<double>::max(), 'g', 64, "1.7976931348623157e+308"},
      {kInf, 'g', 64, "+Inf"},
      {-kInf, 'g', 64, "-Inf"},
      {kNaN, 'g', 64, "NaN"},
      // float32: the digits that identify the float, not the double it widens to.
      {0.1f, 'g', 32, "0.1"},
      {0.1f, 'g', 64, "0.10000000149011612"},
      {0.1, 'g', 32, "0.1"},
      {3.4028234663852886e38, 'g', 32, "3.4028235e+38"},
      {16777216.0, 'g', 32, "1.6777216e+07"},
      {1e-45, 'g', 32, "1e-45"},
      {1e39, 'g', 32, "+Inf"},
      // 'e' and 'f'.
      {0, 'e', 64, "0e+00"},
      {1, 'e', 64, "1e+00"},
      {1234.5678, 'e', 64, "1.2345678e+03"},
      {-0.00012, 'e', 64, "-1.2e-04"},
      {1e21, 'f', 64, "1000000000000000000000"},
      {1e-7, 'f', 64, "0.0000001"},
      {123.456, 'f', 64, "123.456"},
      {-0.5, 'f', 64, "-0.5"},
      {1.5e6, 'f', 64, "1500000"},
      {0, 'f', 64, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.format, c.bits), c.want)
        << c.v << " '" << c.format << "' bits " << c.bits;
  }
  EXPECT_EQ(FormatFloatV(1.5e6), "1.5e+06");
  // The argument widens to double on the call; without the 32 the text would be
  // 0.10000000149011612.
  EXPECT_EQ(FormatFloatV(0.1f, 32), "0.1");
}

TEST(FormatFloatTest, TextReadsBackToSameValue) {
  // Includes the smallest normal double (2.2250738585072014e-308), the smallest subnormal (5e-324)
  // and a value that needs 17 digits (0.30000000000000004).
  const double values[] = {0.1,     0.2,    0.30000000000000004,  2.2250738585072014e-308, 1e23,
                           8.41e21, 5e-324, 123456789012345678.0, 0.000123456789};
  for (double v : values) {
    for (char format : {'e', 'f', 'g'}) {
      const std::string text = FormatFloat(v, format);
      // Exact equality is intended: a tolerance would hide a missing last digit.
      EXPECT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
    }
    const std::string text32 = FormatFloat(v, 'g', 32);
    // Read with strtof, since strtod would return the double nearest to the text, which for "0.1"
    // is not 0.1f. The two tiniest values narrow to zero and must read back as zero.
    EXPECT_EQ(std::strtof(text32.c_str(), nullptr), static_cast<float>(v)) << text32;
  }
}

// 9.999999999999999e20 sits just below the upper limit and is written out in full, while 1e21 gets
// an exponent. 1e-6f checks that the lower limit is applied in float precision.
TEST(FormatJsonFloatTest, GoJsonNumbers) {
  const struct {
    double v;
    int bits;
    std::string want;
  } cases[] = {
      {0, 64, "0"},
      {-0.0, 64, "-0"},
      {1, 64, "1"},
      {0.1, 64, "0.1"},
      {-2.5, 64, "-2.5"},
      {1e-6, 64, "0.000001"},
      {1e-7, 64, "1e-7"},
      {-1.5e-7, 64, "-1.5e-7"},
      {1e-10, 64, "1e-10"},
      {5e-324, 64, "5e-324"},
      {1e6, 64, "1000000"},
      {123456789, 64, "123456789"},
      {1e20, 64, "100000000000000000000"},
      {9.999999999999999e20, 64, "999999999999999900000"},
      {1e21, 64, "1e+21"},
      {1.5e300, 64, "1.5e+300"},
      {3.14f, 32, "3.14"},
      {1e-7f, 32, "1e-7"},
      {1e-6f, 32, "0.000001"},
      {1e21f, 32, "1e+21"},
      {1e20f, 32, "100000000000000000000"},
  };
  for (const auto& c : cases) {
    auto got = FormatJsonFloat(c.v, c.bits);
    ASSERT_TRUE(got.has_value()) << c.v;
    EXPECT_EQ(*got, c.want) << c.v << " bits " << c.bits;
  }
}

// The wanted texts keep the "+" of positive infinity.
TEST(FormatJsonFloatTest, NonFiniteValuesFail) {
  const struct {
    double v;
    std::string want;
  } cases[] = {
      {kNaN, "json: unsupported value: NaN"},
      {kInf, "json: unsupported value: +Inf"},
      {-kInf, "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    auto got = FormatJsonFloat(c.v);
    // Stops before error() is read from a result that holds a value.
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().What(), c.want);
  }
  // A double too large for float32 becomes +Inf when narrowed.
  EXPECT_FALSE(FormatJsonFloat(1e39, 32).has_value());
}

}  // namespace
}  // namespace platform::gotext
