// The packed geo table: a headerless file of 24-byte rows sorted by their first address,
// mapped read-only and searched in place for the row with the greatest start not above an
// address. Saving writes a temporary file and renames it over the table, so a reader never
// sees a partial table.
//
// Row: 16 bytes of address (IPv4 in IPv4-mapped form), then little-endian city (32 bits),
// region (16) and country (16, two ASCII characters; "--" is 11565).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace util::geotrie {

inline constexpr size_t kRowSize = 24;

struct geo_info_t {
  uint8_t ip[16];
  uint8_t city[4];
  uint8_t region[2];
  uint8_t country[2];
};
static_assert(sizeof(geo_info_t) == kRowSize);

struct packed_geo_t {
  const geo_info_t* data = nullptr;
  uint64_t length = 0;  // rows
  size_t mapped = 0;    // bytes mapped
};

// A new row (free with delete), or null.
geo_info_t* new_geo(const uint8_t ip[16], uint16_t country, uint16_t region, uint32_t city);
// The table in `file`, or null: the file cannot be opened or mapped, or holds no whole row.
packed_geo_t* new_packed_geo_from_file(const char* file);
// Writes the rows in order to `file` through a temporary file and a rename. Returns the rows
// written, or -1 (no path, temporary file not created), -2 (temporary name), -3 (sizing),
// -4 (mapping, also for no rows), -5 (rename). The temporary file is removed on failure.
int64_t save_packed_geo(std::span<const geo_info_t* const> geo, int64_t num_rows, const char* file);
// Releases the mapping and the handle; 0.
int close_packed_geo(packed_geo_t* packed);
// The row with the greatest start not above `search` (16 bytes), or null.
const geo_info_t* find_in_packed(const packed_geo_t* packed, const uint8_t search[16]);

uint16_t get_country(const geo_info_t* geo);
uint16_t get_region(const geo_info_t* geo);
uint32_t get_city(const geo_info_t* geo);

}  // namespace util::geotrie
