/*
 * Registers the device records with the older runtime and compares two sites by what identifies
 * them, ignoring their other fields.
 */
#include "schemas/queues/device/package.h"

#include "pkg/schema/records.h"
#include "queues/device/device.rec.h"

namespace schemas::queues::device {

void Start(schema::LegacyRegistry& registry) { RegisterDeviceProto(registry); }

bool Equals(const Site& a, const Site& b) {
  return a.ID == b.ID && a.Name == b.Name && a.Country == b.Country;
}

}  // namespace schemas::queues::device
