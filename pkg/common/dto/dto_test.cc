#include "pkg/common/dto/dto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace common::dto {
namespace {

using namespace std::chrono;
using ::testing::HasSubstr;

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
  for (const char* bad : {"1m30s", "\"", "\"1m30\"", "\"\"", "90"}) {
    JSONDuration d{7s};
    auto st = d.UnmarshalJSON(bad);
    ASSERT_FALSE(st) << bad;
    EXPECT_THAT(st.error().What(), HasSubstr("invalid format")) << bad;
    EXPECT_THAT(st.error().What(), HasSubstr("\"duration\"")) << bad;
    EXPECT_EQ(d.d, 7s) << "a failed decode leaves the value";
  }
}

TEST(JSONTimeTest, EncodingInItsOwnZone) {
  const auto t = sys_days(year(2026) / 3 / 1) + 9h + 0min + 5s + 123456789ns;
  EXPECT_EQ((JSONTime{t, 0s}.MarshalJSON()), "\"2026-03-01T09:00:05Z\"");
  EXPECT_EQ((JSONTime{t, 3600s}.MarshalJSON()), "\"2026-03-01T10:00:05+01:00\"");
  EXPECT_EQ((JSONTime{t, -(9h + 30min)}.MarshalJSON()), "\"2026-02-28T23:30:05-09:30\"");
  EXPECT_EQ((JSONTime{t, 3600s}.String()), "2026-03-01T10:00:05.123456");
  EXPECT_EQ((JSONTime{sys_days(year(1969) / 12 / 31) + 23h + 59min + 59s + 500ms, 0s}.String()),
            "1969-12-31T23:59:59.500000");
}

TEST(JSONTimeTest, Decoding) {
  JSONTime t;
  ASSERT_TRUE(t.UnmarshalJSON("\"2026-03-01T10:00:05.25+01:00\""));
  EXPECT_EQ(t.time, sys_days(year(2026) / 3 / 1) + 9h + 5s + 250ms);
  EXPECT_EQ(t.offset, 3600s);
  EXPECT_EQ(t.MarshalJSON(), "\"2026-03-01T10:00:05+01:00\"");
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
    EXPECT_THAT(st.error().What(), HasSubstr(kRFC3339Layout)) << json;
  }
}

}  // namespace
}  // namespace common::dto
