/*
 * Checks the JSON text of durations and times in both directions, the wording of decoding errors,
 * and the behaviour at the limits of a 64-bit nanosecond count. Nearly all tests are tables of
 * inputs and expected results walked by one loop, with the input attached to most failure
 * messages. Error texts are matched by fragments, so small changes in wording elsewhere in a
 * message do not break them.
 */
#include "pkg/common/dto/dto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace common::dto {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

// Covers each unit, fractions, the sign and both extremes. The minimum has no positive counterpart
// in 64 bits, so formatting or parsing that simply negated the value would fail on the last row.
TEST(JSONDurationTest, Text) {
  const std::pair<nanoseconds, std::string> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {1ms, "1ms"},
      {1500us, "1.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {20min, "20m0s"},
      {61min + 1ns, "1h1m0.000000001s"},
      {-2s, "-2s"},
      {-1500us, "-1.5ms"},
      {nanoseconds::max(), "2562047h47m16.854775807s"},
      {nanoseconds::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(JSONDuration{d}.String(), want);
    EXPECT_EQ(JSONDuration{d}.MarshalJSON(), "\"" + want + "\"");
    // Every text decodes back to its duration.
    JSONDuration back;
    ASSERT_TRUE(back.UnmarshalJSON("\"" + want + "\"")) << want;
    EXPECT_EQ(back.d, d) << want;
  }
}

TEST(JSONDurationTest, DecodingErrors) {
  // In turn: no quotes, a lone quote, a number without a unit, empty text, and a bare JSON number.
  for (const char* bad : {"1m30s", "\"", "\"1m30\"", "\"\"", "90"}) {
    // Starts from a nonzero value, so that a decode that wrongly reset it to 0 would be noticed.
    JSONDuration d{7s};
    auto st = d.UnmarshalJSON(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().What(), HasSubstr("invalid format")) << bad;
    EXPECT_THAT(st.error().What(), HasSubstr("\"duration\"")) << bad;
    EXPECT_EQ(d.d, 7s) << "a failed decode leaves the value";
  }
}

// A refused value of 10 KB is named by a short excerpt and its length, never whole.
TEST(DecodingErrorsTest, QuoteAnExcerptOfALongValue) {
  // The quoted time reports 10000 bytes because its quotes are stripped before parsing, while the
  // duration error names the whole input, 10002 bytes with both quotes, and shows the first quote
  // escaped.
  const std::string z(10000, 'z');
  struct Case {
    const char* what;
    std::function<platform::Status()> decode;
    std::string start;
    std::string length;
  };
  const Case cases[] = {
      {"time, quoted", [&] { return JSONTime{}.UnmarshalJSON("\"" + z + "\""); },
       "parsing time \"zzz", "\"... [10000 bytes] as "},
      {"time, not quoted", [&] { return JSONTime{}.UnmarshalJSON(z); }, "parsing time \"zzz",
       "\"... [10000 bytes] as "},
      {"duration", [&] { return JSONDuration{}.UnmarshalJSON("\"" + z + "\""); },
       "parsing time \"\\\"zzz", "\"... [10002 bytes] as "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const platform::Status st = c.decode();
    ASSERT_FALSE(st);
    const std::string text = st.error().What();
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    EXPECT_LE(text.size(), 160u) << text;
    EXPECT_THAT(text, HasSubstr(c.length));
  }
}

TEST(JSONTimeTest, EncodingInItsOwnZone) {
  // One instant, 09:00:05.123456789 UTC, is printed in several zones. At -09:30 it falls on the
  // previous day, February 28 since 2026 is not a leap year.
  const auto t = sys_days(year(2026) / 3 / 1) + 9h + 0min + 5s + 123456789ns;
  EXPECT_EQ((JSONTime{t, 0s}.MarshalJSON()), "\"2026-03-01T09:00:05Z\"");
  EXPECT_EQ((JSONTime{t, 3600s}.MarshalJSON()), "\"2026-03-01T10:00:05+01:00\"");
  EXPECT_EQ((JSONTime{t, -(9h + 30min)}.MarshalJSON()), "\"2026-02-28T23:30:05-09:30\"");
  EXPECT_EQ((JSONTime{t, 3600s}.String()), "2026-03-01T10:00:05.123456");
  // Half a second before the epoch the nanosecond count is negative, yet the fraction must still
  // read as .500000 past second 59.
  EXPECT_EQ((JSONTime{sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 500ms, 0s}.String()),
            "1969-12-31T23:59:59.500000");
}

TEST(JSONTimeTest, Decoding) {
  JSONTime t;
  ASSERT_TRUE(t.UnmarshalJSON("\"2026-03-01T10:00:05.25+01:00\""));
  // 10:00:05.25 at +01:00 is 09:00:05.25 in UTC; the offset is kept beside it, so encoding gives
  // back the local time, without the fraction.
  EXPECT_EQ(t.time, sys_days(year(2026) / 3 / 1) + 9h + 5s + 250ms);
  EXPECT_EQ(t.offset, 3600s);
  EXPECT_EQ(t.MarshalJSON(), "\"2026-03-01T10:00:05+01:00\"");
  // Pairs with the refused February 29 of 2025 below: 2024 is a leap year.
  ASSERT_TRUE(t.UnmarshalJSON("\"2024-02-29T00:00:00Z\""));

  const std::pair<const char*, const char*> bad[] = {
      {"2026-03-01T10:00:05Z", "invalid format"},  // not quoted
      {"\"", "invalid format"},
      {"", "invalid format"},
      {"\"2026-03-01 10:00:05Z\"", "cannot parse"},
      {"\"2025-02-29T00:00:00Z\"", "day out of range"},
      {"\"2026-03-01T24:00:00Z\"", "out of range"},
      {"\"2026-03-01T10:00:05\"", "missing zone"},
      {"\"2026-03-01T10:00:05.Z\"", "fraction"},
      {"\"2026-03-01T10:00:05+0100\"", "zone offset"},
      {"\"2026-03-01T10:00:05Zjunk\"", "extra text"},
  };
  for (const auto& [json, want] : bad) {
    auto st = t.UnmarshalJSON(json);
    ASSERT_FALSE(st) << json;
    EXPECT_THAT(st.error().What(), HasSubstr(want)) << json;
    // Holds for missing quotes and for parse failures alike, since both kinds of message name the
    // expected layout.
    EXPECT_THAT(st.error().What(), HasSubstr(kRFC3339Layout)) << json;
  }
}

// A time the nanosecond count cannot hold is kept at the nearest end of its range (about
// 1677-09-21 and 2262-04-11), with its own offset; times inside stay exact up to both ends.
TEST(JSONTimeTest, TimesBeyondTheRangeAreHeldAtItsEnds) {
  // The rows step across each end by one nanosecond: ...192 is the minimum itself, ...191 is held
  // there and ...193 is one above it. The rows with offsets name the same instants in other zones,
  // which shows that the limit applies to the UTC time and not to the local digits.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const struct {
    const char* text;
    int64_t nanos;  // since the epoch
    seconds offset;
  } cases[] = {
      {"0001-01-01T00:00:00Z", kMin, 0s},
      {"0000-01-01T00:00:00-23:59", kMin, -(23h + 59min)},
      {"1013-12-01T10:00:00.2+01:00", kMin, 1h},
      {"1677-09-21T00:12:43.145224191Z", kMin, 0s},
      {"1677-09-21T00:12:43.145224192Z", kMin, 0s},
      {"1677-09-21T00:12:43.145224193Z", -9223372036854775807, 0s},
      {"1677-09-21T01:12:43.145224192+01:00", kMin, 1h},
      {"1677-09-20T23:12:43.145224193-01:00", -9223372036854775807, -1h},
      {"1970-01-01T00:00:00.000000001Z", 1, 0s},
      {"2262-04-11T23:47:16.854775806Z", 9223372036854775806, 0s},
      {"2262-04-11T22:47:16.854775806-01:00", 9223372036854775806, -1h},
      {"2262-04-11T23:47:16.854775807Z", kMax, 0s},
      {"2262-04-12T00:47:16.854775807+01:00", kMax, 1h},
      {"2262-04-11T23:47:16.854775808Z", kMax, 0s},
      {"9999-12-31T23:59:59.999999999Z", kMax, 0s},
      {"9999-12-31T23:59:59+23:59", kMax, 23h + 59min},
  };
  for (const auto& c : cases) {
    auto t = ParseRFC3339(c.text);
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->time.time_since_epoch().count(), c.nanos) << c.text;
    // Holding the time at an end must not alter the offset that was read.
    EXPECT_EQ(t->offset, c.offset) << c.text;
  }
}

