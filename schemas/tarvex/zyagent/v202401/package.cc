#include "schemas/tarvex/zyagent/v202401/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zyagent/v202401/agent_capabilities.pb.h"
#include "tarvex/zyagent/v202401/agent_config.pb.h"
#include "tarvex/zyagent/v202401/agent_state.pb.h"
#include "tarvex/zyagent/v202401/capability.pb.h"
#include "tarvex/zyagent/v202401/config.pb.h"
#include "tarvex/zyagent/v202401/proxy.pb.h"
#include "tarvex/zyagent/v202401/resources.pb.h"
#include "tarvex/zyagent/v202401/tunnel.pb.h"

namespace schemas::tarvex::zyagent::v202401 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::zyagent::v202401;

schema::FileHandle File_tarvex_zyagent_v202401_agent_capabilities_proto;
schema::FileHandle File_tarvex_zyagent_v202401_agent_config_proto;
schema::FileHandle File_tarvex_zyagent_v202401_agent_state_proto;
schema::FileHandle File_tarvex_zyagent_v202401_capability_proto;
schema::FileHandle File_tarvex_zyagent_v202401_config_proto;
schema::FileHandle File_tarvex_zyagent_v202401_proxy_proto;
schema::FileHandle File_tarvex_zyagent_v202401_resources_proto;
schema::FileHandle File_tarvex_zyagent_v202401_tunnel_proto;

namespace {

const pb::FileDescriptor* AgentCapabilitiesFile() {
  return gen::AgentCapability::descriptor()->file();
}
const pb::FileDescriptor* AgentConfigFile() { return gen::AgentConfig::descriptor()->file(); }
const pb::FileDescriptor* AgentStateFile() { return gen::AgentDesiredState::descriptor()->file(); }
const pb::FileDescriptor* CapabilityFile() { return gen::Capability::descriptor()->file(); }
const pb::FileDescriptor* ConfigFile() { return gen::Config::descriptor()->file(); }
const pb::FileDescriptor* ProxyFile() { return gen::UnaryGrpcProxy::descriptor()->file(); }
const pb::FileDescriptor* ResourcesFile() { return gen::HostResources::descriptor()->file(); }
const pb::FileDescriptor* TunnelFile() { return gen::TunnelFrame::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.zyagent.v202401",
      {
          {"tarvex/zyagent/v202401/agent_capabilities.proto", 10, 0, AgentCapabilitiesFile,
           &File_tarvex_zyagent_v202401_agent_capabilities_proto},
          {"tarvex/zyagent/v202401/agent_config.proto", 2, 0, AgentConfigFile,
           &File_tarvex_zyagent_v202401_agent_config_proto},
          {"tarvex/zyagent/v202401/agent_state.proto", 8, 4, AgentStateFile,
           &File_tarvex_zyagent_v202401_agent_state_proto},
          {"tarvex/zyagent/v202401/capability.proto", 21, 0, CapabilityFile,
           &File_tarvex_zyagent_v202401_capability_proto},
          {"tarvex/zyagent/v202401/config.proto", 12, 1, ConfigFile,
           &File_tarvex_zyagent_v202401_config_proto},
          {"tarvex/zyagent/v202401/proxy.proto", 7, 0, ProxyFile,
           &File_tarvex_zyagent_v202401_proxy_proto},
          {"tarvex/zyagent/v202401/resources.proto", 2, 0, ResourcesFile,
           &File_tarvex_zyagent_v202401_resources_proto},
          {"tarvex/zyagent/v202401/tunnel.proto", 11, 2, TunnelFile,
           &File_tarvex_zyagent_v202401_tunnel_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::zyagent::v202401
