// Prefix tables of packed ROA tags: the tags of each exact prefix, and a lookup of every tag
// whose prefix contains a given prefix, shortest prefix first.
//
// Prefixes are kept per length in one hash map; a bit set of the lengths in use limits a lookup
// to the lengths that hold anything, so it costs one probe per such length and no allocation
// beyond the result list. A table that is no longer written to may be read by any number of
// tasks.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace rpki {

// Packs a ROA into a tag: ASN in bits 0 to 31, maximum length in bits 32 to 39.
constexpr uint64_t PackTag(uint32_t asn, uint8_t max_length) {
  return static_cast<uint64_t>(asn) | static_cast<uint64_t>(max_length) << 32;
}
constexpr uint32_t TagAsn(uint64_t tag) { return static_cast<uint32_t>(tag); }
constexpr uint8_t TagMaxLength(uint64_t tag) { return static_cast<uint8_t>(tag >> 32); }

// `Width` is the address width in bits: 32 or 128. Addresses are left-aligned in two
// big-endian 64-bit halves (an IPv4 address in the top 32 bits of the first).
template <int Width>
class RoaTable {
 public:
  using Address = std::array<uint64_t, 2>;

  // Adds `tag` to the prefix `addr`/`length` (bits past the length are ignored), after the tags
  // it holds. A length above Width is taken as Width.
  void Add(const Address& addr, int length, uint64_t tag) {
    if (length > Width) length = Width;
    lengths_.set(static_cast<size_t>(length));
    tags_[Key{Mask(addr, length), length}].push_back(tag);
  }

  // Appends the tags of every prefix that contains `addr`/`length`, shortest prefix first, each
  // prefix's tags in their order of addition.
  void FindTagsAppend(std::vector<uint64_t>& out, const Address& addr, int length) const {
    if (length > Width) length = Width;
    if (length < 0) length = 0;
    for (int l = 0; l <= length; ++l) {
      if (!lengths_.test(static_cast<size_t>(l))) continue;
      auto it = tags_.find(Key{Mask(addr, l), l});
      if (it != tags_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
    }
  }

  size_t Prefixes() const { return tags_.size(); }

 private:
  struct Key {
    Address addr;
    int length;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t h = k.addr[0] * 0x9e3779b97f4a7c15ULL ^ (k.addr[1] + 0x632be59bd9b4e019ULL);
      h ^= static_cast<uint64_t>(k.length) * 0xc2b2ae3d27d4eb4fULL;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };

  static Address Mask(const Address& a, int length) {
    Address m{};
    if (length >= 64) {
      m[0] = a[0];
      m[1] = length >= 128 ? a[1] : (length == 64 ? 0 : a[1] & ~(~0ULL >> (length - 64)));
    } else if (length > 0) {
      m[0] = a[0] & ~(~0ULL >> length);
    }
    return m;
  }

  std::bitset<Width + 1> lengths_;
  std::unordered_map<Key, std::vector<uint64_t>, KeyHash> tags_;
};

using RoaTableV4 = RoaTable<32>;
using RoaTableV6 = RoaTable<128>;

}  // namespace rpki
