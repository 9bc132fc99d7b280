/*
 * Spot-checks the name-keyed maps against literal codes, so a renumbered constant or a renamed
 * entry fails here.
 */
#include "kit/legacy/common/ic/ic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kit::legacy::common::ic {
namespace {

using ::testing::ElementsAre;

// Short names shared by several states list every state, in code order.
TEST(IcTest, ReverseMaps) {
  EXPECT_THAT(RPKI_MIN_NAME_TO_INT.at("RPKI Invalid - Will be dropped"), ElementsAre(2, 3, 4));
  EXPECT_THAT(RPKI_MIN_NAME_TO_INT.at("RPKI Invalid - covering Valid/Unknown"), ElementsAre(6, 7));
  // The empty name is a real key, held by RPKI_INTERNAL.
  EXPECT_EQ(RPKI_NAME_TO_INT.at(""), 9u);
  EXPECT_EQ(CONNECTIVITY_TYPE_NAME_TO_INT.at("ddos_cloud"), 195);
  EXPECT_EQ(NETWORK_CLASS_NAME_TO_INT.at("not_a_host"), 60u);
  EXPECT_EQ(NETWORK_BOUNDARY_NAME_TO_INT.at("internal"), 20);
  // Two types sharing one name would collapse into one key and leave the name-keyed map smaller.
  EXPECT_EQ(CONNECTIVITY_TYPE_NAME_TO_INT.size(), CONNECTIVITY_TYPE_INT_TO_NAME.size());
  EXPECT_EQ(trafficProfileNumbersByName.at("multi-cloud").size(), 10u);
  EXPECT_TRUE(trafficProfileNumbersByName.at("").empty());
}

}  // namespace
}  // namespace kit::legacy::common::ic
