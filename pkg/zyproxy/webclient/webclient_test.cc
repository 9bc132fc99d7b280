/*
 * Checks the web-API helpers: the host of a region, the identifying headers, and the client with
 * its proxy and redirect rules. The first three tests work on values alone, without sending a
 * request. The last runs two local fake services, scripts redirects on one and uses the other as a
 * foreign origin that must stay silent.
 */
#include "pkg/zyproxy/webclient/webclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "test/fakes/fake_service.h"

namespace zyproxy::webclient {
namespace {

namespace http = common::tx::http;
using test::fakes::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

TEST(WebClientTest, ApiHostOfRegions) {
  EXPECT_EQ(ApiHost("eu"), ApiHost("EU"));
  EXPECT_EQ(ApiHost(""), ApiHost("US"));
  EXPECT_EQ(ApiHost("us"), kApiHostUS);
  EXPECT_EQ(ApiHost("localvm"), "127.0.0.1");
  EXPECT_EQ(ApiHost("eu"), "api.tarvex.eu");
  // A region without a host of its own lands between prefix and domain in upper case, whatever
  // case it was given in.
  EXPECT_EQ(ApiHost("jp1"), "api.JP1.tarvex.com");
  EXPECT_NE(ApiHost("US"), ApiHost("EU"));
  EXPECT_EQ((Params{.Region = "eu"}.ApiHost()), ApiHost("EU"));
}

TEST(WebClientTest, RequiredHeaders) {
  http::Request r;
  // The query is there to show that the User-Agent carries the path alone.
  r.url = "https://api.tarvex.com/api/internal/devices?x=1";
  AddRequiredHeaders(r, Params{.Region = "US", .User = "ops@example.com", .Token = "t0k"});
  // ElementsAre fixes the order as well as the content, so reordering the AddHeader calls fails
  // here.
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
  // The IPv6 bracket is never closed, so the URL cannot be parsed.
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

// The account's token goes only to the origin it was meant for: a redirect within the origin is
// followed with the request's headers, a redirect to another port, host or scheme is an error
// and the other origin hears nothing.
TEST(WebClientTest, FollowsRedirectsOnlyWithinTheOrigin) {
  auto api = FakeService::Start(FakeService::Kind::kWebApi);
  ASSERT_TRUE(api) << api.error().What();
  auto elsewhere = FakeService::Start(FakeService::Kind::kWebApi);
  ASSERT_TRUE(elsewhere) << elsewhere.error().What();
  const std::string other = (*elsewhere)->BaseUrl();
  const std::string other_host = "http://localhost:" + std::to_string((*elsewhere)->port());
  auto redirect = [](int status, const std::string& to) {
    return nlohmann::json{{"status", status}, {"headers", {{"Location", to}}}};
  };
  (*api)->SetScript(
      {{"routes",
        {{{"path", "/same"}, {"responses", {redirect(302, "/landed")}}},
         {{"path", "/landed"}, {"responses", {{{"status", 200}, {"body", "here"}}}}},
         {{"path", "/port"}, {"responses", {redirect(302, other + "/steal")}}},
         {{"path", "/host"}, {"responses", {redirect(307, other_host + "/steal")}}},
         {{"path", "/scheme"},
          {"responses",
           {redirect(301, "https://127.0.0.1:" + std::to_string((*api)->port()) + "/landed")}}}}}});
  auto client = NewClient("");
  ASSERT_TRUE(client);
  // Region stays empty because the requests take their origin from the fake service's BaseUrl.
  const Params params{.User = "ops@example.com", .Token = "t0k"};
  auto get = [&](const std::string& path) {
    // A fresh request each time, since AddRequiredHeaders appends and a reused one would collect
    // duplicate headers.
    http::Request r;
    r.url = (*api)->BaseUrl() + path;
    AddRequiredHeaders(r, params);
    return (*client)->RoundTrip(r);
  };

  auto same = get("/same");
  ASSERT_TRUE(same) << same.error().What();
  EXPECT_EQ(same->status, 200);
  EXPECT_EQ(same->body, "here");
  for (const char* path : {"/port", "/host", "/scheme"}) {
    auto r = get(path);
    ASSERT_FALSE(r) << path << " answered " << r->status;
    EXPECT_THAT(r.error().What(), HasSubstr("not following a redirect to another origin"));
  }
  EXPECT_TRUE((*elsewhere)->Requests().empty());
  auto seen = (*api)->Requests();
  // Five requests: /same and the /landed it leads to, then one each for /port, /host and /scheme,
  // whose redirects end in an error.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[1].path, "/landed");
  // Within the origin the token has to survive the redirect, or the followed request would arrive
  // without its account.
  EXPECT_EQ(seen[1].Header("X-BV-Auth-API-Token"), "t0k");
}

}  // namespace
}  // namespace zyproxy::webclient
