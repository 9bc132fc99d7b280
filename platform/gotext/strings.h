// Text splitting as Go's strings package does it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::gotext {

// The pieces of `s` between each `sep`: n separators give n + 1 pieces, empty ones kept, so
// an empty text is one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace platform::gotext
