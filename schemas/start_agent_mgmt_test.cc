/*
 * Checks the agent and device-management packages at three levels. Single files are registered
 * alone to see which others come along and in what order; a full start-up is then searched for
 * enum tables, query filters and OpenAPI field documentation; last, two messages are used directly
 * to see how their oneofs behave. Each test that needs a registry makes its own, so the file lists
 * and totals contain nothing from other tests.
 */
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "protoc-gen-openapiv2/options/annotations.pb.h"
#include "schemas/start.h"
#include "schemas/tarvex/deviceconf/v202511/package.h"
#include "schemas/tarvex/zyagent/v202401/package.h"
#include "tarvex/nms/v202606/zysnmp.pb.h"
#include "tarvex/zyagent/v202401/tunnel.pb.h"

namespace schemas {
namespace {

namespace pb = ::google::protobuf;
namespace za = ::tarvex::zyagent::v202401;
namespace nms = ::tarvex::nms::v202606;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Keeps the registry's order, which is what the tests below compare.
std::vector<std::string> Paths(const schema::Registry& r) {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* f : r.Files()) out.push_back(f->name());
  return out;
}

// Asking for one file registers the files of its own package that it imports first, depth
// first in import order; asking again changes nothing.
TEST(AgentMgmtRegistrationTest, AFileAfterItsInPackageImports) {
  const schema::PackageSpec& agent = tarvex::zyagent::v202401::Package();
  schema::Registry r;
  // RegisterFile is called without StartInto, so the registry holds just this file and what it
  // drew in. The file asked for comes last, since a file goes in only after its imports.
  ASSERT_TRUE(schema::RegisterFile(agent, "tarvex/zyagent/v202401/agent_state.proto", r));
  const std::vector<std::string> want = {"tarvex/zyagent/v202401/agent_capabilities.proto",
                                         "tarvex/zyagent/v202401/agent_config.proto",
                                         "tarvex/zyagent/v202401/config.proto",
                                         "tarvex/zyagent/v202401/capability.proto",
                                         "tarvex/zyagent/v202401/resources.proto",
                                         "tarvex/zyagent/v202401/agent_state.proto"};
  EXPECT_EQ(Paths(r), want);
  EXPECT_TRUE(tarvex::zyagent::v202401::File_tarvex_zyagent_v202401_agent_state_proto);
  ASSERT_TRUE(schema::RegisterFile(agent, "tarvex/zyagent/v202401/agent_state.proto", r));
  // config.proto went in earlier as an import; asking for it by name must not add it twice or move
  // it.
  ASSERT_TRUE(schema::RegisterFile(agent, "tarvex/zyagent/v202401/config.proto", r));
  EXPECT_EQ(Paths(r), want);

  // The unresolved status import path stops nothing.
  ASSERT_TRUE(schema::RegisterFile(agent, "tarvex/zyagent/v202401/proxy.proto", r));
  // The newest file stands at the back, so this shows that proxy.proto itself was registered, not
  // just that the call succeeded.
  EXPECT_EQ(r.Files().back()->name(), "tarvex/zyagent/v202401/proxy.proto");
  EXPECT_FALSE(r.IsRegistered("grpc/status/status.proto"));
  // The field's type still resolves: it comes from google/rpc/status.proto, although nothing is
  // registered under the grpc/status path.
  EXPECT_EQ(r.FindMessage("tarvex.zyagent.v202401.UnaryGrpcProxy.Response")
                ->FindFieldByName("status")
                ->message_type()
                ->file()
                ->name(),
            "google/rpc/status.proto");

  // A fresh registry, because Paths lists all files and the agent package's would otherwise be in
  // the result.
  schema::Registry dc;
  ASSERT_TRUE(schema::RegisterFile(tarvex::deviceconf::v202511::Package(),
                                   "tarvex/deviceconf/v202511/command.proto", dc));
  EXPECT_THAT(Paths(dc), ElementsAre("tarvex/deviceconf/v202511/device.proto",
                                     "tarvex/deviceconf/v202511/command.proto"));
}

TEST(AgentMgmtRegistrationTest, TablesAndFilters) {
  schema::Registry r;
  ASSERT_TRUE(StartInto(r).has_value());
  const schema::EnumTable* health = r.FindEnumTable("tarvex.zyagent.v202401.AgentHealthStateV2");
  ASSERT_NE(health, nullptr);
  EXPECT_EQ(health->names.size(), 6u);
  // The numbers are sparse: six values reach up to 500, and 250 lies in a gap, so it must not have
  // a name.
  EXPECT_EQ(health->names.count(250), 0u);
  EXPECT_EQ(health->values.at("AGENT_HEALTH_STATE_V2_DOWN"), 500);
  const schema::EnumTable* type = r.FindEnumTable("tarvex.zyagent.v202401.KeepAliveFrame.Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(type->names.at(3), "TYPE_ACK");
  const schema::EnumTable* platform = r.FindEnumTable("tarvex.deviceconf.v202511.DevicePlatform");
  ASSERT_NE(platform, nullptr);
  EXPECT_EQ(platform->names.size(), 20u);

  // Collected in the registry's order, not that of the names in the condition. The empty list in
  // the middle is the GetCapabilityRelease filter, which stands between the two Upsert filters. In
  // those, the body field's token comes first and the path's follow.
  std::vector<std::vector<std::string>> tokens;
  for (const schema::NamedFilter& f : r.Filters()) {
    if (f.name == "filter_AgentCapabilityService_UpsertAgentCapability_0" ||
        f.name == "filter_AgentDeviceProfileService_UpsertAgentDeviceProfile_0" ||
        f.name == "filter_CapabilityReleaseService_GetCapabilityRelease_0") {
      tokens.push_back(f.filter.tokens);
    }
  }
  EXPECT_THAT(tokens, ElementsAre(ElementsAre("capability", "agent_id", "name"), IsEmpty(),
                                  ElementsAre("device_profile", "agent_id")));
}

namespace openapi = ::grpc::gateway::protoc_gen_openapiv2::options;

// Having the option is not enough: a field whose option leaves description, example and default
// all empty counts as undocumented. The extension is looked up first so that a field without the
// option is settled at once.
bool Documented(const pb::FieldDescriptor* f) {
  if (!f->options().HasExtension(openapi::openapiv2_field)) return false;
  const openapi::JSONSchema& doc = f->options().GetExtension(openapi::openapiv2_field);
  return !doc.description().empty() || !doc.example().empty() || !doc.default_().empty();
}

// Adds to the two counters and never resets them, so the caller sets them to zero and can sum
// several messages. Nested types are visited by recursion; they include the entry types that
// protobuf makes for map fields, whose key and value therefore count as fields too.
void CountDocumented(const pb::Descriptor* m, int& fields, int& documented) {
  for (int i = 0; i < m->field_count(); ++i) {
    ++fields;
    if (Documented(m->field(i))) ++documented;
  }
  for (int i = 0; i < m->nested_type_count(); ++i) {
    CountDocumented(m->nested_type(i), fields, documented);
  }
}

// OpenAPI field documentation of the agent and device-management files: how many fields carry
// some (a description, an example or a default), and what stands on a few of them.
TEST(AgentMgmtDocsTest, FieldDocumentation) {
  schema::Registry r;
  ASSERT_TRUE(StartInto(r).has_value());
  const std::string_view packages[] = {
      "tarvex.zyagent.v202401",      "tarvex.nms.v202406",
      "tarvex.nms.v202505",          "tarvex.nms.v202606",
      "tarvex.deviceconf.v202511",   "tarvex.zyptr.v202602",
      "tarvex.ingest.devicestat.v0", "tarvex.ingest.interface.v202512alpha1"};
  int files = 0, documented = 0;
  for (const pb::FileDescriptor* f : r.Files()) {
    // The package name has to match in full, so another version of the same API is not counted by
    // accident.
    if (std::find(std::begin(packages), std::end(packages), f->package()) == std::end(packages)) {
      continue;
    }
    ++files;
    // Counted per file, because the check on fully documented files compares the two numbers of
    // one file; only the documented count goes on into the total.
    int file_fields = 0, file_documented = 0;
    for (int i = 0; i < f->message_type_count(); ++i) {
      CountDocumented(f->message_type(i), file_fields, file_documented);
    }
    documented += file_documented;
    // Files whose every field is documented.
    for (std::string_view whole :
         {"tarvex/zyagent/v202401/agent_capabilities.proto", "tarvex/zyagent/v202401/config.proto",
          "tarvex/zyagent/v202401/agent_config.proto"}) {
      if (f->name() == whole) EXPECT_EQ(file_documented, file_fields) << whole;
    }
  }
  // Both totals are exact: adding a file to one of these packages, or documenting one more field,
  // means changing them here.
  EXPECT_EQ(files, 39);
  EXPECT_EQ(documented, 211);

  struct Case {
    const char* message;
    const char* field;
    // Tells a field without the option from one whose option is there but empty, which the three
    // texts alone cannot do.
    bool has_option;
    const char* description;
    // The example is JSON text, so a string carries its own quotes, as in "\"v1.0.0\"".
    const char* example;
    const char* default_value;
  };
  const Case cases[] = {
      {"tarvex.zyagent.v202401.CapabilityRelease", "semver", true,
       "Semantic version of the release.", "\"v1.0.0\"", ""},
      {"tarvex.zyagent.v202401.CapabilityRelease", "checksum_algorithm", true,
       "Name of the checksum algorithm.", "\"sha256\"", ""},
      {"tarvex.zyagent.v202401.CompatibilityInfo", "tier_name", true, "Readable name of the tier.",
       "\"same-family-newer\"", ""},
      {"tarvex.zyagent.v202401.GetCapabilityReleaseRequest", "distro", true,
       "Operating-system distribution, meaningful for Linux only.", "\"debian-12\"", ""},
      {"tarvex.zyagent.v202401.AgentCapabilityGroup", "standby_count", true,
       "Number of group members that are on standby.", "", ""},
      {"tarvex.zyagent.v202401.RuntimeConfig.EnvVar", "origin", true,
       "The configuration layer that supplied the variable.", "", ""},
      {"tarvex.zyagent.v202401.Capability", "seed_config", false, "", "", ""},
      {"tarvex.nms.v202406.DeviceProfileRelease", "version", true, "Device-profile version.",
       "\"v1.0.0\"", ""},
      {"tarvex.nms.v202406.Policy", "enabled", true, "", "", "true"},
      {"tarvex.nms.v202406.Policy", "scope", true, "", "", "{}"},
      {"tarvex.nms.v202406.Policy", "description", true, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.message) + "." + c.field);
    const pb::Descriptor* m = r.FindMessage(c.message);
    // Stops the test here, since the next line would go through a null pointer.
    ASSERT_NE(m, nullptr);
    const pb::FieldDescriptor* f = m->FindFieldByName(c.field);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(f->options().HasExtension(openapi::openapiv2_field), c.has_option);
    // For a field without the option, such as seed_config, GetExtension returns the default
    // message, so the three comparisons below hold with empty strings.
    const openapi::JSONSchema& doc = f->options().GetExtension(openapi::openapiv2_field);
    EXPECT_EQ(doc.description(), c.description);
    EXPECT_EQ(doc.example(), c.example);
    EXPECT_EQ(doc.default_(), c.default_value);
  }
}

// Header and trailer share a type; only the member that is set answers.
TEST(AgentMgmtOneofTest, OnlyTheHeldMemberAnswers) {
  za::TunnelFrame frame;
  EXPECT_EQ(frame.payload_case(), za::TunnelFrame::PAYLOAD_NOT_SET);
  EXPECT_EQ(frame.stream_id(), 0u);
  // Asking for the mutable member selects it, even though nothing is written into it.
  frame.mutable_trailer();
  EXPECT_EQ(frame.payload_case(), za::TunnelFrame::kTrailer);
  EXPECT_FALSE(frame.has_header());
  // Reading a member that is not held returns the shared default instance and does not change
  // which one is held.
  EXPECT_EQ(&frame.header(), &za::HeaderFrame::default_instance());
  // Selecting keep_alive drops the trailer, as a oneof holds one member at a time.
  frame.mutable_keep_alive()->set_id(9);
  EXPECT_FALSE(frame.has_trailer());
  EXPECT_EQ(frame.keep_alive().id(), 9u);

  nms::SNMPSource source;
  source.set_priority(3);
  source.mutable_group()->add_oids("1.3.6");
  // Selecting the table discards the group together with the OID just added. The priority is
  // outside the oneof and survives the switch, as the last check shows.
  source.mutable_table();
  EXPECT_FALSE(source.has_group());
  EXPECT_EQ(source.source_case(), nms::SNMPSource::kTable);
  EXPECT_EQ(source.priority(), 3u);
}

}  // namespace
}  // namespace schemas
