#include "kit/legacy/apps/apps.h"

#include <gtest/gtest.h>

namespace kit::legacy::apps {
namespace {

TEST(TosToDscpTest, Lookup) {
  const struct {
    uint32_t tos;
    std::optional<uint32_t> dscp;
  } cases[] = {
      {0, 0},    {4, 1},    {184, 46},           {224, 56},
      {192, 48}, {185, 46}, {186, 46},           {187, 46},  // ECN bits set: still EF
      {1, 0},    {3, 0},                                     // ECN only on best effort
      {168, 42},  // not a row of the table, still its DSCP
      {169, 42}, {236, 59}, {256, std::nullopt}, {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TOS_TO_DSCP.Lookup(c.tos), c.dscp) << c.tos;
}

TEST(TosToDscpTest, RowsAreTheTosShiftedRight) {
  int rows = 0;
  for (uint32_t tos = 0; tos < 256; tos += 4) {
    if (TOS_TO_DSCP.Contains(tos)) {
      ++rows;
      for (uint32_t ecn = 1; ecn < 4; ++ecn) EXPECT_TRUE(TOS_TO_DSCP.Contains(tos | ecn));
    }
  }
  EXPECT_EQ(rows, TosToDscp::Size());
}

}  // namespace
}  // namespace kit::legacy::apps
