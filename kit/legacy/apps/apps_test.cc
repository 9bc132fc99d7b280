#include "kit/legacy/apps/apps.h"

#include <gtest/gtest.h>

namespace kit::legacy::apps {
namespace {

TEST(TosToDscpTest, Lookup) {
  const struct {
    uint32_t tos;
    std::optional<uint32_t> dscp;
  } cases[] = {
      {0, 0},
      {4, 1},
      {184, 46},
      {224, 56},
      {192, 48},
      {185, 46},
      {186, 46},
      {187, 46},  // ECN bits set: still EF
      {1, 0},
      {3, 0},  // ECN only on best effort
      {168, std::nullopt},
      {169, std::nullopt},  // DSCP 42 is not a row
      {236, std::nullopt},
      {256, std::nullopt},
      {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TOS_TO_DSCP.Lookup(c.tos), c.dscp) << c.tos;
}

TEST(TosToDscpTest, RowsAreTheTosShiftedRight) {
  int rows = 0;
  for (uint32_t tos = 0; tos < 256; tos += 4) {
    if (auto d = TOS_TO_DSCP.Lookup(tos)) {
      EXPECT_EQ(*d, tos / 4);
      ++rows;
      for (uint32_t ecn = 1; ecn < 4; ++ecn) EXPECT_EQ(TOS_TO_DSCP.Lookup(tos | ecn), d);
    }
  }
  EXPECT_EQ(rows, TosToDscp::Size());
}

}  // namespace
}  // namespace kit::legacy::apps
