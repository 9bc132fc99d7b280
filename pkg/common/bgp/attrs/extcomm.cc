/*
 * Turns the text of AS numbers and route distinguishers into integers. GetRouteDistVal splits at
 * the single colon, picks the type from the left side (an IP address, or an AS number read by
 * ParseASN), places type and admin in the upper bits and ORs in the assigned number. Bad input
 * comes back as an error result.
 */
#include "pkg/common/bgp/attrs/extcomm.h"

#include <arpa/inet.h>

#include <array>
#include <string>

#include "patricia/address.h"
#include "pkg/common/util/client_id.h"
#include "platform/gotext/strconv.h"

namespace common::bgp::attrs {

platform::Result<uint64_t> ParseASN(std::string_view text) {
  if (!text.empty() && text.back() == 'L') text.remove_suffix(1);
  std::string plain(text);
  const size_t dot = text.find('.');
  // Exactly one dot means high.low; text with more dots goes unchanged to ParseUint, which refuses
  // it.
  if (dot != std::string_view::npos && text.find('.', dot + 1) == std::string_view::npos) {
    auto high = common::util::Atoi(text.substr(0, dot));
    if (!high) {
      return platform::Wrap("failed to parse high-order ASdot ASN " + plain, high.error());
    }
    auto low = common::util::Atoi(text.substr(dot + 1));
    if (!low) return platform::Wrap("failed to parse low-order ASdot ASN " + plain, low.error());
    // 1.10 becomes 1 << 16 | 10 = 65546, written back as decimal so that ParseUint applies one
    // 32-bit limit to both notations.
    plain = std::to_string(static_cast<int64_t>(static_cast<uint64_t>(*high) << 16) | *low);
  }
  auto asn = platform::gotext::ParseUint(plain, 32);
  if (!asn) return platform::Wrap("failed to parse ASplain ASN " + plain, asn.error());
  return *asn;
}

platform::Result<uint64_t> GetRouteDistVal(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
    return platform::Fail("malformed route-distinguisher: " + std::string(text));
  }
  const std::string admin(text.substr(0, colon));
  uint64_t value = 0;
  uint16_t type = EC_TYPE_AS;
  std::array<uint8_t, 16> ip{};
  if (inet_pton(AF_INET, admin.c_str(), ip.data()) == 1) {
    type = EC_TYPE_IP;
    value = uint64_t{type} << 48 |
            uint64_t{patricia::NewIPv4AddressFromBytes(std::span(ip.data(), 4), 32).Address} << 16;
  } else if (inet_pton(AF_INET6, admin.c_str(), ip.data()) == 1) {
    std::array<uint8_t, 4> four;
    if (!patricia::IPv4Form(ip, &four)) {
      return platform::Fail("failed to parse route-distinguisher IP: " + std::string(text));
    }
    type = EC_TYPE_IP;
    value = uint64_t{type} << 48 | uint64_t{patricia::NewIPv4AddressFromBytes(four, 32).Address}
                                       << 16;
  } else {
    auto asn = ParseASN(admin);
    if (!asn) {
      return platform::Wrap("failed to parse route-distinguisher ASN from " + std::string(text),
                            asn.error());
    }
    // ParseASN drops the "L" only from its own view, so admin still ends in it here. back() has a
    // character to read, because ParseASN fails on empty text.
    if (*asn < 65536 && admin.back() != 'L') {
      value = *asn << 32;
    } else {
      type = EC_TYPE_AS_4_OCTET;
      value = uint64_t{type} << 48 | *asn << 16;
    }
  }
  auto assigned = platform::gotext::ParseUint(text.substr(colon + 1), 32);
  if (!assigned) return tl::unexpected(assigned.error());
  // Types 1 and 2 leave 16 bits for this number, so 70000 (0x11170) would spill into the admin
  // bits. Type 0 keeps its AS from bit 32 up.
  if (*assigned >= 65536 && type != EC_TYPE_AS) {
    return platform::Fail("malformed route-distinguisher local admin value: " + std::string(text));
  }
  return value | *assigned;
}

}  // namespace common::bgp::attrs
