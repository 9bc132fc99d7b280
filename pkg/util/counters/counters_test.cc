/*
 * Walks one set through first sight, growth, a drop and the JSON round trip.
 */
#include "pkg/util/counters/counters.h"

#include <gtest/gtest.h>

namespace counters {
namespace {

TEST(CounterSetTest, DeltasNeverGoNegative) {
  CounterSet s = NewCounterSetWithId("7");
  EXPECT_EQ(s.SetValueAndReturnDelta("in", 100), 0u);  // first sight
  EXPECT_EQ(s.GetDelta("in", 40), 0u);                 // went back
  EXPECT_EQ(s.GetCur("in"), 100u);                     // GetDelta stores nothing
  EXPECT_EQ(s.SetValueAndReturnDelta("in", 40), 0u);
  // The 40 was stored although its delta was 0, so this gives 100 - 40 = 60.
  EXPECT_EQ(s.SetValueAndReturnDelta("in", 100), 60u);
  EXPECT_EQ(s.SetValueAndReturnDelta("in", UINT64_MAX), UINT64_MAX - 100);
  EXPECT_EQ(s.GetCur("out"), std::nullopt);
  s.SetValue({{"1.3.6.1.2.1.31.1.1.1.6", "ifHCInOctets"}}, "1.3.6.1.2.1.31.1.1.1.6", 5);
  // An empty map names no counter, so `Values` keeps just "in" and "ifHCInOctets".
  s.SetValue({}, "1.2.3", 9);
  EXPECT_EQ(s.GetCur("ifHCInOctets"), 5u);
  EXPECT_EQ(s.Values.size(), 2u);
  nlohmann::json j = s;
  EXPECT_EQ(j.dump(), R"({"intId":"7","values":{"ifHCInOctets":5,"in":18446744073709551615}})");
  EXPECT_EQ(j.get<CounterSet>().Values, s.Values);
}

}  // namespace
}  // namespace counters
