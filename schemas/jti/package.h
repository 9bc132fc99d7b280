// Start-up of the Juniper native telemetry schemas: "telemetry_top.proto" (the envelope
// TelemetryStream, the sensor extension points and the field option telemetry_options),
// "port.proto", "logical_port.proto" and "qmon.proto" (the sensors, each an extension of
// JuniperNetworksSensors). None of the files declares a package, so their C++ types live in the
// global namespace (`::Port`): include the generated headers from .cc files only.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::jti {

extern schema::FileHandle File_telemetry_top_proto;
extern schema::FileHandle File_port_proto;
extern schema::FileHandle File_logical_port_proto;
extern schema::FileHandle File_qmon_proto;

// The four files with their slot counts, for schema::StartPackage; the registry refuses the
// package when one of its names (the five extensions among them) is already held by another file.
const schema::PackageSpec& Package();

}  // namespace schemas::jti
