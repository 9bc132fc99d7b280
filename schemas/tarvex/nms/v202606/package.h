// Start-up of the schema package tarvex.nms.v202606.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::nms::v202606 {

extern schema::FileHandle File_tarvex_nms_v202606_nms_ingest_proto;
extern schema::FileHandle File_tarvex_nms_v202606_zysnmp_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::nms::v202606
