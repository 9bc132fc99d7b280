// TOS to DSCP.
#pragma once

#include <cstdint>
#include <optional>

namespace kit::legacy::apps {

// The DSCP code points a TOS byte is looked up for, by their TOS value (DSCP << 2).
class TosToDscp {
 public:
  // The DSCP of a TOS byte: its upper six bits, whether or not the two low (ECN) bits are set
  // and whether or not the code point is one of the table's rows. Nothing for a value that is
  // not a byte. Inline: called once per flow record, and a call returning the optional through
  // the stack stalls on the store-to-load forward of its two halves.
  constexpr std::optional<uint32_t> Lookup(uint32_t tos) const {
    if (tos > 0xFF) return std::nullopt;
    return tos >> 2;
  }
  // Whether the table holds `tos` with its ECN bits cleared.
  bool Contains(uint32_t tos) const;
  // Number of rows.
  static constexpr int Size() { return 26; }
};

inline constexpr TosToDscp TOS_TO_DSCP{};

}  // namespace kit::legacy::apps
