/*
 * Runs the typed readers over tables of values, writing each into one environment variable and
 * comparing what comes back. The variable belongs to the whole process, so the tests rely on
 * running one after the other, and each removes it at its end.
 */
#include "zyagent-capability/env.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>

namespace zyagent_capability {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr const char* kVar = "ZY_CAPABILITY_ENV_TEST";

// No value removes the variable, while "" sets it to an empty text; the tables test the two apart.
void Set(const std::optional<std::string>& value) {
  if (value) {
    setenv(kVar, value->c_str(), 1);
  } else {
    unsetenv(kVar);
  }
}

TEST(GetDurationFromEnvTest, Values) {
  // No text in the table parses to 7 s, so that result proves the default was used.
  const nanoseconds def = seconds(7);
  struct Case {
    std::optional<std::string> value;
    nanoseconds want;
  };
  const Case cases[] = {
      {"300ms", milliseconds(300)},
      {"1m30s", seconds(90)},
      {"1.5h", seconds(5400)},
      {"-2s", seconds(-2)},
      {"250us", nanoseconds(250000)},
      {"250\u00b5s", nanoseconds(250000)},
      {"0", nanoseconds(0)},
      {"300", def},
      {"", def},
      {"5 s", def},
      {"1d", def},
      {std::nullopt, def},
  };
  for (const Case& c : cases) {
    Set(c.value);
    EXPECT_EQ(GetDurationFromEnv(kVar, def).count(), c.want.count()) << c.value.value_or("unset");
  }
  unsetenv(kVar);
}

TEST(GetIntFromEnvTest, Values) {
  struct Case {
    std::optional<std::string> value;
    int64_t want;
  };
  // The value one above INT64_MAX gives the default 3 rather than the nearest limit, and "0x10"
  // shows that a base prefix is not read.
  const Case cases[] = {
      {"42", 42},
      {"-17", -17},
      {"+5", 5},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 3},
      {"0x10", 3},
      {"1.5", 3},
      {" 4", 3},
      {"", 3},
      {std::nullopt, 3},
  };
  for (const Case& c : cases) {
    Set(c.value);
    EXPECT_EQ(GetIntFromEnv(kVar, 3), c.want) << c.value.value_or("unset");
  }
  unsetenv(kVar);
}

TEST(GetBoolFromEnvTest, Values) {
  struct Case {
    std::optional<std::string> value;
    bool def;
    bool want;
  };
  // Accepted spellings are paired with the opposite default, so a reader that merely returned it
  // would fail. "yes" runs with both defaults to show that each comes back unchanged.
  const Case cases[] = {
      {"1", false, true},     {"t", false, true},         {"T", false, true},
      {"TRUE", false, true},  {"true", false, true},      {"True", false, true},
      {"0", true, false},     {"f", true, false},         {"F", true, false},
      {"FALSE", true, false}, {"false", true, false},     {"False", true, false},
      {"yes", true, true},    {"yes", false, false},      {"tRUE", false, false},
      {"", true, true},       {std::nullopt, true, true},
  };
  for (const Case& c : cases) {
    Set(c.value);
    EXPECT_EQ(GetBoolFromEnv(kVar, c.def), c.want) << c.value.value_or("unset");
  }
  unsetenv(kVar);
}

}  // namespace
}  // namespace zyagent_capability
