// Path text in the gNMI conventions into structured elements:
//
//   auto p = platform::ocpath::StringToStructuredPath(
//       "/interfaces/interface[name='xe-0/0/1']/state/counters/in-octets");
//   // (*p)[1].name == "interface", (*p)[1].key.at("name") == "'xe-0/0/1'"
//
// Elements are separated by "/" outside brackets; one leading and one trailing "/" are dropped.
// Each element is a name followed by any number of "[key=value]" parts. A key ends at the first
// "="; a value runs to the first "]" that is not escaped, so it may hold "/", "=" and "[" (as in
// quoted interface names). A backslash takes the next character literally, in names, keys and
// values. Quotes are kept as written. Refused: an empty element or key, a repeated key, an
// unterminated bracket, text after "]" that is not another "[", a "]" or "=" in a name, and a
// trailing backslash. The empty text and "/" give an empty path.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace platform::ocpath {

struct PathElem {
  std::string name;
  std::map<std::string, std::string> key;
  bool operator==(const PathElem&) const = default;
};

using Path = std::vector<PathElem>;

platform::Result<Path> StringToStructuredPath(std::string_view text);

// The path written back in the same conventions ("/a/b[k=v]"), with "]" and "\" in values and
// "/", "[", "]", "=" and "\" in names and keys escaped, so that the text parses to `path` again.
std::string ToString(const Path& path);

}  // namespace platform::ocpath
