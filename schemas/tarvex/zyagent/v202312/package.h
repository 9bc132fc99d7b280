// Start-up of the schema package tarvex.zyagent.v202312.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::zyagent::v202312 {

extern schema::FileHandle File_tarvex_zyagent_v202312_capability_state_proto;
extern schema::FileHandle File_tarvex_zyagent_v202312_supervised_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::zyagent::v202312
