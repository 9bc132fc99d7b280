// Start-up of package device (devices, sites and plans, queues/device/device.rec.h) and the
// one hand-written operation of its records.
#pragma once

namespace schema {
class LegacyRegistry;
}  // namespace schema

namespace schemas::queues::device {

struct Site;

// Registers "device.Device", "device.Device.KVSEntry", the five site and plan records, then
// "queues/device/device.proto".
void Start(schema::LegacyRegistry& registry);

// The loose comparison of two sites: ID, Name and Country only.
bool Equals(const Site& a, const Site& b);

}  // namespace schemas::queues::device
