// Masking of flow addresses before upload: an address inside a listed block is cut to a fixed
// prefix length (one for IPv4, one for IPv6), unless the most specific listed block covering it
// is an exclusion.
//
// The mask file: blank lines are skipped; the first other line holds the two prefix lengths,
// IPv4 first ("24,96"); every further line is one address block to mask, or, after a "!", a
// block whose addresses stay as they are.
//
//   auto m = client::ipmask::NewMasker("/etc/zyproxy/mask.txt", log);
//   if (!m) ... start-up fails;
//   (*m)->Mask(records);   // in place, from any number of tasks at once
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "kit/v1/logger/logger.h"
#include "patricia/bool_tree/bool_tree.h"
#include "platform/result/result.h"
#include "zyflow/zyflow.h"

namespace client::ipmask {

// Longest line the mask file may hold.
inline constexpr size_t kMaxLine = 64 * 1024 - 1;

class Masker {
 public:
  // Cuts the source and destination addresses of each record in place. Never fails.
  void Mask(std::span<zyflow::BVF> flows) const;

 private:
  friend platform::Result<std::unique_ptr<Masker>> NewMasker(const std::string& mask_file,
                                                             const kit::v1::logger::Logger& l);
  Masker() = default;
  void MaskSide(zyflow::BVF& flow, bool source) const;

  kit::v1::logger::Logger l_;
  uint32_t v4_mask_ = 0;
  std::array<uint8_t, 16> v6_mask_{};
  // Listed blocks; the tag is true for an exclusion. Filled once, then only read.
  patricia::bool_tree::TreeV4 tag_tree_v4_;
  patricia::bool_tree::TreeV6 tag_tree_v6_;
};

// Loads the mask file. Errors name the file and the line at fault.
platform::Result<std::unique_ptr<Masker>> NewMasker(const std::string& mask_file,
                                                    const kit::v1::logger::Logger& l);

}  // namespace client::ipmask
