/*
 * Checks that start-up fills a registry with schema files in a fixed order and with enum tables,
 * and that generated types behave as their schemas declare. The two start-up tests each hand a
 * registry of their own to StartInto and compare what it then contains. The remaining tests work
 * on generated types and descriptors without calling StartInto, and cover undeclared enum numbers,
 * declaration order, wire bytes, text, JSON and index paths. Paths and Hex turn registries and
 * bytes into values that a failed match can print.
 */
#include "schemas/start.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/schema/enums.h"
#include "pkg/schema/legacy.h"
#include "pkg/schema/package.h"
#include "pkg/schema/text.h"
#include "schemas/alerting/types/v202303/package.h"
#include "tarvex/alerting/backend/v0/alertproto/common.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/filter.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/a10.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/types.pb.h"
#include "tarvex/alerting/types/v202303/types.pb.h"
#include "tarvex/mitroute/v202212/flowspec.pb.h"

namespace schemas {
namespace {

namespace pb = ::google::protobuf;
namespace mit = ::tarvex::api::alerting::v0::mitigations;
namespace av0 = ::tarvex::api::alerting::v0;
namespace types = ::tarvex::alerting::types::v202303;
namespace fs = ::tarvex::mitroute::v202212;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::vector<std::string> Paths(const schema::Registry& r) {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* f : r.Files()) out.push_back(f->name());
  return out;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(StartTest, RegistersEveryFileAfterItsImportsInPackageOrder) {
  schema::Registry r;
  // Read before the call because the count isn't tied to this registry. Comparing two readings,
  // rather than expecting zero, keeps copies made earlier in the process out of the result.
  uint64_t copies = schema::LegacyCopiesMade();
  ASSERT_TRUE(StartInto(r).has_value());
  EXPECT_EQ(schema::LegacyCopiesMade(), copies);  // start-up makes no gzip copy
  // The match is exact, so a new, dropped or moved file fails here. Imports come ahead of the
  // files that need them, even against the alphabet: http.proto stands before annotations.proto in
  // google/api.
  EXPECT_THAT(Paths(r),
              ElementsAre("google/protobuf/any.proto", "google/protobuf/descriptor.proto",
                          "google/protobuf/duration.proto", "google/protobuf/empty.proto",
                          "google/protobuf/field_mask.proto", "google/protobuf/struct.proto",
                          "google/protobuf/timestamp.proto", "google/protobuf/wrappers.proto",
                          "google/api/http.proto", "google/api/annotations.proto",
                          "google/api/client.proto", "google/api/field_behavior.proto",
                          "google/api/visibility.proto", "google/rpc/status.proto",
                          "protoc-gen-openapiv2/options/openapiv2.proto",
                          "protoc-gen-openapiv2/options/annotations.proto",
                          "tarvex/core/v202303/annotations.proto",
                          "tarvex/core/v202303/errors.proto",
                          "tarvex/core/v202303/user_info.proto",
                          "tarvex/alerting/types/v202303/types.proto",
                          "tarvex/zytbgp/v202501/route_service.proto",
                          "tarvex/alerting/types/v202506/mitigation.proto",
                          "tarvex/alerting/types/v202506/pagination.proto",
                          "tarvex/alerting/types/v202506/sorting.proto",
                          "tarvex/mitroute/v202212/flowspec.proto",
                          "tarvex/mitroute/v202212/mitigate.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/a10.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/adaptive_flowspec.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/cfmt.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/flowspec.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/types.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/radware.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/rtbh.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/method.proto",
                          "tarvex/alerting/backend/v0/alertproto/mitigations/platform.proto",
                          "tarvex/alerting/backend/v0/alertproto/common.proto",
                          "tarvex/alerting/backend/v0/alertproto/filter.proto",
                          "io/prometheus/client/metrics.proto",
                          "tarvex/monitoring/v1/component.proto",
                          "tarvex/monitoring/v1/component_service.proto",
                          "tarvex/zyagent/v202312/capability_state.proto",
                          "tarvex/zyagent/v202312/supervised.proto",
                          "tarvex/network_class/v202109alpha1/network_class.proto",
                          "telemetry.proto", "ifstatsbag_generic.proto", "telemetry_top.proto",
                          "logical_port.proto", "port.proto", "qmon.proto",
                          "openconfig/telemetry.proto",
                          "openconfig/authentication.proto",
                          "tarvex/deviceconf/v202511/device.proto",
                          "tarvex/deviceconf/v202511/command.proto",
                          "tarvex/deviceconf/v202511/config.proto",
                          "tarvex/deviceconf/v202511/signature.proto",
                          "tarvex/zyptr/v202602/ptr_result.proto",
                          "tarvex/zyptr/v202602/zyptr_service.proto",
                          "tarvex/nms/v202606/nms_ingest.proto", "tarvex/nms/v202606/zysnmp.proto",
                          "tarvex/zyagent/v202401/agent_capabilities.proto",
                          "tarvex/zyagent/v202401/agent_config.proto",
                          "tarvex/zyagent/v202401/config.proto",
                          "tarvex/zyagent/v202401/capability.proto",
                          "tarvex/zyagent/v202401/resources.proto",
                          "tarvex/zyagent/v202401/agent_state.proto",
                          "tarvex/zyagent/v202401/proxy.proto",
                          "tarvex/zyagent/v202401/tunnel.proto",
                          "tarvex/nms/v202406/device_profile.proto",
                          "tarvex/zyagent/proxy/v202312/zydummy.proto",
                          "tarvex/zyagent/proxy/v202312/pprof.proto"));
  EXPECT_TRUE(schemas::alerting::types::v202303::File_tarvex_alerting_types_v202303_types_proto);

  // Everything again changes nothing.
  ASSERT_TRUE(StartInto(r).has_value());
  // The list above has 70 names, so an unchanged count shows that the repeated start added no
  // duplicate.
  EXPECT_EQ(r.Files().size(), 70u);

  // The enum tables: all but FilterOperator's.
  EXPECT_NE(r.FindEnumTable("tarvex.api.alerting.v0.FilterConnector"), nullptr);
  // FindEnumTable answers null for an enum without a table, so a result must be tested before it
  // is used, as is done for sev.
  EXPECT_EQ(r.FindEnumTable("tarvex.api.alerting.v0.FilterOperator"), nullptr);
  const schema::EnumTable* sev = r.FindEnumTable("tarvex.alerting.types.v202303.Severity");
  ASSERT_NE(sev, nullptr);
  EXPECT_EQ(sev->names.size(), 7u);
  EXPECT_EQ(sev->names.count(50), 0u);
  EXPECT_EQ(sev->values.at("SEVERITY_SEVERE"), 70);
}

TEST(StartTest, ABadPatternStopsBeforeAnythingRegisters) {
  schema::Registry r;
  // The failure comes back as a value, with a readable text and a kind that Is() can test. The
  // empty file list at the end shows that the pattern step runs ahead of the first registration.
  auto st = StartInto(r, StartOptions{.bad_pattern = true});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "Pattern initialization failed: invalid pattern");
  EXPECT_TRUE(st.error().Is(schema::kPatternInitFailed));
  EXPECT_THAT(r.Files(), IsEmpty());
}

// A message of a test file that holds the two enums, built over the generated pool.
TEST(EnumsTest, UndeclaredNumbersRoundTripAndRenderAsNumbers) {
  // The generated pool serves as the underlay: the holder's two dependencies aren't built here but
  // are found there by file name, and BuildFile would return null if one could not be resolved.
  pb::DescriptorPool pool(pb::DescriptorPool::generated_pool());
  pb::FileDescriptorProto holder;
  ASSERT_TRUE(pb::TextFormat::ParseFromString(
      R"pb(
        name: "zy/holder.proto"
        package: "zy.holder"
        syntax: "proto3"
        dependency: "tarvex/alerting/types/v202303/types.proto"
        dependency: "tarvex/alerting/backend/v0/alertproto/mitigations/types.proto"
        message_type {
          name: "Holder"
          field {
            name: "severity"
            number: 1
            label: LABEL_OPTIONAL
            type: TYPE_ENUM
            type_name: ".tarvex.alerting.types.v202303.Severity"
          }
          field {
            name: "type"
            number: 2
            label: LABEL_OPTIONAL
            type: TYPE_ENUM
            type_name: ".tarvex.api.alerting.v0.mitigations.Type"
          }
        })pb",
      &holder));
  const pb::FileDescriptor* file = pool.BuildFile(holder);
  ASSERT_NE(file, nullptr);
  // Prototypes belong to the factory and descriptors to the pool, so both must outlive the
  // message. Declaring pool, factory and m in that order ensures it, since locals are destroyed in
  // reverse.
  pb::DynamicMessageFactory factory(&pool);
  std::unique_ptr<pb::Message> m(factory.GetPrototype(file->message_type(0))->New());
  // 08 32 is field 1 with the value 50 and 10 07 is field 2 with 7, neither declared in its enum.
  // Proto3 enums are open, so the numbers stay in the fields themselves and reach the text and the
  // JSON as numbers, not names.
  ASSERT_TRUE(m->ParseFromString(std::string("\x08\x32\x10\x07", 4)));
  EXPECT_EQ(Hex(m->SerializeAsString()), "08 32 10 07");
  EXPECT_EQ(schema::OneLine(*m), "severity: 50 type: 7");
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(*m, &json).ok());
  EXPECT_EQ(json, R"({"severity":50,"type":7})");

  EXPECT_EQ(schema::EnumText(static_cast<types::Severity>(50)), "50");
  EXPECT_EQ(schema::EnumText(static_cast<mit::Type>(7)), "7");
  EXPECT_EQ(schema::EnumText(mit::adaptiveFlowspec), "adaptiveFlowspec");
}

