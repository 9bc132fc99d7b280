/*
 * Checks how a stored protocol value becomes a record kind and whether that kind is sampled, then
 * the small helpers for identifiers, metric columns and the health address.
 */
#include "pkg/common/common.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// The template needs only an AppProtocol() accessor, so this stands in for a real record.
struct FakeRecord {
  uint32_t stored;
  uint32_t AppProtocol() const { return stored; }
};

// 0x80000000 and 0x7FFFFFFF sit on either side of the top-bit rule: the first reads as flow, the
// second passes through unnamed and unsampled.
TEST(AppProtocolTest, ReadingRuleAndSampling) {
  struct Case {
    uint32_t stored;
    AppProtocolID kind;
    bool sampled;
  };
  const Case cases[] = {
      {AppProtocolNone, APP_PROTO_FLOW, true},
      {0x80000000u, APP_PROTO_FLOW, true},
      {0, APP_PROTO_FLOW, true},
      {5, APP_PROTO_SNMP, false},
      {6, APP_PROTO_ST, false},
      {7, APP_PROTO_KV, false},
      {8, APP_PROTO_SYNTH, false},
      {9, APP_PROTO_RADIUS, true},
      {10, APP_PROTO_SYN_AG, false},
      {4, APP_PROTO_DHCP, true},
      {27, static_cast<AppProtocolID>(27), false},
      {0x7FFFFFFFu, static_cast<AppProtocolID>(0x7FFFFFFF), false},
  };
  for (const Case& c : cases) {
    FakeRecord r{c.stored};
    AppProtocolID got = AppProtocolFromFlowWithoutCustoms(&r);
    EXPECT_EQ(got, c.kind) << c.stored;
    EXPECT_EQ(IsSampled(got), c.sampled) << c.stored;
  }
  // The type is spelled out because it cannot be deduced from nullptr.
  EXPECT_EQ(AppProtocolFromFlowWithoutCustoms<FakeRecord>(nullptr), APP_PROTO_FLOW);
}

TEST(CommonTest, IdsColumnsAndHealthAddress) {
  EXPECT_FALSE(CompanyID{0}.IsValid());
  EXPECT_FALSE(CompanyID{-1}.IsValid());
  EXPECT_TRUE(CompanyID{1}.IsValid());
  EXPECT_EQ(DeviceID{-7}.String(), "-7");
  EXPECT_EQ(GetHealthCheckAddress("0.0.0.0", 9995), "0.0.0.0:9996");
  EXPECT_EQ(AppColumn("DM_uptime"), "INT64_05");
  // Both names map to INT64_00; a column alone does not identify its metric.
  EXPECT_EQ(AppColumn("ifHCInOctets"), AppColumn("DM_cpu"));
  EXPECT_EQ(AppColumn("nope"), std::nullopt);
}

}  // namespace
}  // namespace common
