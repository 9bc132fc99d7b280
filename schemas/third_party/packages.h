// Start-up of the platform's schema packages that the system's schema files import: the
// well-known types, the Google API annotations, the RPC status and the OpenAPI v2 options.
#pragma once

#include "pkg/schema/package.h"

namespace schemas::third_party {

// In start-up order.
const schema::PackageSpec& WellKnownTypes();  // google.protobuf
const schema::PackageSpec& GoogleApi();       // google.api
const schema::PackageSpec& GoogleRpc();       // google.rpc
const schema::PackageSpec& OpenApiOptions();  // grpc.gateway.protoc_gen_openapiv2.options

}  // namespace schemas::third_party
