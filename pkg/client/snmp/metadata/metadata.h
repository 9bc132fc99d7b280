// One metadata poll of a device: the standard interface, address, VRF, interface-stack and LLDP
// tables walked into one InterfaceData record per interface index, then the vendor tables of
// Nokia, Versa and Arista devices, and the Huawei re-keying from 32-bit to 16-bit indexes.
//
//   client::snmp::metadata::InterfaceMetadata m(log, companyId, copyFromLogical, forceHuawei,
//                                               /*tagger=*/nullptr);
//   auto got = m.Poll(session);            // Result<PollResult>
//   got->interfaces["5"].Description;      // "ge-0/0/1"
//   got->manufacturer;                     // sysDescr, case unchanged
//
// Nothing is kept between polls; a poll runs on one session that nothing else uses meanwhile
// (the Arista branch changes its community and context name for the length of its walks).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pkg/client/api/interface.h"
#include "pkg/client/snmp/util/util.h"
#include "platform/result/result.h"

namespace client::snmp::metadata {

using Logger = kit::v1::logger::Logger;

// The records of one poll are shared between the index map and the description map, so a change
// made through one is seen through the other.
using Record = std::shared_ptr<api::InterfaceData>;
// Index text (or description text) -> record.
using ifDataMap = std::map<std::string, Record>;

struct routeTarget {
  std::string Index;
  std::string Type;
  std::string RouteTarget;
};

// One VRF while a poll is built.
struct vrf {
  std::string Name;
  std::string Descr;
  std::string RD;
  std::string RT;
  std::vector<routeTarget> RTs;
  uint64_t ExtRD = 0;
};
using id2vrf = std::map<std::string, vrf>;
using StringSet = std::set<std::string>;
using StringMap = std::map<std::string, std::string>;

// One column of a walk: its OID (without a leading dot) and the name its rows dispatch on.
struct OidName {
  std::string oid;
  std::string name;
};
using OidTable = std::vector<OidName>;

// The standard walk, in walk order (the order carries meaning: descriptions create the records
// the address rows attach to, the VRF description creates the VRFs the later VRF rows fill, the
// LLDP port-id subtype comes before the port id).
extern const OidTable SNMP_Interface_OIDS;
// ipAddressIfIndex and ipAddressPrefix, walked after the standard walk.
extern const OidTable SNMP_IPAddressTable_OIDS;
// The system group, read with one GET by the metadata poller.
extern const OidTable SNMP_device_metadata_oids;
inline constexpr char SNMP_sysDescr[] = "sysDescr";
inline constexpr char SNMP_sysObjectID[] = "sysObjectID";
inline constexpr char SNMP_sysContact[] = "sysContact";
inline constexpr char SNMP_sysName[] = "sysName";
inline constexpr char SNMP_sysLocation[] = "sysLocation";
inline constexpr char SNMP_sysServices[] = "sysServices";
// Vendor tables, in walk order.
extern const OidTable SNMP_Nokia_vrf_oids;
extern const OidTable SNMP_Nokia_interface_oids;
extern const OidTable SNMP_Arista_oids;
inline constexpr char SNMP_versaIfAddrVIfName_OID[] = "1.3.6.1.4.1.42359.2.2.1.4.2.1.2";
inline constexpr char SNMP_versaIfAddrVIfAddress_OID[] = "1.3.6.1.4.1.42359.2.2.1.4.2.1.3";
// Row index: the 16-bit interface index; value: the 32-bit one.
inline constexpr char SNMP_Huawei_16bit_index_OID[] = "1.3.6.1.4.1.2011.5.25.110.1.2.1.2";
inline constexpr char getHuaweiVersionRE[] = R"(Version (\d)\.(\d+))";
inline constexpr int MIN_WORKING_HUAWEI_VERSION = 5;

// Characters the description comparison of the metadata poller removes.
inline constexpr char nonAz09Chars[] = "[^a-zA-Z0-9]+";
// The layer-2 SAP tagger's custom dimensions and their display names.
extern const StringMap cdByDirection;
extern const StringMap displayNameByCD;

inline constexpr int64_t LegacyVelmoraCID = 64889;
// Speed unit of InterfaceData (bits per second in a megabit), the capacity of a Nokia layer-2
// SDP in bits and the same in that unit.
inline constexpr uint64_t ifInterfaceSpeedUnits = 1000000;
inline constexpr uint64_t nokiaL2SDPCapacityBits = 1000000000000;
inline constexpr uint64_t DefaultNokiaL2SDPSpeed = nokiaL2SDPCapacityBits / ifInterfaceSpeedUnits;

// The layer-2 SAP tagger as the Nokia branch sees it: called once per Nokia metadata poll with
// the poll's session; it must not wait for its upload.
class L2SapTaggerHook {
 public:
  virtual ~L2SapTaggerHook() = default;
  virtual void TagDescriptions(mibwire::MibSession& session) = 0;
};

// How much one poll read (for the operator tool and the benchmark).
struct PollStats {
  size_t walks = 0;  // table walks started
  size_t rows = 0;   // rows handed to the row handlers
};

class InterfaceMetadata {
 public:
  struct PollResult {
    api::InterfaceMap interfaces;
    std::string manufacturer;
  };