TEST(DeclarationOrderTest, AsTheSchemaDeclaresThem) {
  std::vector<std::string> ops;
  const pb::EnumDescriptor* op = fs::FsOp_descriptor();
  // value(i) goes by position in the declaration, not by number. Starting at index 7 skips the
  // first seven values, so just the tail of the enum is compared; a value appended to it would
  // fail the match.
  for (int i = 7; i < op->value_count(); ++i) ops.push_back(op->value(i)->name());
  EXPECT_THAT(ops, ElementsAre("FS_OP_TRUE", "FS_OP_BIN_ANY", "FS_OP_BIN_NONE", "FS_OP_BIN_ALL",
                               "FS_OP_BIN_NOT_ALL"));

  // Collects field numbers in declaration order. Sorted by number, the 9, 8 that ends the first
  // two lists below would become 8, 9.
  auto fields = [](const pb::Descriptor* d) {
    std::vector<int> out;
    for (int i = 0; i < d->field_count(); ++i) out.push_back(d->field(i)->number());
    return out;
  };
  EXPECT_THAT(fields(types::AttributeFilter::descriptor()), ElementsAre(1, 2, 3, 4, 5, 6, 7, 9, 8));
  EXPECT_THAT(fields(types::SimpleAttributeFilter::descriptor()), ElementsAre(3, 4, 5, 6, 7, 9, 8));
  EXPECT_THAT(fields(av0::ActivationSettings::descriptor()), ElementsAre(1, 7, 8, 4, 3, 5, 6));
  EXPECT_THAT(fields(av0::Entry::descriptor()), ElementsAre(1, 2, 4, 3));
}

