/*
 * Reads and writes environment variables, either those of the running process or those held in a
 * map; both kinds give empty text for a missing name.
 */
#include "cmd/zyproxy/env.h"

#include <cstdlib>

namespace cmd::zyproxy {

std::string ProcessEnv::Get(std::string_view name) const {
  // getenv needs a NUL-terminated string, which a string_view does not promise, hence the copy.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

// Tells a variable set to empty text from an unset one, which Get cannot.
bool ProcessEnv::IsSet(std::string_view name) const {
  return std::getenv(std::string(name).c_str()) != nullptr;
}

void ProcessEnv::Set(std::string_view name, std::string_view value) {
  ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1);
}

std::string MapEnv::Get(std::string_view name) const {
  auto it = vars_.find(name);
  return it == vars_.end() ? std::string() : it->second;
}

bool MapEnv::IsSet(std::string_view name) const { return vars_.find(name) != vars_.end(); }

void MapEnv::Set(std::string_view name, std::string_view value) {
  vars_[std::string(name)] = std::string(value);
}

}  // namespace cmd::zyproxy
