#include "pkg/util/geotrie/packed_geo.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace util::geotrie {

geo_info_t* new_geo(const uint8_t ip[16], uint16_t country, uint16_t region, uint32_t city) {
  auto* g = new (std::nothrow) geo_info_t;
  if (g == nullptr) return nullptr;
  std::memcpy(g->ip, ip, 16);
  for (int i = 0; i < 4; ++i) g->city[i] = static_cast<uint8_t>(city >> (8 * i));
  g->region[0] = static_cast<uint8_t>(region);
  g->region[1] = static_cast<uint8_t>(region >> 8);
  g->country[0] = static_cast<uint8_t>(country);
  g->country[1] = static_cast<uint8_t>(country >> 8);
  return g;
}

packed_geo_t* new_packed_geo_from_file(const char* file) {
  if (file == nullptr) return nullptr;
  const int fd = open(file, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return nullptr;
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  close(fd);
  if (map == MAP_FAILED) return nullptr;
  const uint64_t rows = size / kRowSize;
  // Positions are signed 32-bit in the search.
  if (rows == 0 || rows > static_cast<uint64_t>(INT32_MAX)) {
    munmap(map, size);
    return nullptr;
  }
  auto* p = new (std::nothrow) packed_geo_t;
  if (p == nullptr) {
    munmap(map, size);
    return nullptr;
  }
  p->data = static_cast<const geo_info_t*>(map);
  p->length = rows;
  p->mapped = size;
  return p;
}

int64_t save_packed_geo(std::span<const geo_info_t* const> geo, int64_t num_rows,
                        const char* file) {
  if (file == nullptr || file[0] == '\0') return -1;
  const size_t len = std::strlen(file);
  std::vector<char> tmp(len + 8);
  if (std::snprintf(tmp.data(), tmp.size(), "%s.XXXXXX", file) != static_cast<int>(len + 7)) {
    return -2;
  }
  const int fd = mkstemp(tmp.data());  // mode 0600
  if (fd < 0) return -1;
  const auto fail = [&](int64_t code) {
    close(fd);
    unlink(tmp.data());
    return code;
  };
  if (num_rows < 0 || static_cast<uint64_t>(num_rows) > geo.size()) return fail(-3);
  const size_t bytes = static_cast<size_t>(num_rows) * kRowSize;
  if (ftruncate(fd, static_cast<off_t>(bytes)) != 0) return fail(-3);
  if (bytes == 0) return fail(-4);
  void* map = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (map == MAP_FAILED) return fail(-4);
  auto* out = static_cast<uint8_t*>(map);
  for (int64_t i = 0; i < num_rows; ++i) {
    std::memcpy(out + static_cast<size_t>(i) * kRowSize, geo[static_cast<size_t>(i)], kRowSize);
  }
  munmap(map, bytes);
  close(fd);
  if (rename(tmp.data(), file) != 0) {
    unlink(tmp.data());
    return -5;
  }
  return num_rows;
}

int close_packed_geo(packed_geo_t* packed) {
  if (packed == nullptr) return 0;
  if (packed->data != nullptr) munmap(const_cast<geo_info_t*>(packed->data), packed->mapped);
  delete packed;
  return 0;
}

const geo_info_t* find_in_packed(const packed_geo_t* packed, const uint8_t search[16]) {
  if (packed == nullptr || packed->length == 0) return nullptr;
  const int32_t count = static_cast<int32_t>(packed->length);
  int32_t first = 0, last = count - 1, middle = last / 2;
  while (last >= first) {
    const int cmp = std::memcmp(packed->data[middle].ip, search, 16);
    if (cmp == 0) return &packed->data[middle];
    if (cmp < 0) {
      if (middle + 1 >= count || std::memcmp(packed->data[middle + 1].ip, search, 16) > 0) {
        return &packed->data[middle];
      }
      first = middle + 1;
    } else {
      last = middle - 1;
    }
    middle = first + (last - first) / 2;
  }
  return nullptr;
}

uint16_t get_country(const geo_info_t* g) {
  return static_cast<uint16_t>(g->country[0] | g->country[1] << 8);
}
uint16_t get_region(const geo_info_t* g) {
  return static_cast<uint16_t>(g->region[0] | g->region[1] << 8);
}
uint32_t get_city(const geo_info_t* g) {
  return uint32_t{g->city[0]} | uint32_t{g->city[1]} << 8 | uint32_t{g->city[2]} << 16 |
         uint32_t{g->city[3]} << 24;
}

}  // namespace util::geotrie
