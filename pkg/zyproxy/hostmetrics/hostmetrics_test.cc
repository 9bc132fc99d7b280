#include "pkg/zyproxy/hostmetrics/hostmetrics.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "platform/zlog/writer.h"
#include "test/fakes/fake_service.h"

namespace zyproxy::hostmetrics {
namespace {

namespace hm = platform::hostmetrics;
using ::testing::HasSubstr;
using ::testing::Not;

struct Captured {
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  Logger Log(platform::zlog::Level level = platform::zlog::Level::kInfo) const {
    return Logger(writer, level);
  }
};

// A configuration the agent refuses after the start line is written.
hm::Config Unstartable() {
  hm::Config c;
  EXPECT_TRUE(c.LoadText(kConfigText));
  c.agent.interval = hm::Duration{0};
  return c;
}

TEST(HostMetrics, StartLineShowsTheOutputWithoutCredentials) {
  const struct {
    const char* server;
    const char* client_id;
    const char* url;
  } cases[] = {
      {"https://flow.example.com", "100:default:110",
       "https://flow.example.com/bvf?sender_id=100%3Adefault%3A110"},
      {"https://flow.example.com/", "100:default:110",
       "https://flow.example.com//bvf?sender_id=100%3Adefault%3A110"},
      {"http://127.0.0.1:9", "7:edge router&x=1:8",
       "http://127.0.0.1:9/bvf?sender_id=7%3Aedge+router%26x%3D1%3A8"},
      // A password in the servers address is not shown; the user name is.
      {"https://ops:hunter2@flow.example.com", "100:default:110",
       "https://ops:xxxxx@flow.example.com/bvf?sender_id=100%3Adefault%3A110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.client_id);
    SetOutput(c.server, c.client_id);
    SetUserId("ops@example.com", "s3cret-token");
    SetProxy("");
    Captured cap;
    hm::Config cfg = Unstartable();
    EXPECT_FALSE(RunAgentWithConfig({}, cfg, cap.Log()));
    auto lines = cap.writer->Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], HasSubstr(std::string("\"m\":\"Sending host metrics to ") + c.url +
                                    " headers[Content-Type=application/influx,"
                                    "X-BV-Auth-API-Token=*****,X-BV-Auth-Email=*****]\\n\""));
    EXPECT_THAT(cap.writer->Text(), Not(HasSubstr("s3cret-token")));
    EXPECT_THAT(cap.writer->Text(), Not(HasSubstr("ops@example.com")));
    EXPECT_THAT(cap.writer->Text(), Not(HasSubstr("hunter2")));
  }
}

TEST(HostMetrics, FirstOutputMustBeHttp) {
  hm::Config cfg;
  ASSERT_TRUE(cfg.LoadText("[[outputs.file]]\n[[outputs.http]]\n[[inputs.mem]]\n"));
  Captured cap;
  auto st = RunAgentWithConfig({}, cfg, cap.Log());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "the first output (outputs.file) cannot be used as the HTTP output");
  EXPECT_TRUE(cap.writer->Lines().empty());
}

// Runs the agent on a fast schedule until `posts` bodies went out, or a bound passes.
class FastAgent {
 public:
  FastAgent(const Logger& log, hm::Agent::Env env) {
    cfg_.LoadText(kConfigText);
    cfg_.agent.interval = std::chrono::milliseconds(50);
    cfg_.agent.flush_interval = std::chrono::milliseconds(50);
    task_ = std::jthread([this, log, env](std::stop_token stop) {
      hm::AgentLog agent_log{false, [this](std::string_view l) {
                               std::lock_guard lock(mu_);
                               agent_lines_.emplace_back(l);
                             }};
      result_ = RunAgentWithConfig(stop, cfg_, log, env, agent_log);
    });
  }
  std::vector<std::string> Stop() {
    task_.request_stop();
    task_.join();
    std::lock_guard lock(mu_);
    return agent_lines_;
  }
  platform::Status result_ = platform::Ok();

 private:
  hm::Config cfg_;
  std::mutex mu_;
  std::vector<std::string> agent_lines_;
  std::jthread task_;
};

