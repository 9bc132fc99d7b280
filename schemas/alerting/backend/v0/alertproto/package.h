// Start-up of the schema package tarvex.api.alerting.v0.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::alerting::backend::v0::alertproto {

extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_common_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_filter_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::alerting::backend::v0::alertproto
