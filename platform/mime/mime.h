// Media types with parameters ("type/subtype; name=value; name=\"quoted value\""), read the way
// HTTP servers commonly read a Content-Type header.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::mime {

struct MediaType {
  std::string type;                           // lower case, "type/subtype" or a lone token
  std::map<std::string, std::string> params;  // names lower case, values exactly as given
};

// Parses a media type. The type and the parameter names are folded to lower case; values are
// tokens or quoted strings (with backslash escapes). A trailing ";" is allowed. Errors:
// "mime: no media type", "mime: expected token after slash", "mime: unexpected content after
// media subtype", "mime: expected slash after first token", "mime: invalid media parameter",
// "mime: duplicate parameter name".
Result<MediaType> ParseMediaType(std::string_view text);

}  // namespace platform::mime
