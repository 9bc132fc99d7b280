// Start-up of the schema package tarvex.ingest.interface.v202512alpha1.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::ingest::interface::v202512alpha1 {

extern schema::FileHandle File_tarvex_ingest_interface_v202512alpha1_interfaces_proto;

// The package's file with its slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::ingest::interface::v202512alpha1
