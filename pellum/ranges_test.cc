/*
 * Checks how text becomes numbers and ranges, comparing both the values kept and the exact error
 * text. The list parsers drop a bad entry, go on with the rest and add each problem to a message
 * the caller may leave out. The Flex builders instead give up at the first problem and return an
 * error with no list. Printing a slice also sorts it, so expected lists stand in sorted order and
 * later index checks depend on an earlier print.
 */
#include "pellum/ranges.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellum {
namespace {

using ::testing::ElementsAre;

// Takes the slice by value because ToStringArray reorders the slice it is called on; the copy also
// lets a parser's temporary result be passed in directly.
template <typename R>
std::vector<std::string> Texts(RangesSlice<R> r) {
  return r.ToStringArray();
}

TEST(ParseUint, TrimsUnicodeSpaceAndTakesDigitsOnly) {
  struct Case {
    const char* in;
    // Expected to be 0 whenever ok32 is false, so a failed parse must not leak a partial or
    // wrapped number.
    uint64_t v32;
    bool ok32;
    bool ok64;
  };
  // 4294967295 is 2^32 - 1, the largest 32-bit value; one more fails for 32 bits but still parses
  // for 64. Signs, prefixes, separators and inner spaces fail at both widths.
  const Case cases[] = {
      {" 7 ", 7, true, true},
      {"\u00a0\u30007\u2003", 7, true, true},  // no-break, ideographic and em spaces
      {"007", 7, true, true},
      {"4294967295", 4294967295u, true, true},
      {"4294967296", 0, false, true},
      {"+1", 0, false, false},
      {"-1", 0, false, false},
      {"0x1", 0, false, false},
      {"1_000", 0, false, false},
      {"", 0, false, false},
      {"1 2", 0, false, false},
  };
  for (const Case& c : cases) {
    auto [v, ok] = parseUint32(c.in);
    EXPECT_EQ(ok, c.ok32) << c.in;
    EXPECT_EQ(v, c.v32) << c.in;
    // The table has no 64-bit value column, so just the flag is compared here.
    EXPECT_EQ(parseUint64(c.in).second, c.ok64) << c.in;
  }
  EXPECT_EQ(parseUint64("18446744073709551615").first, 18446744073709551615u);
}

// The separator goes between messages, so the first one gets no leading "; ".
TEST(AppendErrorMessage, JoinsAndIgnoresAbsentSink) {
  std::string msg;
  appendErrorMessage(&msg, "a {}", "x");
  appendErrorMessage(&msg, "b {}", 5);
  EXPECT_EQ(msg, "a x; b 5");
  // Passes by returning without touching the null sink.
  appendErrorMessage(nullptr, "c");
}

// One row for the list parsers: the input entries, the surviving ranges as sorted text, and the
// whole joined message.
struct ParseCase {
  std::vector<std::string> in;
  std::vector<std::string> ranges;
  std::string message;
};

// An entry is split at its dashes before the numbers are read, so "-5" has an empty start and
// reports ''. "x-y" reports both ends, and "5-5" prints as the single number 5.
TEST(ParseRanges, ASNs) {
  const ParseCase cases[] = {
      {{" 7 ", "10-5", "1-2-3", "3-x", ""},
       {"7"},
       "Invalid ASN range: '10-5'; Invalid ASN range: '1-2-3'; Invalid ASN: 'x'; "
       "Invalid ASN: ''"},
      {{"-5"}, {}, "Invalid ASN: ''"},
      {{"x-y"}, {}, "Invalid ASN: 'x'; Invalid ASN: 'y'"},
      {{"70000", "5-5", "1-4294967295"}, {"1-4294967295", "5", "70000"}, ""},
  };
  for (const ParseCase& c : cases) {
    std::string msg;
    EXPECT_EQ(Texts(ParseASNs(c.in, &msg)), c.ranges);
    EXPECT_EQ(msg, c.message);
    // Without a sink the same ranges must come back, so reporting cannot affect parsing.
    EXPECT_EQ(Texts(ParseASNs(c.in, nullptr)), c.ranges);
  }
}

// 70000 is accepted, so 65535 is no limit here; what is rejected is bad text, too many parts or a
// start above the end.
TEST(ParseRanges, Ports) {
  const ParseCase cases[] = {
      {{"70000"}, {"70000"}, ""},
      {{"9-3"}, {}, "invalid port range: start (9) is greater than end (3)"},
      {{"1-2-3"}, {}, "invalid port range: '1-2-3'"},
      {{"x", "2-y"}, {}, "invalid port: x; invalid port: y"},
  };
  for (const ParseCase& c : cases) {
    std::string msg;
    EXPECT_EQ(Texts(ParsePorts(c.in, &msg)), c.ranges);
    EXPECT_EQ(msg, c.message);
  }
}

// An unreadable end of a range counts as 0, and the message shows that 0 instead of the text. So
// "5-x" gives two messages, the second because 5 > 0, while "x-5" gives one because 0 <= 5.
TEST(ParseRanges, VLans) {
  const ParseCase cases[] = {
      // A single id above 4095 is reported, not dropped silently.
      {{"5000"}, {}, "invalid VLAN: 5000"},
      {{"4000-5000"}, {}, "invalid VLAN: 5000"},
      {{"x-5"}, {}, "invalid VLAN: 0"},
      {{"5-x"}, {}, "invalid VLAN: 0; invalid VLAN range: start (5) is greater than end (0)"},
      {{"9-3"}, {}, "invalid VLAN range: start (9) is greater than end (3)"},
      {{"x"}, {}, "invalid VLAN: x"},
      {{"1-2-3"}, {}, "invalid VLAN: 1-2-3"},
      {{"4095", "0-4095"}, {"0-4095", "4095"}, ""},
  };
  for (const ParseCase& c : cases) {
    std::string msg;
    EXPECT_EQ(Texts(ParseVLans(c.in, &msg)), c.ranges) << c.in[0];
    EXPECT_EQ(msg, c.message) << c.in[0];
    EXPECT_EQ(Texts(ParseVLans(c.in, nullptr)), c.ranges);
  }
}

// The number out of bounds is dropped and reported while its neighbours stay.
TEST(ParseRanges, Protocols) {
  std::string msg;
  EXPECT_THAT(ParseProtocols({6, 17, 300}, &msg), ElementsAre(6, 17));
  EXPECT_EQ(msg, "invalid protocol: 300 is not between 0-255");
}

// Order is by Start and then End, so 1-2 comes before 1-3. The index checks after the print show
// that the caller's own slice was reordered.
TEST(RangesSlice, SortsInPlaceWhenPrinted) {
  PortRangesSlice r = {{5, 5}, {1, 3}, {1, 2}};
  EXPECT_THAT(r.ToStringArray(), ElementsAre("1-2", "1-3", "5"));
  EXPECT_EQ(r[0].End, 2u);
  EXPECT_EQ(r[2].Start, 5u);
  VLanRangesSlice v = {{7, 9}, {3, 3}};
  EXPECT_EQ(v.String(), "3,7-9");
  EXPECT_EQ(v[0].Start, 3u);
  EXPECT_EQ(VLanRangesSlice{}.String(), "");
  // String() has already sorted v to {3,3}, {7,9}, so the swap puts the larger first and turns
  // Less around.
  EXPECT_TRUE(v.Less(0, 1));
  v.Swap(0, 1);
  EXPECT_FALSE(v.Less(0, 1));
  EXPECT_EQ(v.Len(), 2u);
}

// A good entry before a bad one is lost too: {"1", "a"} yields an error and no list.
TEST(FlexRanges, BuildersStopAtTheFirstProblem) {
  struct Case {
    std::vector<std::string> in;
    std::string error;
  };
  const Case cases[] = {
      {{"1", "a"}, "Invalid input"},
      {{"1-2-3"}, "Too many parts to range string: 1-2-3"},
      {{"x-3"}, "Invalid start"},
      {{"3-x"}, "Invalid end"},
      {{"9-3"}, "Start is greater than End"},
      {{"18446744073709551615"}, "Invalid input"},
  };
  for (const Case& c : cases) {
    auto [list, err] = NewFlexUint32RangesFromStrings(c.in);
    EXPECT_EQ(err, c.error) << c.in[0];
    EXPECT_FALSE(list.has_value());
  }
  // Spaces around the dash are trimmed from both parts.
  auto [ok, err] = NewFlexUint32RangesFromStrings({" 3 - 9 ", "4"});
  EXPECT_EQ(err, "");
  ASSERT_TRUE(ok.has_value());
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].Start, 3u);
  EXPECT_EQ((*ok)[0].End, 9u);
  EXPECT_EQ((*ok)[1].Start, 4u);
  auto [wide, werr] = NewFlexUint64RangesFromStrings({"18446744073709551615"});
  EXPECT_EQ(werr, "");
  ASSERT_TRUE(wide.has_value());
  // A single number fills End as well as Start.
  EXPECT_EQ(wide->front().End, 18446744073709551615u);
}

}  // namespace
}  // namespace pellum
