// Start-up of the schema package tarvex.network_class.v202109alpha1: the CloudType tables, the
// REST path patterns pattern_NetworkClassService_GetNetworkClass_0 and
// pattern_NetworkClassService_UpdateNetworkClass_0, then the file.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::network_class::v202109alpha1 {

extern schema::FileHandle File_tarvex_network_class_v202109alpha1_network_class_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::network_class::v202109alpha1
