// The agent-management files of tarvex.zyagent.v202401 through the generated C++ types and the
// package start-up (the wire forms are checked against protoc and Python in schemadump's tests).
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/schema/enums.h"
#include "pkg/schema/legacy.h"
#include "pkg/schema/package.h"
#include "pkg/schema/registry.h"
#include "schemas/start.h"
#include "schemas/tarvex/zyagent/v202401/package.h"
#include "tarvex/zyagent/v202401/bundle.pb.h"
#include "tarvex/zyagent/v202401/clustering.pb.h"
#include "tarvex/zyagent/v202401/director.pb.h"
#include "tarvex/zyagent/v202401/fleet.pb.h"
#include "tarvex/zyagent/v202401/object.pb.h"
#include "tarvex/zyagent/v202401/provisioning_token.pb.h"
#include "tarvex/zyagent/v202401/supervisor.pb.h"

namespace schemas {
namespace {

namespace pb = ::google::protobuf;
namespace za = ::tarvex::zyagent::v202401;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// sizeof(kDir) counts the closing NUL, so sizeof(kDir) - 1 is the prefix length: 24 - 1 = 23
// characters.
constexpr char kDir[] = "tarvex/zyagent/v202401/";

// Keeps the order of r.Files(), which is what the order checks below compare. Files outside kDir
// are dropped, so imports from other packages don't have to be listed in the expectations.
std::vector<std::string> PackageFiles(const schema::Registry& r) {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* f : r.Files()) {
    // rfind with position 0 can match only at index 0, which makes it a prefix test.
    // "tarvex/zyagent/v202401/agent.proto" comes out as "agent.proto".
    if (f->name().rfind(kDir, 0) == 0) out.push_back(f->name().substr(sizeof(kDir) - 1));
  }
  return out;
}

// Asking for one file registers the files of the package it imports first, depth first in
// import order, whether its fields use them or not; asking again changes nothing.
TEST(ZyagentRegistrationTest, ImportsFirstThenTheFile) {
  // Inside namespace schemas, tarvex:: finds schemas::tarvex, where the start-up code lives. The
  // generated types are reached through za, whose leading :: steps out of schemas.
  const schema::PackageSpec& spec = tarvex::zyagent::v202401::Package();
  schema::Registry r;
  ASSERT_TRUE(schema::RegisterFile(spec, "tarvex/zyagent/v202401/agent.proto", r));
  // One request yields seven files. agent.proto stands last because a file follows its imports.
  const std::vector<std::string> agent = {
      "capability.proto", "agent_capabilities.proto", "agent_config.proto", "config.proto",
      "resources.proto",  "agent_state.proto",        "agent.proto"};
  EXPECT_EQ(PackageFiles(r), agent);
  // The handle is a variable of the package, not of r, so it stays set after this registry is
  // gone.
  EXPECT_TRUE(tarvex::zyagent::v202401::File_tarvex_zyagent_v202401_agent_proto);

  ASSERT_TRUE(schema::RegisterFile(spec, "tarvex/zyagent/v202401/director.proto", r));
  // agent.proto is requested again after director.proto to show that a repeat succeeds without
  // adding or moving an entry. The list must be the seven names from before plus three new ones.
  ASSERT_TRUE(schema::RegisterFile(spec, "tarvex/zyagent/v202401/agent.proto", r));
  std::vector<std::string> director = agent;
  director.insert(director.end(), {"proxy.proto", "register.proto", "director.proto"});
  EXPECT_EQ(PackageFiles(r), director);

  // report.proto uses no type of capability.proto or agent_capabilities.proto, yet they come
  // first; supervisor.proto's unregistered status import stops nothing.
  schema::Registry alone;
  // A second, empty registry is needed here: in r, capability.proto and agent_capabilities.proto
  // are already present, so their place ahead of report.proto would prove nothing.
  ASSERT_TRUE(schema::RegisterFile(spec, "tarvex/zyagent/v202401/report.proto", alone));
  ASSERT_TRUE(schema::RegisterFile(spec, "tarvex/zyagent/v202401/supervisor.proto", alone));
  EXPECT_THAT(PackageFiles(alone),
              ElementsAre("capability.proto", "agent_capabilities.proto", "report.proto",
                          "resources.proto", "supervisor.proto"));
  EXPECT_FALSE(alone.IsRegistered("grpc/status/status.proto"));
}

TEST(ZyagentRegistrationTest, WholePackageInStartUpOrder) {
  schema::Registry r;
  ASSERT_TRUE(StartInto(r).has_value());
  // The order follows the file names alphabetically, except that imports move ahead of the file
  // that needs them. That is why object.proto stands just before bundle.proto and not after
  // maintenance_window.proto. A new file or import in the package can therefore shift entries in
  // the middle of this list.
  EXPECT_THAT(PackageFiles(r), ElementsAreArray<std::string>({"capability.proto",
                                                              "agent_capabilities.proto",
                                                              "agent_config.proto",
                                                              "config.proto",
                                                              "resources.proto",
                                                              "agent_state.proto",
                                                              "agent.proto",
                                                              "object.proto",
                                                              "bundle.proto",
                                                              "capability_backend.proto",
                                                              "capability_devices.proto",
                                                              "clustering.proto",
                                                              "proxy.proto",
                                                              "register.proto",
                                                              "director.proto",
                                                              "fleet.proto",
                                                              "maintenance_window.proto",
                                                              "provisioning_token.proto",
                                                              "report.proto",
                                                              "supervisor.proto",
                                                              "tunnel.proto"}));
  // An enum nested in messages is looked up by its full dotted name, with the enclosing messages
  // Supervisor and Process included.
  const schema::EnumTable* state =
      r.FindEnumTable("tarvex.zyagent.v202401.Supervisor.Process.State");
  // ASSERT rather than EXPECT, since the pointer is dereferenced on the next line and a failed
  // lookup must end the test here.
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->names.at(2), "STATE_STOPPED");
  const schema::EnumTable* workflow = r.FindEnumTable("tarvex.zyagent.v202401.WorkflowStatus");
  const schema::EnumTable* upgrade = r.FindEnumTable("tarvex.zyagent.v202401.UpgradeStatus");
  ASSERT_NE(workflow, nullptr);
  ASSERT_NE(upgrade, nullptr);
  // The two enums give their CANCELLED value different numbers, 4 and 5, so a mix-up between the
  // tables would show.
  EXPECT_EQ(workflow->values.at("WORKFLOW_STATUS_CANCELLED"), 4);
  EXPECT_EQ(upgrade->values.at("UPGRADE_STATUS_CANCELLED"), 5);
  // count is used because at would throw for a number that has no name.
  EXPECT_EQ(upgrade->names.count(9), 0u);
}