TEST(WireTest, PackedAndUnpackedEnumListsDecodeAlike) {
  fs::FsMatchValue v;
  v.add_op(fs::FS_OP_EQ);
  v.add_op(fs::FS_OP_BIN_ANY);
  EXPECT_EQ(Hex(v.SerializeAsString()), "12 02 01 0B");
  fs::FsMatchValue unpacked;
  // This is the unpacked form, with the tag 10 (field 2 as a varint) before each value. The packed
  // form above has one tag, 12, then the length 2 and the values 1 and 11. Parsers accept either
  // form for a packable field.
  ASSERT_TRUE(unpacked.ParseFromString(std::string("\x10\x01\x10\x0b", 4)));
  EXPECT_THAT(unpacked.op(), ElementsAre(fs::FS_OP_EQ, fs::FS_OP_BIN_ANY));
  EXPECT_EQ(fs::Flowspec().SerializeAsString(), "");
}

TEST(WireTest, A10Presence) {
  mit::MitigationPlatformStatusA10 status;
  EXPECT_EQ(status.SerializeAsString(), "");
  // The field is a message around the number, so a zero can be told from no value: the inner zero
  // takes no bytes, but the outer field is still written. C2 01 is 194 = 24 * 8 + 2, field 24,
  // with length 0.
  status.mutable_tarvex_bgp_asn()->set_value(0);
  EXPECT_EQ(Hex(status.SerializeAsString()), "C2 01 00");
  mit::MitigationPlatformStatusA10 back;
  ASSERT_TRUE(back.ParseFromString(status.SerializeAsString()));
  EXPECT_TRUE(back.has_tarvex_bgp_asn());

  // static (2) then dynamic (3): the member read last stays, and only it is written again.
  mit::MitigationMethodA10 method;
  // The explicit length of 7 is needed because the data holds a zero byte; built from the bare
  // literal, the string would end after 0x12. After the empty field 2, 1a 03 0a 01 7a is field 3
  // with three bytes, holding an inner field 1 of one character, z.
  ASSERT_TRUE(method.ParseFromString(std::string("\x12\x00\x1a\x03\x0a\x01z", 7)));
  EXPECT_EQ(method.configuration_case(), mit::MitigationMethodA10::kDynamic);
  EXPECT_EQ(Hex(method.SerializeAsString()), "1A 03 0A 01 7A");
}