TEST(HostMetrics, PostsInfluxLinesToTheIngestServiceDirectly) {
  auto ingest = test::fakes::FakeService::Start(test::fakes::FakeService::Kind::kIngest);
  ASSERT_TRUE(ingest) << ingest.error().What();
  // A proxy in the environment that would refuse everything; the output must not use it.
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  SetOutput((*ingest)->BaseUrl(), "100:default:110");
  SetUserId("", "");
  SetProxy("");
  Captured cap;
  FastAgent agent(cap.Log(), {});
  std::vector<test::fakes::RecordedRequest> reqs;
  for (int i = 0; i < 500 && reqs.size() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reqs = (*ingest)->Requests();
  }
  auto agent_lines = agent.Stop();
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  EXPECT_TRUE(agent.result_);
  ASSERT_GE(reqs.size(), 2u) << ::testing::PrintToString(agent_lines);
  const auto& r = reqs[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/bvf");
  EXPECT_EQ(r.query, "sender_id=100%3Adefault%3A110");
  EXPECT_EQ(r.Header("Content-Type"), "application/influx");
  // Empty credentials still travel, with empty values.
  EXPECT_EQ(r.Header("X-BV-Auth-Email"), "");
  EXPECT_EQ(r.Header("X-BV-Auth-API-Token"), "");
  EXPECT_THAT(r.body, ::testing::StartsWith("mem,host="));
  EXPECT_THAT(r.body, HasSubstr(" total="));
  // The first gather only records CPU times; the whole host's line comes with the second.
  std::string all;
  for (const auto& q : reqs) all += q.body;
  EXPECT_THAT(all, HasSubstr("\ncpu,cpu=cpu-total,host="));
}

// A failed post names the output's URL; its password is not shown.
TEST(HostMetrics, FailedPostLineHidesTheServersPassword) {
  SetOutput("http://ops:hunter2@127.0.0.1:9", "1:a:2");
  SetUserId("", "");
  SetProxy("");
  std::mutex mu;
  std::condition_variable cv;
  int posts = 0;
  Captured cap;
  FastAgent agent(cap.Log(),
                  {"/proc", "h", [&](const hm::HttpOutput&, const std::string&, std::stop_token) {
                     std::lock_guard lock(mu);
                     ++posts;
                     cv.notify_all();
                     return platform::Status(platform::Fail("post: Couldn't connect to server"));
                   }});
  {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return posts >= 1; });
  }
  auto lines = agent.Stop();
  ASSERT_GE(posts, 1);
  EXPECT_THAT(lines, ::testing::Contains(
                         HasSubstr(" E! [outputs.http] when writing to "
                                   "[http://ops:xxxxx@127.0.0.1:9/bvf?sender_id=1%3Aa%3A2]: "
                                   "post: Couldn't connect to server\n")));
  for (const auto& l : lines) EXPECT_THAT(l, Not(HasSubstr("hunter2")));
  EXPECT_THAT(cap.writer->Text(), Not(HasSubstr("hunter2")));
}

TEST(HostMetrics, AgentLogsVerboselyOnlyAtDebug) {
  for (auto level : {platform::zlog::Level::kInfo, platform::zlog::Level::kDebug}) {
    SCOPED_TRACE(platform::zlog::LevelName(level));
    SetOutput("http://127.0.0.1:9", "1:a:2");
    std::mutex mu;
    std::condition_variable cv;
    int posts = 0;
    Captured cap;
    FastAgent agent(cap.Log(level),
                    {"/proc", "h", [&](const hm::HttpOutput&, const std::string&, std::stop_token) {
                       std::lock_guard lock(mu);
                       ++posts;
                       cv.notify_all();
                       return platform::Ok();
                     }});
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(10), [&] { return posts >= 1; });
    }
    auto lines = agent.Stop();
    ASSERT_GE(posts, 1);
    if (level == platform::zlog::Level::kDebug) {
      EXPECT_THAT(lines, ::testing::Contains(HasSubstr(" D! [outputs.http] Wrote batch of ")));
    } else {
      EXPECT_THAT(lines, ::testing::IsEmpty());
    }
  }
}

}  // namespace
}  // namespace zyproxy::hostmetrics
