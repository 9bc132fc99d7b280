/*
 * Reads environment variables as text or typed values. The typed readers go through Lookup, which
 * tells unset from empty; both end as the default, the empty text because it matches no accepted
 * form.
 */
#include "zyagent-capability/env.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "platform/gotext/duration.h"
#include "platform/gotext/strconv.h"

namespace zyagent_capability {

namespace {

std::optional<std::string> Lookup(std::string_view name) {
  // The copy adds the terminating null that getenv needs and a string_view may lack.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t GetIntFromEnv(std::string_view name, int64_t def) {
  auto value = Lookup(name);
  if (!value) return def;
  auto n = platform::gotext::ParseInt(*value, 64);
  return n ? *n : def;
}

std::chrono::nanoseconds GetDurationFromEnv(std::string_view name, std::chrono::nanoseconds def) {
  auto value = Lookup(name);
  if (!value) return def;
  auto d = platform::gotext::ParseDuration(*value);
  return d ? *d : def;
}

bool GetBoolFromEnv(std::string_view name, bool def) {
  auto value = Lookup(name);
  if (!value) return def;
  // The match is exact, so "tRUE" or "yes" passes both lists and gives the default.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (*value == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (*value == f) return false;
  }
  return def;
}

}  // namespace zyagent_capability
