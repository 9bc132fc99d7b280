// Interface metadata of a company's devices as the interface lookups hand it out: interfaces
// with their addresses, VRFs and top ASNs, and the map from a physical interface and VLAN to
// the logical interface of that VLAN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace client::datastore {

struct Addr {
  std::string Address;  // "address"
  std::string Netmask;  // "netmask"
};

enum RouteTargetType : int32_t {
  ROUTE_TARGET_TYPE_UNKNOWN = 0,
  ROUTE_TARGET_TYPE_IMPORT = 1,
  ROUTE_TARGET_TYPE_EXPORT = 2,
  ROUTE_TARGET_TYPE_BOTH = 3,
};

struct RouteTarget {
  int32_t Index = 0;
  std::string RouteTarget;
  uint64_t RouteTargetExt = 0;
  RouteTargetType Type = ROUTE_TARGET_TYPE_UNKNOWN;
};

struct VRF {
  std::string Name;
  std::string Description;
  uint64_t RouteDistinguisher = 0;
  std::vector<RouteTarget> RouteTargets;
};

// Packets seen toward one ASN.
struct ASNStat {
  uint32_t Asn = 0;
  uint64_t Packets = 0;
  int64_t EditDateUnixNano = 0;
};

struct Interface : Addr {  // the interface's own address
  std::vector<Addr> AliasAddr;
  uint32_t DeviceId = 0;
  uint32_t SNMPId = 0;  // ifIndex
  std::vector<ASNStat> TopASN;
  uint32_t ConnectivityType = 0;
  uint32_t NetworkBoundary = 0;
  uint32_t SiteID = 0;
  uint32_t SiteMarketID = 0;
  struct VRF VRF;
  uint32_t SpeedMbps = 0;
};

// A physical interface (its ifIndex) carrying one VLAN.
struct PhysicalInterfaceVlan {
  uint32_t PhysicalSnmpId = 0;
  uint32_t VlanId = 0;
  friend bool operator==(const PhysicalInterfaceVlan&, const PhysicalInterfaceVlan&) = default;
};

struct PhysicalInterfaceVlanHash {
  size_t operator()(const PhysicalInterfaceVlan& k) const noexcept {
    return std::hash<uint64_t>{}(uint64_t{k.PhysicalSnmpId} << 32 | k.VlanId);
  }
};

// Physical interface and VLAN to the ifIndex of the VLAN's logical interface.
using VlanMap = std::unordered_map<PhysicalInterfaceVlan, uint32_t, PhysicalInterfaceVlanHash>;

}  // namespace client::datastore
