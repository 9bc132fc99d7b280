// Text functions as Go's strings package has them: splitting, simple case mapping, comparison
// ignoring case and trimming of white space.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::gotext {

// The pieces of `s` between each `sep`: n separators give n + 1 pieces, empty ones kept, so
// an empty text is one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// `s` with every code point mapped to its simple lower (upper) case (ToLowerRune, ToUpperRune).
// Each byte that is not part of valid UTF-8 becomes U+FFFD.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);

// Whether `a` and `b` are equal under simple Unicode case folding ("Go" and "GO", "k" and the
// Kelvin sign). Bytes that are not valid UTF-8 compare as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the leading and trailing white space (IsSpace).
std::string_view TrimSpace(std::string_view s);

}  // namespace platform::gotext
