// Start-up of the schema package tarvex.zyagent.v202401.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::zyagent::v202401 {

extern schema::FileHandle File_tarvex_zyagent_v202401_agent_capabilities_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_agent_config_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_agent_state_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_capability_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_config_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_proxy_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_resources_proto;
extern schema::FileHandle File_tarvex_zyagent_v202401_tunnel_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::zyagent::v202401
