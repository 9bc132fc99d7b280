// The runtime snapshot: the process's arguments, environment, program name and effective Linux
// capabilities as one RuntimeConfig message, taken once at start and never changed.
//
// The program entry calls InitRuntimeConfig(argc, argv, environ) first thing in main; the
// supervised service compares a pushed configuration against InitialRuntimeConfig().
#pragma once

#include <string>
#include <vector>

namespace tarvex::zyagent::v202312 {
class RuntimeConfig;
}

namespace zyagent_capability {

// Fills `out` from the full argument list (the program name first), the environment entries
// ("NAME=value") and the effective capability names: args without the program name, binary
// the program name, one EnvVar per entry that holds "=" (name before the first "=", value
// after it), sorted by name compared in lower case (entries whose names differ only in case
// keep their order).
void BuildRuntimeConfig(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                        std::vector<std::string> linux_capabilities,
                        ::tarvex::zyagent::v202312::RuntimeConfig* out);

// Takes the snapshot from main's arguments and the environment, with GetEffectivePrivileges.
// Only the first call counts.
void InitRuntimeConfig(int argc, char** argv, char** envp);

// The snapshot; an empty message when InitRuntimeConfig has not run. Safe from any thread
// once taken.
const ::tarvex::zyagent::v202312::RuntimeConfig& InitialRuntimeConfig();

}  // namespace zyagent_capability
