// Start-up of the schema package tarvex.mitroute.v202212.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::mitroute::v202212 {

extern schema::FileHandle File_tarvex_mitroute_v202212_flowspec_proto;
extern schema::FileHandle File_tarvex_mitroute_v202212_mitigate_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::mitroute::v202212
