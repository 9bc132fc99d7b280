// Start-up of the schema package tarvex.core.v202303.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::core::v202303 {

extern schema::FileHandle File_tarvex_core_v202303_annotations_proto;
extern schema::FileHandle File_tarvex_core_v202303_errors_proto;
extern schema::FileHandle File_tarvex_core_v202303_user_info_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::core::v202303
