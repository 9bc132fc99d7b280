// Start-up of the schema package tarvex.zyptr.v202602.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::zyptr::v202602 {

extern schema::FileHandle File_tarvex_zyptr_v202602_ptr_result_proto;
extern schema::FileHandle File_tarvex_zyptr_v202602_zyptr_service_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::zyptr::v202602
