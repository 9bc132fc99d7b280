/*
 * Checks how the snapshot message is filled and that it is taken once. The build tests call
 * BuildRuntimeConfig with literal lists, while the last test goes through InitRuntimeConfig and
 * thereby fixes the snapshot for the whole test process.
 */
#include "zyagent-capability/runtime.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tarvex/zyagent/v202312/supervised.pb.h"

namespace zyagent_capability {
namespace {

namespace gen = ::tarvex::zyagent::v202312;
using Env = std::vector<std::pair<std::string, std::string>>;

Env EnvOf(const gen::RuntimeConfig& c) {
  Env out;
  for (const auto& v : c.env()) out.emplace_back(v.name(), v.value());
  return out;
}

TEST(BuildRuntimeConfigTest, EnvironmentEntries) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    Env want;
  };
  // Keys compare in lower case: "_" (0x5F) comes before "alpha" (0x61), though plain byte order
  // would put "Alpha" first. Entries with equal keys, even two of the same name, are neither
  // merged nor reordered.
  const Case cases[] = {
      {"value keeps further equals signs", {"A=B=C"}, {{"A", "B=C"}}},
      {"empty value", {"X="}, {{"X", ""}}},
      {"entry without equals sign skipped", {"JUSTNAME", "K=v"}, {{"K", "v"}}},
      {"empty name", {"=x"}, {{"", "x"}}},
      {"sorted by lower-case name, equal ones keep their order",
       {"zeta=1", "path=/a", "HOME=/root", "PATH=/b", "_=x", "Alpha=2"},
       {{"_", "x"},
        {"Alpha", "2"},
        {"HOME", "/root"},
        {"path", "/a"},
        {"PATH", "/b"},
        {"zeta", "1"}}},
      {"two entries of one name both stay", {"A=2", "A=1"}, {{"A", "2"}, {"A", "1"}}},
  };
  for (const Case& c : cases) {
    gen::RuntimeConfig config;
    BuildRuntimeConfig({"prog"}, c.env, {}, &config);
    EXPECT_EQ(EnvOf(config), c.want) << c.name;
  }
}

TEST(BuildRuntimeConfigTest, ArgumentsBinaryAndCapabilities) {
  gen::RuntimeConfig config;
  BuildRuntimeConfig({"./zyproxy", "-type=proxy", "-api_token", "t"}, {}, {"CAP_NET_RAW"}, &config);
  EXPECT_EQ(config.binary(), "./zyproxy");
  ASSERT_EQ(config.args_size(), 3);
  EXPECT_EQ(config.args(0), "-type=proxy");
  EXPECT_EQ(config.args(2), "t");
  ASSERT_EQ(config.linux_capabilities_size(), 1);
  EXPECT_EQ(config.linux_capabilities(0), "CAP_NET_RAW");

  // Reusing the filled message shows that earlier arguments and capabilities are cleared first. On
  // the wire, 0x1a is field 3 with a length (3 * 8 + 2) and 0x09 is the nine bytes of "./zyproxy".
  BuildRuntimeConfig({"./zyproxy"}, {}, {}, &config);
  EXPECT_EQ(config.args_size(), 0);
  EXPECT_EQ(config.binary(), "./zyproxy");
  // Without arguments the message is the binary name alone on the wire.
  EXPECT_EQ(config.SerializeAsString(), std::string("\x1a\x09./zyproxy"));
}

TEST(InitRuntimeConfigTest, OnlyTheFirstCallCounts) {
  char prog[] = "prog";
  char arg[] = "-v";
  char* argv[] = {prog, arg, nullptr};
  char e1[] = "B=2";
  char e2[] = "a=1";
  char* envp[] = {e1, e2, nullptr};
  InitRuntimeConfig(2, argv, envp);
  char other[] = "other";
  char* argv2[] = {other, nullptr};
  // The once flag drops this call, null environment included, so what follows still sees the first
  // arrays.
  InitRuntimeConfig(1, argv2, nullptr);

  const gen::RuntimeConfig& c = InitialRuntimeConfig();
  EXPECT_EQ(c.binary(), "prog");
  ASSERT_EQ(c.args_size(), 1);
  EXPECT_EQ(c.args(0), "-v");
  EXPECT_EQ(EnvOf(c), (Env{{"a", "1"}, {"B", "2"}}));
}

}  // namespace
}  // namespace zyagent_capability
