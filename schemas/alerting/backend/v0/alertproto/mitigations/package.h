// Start-up of the schema package tarvex.api.alerting.v0.mitigations.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::alerting::backend::v0::alertproto::mitigations {

extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::alerting::backend::v0::alertproto::mitigations
