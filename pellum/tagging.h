// The records of the tagging service: the records of "tagging.proto" (batch parts of tag
// upserts and deletes with their sender, the traffic criteria a tag value applies to, range
// records, the service's answer to a part; generated into tagging.rec.h with their binary codec,
// equality and text forms) and the custom-dimension records, which have only a JSON form. A list
// that may be absent is a List, whose empty optional is the absent list and whose empty vector
// the present, empty one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tagging.rec.h"

namespace pellum {

template <typename T>
using List = std::optional<std::vector<T>>;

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
