// The network-monitoring, device-configuration service, device-statistics and interface ingest
// schemas in their generated C++ form: registration order, enum tables and JSON decoding,
// oneof cases and presence.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/schema/enums.h"
#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "schemas/start.h"
#include "schemas/tarvex/deviceconf/v202511/package.h"
#include "schemas/tarvex/ingest/devicestat/v0/downsampling_method.h"
#include "schemas/tarvex/ingest/devicestat/v0/package.h"
#include "schemas/tarvex/ingest/interface/v202512alpha1/package.h"
#include "schemas/tarvex/nms/v202406/package.h"
#include "schemas/tarvex/nms/v202505/package.h"
#include "tarvex/deviceconf/v202511/device_configuration_service.pb.h"
#include "tarvex/ingest/devicestat/v0/devicestat.pb.h"
#include "tarvex/ingest/interface/v202512alpha1/interfaces.pb.h"
#include "tarvex/nms/v202406/delta_service.pb.h"
#include "tarvex/nms/v202406/policy.pb.h"
#include "tarvex/nms/v202406/policy_event.pb.h"
#include "tarvex/nms/v202505/metrics_schema.pb.h"

namespace schemas {
namespace {

namespace pb = ::google::protobuf;
namespace n6 = ::tarvex::nms::v202406;
namespace n5 = ::tarvex::nms::v202505;
namespace ds = ::tarvex::ingest::devicestat::v0;
namespace ifc = ::tarvex::ingest::interface::v202512alpha1;
namespace dc = ::tarvex::deviceconf::v202511;
using ::testing::ElementsAre;

std::vector<std::string> Paths(const schema::Registry& r) {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* f : r.Files()) out.push_back(f->name());
  return out;
}

// Puts single spaces between the bytes and none at the ends, so 0xB0 0x06 gives "B0 06" and an
// empty string stays empty.
std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The loop variable is unsigned because a signed char of 0x80 or more would be negative, and c
  // >> 4 would then index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string Bytes(std::initializer_list<unsigned char> b) {
  return std::string(b.begin(), b.end());
}

TEST(NmsRegistrationTest, AFileAfterItsInPackageImports) {
  schema::Registry r;
  // Asking for one file brings in two more: a file's imports from its own package are registered
  // ahead of it, so policy.proto and delta.proto lead the list.
  ASSERT_TRUE(schema::RegisterFile(tarvex::nms::v202406::Package(),
                                   "tarvex/nms/v202406/policy_event.proto", r));
  EXPECT_THAT(Paths(r),
              ElementsAre("tarvex/nms/v202406/policy.proto", "tarvex/nms/v202406/delta.proto",
                          "tarvex/nms/v202406/policy_event.proto"));
  EXPECT_TRUE(tarvex::nms::v202406::File_tarvex_nms_v202406_policy_event_proto);
  // A second request for the same file must succeed and add nothing, as the unchanged count of
  // three shows.
  ASSERT_TRUE(schema::RegisterFile(tarvex::nms::v202406::Package(),
                                   "tarvex/nms/v202406/policy_event.proto", r));
  EXPECT_EQ(r.Files().size(), 3u);

  schema::Registry dcr;
  ASSERT_TRUE(schema::RegisterFile(tarvex::deviceconf::v202511::Package(),
                                   "tarvex/deviceconf/v202511/device_configuration_service.proto",
                                   dcr));
  EXPECT_THAT(Paths(dcr),
              ElementsAre("tarvex/deviceconf/v202511/device.proto",
                          "tarvex/deviceconf/v202511/command.proto",
                          "tarvex/deviceconf/v202511/config.proto",
                          "tarvex/deviceconf/v202511/signature.proto",
                          "tarvex/deviceconf/v202511/device_configuration_service.proto"));
}

