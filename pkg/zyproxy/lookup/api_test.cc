#include "pkg/zyproxy/lookup/api.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "test/fakes/fake_service.h"

namespace zyproxy::lookup {
namespace {

using test::fakes::FakeService;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr std::chrono::milliseconds kTimeout{5000};

ApiIdentity TestIdentity(std::string agent_id = "") {
  return ApiIdentity{"ops@example.com", "tok", "collector-1", "1.2.3 Built on linux",
                     [agent_id] { return agent_id; }};
}

nlohmann::json Route(std::string method, std::string path, nlohmann::json responses) {
  return {{"method", method}, {"path", path}, {"responses", responses}};
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start(FakeService::Kind::kWebApi);
    ASSERT_TRUE(s) << s.error().What();
    fake_ = std::move(*s);
    base_ = fake_->BaseUrl() + "/api/internal";
  }
  Api NewApi(ApiIdentity id = TestIdentity(), platform::zlog::Throttle::Now log_now = {}) {
    auto client = NewHttpClient("", kTimeout, log_);
    EXPECT_TRUE(client);
    return Api(*client, std::move(id), log_, std::move(log_now));
  }
  bool Logged(util::LogLevel level, std::string_view msg) const {
    for (const auto& l : log_.lines) {
      if (l.level == level && l.message == msg) return true;
    }
    return false;
  }

  std::unique_ptr<FakeService> fake_;
  std::string base_;
  util::RecordingLog log_;
};

TEST_F(ApiTest, OwnIdentityCarriesTheHeadersOfEveryRequest) {
  fake_->SetScript(
      {{"identity",
        {{"company_id", "5"}, {"zyproxy_device_id", "9"}, {"zyproxy_device_name", "edge"}}}});
  Api api = NewApi();
  auto cid = GetZyproxyProxyCIDWith(api, base_);
  ASSERT_TRUE(cid) << cid.error().What();
  EXPECT_EQ(*cid, "5:edge:9");
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/api/internal/zyproxy");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-Email"), "ops@example.com");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-API-Token"), "tok");
  EXPECT_EQ(reqs[0].Header("X-BV-Agent-Hostname"), "collector-1");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Tarvex: 1.2.3 Built on linux: /zyproxy AGENT");
  // Sent even when the agent id is unset, with an empty value.
  EXPECT_EQ(reqs[0].Header("X-BV-Agent-ID"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), std::nullopt);
}

TEST_F(ApiTest, AnswersByStatus) {
  struct Case {
    int status;
    std::string body;
    const platform::ErrorKind* kind;  // expected refusal, or none
    std::string error;                // expected error text; empty for success
    util::LogLevel level;
    std::string log;
  };
  const Case cases[] = {
      {200, "{\"a\":1}", nullptr, "", util::LogLevel::kDebug, ""},
      {204, "", nullptr, "", util::LogLevel::kDebug, ""},
      {404, "gone", &kNotFound, "HTTP error 404: Not Found", util::LogLevel::kWarn,
       "Received a 404 error from API: "},
      {401, "", &kUnauthenticated, "HTTP error 401: Unauthenticated", util::LogLevel::kWarn,
       "Received a 401 error from API: "},
      {403, "", &kForbidden, "HTTP error 403: Forbidden", util::LogLevel::kWarn,
       "Received a 403 error from API: "},
      {500, "boom", nullptr, "HTTP error: status code 500 (boom)", util::LogLevel::kError,
       "Lookup failed"},
      {503, "", nullptr, "HTTP error: status code 503 ()", util::LogLevel::kError, "Lookup failed"},
      {302, "", nullptr, "HTTP error: status code 302 ()", util::LogLevel::kError, "Lookup failed"},
      // A long answer is cut in the error text and the log line.
      {502, std::string(5000, 'x'), nullptr,
       "HTTP error: status code 502 (" + std::string(512, 'x') + "... [5000 bytes])",
       util::LogLevel::kError, "Lookup failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    Api api = NewApi();  // each case's line is the first of its kind
    log_.lines.clear();
    std::string path = "/api/internal/s" + std::to_string(c.status);
    fake_->SetScript(
        {{"routes", {Route("GET", path, {{{"status", c.status}, {"body", c.body}}})}}});
    auto got = api.Get(fake_->BaseUrl() + path, "tag", 1);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.body);
      EXPECT_TRUE(log_.lines.empty());
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    if (c.kind != nullptr) {
      EXPECT_TRUE(got.error().Is(*c.kind));
    }
    std::string want_log = c.log;
    if (c.level == util::LogLevel::kWarn) want_log += fake_->BaseUrl() + path;
    EXPECT_TRUE(Logged(c.level, want_log));
    ASSERT_FALSE(log_.lines.empty());
    EXPECT_EQ(log_.lines[0].fields[0].key, "prefix");
    EXPECT_EQ(log_.lines[0].fields[0].value, kLogPrefix);
  }
}

