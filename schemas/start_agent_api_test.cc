/*
 * Starts all packages into a registry of its own and samples what the agent API packages left
 * there: enum tables, REST patterns and file handles. It also checks that start-up makes no legacy
 * copies.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/schema/legacy.h"
#include "pkg/schema/registry.h"
#include "schemas/start.h"
#include "schemas/tarvex/network_class/v202109alpha1/package.h"
#include "schemas/tarvex/zyagent/v202312/package.h"

namespace schemas {
namespace {

using ::testing::ElementsAre;

TEST(StartAgentApiTest, TablesPatternsAndHandles) {
  schema::Registry r;
  // Taken before start-up because the check is on the difference: the counter may already stand
  // above zero from earlier work in the process.
  uint64_t copies = schema::LegacyCopiesMade();
  ASSERT_TRUE(StartInto(r).has_value());
  EXPECT_EQ(schema::LegacyCopiesMade(), copies);

  const schema::EnumTable* cloud = r.FindEnumTable("tarvex.network_class.v202109alpha1.CloudType");
  ASSERT_NE(cloud, nullptr);
  EXPECT_EQ(cloud->names.size(), 5u);
  EXPECT_EQ(cloud->values.at("CLOUD_TYPE_IBM"), 4);
  const schema::EnumTable* kinds = r.FindEnumTable("tarvex.monitoring.v1.ComponentType");
  ASSERT_NE(kinds, nullptr);
  EXPECT_EQ(kinds->names.size(), 63u);
  // The table has 63 names yet holds the number 604, so its size says nothing about the highest
  // number.
  EXPECT_EQ(kinds->names.at(604), "COMPONENT_TYPE_PHYSICAL_ROUTER");
  const schema::EnumTable* health =
      r.FindEnumTable("tarvex.zyagent.v202312.CapabilityState.Health");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->values.at("HEALTH_WARNING"), 5);
  const schema::EnumTable* visibility = r.FindEnumTable("tarvex.core.v202303.ServiceVisibility");
  ASSERT_NE(visibility, nullptr);
  EXPECT_EQ(visibility->names.at(0), "SERVICE_VISIBILITY_PRIVATE");

  std::vector<std::string> names;
  for (const schema::NamedPattern& p : r.Patterns()) {
    // The registry holds the patterns of all packages; the rest are skipped, and the names kept
    // stay in registration order.
    if (p.name.find("NetworkClassService") == std::string::npos) continue;
    names.push_back(p.name);
    EXPECT_EQ(p.pattern.version, 1);
    EXPECT_THAT(p.pattern.Literals(),
                ElementsAre("network_class", "v202109alpha1", "network_class"));
    EXPECT_TRUE(p.pattern.Variables().empty());
    EXPECT_EQ(p.pattern.verb, "");
  }
  // Get and Update share one path, so they appear as two patterns with equal literals.
  EXPECT_THAT(names, ElementsAre("pattern_NetworkClassService_GetNetworkClass_0",
                                 "pattern_NetworkClassService_UpdateNetworkClass_0"));

  EXPECT_TRUE(tarvex::zyagent::v202312::File_tarvex_zyagent_v202312_supervised_proto);
  EXPECT_TRUE(tarvex::network_class::v202109alpha1::
                  File_tarvex_network_class_v202109alpha1_network_class_proto);
}

}  // namespace
}  // namespace schemas