TEST(NmsRegistrationTest, HandlesAndEnumTablesAfterStart) {
  schema::Registry r;
  ASSERT_TRUE(StartInto(r).has_value());
  EXPECT_TRUE(tarvex::ingest::devicestat::v0::File_tarvex_ingest_devicestat_v0_devicestat_proto);
  EXPECT_TRUE(tarvex::ingest::interface::v202512alpha1::
                  File_tarvex_ingest_interface_v202512alpha1_interfaces_proto);
  EXPECT_TRUE(tarvex::nms::v202505::File_tarvex_nms_v202505_metrics_schema_proto);
  EXPECT_TRUE(tarvex::deviceconf::v202511::
                  File_tarvex_deviceconf_v202511_device_configuration_service_proto);

  // (enum, number of declared values, a name, its number, an undeclared number)
  struct Case {
    const char* name;
    size_t size;
    const char* value;
    int number;
    int undeclared;
  };
  const Case cases[] = {
      {"tarvex.ingest.devicestat.v0.DownsamplingMethod", 3, "ADAPTIVE_QUOTA", 2, 3},
      {"tarvex.nms.v202406.DeviceEventKind", 6, "DEVICE_EVENT_KIND_UNARCHIVED", 4, 9},
      {"tarvex.nms.v202406.ConditionConnector", 3, "CONDITION_CONNECTOR_ALL", 2, 7},
      {"tarvex.nms.v202406.ConditionOperator", 6, "CONDITION_OPERATOR_GREATER_THAN_OR_EQUALS", 5,
       6},
      {"tarvex.nms.v202406.MatchAction", 3, "MATCH_ACTION_CLEAR", 2, 3},
      {"tarvex.nms.v202406.InvalidateReason", 3, "INVALIDATE_REASON_POLICY_DELETED", 2, 3},
      {"tarvex.nms.v202505.FieldType", 4, "FIELD_TYPE_STRING", 3, 9},
      {"tarvex.nms.v202505.Usage", 4, "USAGE_ZYMETRICS_ALERT", 2, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const schema::EnumTable* t = r.FindEnumTable(c.name);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->names.size(), c.size);
    // Both maps must have the declared size: two names sharing one number would leave names
    // shorter than values.
    EXPECT_EQ(t->values.size(), c.size);
    EXPECT_EQ(t->values.at(c.value), c.number);
    EXPECT_EQ(t->names.at(c.number), c.value);
    EXPECT_EQ(t->names.count(c.undeclared), 0u);
    // A number without a name is rendered as its decimal digits, so 9 for DeviceEventKind gives
    // "9".
    EXPECT_EQ(schema::EnumText(r.FindEnum(c.name), c.undeclared), std::to_string(c.undeclared));
  }
}

