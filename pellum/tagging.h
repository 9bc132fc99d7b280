// The records of the tagging service: batch parts of tag upserts and deletes with their sender,
// the traffic criteria a tag value applies to, range records, the service's answer to a part,
// and the custom-dimension records. Plain values; a list that may be absent is a List, whose
// empty optional is the absent list and whose empty vector the present, empty one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pellum {

template <typename T>
using List = std::optional<std::vector<T>>;

// Who sends a batch.
struct TagBatchPartSender {
  std::string ServiceName;      // 1 "service_name", omitted when empty
  std::string ServiceInstance;  // 2 "service_instance", omitted when empty
  std::string HostName;         // 3 "host_name", omitted when empty
};

// One string match: Action "exact" or "prefix".
struct FlexStringCriteria {
  std::string Action;  // 1 "action"
  std::string Value;   // 2 "value"
};

// The traffic a tag value applies to. Every member but Direction is left out of the JSON form
// when empty (an absent or empty list, TCPFlags 0); the numbers are the field numbers.
struct TagCriteria {
  std::string Direction;                   // 1 "direction"
  List<std::string> PortRanges;            // 2 "port"
  List<uint32_t> Protocols;                // 3 "protocol"
  List<std::string> ASNRanges;             // 4 "asn"
  List<std::string> VLanRanges;            // 5 "vlans"
  List<std::string> LastHopASNNames;       // 6 "lasthop_as_name"
  List<std::string> NextHopASNRanges;      // 7 "nexthop_asn"
  List<std::string> NextHopASNNames;       // 8 "nexthop_as_name"
  List<std::string> BGPASPaths;            // 9 "bgp_aspath"
  List<std::string> BGPCommunities;        // 10 "bgp_community"
  uint32_t TCPFlags = 0;                   // 11 "tcp_flags"
  List<std::string> IPAddresses;           // 12 "addr"
  List<std::string> MACAddresses;          // 13 "mac"
  List<std::string> CountryCodes;          // 14 "country"
  List<std::string> SiteNameRegexes;       // 15 "site"
  List<std::string> DeviceTypeRegexes;     // 16 "device_type"
  List<std::string> InterfaceNameRegexes;  // 17 "interface_name"
  List<std::string> DeviceNameRegexes;     // 18 "device_name"
  List<std::string> NextHopIPAddresses;    // 19 "nexthop"
  List<FlexStringCriteria> Str00;          // 20 "str00"
  List<FlexStringCriteria> Str01;          // 21 "str01"
  List<FlexStringCriteria> Str02;          // 22 "str02"
  List<FlexStringCriteria> Str03;          // 23 "str03"
  List<FlexStringCriteria> Str04;          // 24 "str04"
  List<FlexStringCriteria> Str05;          // 25 "str05"
  List<FlexStringCriteria> Str06;          // 26 "str06"
  List<FlexStringCriteria> Str07;          // 27 "str07"
  List<FlexStringCriteria> Str08;          // 28 "str08"
  List<FlexStringCriteria> Str09;          // 29 "str09"
  List<FlexStringCriteria> Str10;          // 30 "str10"
  List<FlexStringCriteria> Str11;          // 31 "str11"
  List<FlexStringCriteria> Str12;          // 32 "str12"
  List<FlexStringCriteria> Str13;          // 33 "str13"
  List<FlexStringCriteria> Str14;          // 34 "str14"
  List<FlexStringCriteria> Str15;          // 35 "str15"
  List<FlexStringCriteria> Str16;          // 36 "str16"
  List<std::string> Int6400;               // 37 "int64_00"
  List<std::string> Int6401;               // 38 "int64_01"
  List<std::string> Int6402;               // 39 "int64_02"
  List<std::string> Int6403;               // 40 "int64_03"
  List<std::string> Int6404;               // 41 "int64_04"
  List<std::string> AppProtocol;           // 42 "app_protocol"
  List<std::string> Int00;                 // 43 "int00"
  List<std::string> Int01;                 // 44 "int01"
  List<std::string> Int02;                 // 45 "int02"
  List<std::string> Int03;                 // 46 "int03"
  List<std::string> Int04;                 // 47 "int04"
  List<std::string> Int05;                 // 48 "int05"
  List<std::string> Inet00;                // 49 "inet_00"
  List<std::string> Inet01;                // 50 "inet_01"
  List<std::string> Inet02;                // 51 "inet_02"
  List<std::string> Inet03;                // 52 "inet_03"
  List<std::string> Inet04;                // 53 "inet_04"
  List<FlexStringCriteria> Str17;          // 54 "str17"
  List<FlexStringCriteria> Str18;          // 55 "str18"
  List<FlexStringCriteria> Str19;          // 56 "str19"
  List<FlexStringCriteria> Str20;          // 57 "str20"
  List<FlexStringCriteria> Str21;          // 58 "str21"
  List<FlexStringCriteria> Str22;          // 59 "str22"
  List<FlexStringCriteria> Str23;          // 60 "str23"
  List<FlexStringCriteria> Str24;          // 61 "str24"
  List<FlexStringCriteria> Str25;          // 62 "str25"
  List<FlexStringCriteria> Str26;          // 63 "str26"
  List<FlexStringCriteria> Str27;          // 64 "str27"
  List<FlexStringCriteria> Str28;          // 65 "str28"
  List<FlexStringCriteria> Str29;          // 66 "str29"
  List<FlexStringCriteria> Str30;          // 67 "str30"
  List<FlexStringCriteria> Str31;          // 68 "str31"
  List<FlexStringCriteria> Str32;          // 69 "str32"
  List<std::string> DeviceSubtypeRegexes;  // 70 "device_subtype"
};

