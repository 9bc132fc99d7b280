// Geography and route-prefix lookups over loaded tables: GeoTrees answers country, region and
// city of an address from a packed geo table; StringTrees holds route prefixes with their CIDR
// texts as tags.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "patricia/string_tree/string_tree.h"
#include "pkg/util/geotrie/packed_geo.h"

namespace util::geotrie {

// "--": no table loaded, and no row covering the address.
inline constexpr uint32_t NotLoadedCountry = 11565;
inline constexpr uint32_t NoMatchCountry = 11565;

class GeoTrees {
 public:
  explicit GeoTrees(kit::v1::logger::Logger l = {}) : l_(std::move(l)) {}
  ~GeoTrees();
  GeoTrees(const GeoTrees&) = delete;
  GeoTrees& operator=(const GeoTrees&) = delete;

  // Puts `packed` in place (taking it), closing the table it replaces.
  void Load(packed_geo_t* packed);
  // (country, region, city) of a 4- or 16-byte address.
  std::tuple<uint32_t, uint32_t, uint32_t> SearchBestFromHostGeo(std::span<const uint8_t> ip) const;

 private:
  kit::v1::logger::Logger l_;
  mutable std::shared_mutex lock_;
  packed_geo_t* packed_ = nullptr;
  bool loaded_ = false;
};

// Route prefixes of one table, IPv4 and IPv6, tagged with their CIDR texts. Filled by the
// table's owner under its own lock; lookups only read.
class StringTrees {
 public:
  explicit StringTrees(kit::v1::logger::Logger l = {}) : l_(std::move(l)) {}

  // The CIDR text of the most specific prefix covering the address: `addr` when `addr6` is
  // empty, else the 16 bytes of `addr6` (1 to 15 bytes: only a tag on the root answers).
  std::pair<bool, std::string> FindBestMatch(uint32_t addr, std::span<const uint8_t> addr6) const;
  // The CIDR texts of every prefix covering (addr, len), shortest first.
  std::vector<std::string> FindAllMatches(std::span<const uint8_t> addr, uint8_t len) const;

  // Adds a prefix ("10.0.0.0/8") with its text as tag; false for a text that is no prefix.
  bool AddPrefix(const std::string& cidr);

  int Length = 0;  // prefixes held, shown in log lines

 private:
  kit::v1::logger::Logger l_;
  patricia::string_tree::TreeV4 tree4_;
  patricia::string_tree::TreeV6 tree6_;
};

}  // namespace util::geotrie
