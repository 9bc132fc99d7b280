// Index and value parsers of the metadata walk: pure functions on the texts of row OIDs and
// values.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <array>
#include <charconv>

#include "pkg/client/snmp/metadata/metadata.h"
#include "mibwire/ber.h"
#include "pkg/client/snmp/metadata/text.h"
#include "pkg/common/bgp/attrs/extcomm.h"
#include "platform/gotext/strconv.h"

namespace client::snmp::metadata {

using platform::Fail;
using platform::Result;

// Keeps empty parts, so n separators always give n + 1 parts and an empty text gives one empty
// part. The separator must not be empty: find would match at the same place forever.
std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.emplace_back(s.substr(start, at - start));
    start = at + sep.size();
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Joins the half-open range from..to; to must not exceed parts.size(), and from >= to gives an
// empty text.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to,
                 std::string_view sep) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    if (i > from) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<uint64_t> Decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping short of the end means trailing characters, as in "12a", which are refused like an
  // overflow. Signs and spaces fail too, as from_chars takes neither for an unsigned value.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string IPText(std::span<const uint8_t> b) { return mibwire::IPAddressText(b); }

std::optional<std::vector<uint8_t>> ParseIPBytes(std::string_view text) {
  std::array<uint8_t, 16> buf{};
  // inet_pton needs a null-terminated text, which a string_view does not promise.
  const std::string s(text);
  // A colon selects IPv6, so the result has 16 bytes with one and 4 without.
  if (s.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, s.c_str(), buf.data()) != 1) return std::nullopt;
    return std::vector<uint8_t>(buf.begin(), buf.end());
  }
  if (inet_pton(AF_INET, s.c_str(), buf.data()) != 1) return std::nullopt;
  return std::vector<uint8_t>(buf.begin(), buf.begin() + 4);
}

std::vector<uint8_t> MaskBytes(int length, int width) {
  std::vector<uint8_t> m(width / 8, 0);
  // Sets bits from the highest down: length 20 and width 32 give FF FF F0 00. The length must not
  // exceed the width, or the index runs past the vector.
  for (int b = 0; b < length; ++b) m[b / 8] |= static_cast<uint8_t>(0x80u >> (b % 8));
  return m;
}

Result<std::string> parseOIDIndexFromResultName(std::string_view name, std::string_view oidVal) {
  if (!oidVal.empty()) {
    auto parts = Split(name, oidVal);
    if (parts.size() == 2 && !parts[1].empty()) return parts[1].substr(1);
  }
  return Fail(fmt::format("invalid OID Index from result {} for oidVal {}", name, oidVal));
}

std::optional<std::string> parseIPFromOIDIndex(std::string_view oidName, std::string_view index) {
  // These two columns are indexed by the bare address, the ipAddress ones below by type, length
  // and address bytes.
  if (oidName == "ipAdEntIfIndex" || oidName == "ipAdEntNetMask") {
    auto b = ParseIPBytes(index);
    if (!b) return std::nullopt;
    return IPText(*b);
  }
  if (oidName == "ipAddressIfIndex" || oidName == "ipAddressPrefix") {
    return parseIPFromInetAddressIndex(index);
  }
  return std::nullopt;
}

// Reads type, length and then one number per byte: 1.4.10.0.0.1 gives 10.0.0.1. Parts beyond the
// stated length are ignored.
std::optional<std::string> parseIPFromInetAddressIndex(std::string_view index) {
  const auto parts = Split(index, ".");
  if (parts.size() < 2) return std::nullopt;
  const auto type = Decimal(parts[0]);
  const auto length = Decimal(parts[1]);
  if (!type || !length || *length == 0 || parts.size() < *length + 2) return std::nullopt;
  uint64_t want = 0;
  switch (*type) {
    case 1:
      want = 4;
      break;
    case 2:
      want = 16;
      break;
    case 3:
      want = 8;
      break;
    case 4:
      want = 20;
      break;
    default:
      return std::nullopt;
  }
  // The length must match the type before the loop trusts it as a bound; types 3 and 4 count four
  // zone bytes on top of the address.
  if (*length != want) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (uint64_t i = 0; i < *length; ++i) {
    const auto v = Decimal(parts[2 + i]);
    if (!v || *v > 255) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(*v));
  }
  // Zone bytes follow the address.
  bytes.resize(*type == 1 || *type == 3 ? 4 : 16);
  return IPText(bytes);
}

std::optional<std::string> parseIPv6FromOIDIndex(std::string_view index) {
  const auto parts = Split(index, ".");
  if (parts.size() != 16) return std::nullopt;
  std::string text;
  for (size_t i = 0; i < 16; ++i) {
    if (i > 0 && i % 2 == 0) text += ':';
    if (auto v = Decimal(parts[i])) {
      text += fmt::format("{:02x}", *v);
    } else {
      text += parts[i];
    }
  }
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET6, text.c_str(), buf.data()) != 1) return std::nullopt;
  return IPText(buf);
}

