// Start-up of the schema package tarvex.alerting.types.v202303.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::alerting::types::v202303 {

extern schema::FileHandle File_tarvex_alerting_types_v202303_types_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::alerting::types::v202303
