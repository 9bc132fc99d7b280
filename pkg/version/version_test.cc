/*
 * Checks the version strings against the values compiled into the test binary, by shape where the
 * build decides the text.
 */
#include "pkg/version/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

namespace version {
namespace {

TEST(VersionTest, VersionLineIsFilledFromTheBuild) {
  const std::string line = ServiceVersion("BVFAgent");
  // e.g. "BVFAgent: 0.1.0 Built on linux [GNU 12.2.0] linux (2026-03-01T10:00:00Z)"
  const std::regex shape(R"(BVFAgent: \d+\.\d+\.\d+ Built on linux \[(GNU|Clang) [0-9.]+\] )"
                         R"(linux \(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\))");
  // regex_match needs the whole line to fit, so stray text at either end fails too.
  EXPECT_TRUE(std::regex_match(line, shape)) << line;
  EXPECT_EQ(line, "BVFAgent: " + GetVersionString());
}

TEST(VersionTest, UserAgentBaseCarriesTheRfc2822Date) {
  const std::string ua = GetUserAgentBase();
  const std::regex shape(R"(\d+\.\d+\.\d+ Built on linux \[[^\]]+\] linux )"
                         R"(\((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} )"
                         R"(\d\d:\d\d:\d\d \+0000\))");
  // The plain date has another shape, so this fails if Rfc2822BuildInfo fell back to it.
  EXPECT_TRUE(std::regex_match(ua, shape)) << ua;
  // Replacing the date must leave the version alone.
  EXPECT_EQ(Rfc2822BuildInfo().Version, PlainBuildInfo().Version);
}

TEST(VersionTest, Tag) {
  EXPECT_EQ(VersionTag(), PlainBuildInfo().Date + "/" + PlainBuildInfo().Version);
}

}  // namespace
}  // namespace version