// Setting one member of a oneof clears the member held before; an empty member still counts.
TEST(ZyagentOneofTest, TheMemberSetLastIsHeld) {
  za::ChatRequest chat;
  EXPECT_EQ(chat.msg_case(), za::ChatRequest::MSG_NOT_SET);
  EXPECT_EQ(chat.ByteSizeLong(), 0u);
  // Calling a mutable_ accessor is enough to select a oneof member, even though no field inside it
  // is given a value. The next line then replaces the request with the response.
  chat.mutable_agent_request()->mutable_heartbeat();
  chat.mutable_agent_response()->mutable_response();
  EXPECT_FALSE(chat.has_agent_request());
  EXPECT_EQ(chat.msg_case(), za::ChatRequest::kAgentResponse);
  EXPECT_TRUE(chat.agent_response().has_response());

  za::SubscribeResponse event;
  event.mutable_server_info();
  EXPECT_EQ(event.event_case(), za::SubscribeResponse::kServerInfo);
  event.mutable_cluster_state()->mutable_cluster()->set_cluster_id("c");
  EXPECT_FALSE(event.has_server_info());
  // Comparing addresses shows that the getter of a member not held returns the shared default
  // instance, not a leftover of the cleared message.
  EXPECT_EQ(&event.server_info(), &za::ServerInfo::default_instance());

  za::Object object;
  object.set_content_url("https://example.com/o");
  EXPECT_EQ(object.content_bytes(), "");
  // The length is passed because the first byte is NUL. Built from the bare literal, the string
  // would be empty.
  object.set_content_bytes(std::string("\0\1", 2));
  EXPECT_EQ(object.content_url(), "");
  EXPECT_EQ(object.content_case(), za::Object::kContentBytes);

  // The schema's field name "inline" is a C++ keyword: only the accessors change.
  za::BundleObject entry;
  entry.mutable_inline_()->set_content("x");
  EXPECT_EQ(entry.object_type_case(), za::BundleObject::kInline);
  // Reflection keeps the schema's name, without the trailing underscore of the accessor.
  EXPECT_EQ(za::BundleObject::descriptor()->FindFieldByNumber(31)->name(), "inline");
  entry.mutable_directory();
  EXPECT_FALSE(entry.has_inline_());
  EXPECT_EQ(entry.inline_().content(), "");
}