// One tag value and the criteria it applies to.
struct TagUpsert {
  std::string Value;           // 1 "value"
  List<TagCriteria> Criteria;  // 2 "criteria": null when absent, [] when present and empty
};

// One tag value to delete.
struct TagDelete {
  std::string Value;  // 1 "value"
};

// One part of a batch of tag changes (field number 1 is reserved).
struct TagBatchPart {
  std::string BatchGUID;      // 2 "guid"
  bool ReplaceAll = false;    // 3 "replace_all"
  bool IsComplete = false;    // 4 "complete"
  List<TagUpsert> Upserts;    // 5 "upserts"
  List<TagDelete> Deletes;    // 6 "deletes"
  uint32_t TTLMinutes = 0;    // 7 "ttl_minutes"
  TagBatchPartSender Sender;  // 8 "sender"
};

// Ranges of AS numbers, VLAN ids, ports and integers; JSON keys "Start" and "End".
struct ASNRange {
  uint32_t Start = 0;
  uint32_t End = 0;
};
struct VLanRange {
  uint32_t Start = 0;
  uint32_t End = 0;
};
struct PortRange {
  uint32_t Start = 0;
  uint32_t End = 0;
};
struct FlexUint32Range {
  uint32_t Start = 0;
  uint32_t End = 0;
};
struct FlexUint64Range {
  uint64_t Start = 0;
  uint64_t End = 0;
};

// The service's answer to a batch part.
struct APIServerResponse {
  std::string GUID;     // 1 "guid": the batch identifier for the following parts
  std::string Message;  // 2 "message"
  std::string Error;    // 3 "error": a refusal
};

// One custom dimension of the tagging service.
struct CustomDimension {
  int64_t ID = 0;           // "id"
  std::string DisplayName;  // "display_name"
  std::string Name;         // "name"
  std::string Type;         // "type"
  bool IsBulk = false;      // "is_bulk"
  bool IsInternal = false;  // "internal"
};

// The service's list of custom dimensions; an element may be absent (a JSON null).
struct CustomDimensionList {
  List<std::optional<CustomDimension>> Dimensions;  // "customDimensions"
};

