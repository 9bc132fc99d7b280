/*
 * Registers the interface-change records with the older runtime and tells a current interface from
 * one that has ended.
 */
#include "schemas/queues/interfaces/changed/package.h"

#include "pkg/schema/records.h"
#include "queues/interfaces/changed/interfaces.rec.h"

namespace schemas::queues::interfaces::changed {

void Start(schema::LegacyRegistry& registry) { RegisterInterfacesProto(registry); }

bool IsCurrent(const Interface& i) { return i.EndTimeUnixNano == 0; }

}  // namespace schemas::queues::interfaces::changed
