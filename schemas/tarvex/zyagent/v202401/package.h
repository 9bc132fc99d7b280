// Start-up of the schema package tarvex.zyagent.v202401.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::zyagent::v202401 {

// The names follow the .proto path, with slashes and the dot turned into underscores:
// tarvex/zyagent/v202401/agent.proto becomes File_tarvex_zyagent_v202401_agent_proto. Each is
// defined once, in package.cc; a name declared here without its definition there fails at link
// time as soon as it is used.
extern schema::FileHandle File_tarvex_zyagent_v202401_agent_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_agent_capabilities_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_agent_config_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_agent_state_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_bundle_proto;
// This handle and the next two differ only in their endings but belong to three separate files.
extern schema::FileHandle File_tarvex_zyagent_v202401_capability_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_capability_backend_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_capability_devices_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_clustering_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_config_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_director_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_fleet_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_maintenance_window_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_object_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_provisioning_token_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_proxy_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_register_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_report_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_resources_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_supervisor_proto;
// Every handle in this list also has an entry in Package(), so the two lists have to change
// together.
extern schema::FileHandle File_tarvex_zyagent_v202401_tunnel_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::zyagent::v202401
