// Readers of environment variables: the plain text, and typed values with defaults. For a typed
// reader an unset variable, or a value that does not parse (the empty value included), gives the
// default, without a log line.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zyagent_capability {

// The variable's value; "" when it is unset.
std::string Getenv(const char* name);

// A decimal integer with an optional sign, within the signed 64-bit range.
int64_t GetIntFromEnv(std::string_view name, int64_t def);

// A span such as "300ms" or "1m30s": an optional sign, then numbers (a fraction allowed) each
// with a unit ns, us (or µs), ms, s, m or h; a bare "0" is zero. "300" has no unit.
std::chrono::nanoseconds GetDurationFromEnv(std::string_view name, std::chrono::nanoseconds def);

// "1", "t", "T", "TRUE", "true", "True" are true; "0", "f", "F", "FALSE", "false", "False" false.
bool GetBoolFromEnv(std::string_view name, bool def);

}  // namespace zyagent_capability
