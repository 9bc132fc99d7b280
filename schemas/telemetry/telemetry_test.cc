/*
 * Checks the generated telemetry types against hand-written wire bytes, then the sensor-path table
 * and the registration of both packages. The decoding tests pin field numbers, since a renumbered
 * schema would still compile but read these bytes differently. The registration test starts both
 * packages into its own local registry, while the file handles it checks are globals.
 */
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>

#include "ifstatsbag_generic.pb.h"
#include "pkg/schema/legacy.h"
#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "schemas/telemetry/package.h"
#include "telemetry.pb.h"

namespace schemas::telemetry {
namespace {

namespace gc = ::cisco_ios_xr_infra_statsd_oper::infra_statistics::interfaces::interface::latest::
    generic_counters;
using ::telemetry::Telemetry;
using ::telemetry::TelemetryField;

// Ends with a dot so that a bare message name can be appended to give a full type name.
constexpr const char* kGcPackage =
    "cisco_ios_xr_infra_statsd_oper.infra_statistics.interfaces.interface.latest."
    "generic_counters.";

// A tag is the field number times 8 plus the wire type: 0x32 is field 6, 0x5a field 11 and 0x62
// field 12, all length-delimited. The length 8 after 0x62 covers the row's tag and length plus its
// 6 bytes. The letters a and c are written as escapes because they are hex digits, and "\x01a"
// would be read as the single byte 0x1a.
TEST(TelemetrySchemaTest, BothEncodingsDecodeTogether) {
  // encoding_path "p"; data_gpbkv { name "a" }; data_gpb { row { keys "k" content "c" } }.
  const std::string wire(
      "\x32\x01p"
      "\x5a\x03\x12\x01\x61"
      "\x62\x08\x0a\x06\x52\x01k\x5a\x01\x63",
      18);
  Telemetry t;
  ASSERT_TRUE(t.ParseFromString(wire));
  EXPECT_EQ(t.encoding_path(), "p");
  ASSERT_EQ(t.data_gpbkv_size(), 1);
  EXPECT_EQ(t.data_gpbkv(0).name(), "a");
  ASSERT_TRUE(t.has_data_gpb());
  ASSERT_EQ(t.data_gpb().row_size(), 1);
  EXPECT_EQ(t.data_gpb().row(0).keys(), "k");
  EXPECT_EQ(t.data_gpb().row(0).content(), "c");
}

// The order on the wire decides, not the field number: the first case ends with string (tag 0x2a,
// field 5) after uint32 (tag 0x38, field 7), the second with uint64 (tag 0x40, field 8) after
// string.
TEST(TelemetrySchemaTest, OneofKeepsTheMemberDecodedLast) {
  struct Case {
    const char* name;
    std::string wire;
    TelemetryField::ValueByTypeCase want;
  };
  const Case cases[] = {
      // uint32_value 5, then string_value "x".
      {"uint32 then string", std::string("\x38\x05\x2a\x01x", 5), TelemetryField::kStringValue},
      // string_value "x", then uint64_value 7.
      {"string then uint64", std::string("\x2a\x01x\x40\x07", 5), TelemetryField::kUint64Value},
      // sint64_value -1 (zigzag 1).
      {"sint64 alone", std::string("\x50\x01", 2), TelemetryField::kSint64Value},
  };
  for (const Case& c : cases) {
    TelemetryField f;
    ASSERT_TRUE(f.ParseFromString(c.wire)) << c.name;
    EXPECT_EQ(f.value_by_type_case(), c.want) << c.name;
  }
  TelemetryField f;
  // ParseFromString clears the message first, so the same object can be reused for the next input
  // without keeping the old member.
  ASSERT_TRUE(f.ParseFromString(std::string("\x2a\x01x\x40\x07", 5)));
  EXPECT_EQ(f.uint64_value(), 7u);
  EXPECT_EQ(f.string_value(), "");  // not the member that is set
  ASSERT_TRUE(f.ParseFromString(std::string("\x50\x01", 2)));
  // Zigzag maps 0, -1, 1, -2 to 0, 1, 2, 3, so the wire value 1 reads back as -1.
  EXPECT_EQ(f.sint64_value(), -1);
}

// Field numbers above 15 need tags of two bytes, low seven bits first: 0x90 0x03 is 16 + 3 * 128 =
// 400, which is 50 * 8 with wire type 0. Likewise 0x98 0x04 is 536 = 67 * 8 and 0xa8 0x05 is 680 =
// 85 * 8.
TEST(TelemetrySchemaTest, GenericCountersFieldNumbers) {
  // packets_received (50) = 100, input_errors (67) = 3, seconds_since_packet_sent (85) = 9.
  const std::string wire("\x90\x03\x64\x98\x04\x03\xa8\x05\x09", 9);
  gc::ifstatsbag_generic g;
  ASSERT_TRUE(g.ParseFromString(wire));
  EXPECT_EQ(g.packets_received(), 100u);
  EXPECT_EQ(g.input_errors(), 3u);
  EXPECT_EQ(g.seconds_since_packet_sent(), 9u);
  // Absent from the wire, so it reads as the default.
  EXPECT_EQ(g.bytes_received(), 0u);
}

TEST(Schema2MessageTest, OnlyTheGenericCountersPathWithAnEmptyVersion) {
  const MessagePair* p = LookupSchema(kGenericCountersPath, "");
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->content->GetDescriptor()->full_name(),
            std::string(kGcPackage) + "ifstatsbag_generic");
  EXPECT_EQ(p->keys->GetDescriptor()->full_name(),
            std::string(kGcPackage) + "ifstatsbag_generic_KEYS");
  // The same path under another version misses, and so does a mere prefix of the path on the next
  // line.
  EXPECT_EQ(LookupSchema(kGenericCountersPath, "1.0"), nullptr);
  EXPECT_EQ(LookupSchema("Cisco-IOS-XR-infra-statsd-oper:infra-statistics", ""), nullptr);
  EXPECT_EQ(schema2message().size(), 1u);
}

TEST(TelemetryRegistrationTest, FilesAndTypesUnderTheirNames) {
  schema::Registry r;
  ASSERT_TRUE(schema::StartPackage(Package(), r).has_value());
  ASSERT_TRUE(schema::StartPackage(GenericCountersPackage(), r).has_value());
  ASSERT_NE(r.FindFile("telemetry.proto"), nullptr);
  ASSERT_NE(r.FindFile("ifstatsbag_generic.proto"), nullptr);
  for (const char* name : {"telemetry.Telemetry", "telemetry.TelemetryField",
                           "telemetry.TelemetryGPBTable", "telemetry.TelemetryRowGPB"}) {
    EXPECT_NE(r.FindMessage(name), nullptr) << name;
  }
  EXPECT_NE(r.FindMessage(std::string(kGcPackage) + "ifstatsbag_generic"), nullptr);
  EXPECT_NE(r.FindMessage(std::string(kGcPackage) + "ifstatsbag_generic_KEYS"), nullptr);
  EXPECT_TRUE(File_telemetry_proto);
  // Again: nothing changes, no error.
  EXPECT_TRUE(schema::StartPackage(Package(), r).has_value());
}

TEST(TelemetryRegistrationTest, LegacyDescriptorPaths) {
  // The path holds the message's index among the top-level messages of its file, so reordering the
  // declarations in the schema changes it.
  EXPECT_EQ(schema::LegacyMessageDescriptor<Telemetry>().path, std::vector<int>{0});
  EXPECT_EQ(schema::LegacyMessageDescriptor<::telemetry::TelemetryRowGPB>().path,
            std::vector<int>{3});
  EXPECT_EQ(schema::LegacyMessageDescriptor<gc::ifstatsbag_generic>().path, std::vector<int>{1});
  const std::string& gz = *schema::LegacyMessageDescriptor<Telemetry>().gzip;
  ASSERT_GT(gz.size(), 10u);
  // 0x1f 0x8b are the two bytes that open every gzip stream; the size check above keeps both reads
  // in range.
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
}

}  // namespace
}  // namespace schemas::telemetry
