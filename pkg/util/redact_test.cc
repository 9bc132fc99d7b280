#include "pkg/util/redact.h"

#include <gtest/gtest.h>

namespace util {
namespace {

TEST(RedactTest, UrlTexts) {
  struct Case {
    std::string in, password_masked, userinfo_hidden;
  };
  const Case cases[] = {
      {"http://proxy:3128", "http://proxy:3128", "http://proxy:3128"},
      {"http://bob:s3cret@proxy:3128", "http://bob:xxxxx@proxy:3128", "http://*****@proxy:3128"},
      {"http://bob@proxy:3128/x", "http://bob@proxy:3128/x", "http://*****@proxy:3128/x"},
      // An '@' in the path is no user information.
      {"https://host/a@b", "https://host/a@b", "https://host/a@b"},
      {"influx:https://u:p@grpc.example/agents", "influx:https://u:xxxxx@grpc.example/agents",
       "influx:https://*****@grpc.example/agents"},
      {"http://a:b@one,http://c:d@two", "http://a:xxxxx@one,http://c:xxxxx@two",
       "http://*****@one,http://*****@two"},
      {"bob:pw@proxy:3128", "bob:xxxxx@proxy:3128", "*****@proxy:3128"},
      {"ops@example.com", "ops@example.com", "ops@example.com"},
      {"", "", ""},
      {"http://:pw@h", "http://:xxxxx@h", "http://*****@h"},
      {"http://u:secret@[::1]:8080/x", "http://u:xxxxx@[::1]:8080/x", "http://*****@[::1]:8080/x"},
      {"http://u:p%40ss@h", "http://u:xxxxx@h", "http://*****@h"},
      // A valid URL may hold '@' in its path after a port.
      {"https://host:443/a@b", "https://host:443/a@b", "https://host:443/a@b"},
      // Texts that do not parse as URLs: nothing between the first ':' and the last '@' stays.
      {"http://u:secret@%zz", "http://u:xxxxx@%zz", "http://*****@%zz"},
      {"//u:secret@%zz", "//u:xxxxx@%zz", "//*****@%zz"},
      {"http://u:sec ret@host", "http://u:xxxxx@host", "http://*****@host"},
      {"http://u:se/cr?et@host:1/p", "http://u:xxxxx@host:1/p", "http://*****@host:1/p"},
      {"http://u:a@b@host", "http://u:xxxxx@host", "http://*****@host"},
      {"http://u:a://b@h", "http://u:xxxxx@h", "http://*****@h"},
      {"http://u:secret@host:port", "http://u:xxxxx@host:port", "http://*****@host:port"},
      {"parse \"http://u:secret@ho st\": invalid character",
       "parse \"http://u:xxxxx@ho st\": invalid character",
       "parse \"http://*****@ho st\": invalid character"},
      {"Unsupported proxy syntax in 'socks5://u:secret@%zz': Bad hostname",
       "Unsupported proxy syntax in 'socks5://u:xxxxx@%zz': Bad hostname",
       "Unsupported proxy syntax in 'socks5://*****@%zz': Bad hostname"},
      {"u:sec ret@%zz", "u:xxxxx@%zz", "*****@%zz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactUrlPassword(c.in), c.password_masked) << c.in;
    EXPECT_EQ(HideUrlUserinfo(c.in), c.userinfo_hidden) << c.in;
  }
}

TEST(RedactTest, CommandLineHidesSecretsInEveryForm) {
  std::vector<std::string> in = {"/usr/bin/zyproxy",
                                 "-api_pass=tok",
                                 "--api_token",
                                 "tok2",
                                 "-snmp_community",
                                 "public",
                                 "-snmp_v3={\"UserName\":\"u\"}",
                                 "--st_v1={}",
                                 "-local_proxy=http://u:p@proxy:8080",
                                 "-api_email=ops@example.com",
                                 "-api_passage=kept",
                                 "-stdout"};
  std::vector<std::string> want = {"/usr/bin/zyproxy",
                                   "-api_pass=*****",
                                   "--api_token",
                                   "*****",
                                   "-snmp_community",
                                   "*****",
                                   "-snmp_v3=*****",
                                   "--st_v1=*****",
                                   "-local_proxy=http://*****@proxy:8080",
                                   "-api_email=ops@example.com",
                                   "-api_passage=kept",
                                   "-stdout"};
  EXPECT_EQ(RedactCommandLine(in), want);
}

TEST(RedactTest, FlagValuesAndEnvironment) {
  EXPECT_EQ(RedactFlagValue("api_pass", "tok"), "*****");
  EXPECT_EQ(RedactFlagValue("api_token", ""), "");
  EXPECT_EQ(RedactFlagValue("local_proxy", "http://u:p@h:1"), "http://*****@h:1");
  EXPECT_EQ(RedactFlagValue("host", "0.0.0.0"), "0.0.0.0");
  EXPECT_EQ(RedactEnvEntry("TARVEX_API_TOKEN=tok"), "TARVEX_API_TOKEN=*****");
  EXPECT_EQ(RedactEnvEntry("BV_ST_V1={}"), "BV_ST_V1=*****");
  EXPECT_EQ(RedactEnvEntry("BV_SERVERS_USERINFO=u:p"), "BV_SERVERS_USERINFO=*****");
  EXPECT_EQ(RedactEnvEntry("HTTPS_PROXY=http://u:p@h"), "HTTPS_PROXY=http://*****@h");
  EXPECT_EQ(RedactEnvEntry("PATH=/bin"), "PATH=/bin");
  EXPECT_EQ(RedactEnvEntry("ODD"), "ODD");
}

}  // namespace
}  // namespace util
