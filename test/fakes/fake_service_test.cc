#include "test/fakes/fake_service.h"

#include <gtest/gtest.h>

#include "pkg/common/tx/http/http.h"

namespace test::fakes {
namespace {

namespace tx = common::tx::http;

class FakeServiceTest : public ::testing::Test {
 protected:
  // A transport error fails the test without stopping it, and an empty Response comes back so that
  // callers can go on reading fields.
  tx::Response Do(std::string method, std::string url, std::string body = "") {
    auto r =
        client_->RoundTrip(tx::Request{std::move(method), std::move(url), {}, std::move(body)});
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : tx::Response{};
  }
  std::shared_ptr<tx::RoundTripper> client_ = [] {
    tx::TransportOptions options;
    // Bounds each round trip, so a service that hangs fails the test instead of blocking it.
    options.total_timeout = std::chrono::seconds(5);
    return std::make_shared<tx::RoundTripper>(std::move(options));
  }();
};

TEST_F(FakeServiceTest, IngestAnswersScriptedStatusesAndRecordsBodies) {
  auto s = FakeService::Start(FakeService::Kind::kIngest, {{"statuses", {500, 200}}});
  ASSERT_TRUE(s) << s.error().What();
  FakeService& ingest = **s;
  // The length is explicit because the body starts with a NUL: 1 + 1 + 5 = 7 bytes. The literal is
  // split because \x01 would otherwise take the b and a of "batch" as further hex digits.
  std::string body(
      "\0\x01"
      "batch",
      7);
  EXPECT_EQ(Do("POST", ingest.BaseUrl() + "/bvf?sender_id=1:a:2&sid=0", body).status, 500);
  EXPECT_EQ(Do("POST", ingest.BaseUrl() + "/bvf", "second").status, 200);
  EXPECT_EQ(Do("POST", ingest.BaseUrl() + "/bvf", "third").status, 200);  // last one repeats
  EXPECT_EQ(Do("POST", ingest.BaseUrl() + "/other", "x").status, 404);
  // The request answered with 404 is recorded too, which makes four.
  auto reqs = ingest.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].query, "sender_id=1:a:2&sid=0");
  EXPECT_EQ(reqs[1].body, "second");
}

TEST_F(FakeServiceTest, WebApiServesTheDeviceRegistry) {
  nlohmann::json device = {{"id", "42"}, {"company_id", "7"}, {"sending_ips", {"10.0.0.1"}}};
  auto s = FakeService::Start(FakeService::Kind::kWebApi, {{"devices", {device}}});
  ASSERT_TRUE(s) << s.error().What();
  FakeService& api = **s;
  std::string base = api.BaseUrl() + "/api/internal";
  auto by_ip = Do("GET", base + "/device/10.0.0.1");
  EXPECT_EQ(by_ip.status, 200);
  EXPECT_EQ(nlohmann::json::parse(by_ip.body)["device"]["id"], "42");
  EXPECT_EQ(Do("GET", base + "/site/3/device/42").status, 200);
  EXPECT_EQ(Do("GET", base + "/device/10.9.9.9").status, 404);
  // The new device joins the registry as 1000, so the list below holds two.
  auto created = Do("POST", base + "/device", R"({"device":{"device_name":"auto"}})");
  EXPECT_EQ(created.status, 200);
  EXPECT_EQ(nlohmann::json::parse(created.body)["device"]["id"], "1000");
  auto all = nlohmann::json::parse(Do("GET", base + "/devices").body);
  EXPECT_EQ(all["devices"].size(), 2u);
  auto changed = nlohmann::json::parse(
      Do("POST", base + "/devices/changedById?since=x", R"({"ids":["42","77"]})").body);
  EXPECT_EQ(changed["notfound"], nlohmann::json::array({"77"}));
  EXPECT_EQ(Do("GET", base + "/zyproxy").status, 404);
  // Replaces the whole script of the running service; the path that just gave 404 now finds an
  // identity.
  api.SetScript({{"identity", {{"company_id", "1"}}}});
  EXPECT_EQ(Do("GET", base + "/zyproxy").status, 200);
  // Seven requests before SetScript and one after it: the record survives a change of script.
  EXPECT_EQ(api.Requests().size(), 8u);
}

// A web API that takes its time: every registry answer waits the script's delay first, and is
// the same answer otherwise.
TEST_F(FakeServiceTest, WebApiRegistryAnswersAfterTheDelay) {
  nlohmann::json device = {{"id", "42"}, {"company_id", "7"}, {"sending_ips", {"10.0.0.1"}}};
  auto s =
      FakeService::Start(FakeService::Kind::kWebApi, {{"devices", {device}}, {"delay_ms", 200}});
  ASSERT_TRUE(s) << s.error().What();
  const std::string base = (**s).BaseUrl() + "/api/internal";
  struct Case {
    const char* path;
    int status;
  };
  for (const Case& c : {Case{"/device/10.0.0.1", 200}, Case{"/device/10.9.9.9", 404}}) {
    SCOPED_TRACE(c.path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Do("GET", base + c.path).status, c.status);
    // Only a lower bound is checked, as a busy machine can add time of its own.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  }
}

}  // namespace
}  // namespace test::fakes