TEST(DownsamplingMethodTest, UnmarshalJSON) {
  struct Case {
    std::string input;
    bool ok;
    int want;  // the value after the call, which starts at ADAPTIVE_QUOTA
    std::string error;
  };
  const std::string kEnum = "tarvex.ingest.devicestat.v0.DownsamplingMethod";
  // A quoted string must match a declared name exactly, case included, while a bare number is
  // taken even if undeclared, as 7 is. Failures come in two kinds: a quoted but unknown name
  // reports an invalid value; the other bad inputs here, such as true, empty input or an unquoted
  // name, report invalid input. Both messages end with the input as given, quotes included.
  const Case cases[] = {
      {"\"SHARING_QUOTA\"", true, 1, ""},
      {"\"UNKNOWN_DOWNSAMPLING_METHOD\"", true, 0, ""},
      {"7", true, 7, ""},
      {"0", true, 0, ""},
      {"\"NOPE\"", false, 2, "invalid value for enum " + kEnum + ": \"NOPE\""},
      {"\"sharing_quota\"", false, 2, "invalid value for enum " + kEnum + ": \"sharing_quota\""},
      {"true", false, 2, "invalid input for enum " + kEnum + ": true"},
      {"", false, 2, "invalid input for enum " + kEnum + ": "},
      {"SHARING_QUOTA", false, 2, "invalid input for enum " + kEnum + ": SHARING_QUOTA"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Starting from 2, which none of the accepted inputs yields, shows both that a success writes
    // its result and that a failure leaves the target untouched.
    ds::DownsamplingMethod m = ds::ADAPTIVE_QUOTA;
    auto st = tarvex::ingest::devicestat::v0::UnmarshalJSON(c.input, &m);
    EXPECT_EQ(st.has_value(), c.ok);
    EXPECT_EQ(static_cast<int>(m), c.want);
    if (!c.ok && !st.has_value()) {
      EXPECT_EQ(st.error().What(), c.error);
    }
  }
  EXPECT_EQ(schema::EnumText(static_cast<ds::DownsamplingMethod>(3)), "3");
}

// A oneof member set to its zero value (false, "", an empty message) still holds its case: it
// is written, and read back into the same case.
TEST(NmsOneofTest, ZeroValuedMembersHoldTheirCase) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<pb::Message>()> build;
    std::string wire;
    const char* oneof;
    const char* held;
  };
  // Each wire string is a tag varint followed by one zero byte, which is either the value false or
  // a length of 0. B0 06 decodes to 0x30 + (6 << 7) = 816 = 102 * 8 + 0, so field 102 as a varint;
  // A2 01 decodes to 162 = 20 * 8 + 2, so field 20 as length-delimited.
  const Case cases[] = {
      {"all companies, false",
       [] {
         auto m = std::make_unique<n6::DeltaServiceSendUpdatePartitionIdMessagesRequest>();
         m->set_all_company_ids(false);
         return m;
       },
       "08 00", "companies", "all_company_ids"},
      {"no company ids",
       [] {
         auto m = std::make_unique<n6::DeltaServiceSendUpdatePartitionIdMessagesRequest>();
         // Calling the mutable accessor is enough to select the case, even though no id is added.
         m->mutable_company_ids();
         return m;
       },
       "12 00", "companies", "company_ids"},
      {"latest, false",
       [] {
         auto m = std::make_unique<n6::PolicyServiceListRequest>();
         m->set_all(true);
         // Setting latest clears all, since both belong to the versions oneof, so the expected
         // bytes hold a single field. The order of the two calls decides which one survives.
         m->set_latest(false);
         return m;
       },
       "B0 06 00", "versions", "latest"},
      {"empty entity type",
       [] {
         auto m = std::make_unique<n6::Target>();
         m->mutable_custom()->add_dimensions("d");
         m->set_entity_type("");
         return m;
       },
       "A2 01 00", "type", "entity_type"},
      {"no-op event",
       [] {
         auto m = std::make_unique<n6::PolicyEvent>();
         m->mutable_match()->set_device_id(1);
         m->mutable_noop();
         return m;
       },
       "DA 02 00", "payload", "noop"},
      {"manual clearing replaces a conditional one",
       [] {
         auto m = std::make_unique<n6::Level>();
         m->mutable_conditional();
         m->mutable_clear_manual();
         return m;
       },
       "AA 03 00", "clear", "clear_manual"},
      {"threshold condition",
       [] {
         auto m = std::make_unique<n6::Condition>();
         m->mutable_threshold();
         return m;
       },
       "CA 02 00", "condition_settings", "threshold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<pb::Message> m = c.build();
    std::string bytes = m->SerializeAsString();
    EXPECT_EQ(Hex(bytes), c.wire);
    // New() on the base pointer yields an empty message of the same concrete type, so the bytes
    // are parsed by the right schema.
    std::unique_ptr<pb::Message> back(m->New());
    ASSERT_TRUE(back->ParseFromString(bytes));
    const pb::OneofDescriptor* oneof = back->GetDescriptor()->FindOneofByName(c.oneof);
    ASSERT_NE(oneof, nullptr);
    // GetOneofFieldDescriptor returns null when no member is set, so the null check below is what
    // proves that a case survived the round trip.
    const pb::FieldDescriptor* held = back->GetReflection()->GetOneofFieldDescriptor(*back, oneof);
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(held->name(), c.held);
  }
}

// The two oneofs of a level are independent; a case getter answers only for its own case.
TEST(NmsOneofTest, LevelOneofsAndCaseGetters) {
  n6::Level level;
  level.mutable_sum()->set_threshold(4);
  level.mutable_clear_when_not_activated()->set_clear_when_not_activated(true);
  level.mutable_clear_manual();
  EXPECT_EQ(level.match_aggregate_threshold_case(), n6::Level::kSum);
  EXPECT_EQ(level.clear_case(), n6::Level::kClearManual);
  // Once its case is gone the getter falls back to the default instance, so the true set above
  // reads as false.
  EXPECT_FALSE(level.clear_when_not_activated().clear_when_not_activated());
  // 82 02 is 258 = 32 * 8 + 2, field 32 with two bytes (threshold 4 as 08 04); AA 03 is 426 = 53 *
  // 8 + 2, field 53 with none.
  EXPECT_EQ(Hex(level.SerializeAsString()), "82 02 02 08 04 AA 03 00");

  n6::PolicyServiceListRequest list;
  list.mutable_policy_versions()->add_versions(3);
  EXPECT_FALSE(list.latest());
  EXPECT_FALSE(list.all());
  list.set_all(true);
  EXPECT_TRUE(list.all());
  EXPECT_FALSE(list.has_policy_versions());

  n6::Target target;
  target.mutable_custom()->add_dimensions("d");
  EXPECT_EQ(target.entity_type(), "");

  // The schema's C++ keyword names keep their meaning behind the renamed accessors.
  n6::ConditionGroup group;
  group.set_not_(true);
  n6::ConditionSettingsThreshold threshold;
  threshold.set_operator_(n6::CONDITION_OPERATOR_LESS_THAN);
  // The messages are serialized separately and then joined: 10 01 is field 2 of the group set to
  // true, 08 02 is field 1 of the threshold holding 2.
  EXPECT_EQ(Hex(group.SerializeAsString() + threshold.SerializeAsString()), "10 01 08 02");
}

