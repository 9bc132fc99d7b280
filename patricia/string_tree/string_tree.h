// IPv4 and IPv6 prefix tries whose tags are of type std::string.
#pragma once

#include <cstdint>
#include <string>

#include "patricia/tree.h"

namespace patricia::string_tree {

using Tag = std::string;
using TreeV4 = patricia::TreeV4<Tag>;
using TreeV6 = patricia::TreeV6<Tag>;

inline TreeV4 NewTreeV4() { return TreeV4(); }
inline TreeV6 NewTreeV6() { return TreeV6(); }

}  // namespace patricia::string_tree
