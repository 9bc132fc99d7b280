// AS numbers and route distinguishers as devices report them in text.
//
//   ParseASN("1.10")            -> 65546 (dotted notation: high.low)
//   GetRouteDistVal("65000:100") -> 65000 << 32 | 100 (type 0)
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result/result.h"

namespace common::bgp::attrs {

// Route-distinguisher types (the top 16 bits of the value) and the route-target subtype.
inline constexpr uint16_t EC_TYPE_AS = 0;
inline constexpr uint16_t EC_TYPE_IP = 1;
inline constexpr uint16_t EC_TYPE_AS_4_OCTET = 2;
inline constexpr uint8_t EC_SUBTYPE_RT = 2;

// An AS number in plain ("65000") or dotted ("1.10") notation, with an optional trailing "L".
platform::Result<uint64_t> ParseASN(std::string_view text);

// "admin:assigned" as a 64-bit route distinguisher: an IPv4 admin gives type 1; an AS below
// 65536 (without "L") type 0 with a 32-bit assigned number; any other AS type 2. Types 1 and 2
// take an assigned number below 65536.
platform::Result<uint64_t> GetRouteDistVal(std::string_view text);

}  // namespace common::bgp::attrs
