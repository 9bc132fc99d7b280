// Start-up of the schema package tarvex.monitoring.v1.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::monitoring::v1 {

extern schema::FileHandle File_tarvex_monitoring_v1_component_proto;
extern schema::FileHandle File_tarvex_monitoring_v1_component_service_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::monitoring::v1