  InterfaceMetadata(Logger log, int64_t companyId, bool isCopyInterfaceMetadataFromLogical,
                    bool isForceHuawei16BitFix, std::shared_ptr<L2SapTaggerHook> l2SapTagger);

  // One poll. `stop` ends the walk ladder's pause; `seams` give its clock.
  platform::Result<PollResult> Poll(mibwire::MibSession& session, std::stop_token stop = {});

  bool ForceHuawei16BitFix() const { return isForceHuawei16BitFix_; }
  // Re-keys `dd` in place through the Huawei index table; a failed walk leaves it alone.
  platform::Status UpdateHuaweiMetadataTo16Bit(mibwire::MibSession& session,
                                               api::DeviceData& dd) const;

  void SetSeams(util::Seams seams) { seams_ = std::move(seams); }
  const PollStats& LastPollStats() const { return stats_; }

  // ---- the steps, open to tests ----
  void processInterfaceMetadata(const std::string& oidVal, const std::string& oidName,
                                const std::vector<mibwire::SnmpPDU>& results,
                                ifDataMap& ifIndexToInterface, ifDataMap& ifDescrToInterface,
                                StringMap& ifIpAddressToIfIndex, StringSet& ifIndexToHasIfAlias,
                                StringSet& ifIndexToHasIfDescr, id2vrf& vrfs);
  platform::Status pollIPAddressTableOids(mibwire::MibSession& session,
                                          ifDataMap& ifIndexToInterface, id2vrf& vrfs,
                                          StringMap& ifIpAddressToIfIndex);
  // Visits the records in index order, so a poll's result repeats.
  void copyInterfaceMetadata(ifDataMap& result, const ifDataMap& ifDescrToInterface,
                             const std::string& manufacturer) const;
  ifDataMap omitInvalidSnmpId(const ifDataMap& in) const;

  platform::Status pollNokiaInterfaceOids(mibwire::MibSession& session, ifDataMap& result,
                                          ifDataMap& ifDescrToInterface,
                                          StringSet& ifIndexToHasIfAlias,
                                          StringSet& ifIndexToHasIfDescr, id2vrf& vrfs);
  void processNokiaVrfResults(const std::string& oidVal, const std::string& oidName,
                              const std::vector<mibwire::SnmpPDU>& results, id2vrf& vrfs);
  void processNokiaInterfaceResults(const std::string& oidVal, const std::string& oidName,
                                    const std::vector<mibwire::SnmpPDU>& results,
                                    StringMap& localIndexToGlobalIndex, ifDataMap& result,
                                    ifDataMap& ifDescrToInterface, StringSet& ifIndexToHasIfAlias,
                                    StringSet& ifIndexToHasIfDescr, id2vrf& vrfs);
  platform::Status pollAristaInterfaceOids(mibwire::MibSession& session, ifDataMap& result);
  void processAristaVrfResults(const std::string& oidVal, const std::string& oidName,
                               const std::vector<mibwire::SnmpPDU>& results, ifDataMap& result,
                               id2vrf& vrfs);
  platform::Status pollVersaIfIPData(mibwire::MibSession& session, const ifDataMap& result,
                                     const ifDataMap& ifDescrToInterface);
  platform::Result<util::SSMap> getMapFromTable(mibwire::MibSession& session,
                                                const std::string& oid, const std::string& name);
  void updateHuaweiMetadataTo16Bit(const std::vector<mibwire::SnmpPDU>& rows,
                                   api::DeviceData& dd) const;