// A source the web API does not know sets off a refusal for each request: each kind of line goes
// out once an interval, the next one telling how many were held back.
TEST_F(ApiTest, LinesAreThrottledByKind) {
  int64_t now_s = 1000;
  Api api = NewApi(TestIdentity(), [&now_s] {
    return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(now_s));
  });
  fake_->SetScript({{"routes",
                     {Route("GET", "/api/internal/s404", {{{"status", 404}, {"body", ""}}}),
                      Route("GET", "/api/internal/s500", {{{"status", 500}, {"body", ""}}})}}});
  auto count = [this](std::string_view prefix) {
    size_t n = 0;
    for (const auto& l : log_.lines) n += l.message.starts_with(prefix);
    return n;
  };
  for (int i = 0; i < 5; ++i) {
    EXPECT_FALSE(api.Get(fake_->BaseUrl() + "/api/internal/s404", "tag", 2));
    EXPECT_FALSE(api.Get(fake_->BaseUrl() + "/api/internal/s500", "tag", 1));
  }
  EXPECT_EQ(fake_->Requests().size(), 15u);
  EXPECT_EQ(count("Received a 404 error from API"), 1u);
  EXPECT_EQ(count("Lookup failed"), 1u);
  now_s += 10;
  EXPECT_FALSE(api.Get(fake_->BaseUrl() + "/api/internal/s404", "tag", 1));
  ASSERT_EQ(count("Received a 404 error from API"), 2u);
  const auto& last = log_.lines.back();
  ASSERT_EQ(last.fields.size(), 2u);
  EXPECT_EQ(last.fields[1].key, "suppressed");
  EXPECT_EQ(last.fields[1].value, "9");
}

TEST_F(ApiTest, SecondAttemptFollowsAnyFailure) {
  fake_->SetScript({{"routes",
                     {Route("GET", "/api/internal/device/10.0.0.1",
                            {{{"status", 401}}, {{"status", 200}, {"body", "ok"}}}),
                      Route("GET", "/api/internal/devices",
                            {{{"status", 500}}, {{"status", 200}, {"body", "late"}}})}}});
  Api api = NewApi();
  auto two = api.Get(base_ + "/device/10.0.0.1", "10.0.0.1", 2);
  ASSERT_TRUE(two) << two.error().What();
  EXPECT_EQ(*two, "ok");
  auto one = api.Get(base_ + "/devices", "/devices", 1);
  ASSERT_FALSE(one);
  EXPECT_EQ(fake_->Requests().size(), 3u);
}

TEST_F(ApiTest, PostBuildsItsBodyForEachAttempt) {
  fake_->SetScript({{"routes",
                     {Route("POST", "/api/internal/device",
                            {{{"status", 500}}, {{"status", 200}, {"body", "{}"}}})}}});
  Api api = NewApi(TestIdentity("agent-7"));
  int built = 0;
  auto got = api.Post(
      base_ + "/device", "create-device/10.1.1.1",
      [&built] { return "{\"n\":" + std::to_string(++built) + "}"; }, 2);
  ASSERT_TRUE(got) << got.error().What();
  auto reqs = fake_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body, "{\"n\":1}");
  EXPECT_EQ(reqs[1].body, "{\"n\":2}");
  EXPECT_EQ(reqs[1].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[1].Header("X-BV-Agent-ID"), "agent-7");
  EXPECT_EQ(reqs[1].Header("User-Agent"),
            "Tarvex: 1.2.3 Built on linux: create-device/10.1.1.1 AGENT");
}

