#include "cmd/zyproxy/secret_args.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cmd::zyproxy {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The argument area laid out as the kernel lays it out: the strings one after another, each
// ended by a NUL, argv pointing into it.
struct ArgArea {
  explicit ArgArea(const std::vector<std::string>& args) {
    for (const std::string& a : args) {
      offsets.push_back(bytes.size());
      bytes += a;
      bytes.push_back('\0');
    }
    for (size_t at : offsets) argv.push_back(bytes.data() + at);
    argv.push_back(nullptr);
  }
  std::vector<std::string> Args() const {
    std::vector<std::string> out;
    for (size_t i = 0; i + 1 < argv.size(); ++i) out.emplace_back(argv[i]);
    return out;
  }
  std::string bytes;
  std::vector<size_t> offsets;
  std::vector<char*> argv;
};

TEST(HideSecretArgsTest, SecretsLeaveTheArgumentArea) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> shown;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"token flag",
       {"zyproxy", "-api_token=tok-5ecr3t", "-host=127.0.0.1"},
       {"zyproxy", "-api_token=*****", "-host=127.0.0.1"},
       {"tok-5ecr3t"}},
      {"password as the next argument",
       {"zyproxy", "--api_pass", "pw-5ecr3t", "-port=9995"},
       {"zyproxy", "--api_pass", "*****", "-port=9995"},
       {"pw-5ecr3t"}},
      {"servers with user information",
       {"zyproxy", "-servers=https://user:s3cret@127.0.0.1:8443", "-stdout"},
       {"zyproxy", "-servers=https://*****@127.0.0.1:8443", "-stdout"},
       {"s3cret", "user:"}},
      {"secret shorter than the mask",
       {"zyproxy", "-snmp_community=ab", "-servers=http://u:p@h"},
       {"zyproxy", "-snmp_community=**", "-servers=http://*****"},
       {"=ab", "u:p"}},
      {"nothing secret", {"zyproxy", "-port=9995"}, {"zyproxy", "-port=9995"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ArgArea area(c.args);
    const size_t size = area.bytes.size();
    HideSecretArgs(static_cast<int>(c.args.size()), area.argv.data());
    EXPECT_EQ(area.Args(), c.shown);
    // The area keeps its size and its layout; no byte of a secret is left in it.
    ASSERT_EQ(area.bytes.size(), size);
    for (size_t i = 0; i < c.args.size(); ++i)
      EXPECT_EQ(area.argv[i], &area.bytes[area.offsets[i]]);
    for (const std::string& s : c.secrets) EXPECT_THAT(area.bytes, Not(HasSubstr(s)));
  }
}

}  // namespace
}  // namespace cmd::zyproxy
