// A device's interfaces in the web API's JSON form: what the SNMP metadata poller and the
// telemetry inputs upload, and what the web API hands back as the interfaces it holds.
//
//   auto dd = client::api::NewDeviceData();
//   auto& i = (*dd.InterfaceData)["5"];
//   i.Index = "5";
//   (void)i.SetFromCidr("10.1.2.3/24");
//   auto text = client::api::MarshalDeviceData(dd);   // Result<std::string>
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/result/result.h"

namespace client::api {

// "address" and "netmask".
struct IPAddr {
  std::string Address;
  std::string Netmask;

  // "address/length": Address becomes the address as written, Netmask the mask (dotted decimal
  // for IPv4, 32 lower-case hex digits for IPv6). A text that does not parse leaves both alone.
  platform::Status SetFromCidr(std::string_view cidr);
  bool operator==(const IPAddr&) const = default;
};

// Keys "Asn", "Packets", "EditDateUnixNano".
struct TopValue {
  uint32_t Asn = 0;
  uint64_t Packets = 0;
  int64_t EditDateUnixNano = 0;
  bool operator==(const TopValue&) const = default;
};

// Keys "index", "type", "route_target".
struct VrfRouteTarget {
  int32_t Index = 0;
  std::string Type;
  std::string RouteTarget;
  bool operator==(const VrfRouteTarget&) const = default;
};

// One interface. Lists and maps left unset are written as null; every key is written.
struct InterfaceData : IPAddr {
  std::optional<std::vector<IPAddr>> AliasAddr;         // "alias_address"
  std::string Index;                                    // "index", equal to the map key
  uint64_t Speed = 0;                                   // "speed"
  std::string Description;                              // "desc"
  std::string Alias;                                    // "alias"
  uint64_t Type = 0;                                    // "type" (ifType)
  std::optional<std::vector<TopValue>> TopNexthopASNs;  // "top_nexthop_asns"
  // Kept by the client only, never written.
  std::string Network;
  std::string InitialAlias;
  std::string InitialDesc;
  uint64_t InitialSpeed = 0;
  std::string VrfName;                                          // "vrf_name"
  std::string VrfDescr;                                         // "vrf_desc"
  std::string VrfRD;                                            // "vrf_rd"
  uint64_t VrfExtRD = 0;                                        // "vrf_ext_rd"
  std::string VrfRT;                                            // "vrf_rt"
  std::optional<std::vector<VrfRouteTarget>> VrfRTs;            // "vrf_rts"
  std::optional<std::map<std::string, std::string>> ExtraInfo;  // "extra_info"
  // Stacked interfaces, never written.
  std::optional<std::vector<std::string>> AboveIfs;
  std::optional<std::vector<std::string>> BelowIfs;

  // "Description(Index)".
  std::string LogId() const;
  // The bytes its texts and lists hold beyond the struct itself, as tables bounded in bytes
  // count them.
  size_t HeapBytes() const;
  bool operator==(const InterfaceData&) const = default;
};

// The device's SNMP system group; empty texts and a zero SysServices are left out.
struct DeviceMetricsMetadata {
  std::string SysName;      // "sys_name"
  std::string SysObjectID;  // "sys_object_id"
  std::string SysDescr;     // "sys_descr"
  std::string SysLocation;  // "sys_location"
  std::string SysContact;   // "sys_contact"
  int64_t SysServices = 0;  // "sys_services"
  bool operator==(const DeviceMetricsMetadata&) const = default;
};

using InterfaceMap = std::map<std::string, InterfaceData>;

class DeviceData;
DeviceData NewDeviceData();

class DeviceData {
 public:
  std::string Manufacturer;                          // "manufacturer"
  std::optional<InterfaceMap> InterfaceData;         // "interface_data"
  std::optional<InterfaceMap> InterfaceDataDeleted;  // "interface_data_delete"
  // "device_metrics_metadata", left out when unset.
  std::optional<api::DeviceMetricsMetadata> DeviceMetricsMetadata;

  // The name index (never written): upper-cased interface name -> ifIndex.
  void SetInterfaceName(std::string_view name, uint32_t id);
  // 0 for a name not in the index.
  uint32_t GetInterfaceByName(std::string_view name) const;
  size_t GetInterfaceCount() const;

 private:
  friend DeviceData NewDeviceData();
  std::optional<std::unordered_map<std::string, uint32_t>> interfaceNames_;
};

// A DeviceData whose three maps exist and are empty.
DeviceData NewDeviceData();

// The upload body.
platform::Result<std::string> MarshalDeviceData(const DeviceData& d);
// Appends the JSON object of one interface.
void AppendInterfaceJSON(std::string& out, const InterfaceData& i);

// The web API's answer to a download of the device's interfaces: a JSON array of interfaces
// (null: none), or an object whose "error" says why there is none.
platform::Result<DeviceData> UnmarshalInterfaces(std::string_view body);

// The web API's answer to an upload.
struct UploadIntRep {
  int64_t Added = 0;
  int64_t Removed = 0;
};
platform::Result<UploadIntRep> UnmarshalUploadIntRep(std::string_view body);

}  // namespace client::api
