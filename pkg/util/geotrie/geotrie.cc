/*
 * Answers address lookups from two kinds of table. GeoTrees searches a packed table by 16-byte
 * key, with searches sharing `lock_` and Load taking it alone. StringTrees picks the IPv4 or IPv6
 * tree by the form of the address and takes no lock.
 */
#include "pkg/util/geotrie/geotrie.h"

#include <array>
#include <mutex>

#include "patricia/address.h"

namespace util::geotrie {

GeoTrees::~GeoTrees() { close_packed_geo(packed_); }

void GeoTrees::Load(packed_geo_t* packed) {
  std::unique_lock lock(lock_);
  // Under the exclusive lock no search can still be reading a row of the old table.
  close_packed_geo(packed_);
  packed_ = packed;
  loaded_ = packed != nullptr;
}

std::tuple<uint32_t, uint32_t, uint32_t> GeoTrees::SearchBestFromHostGeo(
    std::span<const uint8_t> ip) const {
  std::shared_lock lock(lock_);
  if (!loaded_) return {NotLoadedCountry, 0, 0};
  std::array<uint8_t, 16> key{};
  if (ip.size() == 4) {
    key[10] = key[11] = 0xFF;
    std::copy(ip.begin(), ip.end(), key.begin() + 12);
  } else if (ip.size() == 16) {
    std::copy(ip.begin(), ip.end(), key.begin());
  } else {
    return {NoMatchCountry, 0, 0};
  }
  const geo_info_t* row = find_in_packed(packed_, key.data());
  if (row == nullptr) return {NoMatchCountry, 0, 0};
  // The fields are read while the shared lock is held, since Load may close the table afterwards.
  return {get_country(row), get_region(row), get_city(row)};
}

std::pair<bool, std::string> StringTrees::FindBestMatch(uint32_t addr,
                                                        std::span<const uint8_t> addr6) const {
  if (addr6.empty()) return tree4_.FindDeepestTag(patricia::NewIPv4Address(addr, 32));
  if (addr6.size() >= 16) return tree6_.FindDeepestTag(patricia::NewIPv6Address(addr6, 128));
  return tree6_.FindDeepestTag(patricia::IPv6Address{});
}

std::vector<std::string> StringTrees::FindAllMatches(std::span<const uint8_t> addr,
                                                     uint8_t len) const {
  std::array<uint8_t, 4> four;
  // A mapped IPv6 address also lands here, and `len` then counts IPv4 bits.
  if (patricia::IPv4Form(addr, &four)) {
    return tree4_.FindTags(patricia::NewIPv4AddressFromBytes(four, len));
  }
  if (addr.size() != 16) return tree6_.FindTags(patricia::IPv6Address{});
  return tree6_.FindTags(patricia::NewIPv6Address(addr, len));
}

bool StringTrees::AddPrefix(const std::string& cidr) {
  auto parsed = patricia::ParseIPFromString(cidr);
  if (!parsed) return false;
  if (parsed->v4) {
    tree4_.Add(*parsed->v4, cidr);
  } else {
    tree6_.Add(*parsed->v6, cidr);
  }
  ++Length;
  return true;
}

}  // namespace util::geotrie