// For 1.3.6.1.2.1.4.32.1.5.7.1.4.10.0.0.0.24 the suffix starts with interface 7 and type 1 and
// ends in prefix length 24, so the netmask is 255.255.255.0.
Result<IfIndexAndNetmask> parseIfIndexAndNetmaskFromOIDIndex(std::string_view oidName,
                                                             std::string_view value) {
  if (oidName != "ipAddressPrefix") return Fail(fmt::format("invalid oidName {}", oidName));
  // The leading 1 of the OID is left out of the separator, so names with and without a dot in
  // front both split in two.
  const auto halves = Split(value, "3.6.1.2.1.4.32.1.5");
  if (halves.size() != 2 || halves[1].empty()) {
    return Fail(fmt::format("invalid result {} for oidName {}", value, oidName));
  }
  const auto parts = Split(std::string_view(halves[1]).substr(1), ".");
  if (parts.size() < 3) {
    return Fail(fmt::format("insufficient OID suffix parts in {} for oidName {}", value, oidName));
  }
  IfIndexAndNetmask out;
  out.ifIndex = parts[0];
  auto length = platform::gotext::ParseInt(parts.back(), 64);
  if (!length) {
    return Fail(
        fmt::format("invalid prefix length string value from {}, value {}", oidName, value));
  }
  const std::string& type = parts[1];
  int width = 0;
  if (type == "1" || type == "3") {
    width = 32;
  } else if (type == "2" || type == "4") {
    width = 128;
  } else {
    return Fail(fmt::format("unknown ipAddressType {} in {}", type, value));
  }
  // A length outside the width is no error: the interface index is still returned, with the
  // netmask left at its default.
  if (*length >= 0 && *length <= width) {
    out.netmask = IPTextOfMask(MaskBytes(static_cast<int>(*length), width));
  }
  return out;
}

std::string IPTextOfMask(const std::vector<uint8_t>& mask) {
  if (mask.size() == 4) return fmt::format("{}.{}.{}.{}", mask[0], mask[1], mask[2], mask[3]);
  return IPText(mask);
}

Result<std::string> expandASDotNotationRouteTarget(std::string_view rt) {
  if (Split(rt, ".").size() != 2) return std::string(rt);
  const auto parts = Split(rt, ":");
  auto asn = common::bgp::attrs::ParseASN(parts[0]);
  if (!asn) {
    return platform::Wrap(fmt::format("failed to parse extended community ASN from {}", rt),
                          asn.error());
  }
  // In dotted notation 1.10 is 1 * 65536 + 10, so 1.10:200 becomes 65546:200.
  std::string out = std::to_string(*asn);
  if (parts.size() == 2) out += ":" + parts[1];
  return out;
}

// Each part becomes one byte, so 82.49 gives "R1". A length in front would become a byte as well,
// so callers have to pass the characters alone.
Result<std::string> parseStringIndexEncoding(std::string_view index) {
  std::string out;
  for (const auto& part : Split(index, ".")) {
    auto v = platform::gotext::ParseInt(part, 64);
    if (!v) return Fail(v.error());
    out += static_cast<char>(static_cast<uint8_t>(*v & 0xFF));
  }
  return out;
}

// Cuts at the first dot: ge-0/0/1.100 gives ge-0/0/1. Without a dot there is no parent and the
// result is empty.
std::string parentInterfaceDescriptionFromDescription(std::string_view description) {
  const size_t dot = description.find('.');
  if (dot == std::string_view::npos) return {};
  return std::string(description.substr(0, dot));
}

// The first two bytes choose the layout of the other six. A wrong size and an unknown type both
// give an empty text.
std::string NokiaRDText(const std::vector<uint8_t>& b) {
  if (b.size() != 8) return {};
  const unsigned type = b[0] << 8 | b[1];
  const uint32_t two = static_cast<uint32_t>(b[6] << 8 | b[7]);
  switch (type) {
    case 0: {
      const unsigned admin = b[2] << 8 | b[3];
      // The top byte is widened first, because shifting a promoted int by 24 could reach its sign
      // bit. Bytes 0 0 253 232 0 0 0 100 print as 65000:100.
      const uint32_t number = static_cast<uint32_t>(b[4]) << 24 | b[5] << 16 | b[6] << 8 | b[7];
      return fmt::format("{}:{}", admin, number);
    }
    case 1:
      return fmt::format("{}.{}.{}.{}:{}", b[2], b[3], b[4], b[5], two);
    case 2:
      // The four-byte AS number is printed as its two halves: 0 2 0 1 0 10 0 200 gives 1.10:200.
      return fmt::format("{}.{}:{}", b[2] << 8 | b[3], b[4] << 8 | b[5], two);
    default:
      return {};
  }
}

}  // namespace client::snmp::metadata
