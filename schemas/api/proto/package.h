// Start-up of package apiproto (api/proto/*.rec.h), after packages device and changed.
#pragma once

namespace schema {
class LegacyRegistry;
}  // namespace schema

namespace schemas::api::proto {

// Registers "api/proto/devices_response.proto", "api/proto/interfaces_response.proto" and
// "api/proto/service.proto", each after its records and map types.
void Start(schema::LegacyRegistry& registry);

}  // namespace schemas::api::proto
