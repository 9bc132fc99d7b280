// The interface-metadata source of the enrichment steps, and NullLookup, the source that knows
// no interfaces.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "pkg/client/datastore/datastore.h"

namespace client::interfaces {

// The interfaces that carry traffic toward one ASN, with cumulative packet counts: Pkts[i] is
// the packets of Interfaces[0..i] together, so a draw in [0, Pkts.back()) picks an interface
// with weight by its traffic.
struct InterfacePkts {
  std::vector<std::shared_ptr<const datastore::Interface>> Interfaces;
  std::vector<uint64_t> Pkts;
};

// The input and output interface of a device port pair; an interface is meaningful only when
// its flag is set.
struct PortInterfaces {
  datastore::Interface in;
  datastore::Interface out;
  bool in_ok = false;
  bool out_ok = false;
};

// What the ultimate-exit step asks of the metadata.
class UEResolver {
 public:
  virtual ~UEResolver() = default;
  // Null when the device has no interfaces carrying traffic to `asn`.
  virtual std::shared_ptr<const InterfacePkts> LookupASNStatsForDeviceASN(uint32_t device_id,
                                                                          uint32_t asn) const = 0;
  // The interface whose subnet holds the address: `ip4` when not 0, else the 16 bytes of `ip6`.
  virtual std::pair<datastore::Interface, bool> LookupInterfaceForIP(
      uint32_t ip4, std::span<const uint8_t> ip6) const = 0;
  virtual PortInterfaces LookupNetClassForDevicePort(uint32_t device_id, uint32_t in_port,
                                                     uint32_t out_port) const = 0;
  virtual std::pair<uint32_t, bool> LookupSiteIDByDevice(uint32_t device_id) const = 0;
  virtual std::pair<uint32_t, bool> LookupSiteMarketByDevice(uint32_t device_id) const = 0;
};

// A source of interface metadata. Implementations are safe for concurrent use.
class InterfaceLookup : public UEResolver {
 public:
  using InterfaceSet = std::unordered_set<uint32_t>;
  using VRFMap = std::unordered_map<uint64_t, datastore::VRF>;

  // The device's backbone interfaces; null when unknown.
  virtual std::shared_ptr<const InterfaceSet> GetBackboneIfs(uint32_t device_id) const = 0;
  // The device's VRFs by route distinguisher; null when unknown.
  virtual std::shared_ptr<const VRFMap> GetVRFs(uint32_t device_id) const = 0;
  // The interface that has exactly this address (4 or 16 bytes).
  virtual std::pair<datastore::Interface, bool> LookupInterfaceByExactIP(
      std::span<const uint8_t> ip) const = 0;
  virtual void RegisterDevice(uint32_t device_id) = 0;
  virtual void UnregisterDevice(uint32_t device_id) = 0;
};

// Knows no interface: every lookup misses and registering does nothing.
class NullLookup final : public InterfaceLookup {
 public:
  std::shared_ptr<const InterfaceSet> GetBackboneIfs(uint32_t) const override { return nullptr; }
  std::shared_ptr<const VRFMap> GetVRFs(uint32_t) const override { return nullptr; }
  std::shared_ptr<const InterfacePkts> LookupASNStatsForDeviceASN(uint32_t,
                                                                  uint32_t) const override {
    return nullptr;
  }
  std::pair<datastore::Interface, bool> LookupInterfaceByExactIP(
      std::span<const uint8_t>) const override {
    return {};
  }
  std::pair<datastore::Interface, bool> LookupInterfaceForIP(
      uint32_t, std::span<const uint8_t>) const override {
    return {};
  }
  PortInterfaces LookupNetClassForDevicePort(uint32_t, uint32_t, uint32_t) const override {
    return {};
  }
  std::pair<uint32_t, bool> LookupSiteIDByDevice(uint32_t) const override { return {0, false}; }
  std::pair<uint32_t, bool> LookupSiteMarketByDevice(uint32_t) const override { return {0, false}; }
  void RegisterDevice(uint32_t) override {}
  void UnregisterDevice(uint32_t) override {}
};

}  // namespace client::interfaces
