// Start-up of Juniper's OpenConfig telemetry service schemas: "openconfig/telemetry.proto"
// (package telemetry: OpenConfigTelemetry, SubscriptionRequest, Path, OpenConfigData, KeyValue)
// and "openconfig/authentication.proto" (package authentication: Login, LoginRequest,
// LoginReply). The Cisco envelope of the same package is registered as "telemetry.proto"; no
// message name repeats between the two.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::telemetry::openconfig {

extern schema::FileHandle File_openconfig_telemetry_proto;
extern schema::FileHandle File_openconfig_authentication_proto;

const schema::PackageSpec& Package();
const schema::PackageSpec& AuthenticationPackage();

}  // namespace schemas::telemetry::openconfig
