/*
 * Registers the three schema files of the package by running their generated functions in a fixed
 * order, which the registry's entries then follow.
 */
#include "schemas/api/proto/package.h"

#include "api/proto/devices_response.rec.h"
#include "api/proto/interfaces_response.rec.h"
#include "api/proto/service.rec.h"
#include "pkg/schema/records.h"

namespace schemas::api::proto {

void Start(schema::LegacyRegistry& registry) {
  RegisterDevicesResponseProto(registry);
  RegisterInterfacesResponseProto(registry);
  RegisterServiceProto(registry);
}

}  // namespace schemas::api::proto
