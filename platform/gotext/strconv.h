// Decimal integer parsing with Go's strconv error texts, for messages that quote them:
//   strconv.ParseUint: parsing "x": invalid syntax
//   strconv.ParseInt: parsing "300": value out of range
//   strconv.Atoi: parsing "": invalid syntax
#pragma once

#include <cstdint>
#include <string_view>

#include "platform/result/result.h"

namespace platform::gotext {

// An unsigned decimal number of at most `bits` bits (1 to 64); no sign, no blanks.
Result<uint64_t> ParseUint(std::string_view text, int bits);
// A signed decimal number of at most `bits` bits, with an optional "+" or "-".
Result<int64_t> ParseInt(std::string_view text, int bits);
// ParseInt of 64 bits, its errors named after Atoi ("strconv.Atoi: parsing ...").
Result<int64_t> Atoi(std::string_view text);

}  // namespace platform::gotext
