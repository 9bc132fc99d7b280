// The calling process's Linux capability sets, read through libcap.
#pragma once

#include <string>
#include <vector>

namespace zyagent_capability {

// The effective, permitted and inheritable sets in libcap's textual form ("=" for a process
// without any capability, "cap_net_raw=ep", "=ep" for all of them); empty when the sets cannot
// be read.
std::string GetPrivileges();

// Upper-case names of the effective capabilities among numbers 0 to 40 (CAP_NET_RAW; a number
// the library does not name gives its decimal text), sorted by byte order; empty when the sets
// cannot be read. A number the running kernel does not know reads as not effective.
std::vector<std::string> GetEffectivePrivileges();

}  // namespace zyagent_capability
