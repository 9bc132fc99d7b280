/*
 * Checks the interface-change records: when an interface counts as current, how equality and the
 * two text forms treat lists, and how many wire bytes negative numbers take. Each test builds its
 * own records, so none depends on another.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "queues/interfaces/changed/interfaces.rec.h"
#include "schemas/queues/interfaces/changed/package.h"

namespace schemas::queues::interfaces::changed {
namespace {

TEST(Interface, IsCurrentOnlyWithoutEndTime) {
  Interface i;
  EXPECT_TRUE(IsCurrent(i));
  // Only zero means no end time; a negative time ends the interface just as a positive one does.
  i.EndTimeUnixNano = -1;
  EXPECT_FALSE(IsCurrent(i));
  i.EndTimeUnixNano = 1;
  EXPECT_FALSE(IsCurrent(i));
}

TEST(Interface, EqualityAndTextForms) {
  Interface a;
  Interface b;
  b.TopNexthopASNs.emplace();
  EXPECT_TRUE(a.Equal(b));
  b.VRF.RouteTarget = "deprecated";
  EXPECT_FALSE(a.Equal(b));
  a.SNMPID = 5;
  a.Layer2OverrideFarEndDeviceId = -3;
  EXPECT_THAT(a.LiteralString(), testing::HasSubstr("SNMPID: 0x5,\n"));
  EXPECT_THAT(a.LiteralString(), testing::HasSubstr("Layer2OverrideFarEndDeviceId: -3,\n"));
  EXPECT_THAT(a.String(), testing::HasSubstr("SNMPID:5,"));
  EXPECT_THAT(a.String(), testing::HasSubstr("Layer2OverrideFarEndDeviceId:-3,"));
  // The compact form prints an absent list like an empty one, so these two lists show up though a
  // never set them.
  EXPECT_THAT(a.String(), testing::HasSubstr("AliasAddresses:[]IPAddress{},TopNexthopASNs:"
                                             "[]TopASNValue{},"));
  IPAddress ip;
  ip.Address = "192.0.2.1";
  ip.Netmask = "255.255.255.0";
  EXPECT_EQ(ip.String(), "&IPAddress{Address:192.0.2.1,Netmask:255.255.255.0,}");
  InterfaceVRF vrf;
  vrf.Name = "blue";
  EXPECT_EQ(vrf.String(),
            "&InterfaceVRF{Name:blue,Description:,RouteDistinguisher:,ExtRouteDistinguisher:0,"
            "RouteTarget:,RouteTargets:[]VRFRouteTarget{},}");
  a.AliasAddresses.emplace();
  EXPECT_THAT(a.LiteralString(), testing::HasSubstr("AliasAddresses: []changed.IPAddress{},\n"));
}

TEST(Interface, WidthsOfNegativeNumbers) {
  Interface i;
  i.EndTimeUnixNano = -7;
  i.Layer2OverrideFarEndSnmpId = -1;
  // A negative number fills all ten varint bytes; with tags of one and two bytes that makes 11 and
  // 12, which leaves 5 for the rest of the record.
  EXPECT_EQ(i.Size(), 5u + 11u + 12u);
  auto bytes = *i.Marshal();
  Interface back;
  ASSERT_TRUE(back.Unmarshal({bytes.data(), bytes.size()}));
  EXPECT_EQ(back.EndTimeUnixNano, -7);
  EXPECT_EQ(back.Layer2OverrideFarEndSnmpId, -1);
  EXPECT_TRUE(back.Equal(i));
  EXPECT_EQ(Interface::Descriptor().path, std::vector<int>{2});
  EXPECT_EQ(InterfaceSource::Descriptor().path, std::vector<int>{5});
}

}  // namespace
}  // namespace schemas::queues::interfaces::changed
