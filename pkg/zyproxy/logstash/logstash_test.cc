#include "pkg/zyproxy/logstash/logstash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "pkg/common/tx/http/http.h"
#include "pkg/version/version.h"
#include "test/fakes/fake_service.h"

namespace zyproxy::logstash {
namespace {

using test::fakes::FakeService;
using ::testing::HasSubstr;
namespace ls = kit::v1::logger::adapter::logstash;

std::vector<std::string> Messages(const util::RecordingLog& log) {
  std::vector<std::string> out;
  for (const auto& l : log.lines) out.push_back(l.message);
  return out;
}

class ShipperTest : public ::testing::Test {
 protected:
  void TearDown() override { unsetenv(kPathEnv); }
};

TEST_F(ShipperTest, PostsToTheCollectorWithTheIdentityHeaders) {
  auto svc = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"routes", {{{"method", "POST"}, {"path", "/*"}, {"responses", {{{"status", 200}}}}}}}});
  ASSERT_TRUE(svc) << svc.error().What();
  util::RecordingLog log;
  Config cfg;
  cfg.Ident = {"ops@example.com", "tok", "100:edge:110", 7};
  cfg.Endpoint.Server = (*svc)->BaseUrl();
  auto w = NewWriteCloser(log, cfg, "zyproxy",
                          {ls::WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
  ASSERT_TRUE(w) << w.error().What();
  (*w)->Write("{\"l\":\"info\",\"m\":\"hello\"}\n");
  (*w)->Close();
  auto reqs = (*svc)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/agents/v202204/logs");
  EXPECT_EQ(reqs[0].body, R"([{"log":"{\"l\":\"info\",\"m\":\"hello\"}\n"}])");
  const std::pair<const char*, std::string> want[] = {
      {"Content-Type", "application/json"},
      {"X-BV-Device-ID", "100:edge:110"},
      {"User-Agent", "Tarvex: " + ::version::GetUserAgentBase() + ": agents/v202204/logs AGENT"},
      {"X-BV-Agent-LocalAdresses", common::tx::http::LocalAddresses()},
      {"X-BV-Agent-Procname", "zyproxy"},
  };
  for (const auto& [k, v] : want) EXPECT_EQ(reqs[0].Header(k).value_or("<none>"), v) << k;
  EXPECT_TRUE(reqs[0].Header("X-BV-Agent-Hostname"));
  EXPECT_FALSE(reqs[0].Header("X-BV-Auth-API-Token"));  // plain http
  EXPECT_EQ(Messages(log),
            (std::vector<std::string>{"*NO* outbound proxy",
                                      "Var ZYPROXY_LOGSTASH_END_PT_PATH unspecified, defaulting to "
                                      "\"agents/v202204/logs\""}));
}

TEST_F(ShipperTest, PathFromEnvironment) {
  struct Case {
    const char* env;  // null: unset
    std::string server_suffix;
    std::string want_path;
    std::string want_message;
  };
  const Case cases[] = {
      {nullptr, "", "/agents/v202204/logs", "Var ZYPROXY_LOGSTASH_END_PT_PATH unspecified"},
      {"", "", "/agents/v202204/logs", "Var ZYPROXY_LOGSTASH_END_PT_PATH unspecified"},
      {"  \t ", "", "/agents/v202204/logs", "Var ZYPROXY_LOGSTASH_END_PT_PATH unspecified"},
      {" v2/custom ", "", "/v2/custom", "Using ZYPROXY_LOGSTASH_END_PT_PATH(v2/custom)"},
  };
  auto svc = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"routes", {{{"method", "POST"}, {"path", "/*"}, {"responses", {{{"status", 200}}}}}}}});
  ASSERT_TRUE(svc);
  size_t seen = 0;
  for (const Case& c : cases) {
    if (c.env) {
      setenv(kPathEnv, c.env, 1);
    } else {
      unsetenv(kPathEnv);
    }
    util::RecordingLog log;
    Config cfg;
    cfg.Endpoint.Server = (*svc)->BaseUrl() + c.server_suffix;
    auto w = NewWriteCloser(log, cfg, "zyproxy",
                            {ls::WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
    ASSERT_TRUE(w);
    (*w)->Write("x\n");
    (*w)->Close();
    auto reqs = (*svc)->Requests();
    ASSERT_EQ(reqs.size(), seen + 1) << c.want_path;
    EXPECT_EQ(reqs[seen].path, c.want_path);
    ++seen;
    EXPECT_THAT(Messages(log).back(), HasSubstr(c.want_message));
  }
}

TEST_F(ShipperTest, OutboundProxy) {
  struct Case {
    std::string proxy;
    bool ok;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"http://user:pw@127.0.0.1:3128", true, {"Outbound proxy: http://user:xxxxx@127.0.0.1:3128"}},
      {"http://user:pw@[bad",
       false,
       {"Invalid outbound endpoint", "!!! NOT tee-ing logs to logstash !!!"}},
  };
  for (const Case& c : cases) {
    util::RecordingLog log;
    Config cfg;
    cfg.Endpoint.Server = "http://127.0.0.1:1";
    cfg.Endpoint.Proxy = c.proxy;
    auto w = NewWriteCloser(log, cfg, "zyproxy",
                            {ls::WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
    EXPECT_EQ(bool(w), c.ok) << c.proxy;
    if (!w) {
      EXPECT_TRUE(w.error().Is(ErrInvalidProxy));
    }
    auto msgs = Messages(log);
    ASSERT_GE(msgs.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) EXPECT_THAT(msgs[i], HasSubstr(c.want[i]));
    for (const auto& m : msgs) EXPECT_THAT(m, ::testing::Not(HasSubstr(":pw@"))) << m;
    if (w) (*w)->Close();
  }
}

}  // namespace
}  // namespace zyproxy::logstash
