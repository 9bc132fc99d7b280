#include "pkg/zyproxy/webclient/webclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zyproxy::webclient {
namespace {

namespace http = common::tx::http;
using ::testing::ElementsAre;
using ::testing::Pair;

TEST(WebClientTest, ApiHostOfRegions) {
  EXPECT_EQ(ApiHost("eu"), ApiHost("EU"));
  EXPECT_EQ(ApiHost(""), ApiHost("US"));
  EXPECT_EQ(ApiHost("us"), kApiHostUS);
  EXPECT_EQ(ApiHost("localvm"), "127.0.0.1");
  EXPECT_EQ(ApiHost("jp1"), "api.JP1.tarvex.com");
  EXPECT_NE(ApiHost("US"), ApiHost("EU"));
  EXPECT_EQ((Params{.Region = "eu"}.ApiHost()), ApiHost("EU"));
}

TEST(WebClientTest, RequiredHeaders) {
  http::Request r;
  r.url = "https://api.tarvex.com/api/internal/devices?x=1";
  AddRequiredHeaders(r, Params{.Region = "US", .User = "ops@example.com", .Token = "t0k"});
  EXPECT_THAT(
      r.headers,
      ElementsAre(Pair("X-BV-Auth-Email", "ops@example.com"), Pair("X-BV-Auth-API-Token", "t0k"),
                  Pair("X-BV-Agent-Hostname", http::Hostname()),
                  Pair("User-Agent", http::USER_AGENT_BASE() + ": /api/internal/devices AGENT")));
  // Present headers get a further value.
  http::Request again;
  again.url = "https://api.tarvex.com/x";
  again.AddHeader("User-Agent", "mine");
  AddRequiredHeaders(again, Params{});
  EXPECT_THAT(again.HeaderValues("User-Agent"),
              ElementsAre("mine", http::USER_AGENT_BASE() + ": /x AGENT"));
}

TEST(WebClientTest, NewClient) {
  auto bad = NewClient("http://[::1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid outbound proxy");
  auto direct = NewClient("");
  ASSERT_TRUE(direct);
  EXPECT_EQ((*direct)->options().total_timeout, http::API_TIMEOUT());
  EXPECT_EQ((*direct)->options().dial_timeout, http::API_TIMEOUT());
  auto proxied = NewClient("http://127.0.0.1:3128");
  ASSERT_TRUE(proxied);
  EXPECT_EQ((*proxied)->options().proxy_url, "http://127.0.0.1:3128");
}

}  // namespace
}  // namespace zyproxy::webclient