// The members of TagCriteria with their JSON keys, in field order.
struct CriteriaField {
  std::string_view key;
  std::variant<std::string TagCriteria::*, List<std::string> TagCriteria::*,
               List<uint32_t> TagCriteria::*, uint32_t TagCriteria::*,
               List<FlexStringCriteria> TagCriteria::*>
      member;
};
inline const std::array<CriteriaField, 70> kTagCriteriaFields = {{
    {"direction", &TagCriteria::Direction},
    {"port", &TagCriteria::PortRanges},
    {"protocol", &TagCriteria::Protocols},
    {"asn", &TagCriteria::ASNRanges},
    {"vlans", &TagCriteria::VLanRanges},
    {"lasthop_as_name", &TagCriteria::LastHopASNNames},
    {"nexthop_asn", &TagCriteria::NextHopASNRanges},
    {"nexthop_as_name", &TagCriteria::NextHopASNNames},
    {"bgp_aspath", &TagCriteria::BGPASPaths},
    {"bgp_community", &TagCriteria::BGPCommunities},
    {"tcp_flags", &TagCriteria::TCPFlags},
    {"addr", &TagCriteria::IPAddresses},
    {"mac", &TagCriteria::MACAddresses},
    {"country", &TagCriteria::CountryCodes},
    {"site", &TagCriteria::SiteNameRegexes},
    {"device_type", &TagCriteria::DeviceTypeRegexes},
    {"interface_name", &TagCriteria::InterfaceNameRegexes},
    {"device_name", &TagCriteria::DeviceNameRegexes},
    {"nexthop", &TagCriteria::NextHopIPAddresses},
    {"str00", &TagCriteria::Str00},
    {"str01", &TagCriteria::Str01},
    {"str02", &TagCriteria::Str02},
    {"str03", &TagCriteria::Str03},
    {"str04", &TagCriteria::Str04},
    {"str05", &TagCriteria::Str05},
    {"str06", &TagCriteria::Str06},
    {"str07", &TagCriteria::Str07},
    {"str08", &TagCriteria::Str08},
    {"str09", &TagCriteria::Str09},
    {"str10", &TagCriteria::Str10},
    {"str11", &TagCriteria::Str11},
    {"str12", &TagCriteria::Str12},
    {"str13", &TagCriteria::Str13},
    {"str14", &TagCriteria::Str14},
    {"str15", &TagCriteria::Str15},
    {"str16", &TagCriteria::Str16},
    {"int64_00", &TagCriteria::Int6400},
    {"int64_01", &TagCriteria::Int6401},
    {"int64_02", &TagCriteria::Int6402},
    {"int64_03", &TagCriteria::Int6403},
    {"int64_04", &TagCriteria::Int6404},
    {"app_protocol", &TagCriteria::AppProtocol},
    {"int00", &TagCriteria::Int00},
    {"int01", &TagCriteria::Int01},
    {"int02", &TagCriteria::Int02},
    {"int03", &TagCriteria::Int03},
    {"int04", &TagCriteria::Int04},
    {"int05", &TagCriteria::Int05},
    {"inet_00", &TagCriteria::Inet00},
    {"inet_01", &TagCriteria::Inet01},
    {"inet_02", &TagCriteria::Inet02},
    {"inet_03", &TagCriteria::Inet03},
    {"inet_04", &TagCriteria::Inet04},
    {"str17", &TagCriteria::Str17},
    {"str18", &TagCriteria::Str18},
    {"str19", &TagCriteria::Str19},
    {"str20", &TagCriteria::Str20},
    {"str21", &TagCriteria::Str21},
    {"str22", &TagCriteria::Str22},
    {"str23", &TagCriteria::Str23},
    {"str24", &TagCriteria::Str24},
    {"str25", &TagCriteria::Str25},
    {"str26", &TagCriteria::Str26},
    {"str27", &TagCriteria::Str27},
    {"str28", &TagCriteria::Str28},
    {"str29", &TagCriteria::Str29},
    {"str30", &TagCriteria::Str30},
    {"str31", &TagCriteria::Str31},
    {"str32", &TagCriteria::Str32},
    {"device_subtype", &TagCriteria::DeviceSubtypeRegexes},
}};

}  // namespace pellum