// In three of the four rows the local time lies outside what a nanosecond count can hold, so
// adding the offset in nanoseconds would overflow. The last row moves back inside: 23:47:16 on
// April 11 less 23:59 is 23:48:16 on April 10.
TEST(JSONTimeTest, EncodingAtTheEndsOfTheRange) {
  const auto first = sys_time<nanoseconds>(nanoseconds::min());
  const auto last = sys_time<nanoseconds>(nanoseconds::max());
  const struct {
    JSONTime t;
    const char* json;
    const char* text;
  } cases[] = {
      {{first, -1h}, "\"1677-09-20T23:12:43-01:00\"", "1677-09-20T23:12:43.145224"},
      {{first, 1h}, "\"1677-09-21T01:12:43+01:00\"", "1677-09-21T01:12:43.145224"},
      {{last, 1h}, "\"2262-04-12T00:47:16+01:00\"", "2262-04-12T00:47:16.854775"},
      {{last, -(23h + 59min)}, "\"2262-04-10T23:48:16-23:59\"", "2262-04-10T23:48:16.854775"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.MarshalJSON(), c.json);
    // The minimum ends in .145224192 once its seconds are rounded down, and the maximum in
    // .854775807; both are cut to six digits.
    EXPECT_EQ(c.t.String(), c.text);
  }
}

}  // namespace
}  // namespace common::dto