TEST(TextTest, PasswordMaskedInTextOnly) {
  mit::MitigationPlatformA10 platform;
  platform.set_ip("192.0.2.1");
  platform.set_password("s3cret");
  // Masking is done by OneLine and not by the message, so the wire bytes and the JSON below still
  // carry the password as set.
  EXPECT_THAT(schema::OneLine(platform), Not(HasSubstr("s3cret")));
  EXPECT_THAT(schema::OneLine(platform), HasSubstr("ip: \"192.0.2.1\""));
  EXPECT_THAT(platform.SerializeAsString(), HasSubstr("s3cret"));
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(platform, &json).ok());
  EXPECT_EQ(json, R"({"ip":"192.0.2.1","password":"s3cret"})");
}

TEST(JsonTest, NamesAsDeclared) {
  av0::FilterRoot root;
  root.set_connector(av0::all);
  // The accessor names differ from the JSON ones: C++ lower-cases filterGroups and appends an
  // underscore to the keyword not, while the output keeps both as declared.
  root.add_filtergroups()->set_not_(true);
  std::string json;
  ASSERT_TRUE(pb::util::MessageToJsonString(root, &json).ok());
  EXPECT_EQ(json, R"({"connector":"all","filterGroups":[{"not":true}]})");

  mit::MitigationPlatformStatusA10 status;
  status.add_tarvex_base_zones("z1");
  json.clear();
  ASSERT_TRUE(pb::util::MessageToJsonString(status, &json).ok());
  EXPECT_EQ(json, R"({"tarvexBaseZones":["z1"]})");
}

TEST(LegacyTest, IndexPathsOfTheA10File) {
  // A path gives a type's position among its siblings, from the file downwards: 3 is the fourth
  // top-level message, and 2, 1 is the second message nested in the third. Enums have a numbering
  // of their own, so the 0 of A10Flow doesn't clash with the first message. Reordering
  // declarations in the schema would change these paths.
  EXPECT_THAT(schema::LegacyMessageDescriptor<mit::MitigationMethodA10>().path, ElementsAre(3));
  EXPECT_THAT(
      schema::LegacyMessageDescriptor<mit::MitigationPlatformStatusA10_TarvexBgpIPCidr>().path,
      ElementsAre(2, 1));
  EXPECT_THAT(schema::LegacyEnumDescriptor(mit::A10Flow_descriptor()).path, ElementsAre(0));
  // Both types are declared in the same file, and the compressed descriptor belongs to the file,
  // so the message and the enum must give equal results.
  EXPECT_EQ(schema::LegacyMessageDescriptor<mit::TargetA10>().gzip,
            schema::LegacyEnumDescriptor(mit::A10Flow_descriptor()).gzip);
}

}  // namespace
}  // namespace schemas
