// Double-quoted, escaped text of a string, as command replies and error texts show it.
#pragma once

#include <string>
#include <string_view>

namespace common::proxyclient {

// `s` between double quotes with \" and \\ escaped, control characters as \a \b \f \n \r \t \v
// or \xNN, other non-printing characters as \uXXXX or \UXXXXXXXX, and bytes that are not UTF-8
// as \xNN. Printable UTF-8 stays as it is.
std::string Quote(std::string_view s);

}  // namespace common::proxyclient
