/*
 * Describes the 21 files of tarvex.zyagent.v202401 for start-up. For each file there is a handle,
 * a getter that reaches the file's descriptor through one of its messages, and an entry in
 * Package() that ties both to the .proto path and the slot counts. Control enters through
 * Package(), which hands the getters over as functions without calling them itself. Adding a file
 * takes an include, a handle here and in package.h, a getter and an entry; if the entry is
 * forgotten the code still compiles, but the spec does not mention the file.
 */
#include "schemas/tarvex/zyagent/v202401/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zyagent/v202401/agent.pb.h"
#include "tarvex/zyagent/v202401/agent_capabilities.pb.h"
#include "tarvex/zyagent/v202401/agent_config.pb.h"
#include "tarvex/zyagent/v202401/agent_state.pb.h"
#include "tarvex/zyagent/v202401/bundle.pb.h"
#include "tarvex/zyagent/v202401/capability.pb.h"
#include "tarvex/zyagent/v202401/capability_backend.pb.h"
#include "tarvex/zyagent/v202401/capability_devices.pb.h"
#include "tarvex/zyagent/v202401/clustering.pb.h"
#include "tarvex/zyagent/v202401/config.pb.h"
#include "tarvex/zyagent/v202401/director.pb.h"
#include "tarvex/zyagent/v202401/fleet.pb.h"
#include "tarvex/zyagent/v202401/maintenance_window.pb.h"
#include "tarvex/zyagent/v202401/object.pb.h"
#include "tarvex/zyagent/v202401/provisioning_token.pb.h"
#include "tarvex/zyagent/v202401/proxy.pb.h"
#include "tarvex/zyagent/v202401/register.pb.h"
#include "tarvex/zyagent/v202401/report.pb.h"
#include "tarvex/zyagent/v202401/resources.pb.h"
#include "tarvex/zyagent/v202401/supervisor.pb.h"
#include "tarvex/zyagent/v202401/tunnel.pb.h"

namespace schemas::tarvex::zyagent::v202401 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyagent::v202401;

// The handles stand outside the unnamed namespace because package.h declares them extern. Inside
// it they would have internal linkage, and users of the header would not link.
schema::FileHandle File_tarvex_zyagent_v202401_agent_proto;
schema::FileHandle File_tarvex_zyagent_v202401_agent_capabilities_proto;
schema::FileHandle File_tarvex_zyagent_v202401_agent_config_proto;
schema::FileHandle File_tarvex_zyagent_v202401_agent_state_proto;
schema::FileHandle File_tarvex_zyagent_v202401_bundle_proto;
schema::FileHandle File_tarvex_zyagent_v202401_capability_proto;
schema::FileHandle File_tarvex_zyagent_v202401_capability_backend_proto;
schema::FileHandle File_tarvex_zyagent_v202401_capability_devices_proto;
schema::FileHandle File_tarvex_zyagent_v202401_clustering_proto;
schema::FileHandle File_tarvex_zyagent_v202401_config_proto;
schema::FileHandle File_tarvex_zyagent_v202401_director_proto;
schema::FileHandle File_tarvex_zyagent_v202401_fleet_proto;
schema::FileHandle File_tarvex_zyagent_v202401_maintenance_window_proto;
schema::FileHandle File_tarvex_zyagent_v202401_object_proto;
schema::FileHandle File_tarvex_zyagent_v202401_provisioning_token_proto;
schema::FileHandle File_tarvex_zyagent_v202401_proxy_proto;
schema::FileHandle File_tarvex_zyagent_v202401_register_proto;
schema::FileHandle File_tarvex_zyagent_v202401_report_proto;
schema::FileHandle File_tarvex_zyagent_v202401_resources_proto;
schema::FileHandle File_tarvex_zyagent_v202401_supervisor_proto;
schema::FileHandle File_tarvex_zyagent_v202401_tunnel_proto;

