// Start-up of the schema package tarvex.ingest.devicestat.v0.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::ingest::devicestat::v0 {

extern schema::FileHandle File_tarvex_ingest_devicestat_v0_devicestat_proto;

// The package's file with its slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::ingest::devicestat::v0