 private:
  platform::Result<std::vector<mibwire::SnmpPDU>> Walk(mibwire::MibSession& session,
                                                       const std::string& oid,
                                                       const std::string& label);
  // Walks each (oid, name) table of `tables` in turn and hands its rows to
  // `process(oid, name, rows)`; the first table without rows ends the walk. A failed walk is
  // logged at `errorLevel` and fails the poll.
  template <typename Process>
  platform::Status walkUntilEmpty(mibwire::MibSession& session, const OidTable& tables,
                                  const std::string& label, platform::zlog::Level errorLevel,
                                  Process&& process);

  Logger log_;
  int64_t companyId_;
  bool isCopyInterfaceMetadataFromLogical_;
  bool isForceHuawei16BitFix_;
  std::shared_ptr<L2SapTaggerHook> l2SapTagger_;
  util::Seams seams_;
  std::stop_token stop_;
  PollStats stats_;
  // The line of a table walk stopped at its bound, throttled per device.
  std::shared_ptr<platform::zlog::Throttle> boundLog_ =
      std::make_shared<platform::zlog::Throttle>();
};

InterfaceMetadata NewInterfaceMetadata(Logger log, int64_t companyId,
                                       bool isCopyInterfaceMetadataFromLogical,
                                       bool isForceHuawei16BitFix,
                                       std::shared_ptr<L2SapTaggerHook> l2SapTagger);

// True for a Huawei sysDescr (case unchanged) whose software version is below
// MIN_WORKING_HUAWEI_VERSION.
bool isHuawei16BitFixRequired(std::string_view sysDescr);

// A new record with its index, an empty ExtraInfo and empty stack lists.
Record NewRecord(const std::string& index);

// ---- index and value parsers ----

// The row's index: what follows ".<column OID>." in the row OID; an error when the column OID
// does not occur exactly once or nothing follows it.
platform::Result<std::string> parseOIDIndexFromResultName(std::string_view name,
                                                          std::string_view oidVal);
// The address a row of the address columns is indexed by (ipAdEnt*: dotted IPv4;
// ipAddress*: an InetAddress index); none for other columns or a bad index.
std::optional<std::string> parseIPFromOIDIndex(std::string_view oidName, std::string_view index);
// type.length.bytes... -> the address text (zone bytes dropped).
std::optional<std::string> parseIPFromInetAddressIndex(std::string_view index);
// 16 dotted byte values -> the IPv6 address text.
std::optional<std::string> parseIPv6FromOIDIndex(std::string_view index);
struct IfIndexAndNetmask {
  std::string ifIndex;
  std::optional<std::string> netmask;  // the mask written as an address
};
// An ipAddressPrefix value (a pointer into the prefix table) -> its ifIndex and the mask of its
// prefix length.
platform::Result<IfIndexAndNetmask> parseIfIndexAndNetmaskFromOIDIndex(std::string_view oidName,
                                                                       std::string_view value);
// "1.2:100" -> "65538:100"; texts that are not "high.low:number" come back unchanged.
platform::Result<std::string> expandASDotNotationRouteTarget(std::string_view rt);
// "98.108.117.101" -> "blue".
platform::Result<std::string> parseStringIndexEncoding(std::string_view index);
// "xe-0/0/1.100" -> "xe-0/0/1"; "" without a dot.
std::string parentInterfaceDescriptionFromDescription(std::string_view description);
// An RFC 4364 route distinguisher of 8 bytes as text ("65000:100", "10.0.0.1:5", "1.2:7"); the
// empty text for a type other than 0, 1 and 2.
std::string NokiaRDText(const std::vector<uint8_t>& rd);

}  // namespace client::snmp::metadata