// Every singular field of the proto2 file has presence; an undeclared enum number stays among
// the unknown fields (the enum is closed) and is written back.
TEST(DeviceStatPresenceTest, SetZeroAndUnset) {
  ds::StatReply zero;
  zero.set_status(0);
  EXPECT_EQ(Hex(zero.SerializeAsString()), "08 00");
  ds::StatReply back;
  ASSERT_TRUE(back.ParseFromString(zero.SerializeAsString()));
  EXPECT_TRUE(back.has_status());
  EXPECT_EQ(back.status(), 0);
  // ParseFromString clears the message first, so empty input removes the status read before. The
  // getter then returns the same 0 as for a set zero, and has_status() alone tells them apart.
  ASSERT_TRUE(back.ParseFromString(""));
  EXPECT_FALSE(back.has_status());
  EXPECT_EQ(back.status(), 0);

  ds::SharedPlanRateRequest rate;
  EXPECT_EQ(rate.downsampling_method(), ds::UNKNOWN_DOWNSAMPLING_METHOD);
  EXPECT_FALSE(rate.has_downsampling_method());
  // 0x38 is 56 = 7 * 8 + 0, field 7 as a varint. The undeclared 3 doesn't reach the field, yet its
  // bytes survive into the next serialization.
  ASSERT_TRUE(rate.ParseFromString(Bytes({0x38, 0x03})));
  EXPECT_FALSE(rate.has_downsampling_method());
  EXPECT_EQ(Hex(rate.SerializeAsString()), "38 03");
  ASSERT_TRUE(rate.ParseFromString(Bytes({0x38, 0x02})));
  EXPECT_EQ(rate.downsampling_method(), ds::ADAPTIVE_QUOTA);

  const pb::Descriptor* request = ds::StatRequest::descriptor();
  for (int i = 0; i < request->field_count(); ++i) {
    EXPECT_TRUE(request->field(i)->has_presence()) << request->field(i)->name();
  }
  // A repeated field has no presence of its own, so has_presence() is false for it even in a
  // proto2 file.
  EXPECT_FALSE(ds::ProxyStateReply::descriptor()->field(0)->has_presence());
}

// proto3 optional fields: a set zero is present, a field never set is absent.
TEST(MetricsSchemaPresenceTest, OptionalFields) {
  n5::FieldDisplay display;
  EXPECT_FALSE(display.has_precision());
  display.set_precision(0);
  EXPECT_TRUE(display.has_precision());
  EXPECT_EQ(Hex(display.SerializeAsString()), "08 00");
  n5::FieldSchema field;
  // Minus one has all 64 bits set, so its varint takes ten bytes: nine FF carrying 63 bits, then
  // 01 for the last. The empty label follows as 32 00, field 6 with length 0, because a set
  // optional string is written even when empty.
  field.set_mask(-1);
  field.set_label("");
  EXPECT_EQ(Hex(field.SerializeAsString()), "18 FF FF FF FF FF FF FF FF FF 01 32 00");
  EXPECT_FALSE(field.has_unit());
}

// A negative far-end override is a ten-byte varint that reads back negative.
TEST(InterfaceWireTest, NegativeOverride) {
  ifc::Interface in;
  // C0 02 is 320 = 40 * 8 + 0, field 40 as a varint. The first value byte is FE because the low
  // seven bits of -2 are 1111110, with the continuation bit added.
  in.set_layer2_override_far_end_snmp_id(-2);
  EXPECT_EQ(Hex(in.SerializeAsString()), "C0 02 FE FF FF FF FF FF FF FF FF 01");
  ifc::Interface back;
  ASSERT_TRUE(back.ParseFromString(in.SerializeAsString()));
  EXPECT_EQ(back.layer2_override_far_end_snmp_id(), -2);

  dc::ListDeviceConfigurationRevisionsRequest list;
  // Decoding from hand-written bytes: 0x18 is field 3 as a varint, and nine 0xFF followed by 0x01
  // give 64 set bits, which must read as -1 and not as a large positive limit.
  ASSERT_TRUE(list.ParseFromString(
      Bytes({0x18, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})));
  EXPECT_EQ(list.limit(), -1);
}

}  // namespace
}  // namespace schemas
