// TOS to DSCP.
#pragma once

#include <cstdint>
#include <optional>

namespace kit::legacy::apps {

// The DSCP code points a TOS byte is looked up for, by their TOS value (DSCP << 2).
class TosToDscp {
 public:
  // The DSCP of `tos` when its code point is one of the table's; the two low (ECN) bits of the
  // byte do not take part, so a congestion mark does not hide the DSCP.
  std::optional<uint32_t> Lookup(uint32_t tos) const;
  // Whether the table holds `tos` with its ECN bits clear.
  bool Contains(uint32_t tos) const { return Lookup(tos).has_value(); }
  // Number of rows.
  static constexpr int Size() { return 26; }
};

inline constexpr TosToDscp TOS_TO_DSCP{};

}  // namespace kit::legacy::apps