namespace {

// This getter and those below work alike: a generated message knows its descriptor, and the
// descriptor knows the file that declares it. Naming the message class also makes the linker bring
// in that file's generated code when it sits in a static library.
const pb::FileDescriptor* AgentFile() { return gen::Agent::descriptor()->file(); }
const pb::FileDescriptor* AgentCapabilitiesFile() {
  return gen::AgentCapability::descriptor()->file();
}
const pb::FileDescriptor* AgentConfigFile() { return gen::AgentConfig::descriptor()->file(); }
// agent_state.proto is reached through AgentDesiredState; the message need not be named after the
// file.
const pb::FileDescriptor* AgentStateFile() { return gen::AgentDesiredState::descriptor()->file(); }
const pb::FileDescriptor* BundleFile() { return gen::Bundle::descriptor()->file(); }
const pb::FileDescriptor* CapabilityFile() { return gen::Capability::descriptor()->file(); }
// A request message is enough here, because the getter returns the whole file and not the message.
const pb::FileDescriptor* CapabilityBackendFile() {
  return gen::OnDeleteAgentCapabilityRequest::descriptor()->file();
}
// capability.proto, capability_backend.proto and capability_devices.proto are separate files, so
// the message chosen must come from the right one of the three.
const pb::FileDescriptor* CapabilityDevicesFile() {
  return gen::GetAssociatedDevicesRequest::descriptor()->file();
}
const pb::FileDescriptor* ClusteringFile() { return gen::Cluster::descriptor()->file(); }
const pb::FileDescriptor* ConfigFile() { return gen::Config::descriptor()->file(); }
// If ChatRequest moved to another .proto, this would still compile but return that other file's
// descriptor under the path of director.proto.
const pb::FileDescriptor* DirectorFile() { return gen::ChatRequest::descriptor()->file(); }
const pb::FileDescriptor* FleetFile() { return gen::UpgradeAgentsRequest::descriptor()->file(); }
const pb::FileDescriptor* MaintenanceWindowFile() {
  return gen::MaintenanceWindow::descriptor()->file();
}
const pb::FileDescriptor* ObjectFile() { return gen::Object::descriptor()->file(); }
const pb::FileDescriptor* ProvisioningTokenFile() {
  return gen::ProvisioningToken::descriptor()->file();
}
const pb::FileDescriptor* ProxyFile() { return gen::UnaryGrpcProxy::descriptor()->file(); }
// The function name differs from the file name register.proto. That has no effect, since the entry
// in Package() makes the pairing.
const pb::FileDescriptor* RegistrationFile() { return gen::RegisterRequest::descriptor()->file(); }
const pb::FileDescriptor* ReportFile() { return gen::ReportAgentVersion::descriptor()->file(); }
const pb::FileDescriptor* ResourcesFile() { return gen::HostResources::descriptor()->file(); }
const pb::FileDescriptor* SupervisorFile() { return gen::Supervisor::descriptor()->file(); }
const pb::FileDescriptor* TunnelFile() { return gen::TunnelFrame::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // Entries are positional and share the same types, so a getter or handle put in the wrong row
  // still compiles. Check that path, getter and handle agree: "tarvex/zyagent/v202401/fleet.proto"
  // goes with FleetFile and File_tarvex_zyagent_v202401_fleet_proto. The two numbers, 12 and 2 in
  // that row, are literals that nothing here compares with the .proto, so a change to the schema
  // does not update them.
  static const schema::PackageSpec spec{
      "tarvex.zyagent.v202401",
      {
          {"tarvex/zyagent/v202401/agent.proto", 20, 1, AgentFile,
           &File_tarvex_zyagent_v202401_agent_proto},
          {"tarvex/zyagent/v202401/agent_capabilities.proto", 10, 0, AgentCapabilitiesFile,
           &File_tarvex_zyagent_v202401_agent_capabilities_proto},
          {"tarvex/zyagent/v202401/agent_config.proto", 2, 0, AgentConfigFile,
           &File_tarvex_zyagent_v202401_agent_config_proto},
          {"tarvex/zyagent/v202401/agent_state.proto", 8, 4, AgentStateFile,
           &File_tarvex_zyagent_v202401_agent_state_proto},
          {"tarvex/zyagent/v202401/bundle.proto", 11, 0, BundleFile,
           &File_tarvex_zyagent_v202401_bundle_proto},
          {"tarvex/zyagent/v202401/capability.proto", 21, 0, CapabilityFile,
           &File_tarvex_zyagent_v202401_capability_proto},
          {"tarvex/zyagent/v202401/capability_backend.proto", 6, 0, CapabilityBackendFile,
           &File_tarvex_zyagent_v202401_capability_backend_proto},
          {"tarvex/zyagent/v202401/capability_devices.proto", 6, 0, CapabilityDevicesFile,
           &File_tarvex_zyagent_v202401_capability_devices_proto},
          {"tarvex/zyagent/v202401/clustering.proto", 35, 4, ClusteringFile,
           &File_tarvex_zyagent_v202401_clustering_proto},
          {"tarvex/zyagent/v202401/config.proto", 12, 1, ConfigFile,
           &File_tarvex_zyagent_v202401_config_proto},
          {"tarvex/zyagent/v202401/director.proto", 17, 0, DirectorFile,
           &File_tarvex_zyagent_v202401_director_proto},
          {"tarvex/zyagent/v202401/fleet.proto", 12, 2, FleetFile,
           &File_tarvex_zyagent_v202401_fleet_proto},
          {"tarvex/zyagent/v202401/maintenance_window.proto", 11, 0, MaintenanceWindowFile,
           &File_tarvex_zyagent_v202401_maintenance_window_proto},
          {"tarvex/zyagent/v202401/object.proto", 6, 0, ObjectFile,
           &File_tarvex_zyagent_v202401_object_proto},
          {"tarvex/zyagent/v202401/provisioning_token.proto", 13, 0, ProvisioningTokenFile,
           &File_tarvex_zyagent_v202401_provisioning_token_proto},
          {"tarvex/zyagent/v202401/proxy.proto", 7, 0, ProxyFile,
           &File_tarvex_zyagent_v202401_proxy_proto},
          {"tarvex/zyagent/v202401/register.proto", 3, 0, RegistrationFile,
           &File_tarvex_zyagent_v202401_register_proto},
          {"tarvex/zyagent/v202401/report.proto", 5, 0, ReportFile,
           &File_tarvex_zyagent_v202401_report_proto},
          {"tarvex/zyagent/v202401/resources.proto", 2, 0, ResourcesFile,
           &File_tarvex_zyagent_v202401_resources_proto},
          {"tarvex/zyagent/v202401/supervisor.proto", 29, 1, SupervisorFile,
           &File_tarvex_zyagent_v202401_supervisor_proto},
          {"tarvex/zyagent/v202401/tunnel.proto", 11, 2, TunnelFile,
           &File_tarvex_zyagent_v202401_tunnel_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  // Callers get a reference to the one static object, which lasts until the program exits, so they
  // may keep it without copying.
  return spec;
}

}  // namespace schemas::tarvex::zyagent::v202401
