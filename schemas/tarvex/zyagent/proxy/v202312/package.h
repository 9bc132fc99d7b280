// Start-up of the schema package tarvex.zyagent.proxy.v202312.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::zyagent::proxy::v202312 {

extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_zydummy_proto;
extern schema::FileHandle File_tarvex_zyagent_proxy_v202312_pprof_proto;

// The package's files with their slot counts, for schema::StartPackage; they register in the
// order listed.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::zyagent::proxy::v202312
