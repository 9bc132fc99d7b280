// Start-up of the schema package tarvex.alerting.types.v202506.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::alerting::types::v202506 {

extern schema::FileHandle File_tarvex_alerting_types_v202506_mitigation_proto;
extern schema::FileHandle File_tarvex_alerting_types_v202506_pagination_proto;
extern schema::FileHandle File_tarvex_alerting_types_v202506_sorting_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::alerting::types::v202506
