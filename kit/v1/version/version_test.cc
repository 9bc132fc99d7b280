/*
 * Checks how a build identity is put together and printed. Most cases feed NewBuildInfoFrom
 * hand-made settings, records and options, so the results do not depend on how the test was built;
 * the last one reads the real settings of its own binary.
 */
#include "kit/v1/version/version.h"

#include <gtest/gtest.h>

namespace kit::v1::version {
namespace {

TEST(BuildInfoTest, DefaultsWithoutSettings) {
  // The empty record has `present` false, so only the fixed defaults apply and the version stays
  // empty.
  auto b = NewBuildInfoFrom({}, {}, {});
  EXPECT_EQ(b.Platform, "linux");
  EXPECT_EQ(b.Distro, "linux");
  EXPECT_EQ(b.Toolchain, BuildToolchain());
  EXPECT_FALSE(b.Toolchain.empty());
  EXPECT_EQ(b.Version, "");

  BuildInfo branch_number;
  branch_number.Branch = "main";
  branch_number.Number = "7";
  EXPECT_EQ(NewBuildInfoFrom(branch_number, {}, {}).Version, "main.7");
  // An explicit version wins although branch and number are still set.
  branch_number.Version = "2026.3.1";
  EXPECT_EQ(NewBuildInfoFrom(branch_number, {}, {}).Version, "2026.3.1");
}

TEST(BuildInfoTest, BuildRecordFillsWhatIsEmpty) {
  // The values go by position, so the order of the fields in BuildRecord matters here.
  BuildRecord rec{true, "example.com/agents/zyproxy", "v1.2.3", "0123456789abcdef",
                  "2026-03-01T10:00:00Z"};
  auto b = NewBuildInfoFrom({}, rec, {});
  EXPECT_EQ(b.Repository, "example.com/agents/zyproxy");
  // The service is what follows the last slash of the repository.
  EXPECT_EQ(b.Service, "zyproxy");
  EXPECT_EQ(b.Version, "v1.2.3");
  EXPECT_EQ(b.Commit, "0123456789abcdef");
  EXPECT_EQ(b.Date, "2026-03-01T10:00:00Z");
  // Settings and options win over the record; the option applies before the record.
  BuildInfo set;
  set.Version = "9";
  // The date is free text to the builder; it is stored as given, not parsed.
  const Option opts[] = {WithDate("Fri, 18 Sep 2026 13:15:53 -0700")};
  b = NewBuildInfoFrom(set, rec, opts);
  EXPECT_EQ(b.Version, "9");
  EXPECT_EQ(b.Date, "Fri, 18 Sep 2026 13:15:53 -0700");
  // A record without a repository leaves the service empty.
  BuildRecord bare;
  bare.present = true;
  EXPECT_EQ(NewBuildInfoFrom({}, bare, {}).Service, "");
}

// All ten fields are set, so a swapped or dropped one shows in the expected texts.
TEST(BuildInfoTest, TextForms) {
  BuildInfo b{.Repository = "r",
              .Branch = "b",
              .Service = "svc",
              .Version = "1.0",
              .Number = "3",
              .Commit = "0123456789abcdef0123456789abcdef01234567",
              .Date = "d",
              .Platform = "linux",
              .Distro = "debian",
              .Toolchain = "GNU 12"};
  EXPECT_EQ(
      b.String(),
      "svc: 1.0 [0123456789abcdef0123456789abcdef01234567] Built on linux [GNU 12] debian (d)");
  EXPECT_EQ(b.ShortCommit(), "0123456");
  b.Commit = "abc";
  EXPECT_EQ(b.ShortCommit(), "abc");
  EXPECT_EQ(
      b.ToJSON(),
      R"({"repository":"r","branch":"b","service":"svc","version":"1.0","number":"3",)"
      R"("commit":"abc","date":"d","platform":"linux","distro":"debian","toolchain":"GNU 12"})");
}

TEST(BuildInfoTest, ThisBuildCarriesItsIdentity) {
  auto b = NewBuildInfo();
  EXPECT_FALSE(b.Version.empty());
  EXPECT_FALSE(b.Date.empty());
  // Tied to the settings of this build: renaming the service there breaks this line.
  EXPECT_EQ(b.Service, "zyproxy");
  EXPECT_EQ(NewBuildInfo({WithDate("x")}).Date, "x");
}

}  // namespace
}  // namespace kit::v1::version
