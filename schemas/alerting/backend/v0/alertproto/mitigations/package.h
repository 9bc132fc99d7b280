// Start-up of the schema package tarvex.api.alerting.v0.mitigations.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::alerting::backend::v0::alertproto::mitigations {

extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto;
extern schema::FileHandle
    File_tarvex_alerting_backend_v0_alertproto_mitigations_adaptive_flowspec_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_cfmt_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_flowspec_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_method_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_platform_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_radware_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_rtbh_proto;
extern schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto;

// The package's files with their slot counts, for schema::StartPackage. The files register in
// the order of their names, each after the files of the package that it imports.
const schema::PackageSpec& Package();

}  // namespace schemas::alerting::backend::v0::alertproto::mitigations
