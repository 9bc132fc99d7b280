// Start-up of package changed (interface-change records,
// queues/interfaces/changed/interfaces.rec.h) and the one operation of its own of Interface.
#pragma once

namespace schema {
class LegacyRegistry;
}  // namespace schema

namespace schemas::queues::interfaces::changed {

struct Interface;

// Registers the six records, then "queues/interfaces/changed/interfaces.proto".
void Start(schema::LegacyRegistry& registry);

// True exactly when this version of the interface has no end time (EndTimeUnixNano is 0).
bool IsCurrent(const Interface& i);

}  // namespace schemas::queues::interfaces::changed
