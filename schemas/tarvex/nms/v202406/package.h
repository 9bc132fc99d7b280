// Start-up of the schema package tarvex.nms.v202406.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::nms::v202406 {

extern schema::FileHandle File_tarvex_nms_v202406_delta_proto;
extern schema::FileHandle File_tarvex_nms_v202406_delta_service_proto;
extern schema::FileHandle File_tarvex_nms_v202406_device_change_proto;
extern schema::FileHandle File_tarvex_nms_v202406_device_profile_proto;
extern schema::FileHandle File_tarvex_nms_v202406_policy_proto;
extern schema::FileHandle File_tarvex_nms_v202406_policy_event_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::nms::v202406
