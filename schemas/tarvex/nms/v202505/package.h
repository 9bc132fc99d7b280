// Start-up of the schema package tarvex.nms.v202505.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::nms::v202505 {

extern schema::FileHandle File_tarvex_nms_v202505_metrics_schema_proto;

// The package's file with its slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::nms::v202505