TEST_F(ApiTest, OwnIdentityFailures) {
  struct Case {
    nlohmann::json script;
    std::string error;
  };
  const Case cases[] = {
      {nlohmann::json::object(),
       "failed to get zyproxy info from " + base_ + "/zyproxy: HTTP error 404: Not Found"},
      {{{"routes", {Route("GET", "/api/internal/zyproxy", {{{"status", 500}, {"body", "down"}}})}}},
       "failed to get zyproxy info from " + base_ + "/zyproxy: HTTP error: status code 500 (down)"},
      {{{"identity", {{"company_id", 5}, {"zyproxy_device_id", "9"}}}},
       "failed to unmarshal retrieved zyproxy info: expected string fields"},
      {{{"routes", {Route("GET", "/api/internal/zyproxy", {{{"status", 200}, {"body", "{"}}})}}},
       "failed to unmarshal retrieved zyproxy info: invalid JSON"},
      {{{"routes", {Route("GET", "/api/internal/zyproxy", {{{"status", 200}, {"body", "[]"}}})}}},
       "failed to unmarshal retrieved zyproxy info: expected string fields"},
  };
  Api api = NewApi();
  for (const Case& c : cases) {
    fake_->SetScript(c.script);
    auto got = GetZyproxyProxyCIDWith(api, base_);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
  }
}

TEST_F(ApiTest, LocalProxyCarriesEveryRequest) {
  // The stand-in also answers requests sent to it as a proxy, so a name that cannot resolve
  // proves that the request went through the proxy.
  fake_->SetScript(
      {{"identity",
        {{"company_id", "1"}, {"zyproxy_device_id", "2"}, {"zyproxy_device_name", "p"}}}});
  auto cid = GetZyproxyProxyCID("http://api.example.invalid/api/internal", TestIdentity(),
                                fake_->BaseUrl(), kTimeout, log_);
  ASSERT_TRUE(cid) << cid.error().What();
  EXPECT_EQ(*cid, "1:p:2");
  EXPECT_TRUE(Logged(util::LogLevel::kInfo, "Set outbound local proxy: " + fake_->BaseUrl()));
}

TEST_F(ApiTest, NoProxyWithoutLocalProxyWhateverTheEnvironmentSays) {
  fake_->SetScript({{"routes", {Route("GET", "*", {{{"status", 200}, {"body", "via proxy"}}})}}});
  ::setenv("http_proxy", fake_->BaseUrl().c_str(), 1);
  ::setenv("HTTP_PROXY", fake_->BaseUrl().c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");
  Api api = NewApi();
  // Nothing listens on port 1, so only a proxy could answer.
  auto got = api.Get("http://127.0.0.1:1/x", "x", 1);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_FALSE(got);
  EXPECT_TRUE(fake_->Requests().empty());
  EXPECT_TRUE(Logged(util::LogLevel::kError, "Error with Launcher"));
}

TEST(NewHttpClientTest, RefusesProxyTextsThatAreNoUrl) {
  util::RecordingLog log;
  for (const char* bad : {"ftp://proxy:21", "http://", "with space:1", "://x"}) {
    auto c = NewHttpClient(bad, kTimeout, log);
    ASSERT_FALSE(c) << bad;
    EXPECT_EQ(c.error().What(),
              "invalid proxy string \"" + std::string(bad) + "\": not a proxy URL");
  }
  // The refused text is quoted without its password.
  auto secret = NewHttpClient("http://u:s3cret@ho st:1", kTimeout, log);
  ASSERT_FALSE(secret);
  EXPECT_EQ(secret.error().What(),
            "invalid proxy string \"http://u:xxxxx@ho st:1\": not a proxy URL");
  auto ok = NewHttpClient("http://u:pw@proxy:3128", kTimeout, log);
  ASSERT_TRUE(ok);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].message, "Set outbound local proxy: http://u:xxxxx@proxy:3128");
}

}  // namespace
}  // namespace zyproxy::lookup
