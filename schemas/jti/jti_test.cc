/*
 * Checks the telemetry schemas on hand-written wire bytes, then through descriptors and the schema
 * registry. The decoding tests follow required fields and the extension path from TelemetryStream
 * through EnterpriseSensors and JuniperNetworksSensors to Port. The last test starts the
 * well-known types and this package in a new registry and looks the files, messages and extensions
 * up by name.
 */
#include <google/protobuf/descriptor.h>
#include <google/protobuf/unknown_field_set.h>
#include <gtest/gtest.h>

#include <string>

#include "logical_port.pb.h"
#include "pkg/schema/legacy.h"
#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "port.pb.h"
#include "qmon.pb.h"
#include "schemas/jti/package.h"
#include "schemas/third_party/packages.h"
#include "telemetry_top.pb.h"

namespace schemas::jti {
namespace {

// Wire bytes written by hand from the field numbers and wire types.
TEST(JtiSchemaTest, RequiredSystemId) {
  // A parse fails when a required field is missing, even if the bytes are well formed. The second
  // literal is split after \x01 because the letter a would otherwise be read as part of the hex
  // escape.
  TelemetryStream t;
  // sensor_name (4) "s" alone: system_id (1) is required.
  EXPECT_FALSE(t.ParseFromString(std::string("\x22\x01s", 3)));
  // system_id "a", then sensor_name "s".
  ASSERT_TRUE(
      t.ParseFromString(std::string("\x0a\x01"
                                    "a\x22\x01s",
                                    6)));
  EXPECT_EQ(t.system_id(), "a");
  EXPECT_EQ(t.sensor_name(), "s");
  EXPECT_FALSE(t.has_enterprise());
  EXPECT_EQ(t.enterprise().ByteSizeLong(), 0u);  // the getter of an absent message
}

TEST(JtiSchemaTest, ExtensionChainToTheSensors) {
  // system_id "r"; enterprise (101) { 2636 { 3 { interface_stats (1) { if_name "x",
  // snmp_if_index (3) 5 } } 6 { } } }.
  const std::string port_msg("\x0a\x05\x0a\x01x\x18\x05", 7);
  // 1a 07 is field 3 holding the 7 bytes of port_msg, and 32 00 is field 6, empty. That makes 11
  // bytes; with its tag and length ent has 15. The lengths fit one char because they are below
  // 128.
  const std::string jnpr = std::string("\x1a\x07", 2) + port_msg + std::string("\x32\x00", 2);
  // 2636 << 3 | 2 = 21090 = varint e2 a4 01.
  const std::string ent = std::string("\xe2\xa4\x01", 3) + char(jnpr.size()) + jnpr;
  // 101 << 3 | 2 = 810 = varint aa 06.
  const std::string wire =
      std::string("\x0a\x01r", 3) + std::string("\xaa\x06", 2) + char(ent.size()) + ent;
  TelemetryStream t;
  ASSERT_TRUE(t.ParseFromString(wire));
  ASSERT_TRUE(t.enterprise().HasExtension(juniperNetworks));
  const JuniperNetworksSensors& j = t.enterprise().GetExtension(juniperNetworks);
  ASSERT_TRUE(j.HasExtension(jnpr_interface_ext));
  EXPECT_FALSE(j.HasExtension(jnprLogicalInterfaceExt));
  EXPECT_FALSE(j.HasExtension(jnpr_qmon_ext));
  const Port& p = j.GetExtension(jnpr_interface_ext);
  ASSERT_EQ(p.interface_stats_size(), 1);
  EXPECT_EQ(p.interface_stats(0).if_name(), "x");
  EXPECT_EQ(p.interface_stats(0).snmp_if_index(), 5u);
  // ingress_stats was not sent, so its getter yields a default message and the counter reads 0.
  EXPECT_EQ(p.interface_stats(0).ingress_stats().if_uc_pkts(), 0u);
  // The unregistered extension 6 is kept among the unknown fields.
  const auto& unknown = j.GetReflection()->GetUnknownFields(j);
  ASSERT_EQ(unknown.field_count(), 1);
  EXPECT_EQ(unknown.field(0).number(), 6);
  // Written back, it is still there.
  JuniperNetworksSensors again;
  ASSERT_TRUE(again.ParseFromString(j.SerializeAsString()));
  EXPECT_EQ(again.GetReflection()->GetUnknownFields(again).field_count(), 1);

  // An enterprise part without 2636 decodes as an empty message.
  TelemetryStream empty;
  // The length 6 keeps the final zero byte, which says that enterprise is present with no content.
  ASSERT_TRUE(empty.ParseFromString(std::string("\x0a\x01r\xaa\x06\x00", 6)));
  EXPECT_TRUE(empty.has_enterprise());
  EXPECT_FALSE(empty.enterprise().HasExtension(juniperNetworks));
}

TEST(JtiSchemaTest, RequiredFieldsOfTheSensors) {
  // A logical entry needs if_name and init_time; its ingress stats need packets and octets.
  LogicalInterfaceInfo l;
  EXPECT_FALSE(l.ParseFromString(std::string("\x0a\x01x", 3)));
  // 10 01 adds init_time 1, which completes the required pair. Required fields are checked in
  // nested messages as well, so a partial ingress_stats makes the whole parse fail.
  ASSERT_TRUE(l.ParseFromString(std::string("\x0a\x01x\x10\x01", 5)));
  // ingress_stats (5) { if_packets 1 } lacks if_octets.
  EXPECT_FALSE(l.ParseFromString(std::string("\x0a\x01x\x10\x01\x2a\x02\x08\x01", 9)));
  QueueMonitorStats q;
  EXPECT_FALSE(q.ParseFromString(std::string("\x08\x01", 2)));
}

TEST(JtiSchemaTest, FieldOptionsAndNames) {
  const google::protobuf::FieldDescriptor* f =
      InterfaceInfos::descriptor()->FindFieldByName("if_transitions");
  ASSERT_NE(f, nullptr);
  // is_counter is read from the custom option attached to the field in the schema; the option
  // itself is an extension of the field options.
  EXPECT_TRUE(f->options().GetExtension(telemetry_options).is_counter());
  EXPECT_TRUE(TelemetryStream::descriptor()
                  ->FindFieldByNumber(1)
                  ->options()
                  .GetExtension(telemetry_options)
                  .is_key());
  EXPECT_EQ(InterfaceInfos::descriptor()->FindFieldByNumber(15)->json_name(), "ifHighSpeed");
  EXPECT_EQ(LogicalInterfaceInfo::descriptor()->FindFieldByNumber(8)->json_name(),
            "administractiveStatus");
  EXPECT_EQ(JuniperNetworksSensors::descriptor()->extension_range(0)->start, 1);
  // The end is exclusive: 536870912 is 2^29, so the highest extension number is 536870911, the
  // largest field number there is.
  EXPECT_EQ(JuniperNetworksSensors::descriptor()->extension_range(0)->end, 536870912);
}

TEST(JtiRegistrationTest, FilesTypesAndExtensionsUnderTheirNames) {
  schema::Registry r;
  // Starting the well-known types first puts their files ahead, so this package's four are at the
  // end of the list.
  ASSERT_TRUE(schema::StartPackage(third_party::WellKnownTypes(), r).has_value());
  ASSERT_TRUE(schema::StartPackage(Package(), r).has_value());
  std::vector<std::string> paths;
  for (const auto* f : r.Files()) paths.push_back(f->name());
  const std::vector<std::string> tail(paths.end() - 4, paths.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"telemetry_top.proto", "logical_port.proto",
                                            "port.proto", "qmon.proto"}));
  // The 22 names match the first slot counts of the four files in Package(): 5 + 6 + 7 + 4. They
  // carry no prefix, as the files declare no package.
  for (const char* name : {"TelemetryFieldOptions",
                           "TelemetryStream",
                           "IETFSensors",
                           "EnterpriseSensors",
                           "JuniperNetworksSensors",
                           "Port",
                           "InterfaceInfos",
                           "QueueStats",
                           "InterfaceStats",
                           "IngressInterfaceErrors",
                           "EgressInterfaceErrors",
                           "LogicalPort",
                           "LogicalInterfaceInfo",
                           "IngressInterfaceStats",
                           "EgressInterfaceStats",
                           "OperationalState",
                           "ForwardingClassAccounting",
                           "logicalInterfaceQueueStats",
                           "QueueMonitor",
                           "QueueMonitorElement",
                           "QueueMonitorDirection",
                           "QueueMonitorStats"}) {
    EXPECT_NE(r.FindMessage(name), nullptr) << name;
  }
  for (const char* name : {"telemetry_options", "juniperNetworks", "jnpr_interface_ext",
                           "jnprLogicalInterfaceExt", "jnpr_qmon_ext"}) {
    EXPECT_NE(r.FindExtension(name), nullptr) << name;
  }
  EXPECT_EQ(r.FindExtension("jnpr_qmon_ext")->number(), 15);
  // StartPackage has filled in the global handle that the spec points to.
  EXPECT_TRUE(File_port_proto);
  // InterfaceInfos is the second message of port.proto, hence index 1.
  EXPECT_EQ(schema::LegacyMessageDescriptor<InterfaceInfos>().path, std::vector<int>{1});
}

}  // namespace
}  // namespace schemas::jti