// A field with presence set to its zero value differs from an unset one; the getter reads the
// zero value either way.
TEST(ZyagentPresenceTest, ZeroIsNotUnset) {
  za::ProvisioningToken token;
  EXPECT_FALSE(token.has_max_usage_count());
  EXPECT_EQ(token.max_usage_count(), 0);
  // Zero, false and the empty string are the defaults of their types, so only the presence bit can
  // tell these three fields from unset ones.
  token.set_max_usage_count(0);
  token.set_requires_approval(false);
  token.mutable_config()->set_site_id("");
  za::ProvisioningToken back;
  // The round trip shows that presence survives on the wire: a field with presence is written even
  // at its default. The fields never set, name and cluster_id, must come back unset.
  ASSERT_TRUE(back.ParseFromString(token.SerializeAsString()));
  EXPECT_TRUE(back.has_max_usage_count());
  EXPECT_TRUE(back.has_requires_approval());
  EXPECT_TRUE(back.config().has_site_id());
  EXPECT_FALSE(back.has_name());
  EXPECT_FALSE(back.has_cluster_id());

  za::Supervisor::Process process;
  process.set_crash_loop_count(0);
  process.set_restarts(0);  // no presence: not written
  za::Supervisor::Process read;
  ASSERT_TRUE(read.ParseFromString(process.SerializeAsString()));
  EXPECT_TRUE(read.has_crash_loop_count());
  EXPECT_FALSE(read.has_restart_loop_count());
  // Two bytes are the whole message. 0x68 is 104 = 13 * 8 + 0, the tag of field 13 with the varint
  // wire type, and 0x00 is its value. The length is explicit because the literal holds a NUL.
  EXPECT_EQ(process.SerializeAsString(), std::string("\x68\x00", 2));
}

// EnumText falls back to the decimal number, sign included, when the enum has no name for the
// value: 9 gives "9" and -5 gives "-5".
TEST(ZyagentEnumTest, UndeclaredNumbersPrintAsNumbers) {
  EXPECT_EQ(schema::EnumText(za::WORKFLOW_STATUS_CANCELLED), "WORKFLOW_STATUS_CANCELLED");
  EXPECT_EQ(schema::EnumText(static_cast<za::UpgradeStatus>(4)), "UPGRADE_STATUS_TIMEOUT");
  EXPECT_EQ(schema::EnumText(static_cast<za::WorkflowStatus>(9)), "9");
  EXPECT_EQ(schema::EnumText(static_cast<za::Supervisor::Process::State>(-5)), "-5");
  // The value is deprecated in the schema; its name must still print.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  EXPECT_EQ(schema::EnumText(za::CLUSTER_HEALTH_STATE_UNHEALTHY), "CLUSTER_HEALTH_STATE_UNHEALTHY");
#pragma GCC diagnostic pop
}

// Every type of a file hands out the same gzip copy; the paths count map entries among the
// nested types.
TEST(ZyagentLegacyTest, SharedCopyAndPaths) {
  // A path lists zero-based indexes from the file down to the type. Config's 0, 1, 2 reads as
  // first message of the file, its second nested type, and that type's third nested type.
  schema::LegacyDescriptor config =
      schema::LegacyMessageDescriptor<za::Supervisor::Process::Config>();
  schema::LegacyDescriptor state =
      schema::LegacyEnumDescriptor(za::Supervisor::Process::State_descriptor());
  EXPECT_THAT(config.path, ElementsAre(0, 1, 2));
  EXPECT_THAT(schema::LegacyMessageDescriptor<za::Supervisor::Process::Output>().path,
              ElementsAre(0, 1, 3));
  // For an enum the last index counts among the enums of the enclosing message, so State is 0 even
  // though Process also has nested messages.
  EXPECT_THAT(state.path, ElementsAre(0, 1, 0));
  // This compares the pointers, so equal bytes in two separate copies would fail. The next check
  // compares the bytes themselves.
  EXPECT_EQ(config.gzip, state.gzip);
  EXPECT_EQ(*config.gzip,
            schema::GzipStored(schema::StoredDescriptor(za::Supervisor::descriptor()->file())));
  // 11 makes AgentResponse the twelfth message of its file. Reordering messages in a schema
  // changes these paths.
  EXPECT_THAT(schema::LegacyMessageDescriptor<za::AgentResponse::Error>().path, ElementsAre(11, 0));
  EXPECT_THAT(schema::LegacyMessageDescriptor<za::BundleObject::InlineObject>().path,
              ElementsAre(1, 1));
}

}  // namespace
}  // namespace schemas
