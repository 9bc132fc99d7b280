// Start-up of the schema package tarvex.deviceconf.v202511.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::tarvex::deviceconf::v202511 {

extern schema::FileHandle File_tarvex_deviceconf_v202511_command_proto;
extern schema::FileHandle File_tarvex_deviceconf_v202511_config_proto;
extern schema::FileHandle File_tarvex_deviceconf_v202511_device_proto;
extern schema::FileHandle File_tarvex_deviceconf_v202511_device_configuration_service_proto;
extern schema::FileHandle File_tarvex_deviceconf_v202511_signature_proto;

// The package's files with their slot counts, for schema::StartPackage.
const schema::PackageSpec& Package();

}  // namespace schemas::tarvex::deviceconf::v202511
