#include "kit/v1/logger/adapter/logstash/logstash.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "test/fakes/fake_service.h"
#include "test/fakes/tls_server.h"

namespace kit::v1::logger::adapter::logstash {
namespace {

using test::fakes::FakeService;
using test::fakes::RecordedRequest;
using ::testing::HasSubstr;

constexpr char kPath[] = "/agents/v202204/logs";

nlohmann::json Route(nlohmann::json responses) {
  return {{"routes", {{{"method", "POST"}, {"path", kPath}, {"responses", responses}}}}};
}

// Waits (bounded) until the stand-in has recorded `n` requests.
std::vector<RecordedRequest> WaitRequests(const FakeService& svc, size_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::vector<RecordedRequest> got;
  while (std::chrono::steady_clock::now() < until) {
    got = svc.Requests();
    if (got.size() >= n) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return got;
}

std::vector<std::string> Logs(const RecordedRequest& r) {
  std::vector<std::string> out;
  for (const auto& e : nlohmann::json::parse(r.body)) out.push_back(e.at("log"));
  return out;
}

TEST(LogstashWriterTest, BatchesOf500AndTheRestAtTheNextTick) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi, Route({{{"status", 200}}}));
  ASSERT_TRUE(svc) << svc.error().What();
  auto diag = std::make_shared<platform::zlog::StringWriter>();
  auto w = NewWriter({WithEndpoint((*svc)->BaseUrl() + kPath), WithAuth("me@x.com", "tok"),
                      WithHostName("h1"), WithHeader("X-BV-Device-ID", "1:d:2"),
                      WithProcName("zyproxy"), WithStdOutput(diag)});
  ASSERT_TRUE(w);
  for (int i = 0; i < 501; ++i) ASSERT_TRUE((*w)->Write("line " + std::to_string(i) + "\n"));
  auto reqs = WaitRequests(**svc, 2);
  ASSERT_EQ(reqs.size(), 2u);
  auto first = Logs(reqs[0]);
  ASSERT_EQ(first.size(), 500u);
  EXPECT_EQ(first.front(), "line 0\n");
  EXPECT_EQ(first.back(), "line 499\n");
  EXPECT_EQ(Logs(reqs[1]), std::vector<std::string>{"line 500\n"});
  const std::pair<const char*, const char*> want_headers[] = {
      {"Content-Type", "application/json"},
      {"X-BV-Agent-Hostname", "h1"},
      {"X-BV-Agent-Procname", "zyproxy"},
      {"X-BV-Device-ID", "1:d:2"},
  };
  for (const auto& [k, v] : want_headers) EXPECT_EQ(reqs[0].Header(k).value_or("<none>"), v) << k;
  // Plain http: the credentials stay home, and one warning says so.
  EXPECT_FALSE(reqs[0].Header("X-BV-Auth-Email"));
  EXPECT_FALSE(reqs[0].Header("X-BV-Auth-API-Token"));
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_THAT(diag->Text(), HasSubstr("credentials withheld"));
  EXPECT_THAT(diag->Text(), ::testing::Not(HasSubstr("tok")));
  (*w)->Close();
  EXPECT_EQ((*w)->metrics().dispatch_succeeded_counter, 501);
}

TEST(LogstashWriterTest, CredentialsGoToHttpsEndpoints) {
  // Nothing listens there; only the header set is looked at.
  auto w = NewWriter({WithEndpoint("HTTPS://127.0.0.1:1/x"), WithAuth("a", "b"),
                      WithAuth("me@x.com", "tok"),
                      WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
  ASSERT_TRUE(w);
  std::vector<std::string> auth;
  for (const auto& [k, v] : (*w)->headers()) {
    if (k.rfind("X-BV-Auth", 0) == 0) auth.push_back(k + "=" + v);
  }
  EXPECT_EQ(auth,
            (std::vector<std::string>{"X-BV-Auth-Email=me@x.com", "X-BV-Auth-API-Token=tok"}));
}

TEST(LogstashWriterTest, CredentialsReachAnHttpsCollector) {
  auto tls = test::fakes::TlsServer::Start();
  ASSERT_TRUE(tls) << tls.error().What();
  common::tx::http::TransportOptions t;
  t.ca_file = (*tls)->CaFile();
  t.http1_only = true;  // the stand-in reads HTTP/1.1 headers
  auto w =
      NewWriter({WithEndpoint((*tls)->Url("/agents/v202204/logs")), WithAuth("me@x.com", "tok"),
                 WithTransport(t), WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
  ASSERT_TRUE(w);
  (*w)->Write("x\n");
  (*w)->Close();
  auto headers = (*tls)->Headers();
  EXPECT_THAT(headers, ::testing::Contains("X-BV-Auth-Email: me@x.com"));
  EXPECT_THAT(headers, ::testing::Contains("X-BV-Auth-API-Token: tok"));
  EXPECT_EQ((*w)->metrics().dispatch_succeeded_counter, 1);
}

TEST(LogstashWriterTest, OnlyTwoHundredsAreDelivered) {
  struct Case {
    const char* name;
    int status;
    bool delivered;
  };
  const Case cases[] = {
      {"ok", 200, true},
      {"no content", 204, true},
      {"redirect to elsewhere is not followed", 302, false},
      {"client error", 400, false},
      {"server error", 500, false},
  };
  for (const Case& c : cases) {
    nlohmann::json first = {{"status", c.status}};
    if (c.status == 302) first["headers"] = {{"Location", "http://127.0.0.2:1/steal"}};
    auto svc = FakeService::Start(FakeService::Kind::kWebApi, Route({first, {{"status", 200}}}));
    ASSERT_TRUE(svc) << svc.error().What();
    auto diag = std::make_shared<platform::zlog::StringWriter>();
    std::vector<std::pair<int, std::string>> failed;
    auto w = NewWriter({WithEndpoint((*svc)->BaseUrl() + kPath), WithStdOutput(diag),
                        WithFlushInterval(std::chrono::milliseconds(50)),
                        WithDispatchFailedCallback([&](int n, const platform::Error& e) {
                          failed.emplace_back(n, e.What());
                        })});
    ASSERT_TRUE(w);
    (*w)->Write("a\n");
    (*w)->Write("b\n");
    ASSERT_EQ(WaitRequests(**svc, 1).size(), 1u) << c.name;
    (*w)->Write("c\n");  // the next batch goes out normally
    ASSERT_EQ(WaitRequests(**svc, 2).size(), 2u) << c.name;
    (*w)->Close();
    const Metrics& m = (*w)->metrics();
    EXPECT_EQ(m.dispatch_succeeded_counter, c.delivered ? 3 : 1) << c.name;
    EXPECT_EQ(m.dispatch_error_counter, c.delivered ? 0 : 1) << c.name;
    EXPECT_EQ(m.dispatch_dropped_counter, c.delivered ? 0 : 2) << c.name;
    if (!c.delivered) {
      ASSERT_EQ(failed.size(), 1u) << c.name;
      EXPECT_EQ(failed[0].first, 2);
      EXPECT_EQ(failed[0].second, "Http response " + std::to_string(c.status));
      EXPECT_THAT(diag->Text(), HasSubstr("returned status code " + std::to_string(c.status)));
    }
  }
}

TEST(LogstashWriterTest, FailedConnectionAndBadEndpoint) {
  struct Case {
    const char* endpoint;
    const char* diag;
  };
  const Case cases[] = {
      {"http://u:secret@127.0.0.1:1/x", "returned error"},
      {"not a url", "failed to create request"},
  };
  for (const Case& c : cases) {
    auto diag = std::make_shared<platform::zlog::StringWriter>();
    auto w = NewWriter({WithEndpoint(c.endpoint), WithStdOutput(diag)});
    ASSERT_TRUE(w);
    (*w)->Write("x\n");
    (*w)->Close();
    EXPECT_EQ((*w)->metrics().dispatch_dropped_counter, 1) << c.endpoint;
    EXPECT_THAT(diag->Text(), HasSubstr(c.diag));
    EXPECT_THAT(diag->Text(), ::testing::Not(HasSubstr("secret")));
  }
}

TEST(LogstashWriterTest, CloseSendsTheRestThenRefusesLines) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi, Route({{{"status", 200}}}));
  ASSERT_TRUE(svc);
  auto w =
      NewWriter({WithEndpoint((*svc)->BaseUrl() + kPath), WithFlushInterval(std::chrono::hours(1)),
                 WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
  ASSERT_TRUE(w);
  (*w)->Write("last words\n");
  ASSERT_TRUE((*w)->Close());
  auto reqs = (*svc)->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(Logs(reqs[0]), std::vector<std::string>{"last words\n"});
  auto after = (*w)->WriteLine("late\n");
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().Is(kClosedPipe));
  EXPECT_EQ((*w)->metrics().write_buffer_dropped_counter, 1);
  EXPECT_TRUE((*w)->Close());  // a second close does nothing
}

TEST(LogstashWriterTest, BytesHeldAndBatchesAreBounded) {
  // Lines of 1000 bytes, numbered; the ticker never fires, so lines stay held until Close or a
  // full batch.
  auto line = [](int i) {
    std::string l = std::to_string(i) + ":";
    l.resize(999, 'x');
    return l + "\n";
  };
  struct Case {
    const char* name;
    size_t max_buffer_bytes;
    size_t max_batch_bytes;
    std::vector<int> want_batches;  // lines per request, in order
    int64_t want_dropped;
  };
  const Case cases[] = {
      // Ten lines fill 10,000 bytes: the other ten are dropped, counted with their bytes.
      {"held bytes", 10000, size_t{4} << 20, {10}, 10},
      // Batches close at 3,000 bytes.
      {"batch bytes", 1 << 20, 3000, {3, 3, 3, 3, 3, 3, 2}, 0},
  };
  for (const Case& c : cases) {
    auto svc = FakeService::Start(FakeService::Kind::kWebApi, Route({{{"status", 200}}}));
    ASSERT_TRUE(svc);
    auto w = NewWriter(
        {WithEndpoint((*svc)->BaseUrl() + kPath), WithFlushInterval(std::chrono::hours(1)),
         WithMaxBufferBytes(c.max_buffer_bytes), WithMaxBatchBytes(c.max_batch_bytes),
         WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
    ASSERT_TRUE(w);
    for (int i = 0; i < 20; ++i) {
      auto n = (*w)->WriteLine(line(i));
      ASSERT_TRUE(n) << c.name;
      EXPECT_EQ(*n, 1000u) << c.name;
    }
    EXPECT_EQ((*w)->metrics().write_buffer_dropped_counter, c.want_dropped) << c.name;
    EXPECT_EQ((*w)->metrics().write_buffer_dropped_bytes, c.want_dropped * 1000) << c.name;
    ASSERT_TRUE((*w)->Close());
    std::vector<int> batches;
    std::vector<std::string> sent;
    for (const auto& r : (*svc)->Requests()) {
      auto logs = Logs(r);
      batches.push_back(static_cast<int>(logs.size()));
      sent.insert(sent.end(), logs.begin(), logs.end());
    }
    EXPECT_EQ(batches, c.want_batches) << c.name;
    ASSERT_FALSE(sent.empty()) << c.name;
    EXPECT_EQ(sent.front(), line(0)) << c.name;  // the earliest lines are the ones kept
    EXPECT_EQ((*w)->metrics().write_buffer_held_bytes, 0) << c.name;
  }
}

TEST(LogstashWriterTest, NoLinesNoRequest) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi, Route({{{"status", 200}}}));
  ASSERT_TRUE(svc);
  auto w = NewWriter(
      {WithEndpoint((*svc)->BaseUrl() + kPath), WithFlushInterval(std::chrono::milliseconds(10))});
  ASSERT_TRUE(w);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // several ticks with nothing
  (*w)->Close();
  EXPECT_TRUE((*svc)->Requests().empty());
}

TEST(LogstashWriterTest, CloseDeadlineBoundsASlowCollector) {
  auto svc = FakeService::Start(FakeService::Kind::kWebApi,
                                Route({{{"status", 200}, {"delay_ms", 5000}}}));
  ASSERT_TRUE(svc);
  auto w = NewWriter({WithEndpoint((*svc)->BaseUrl() + kPath),
                      WithCloseDeadline(std::chrono::milliseconds(300)),
                      WithStdOutput(std::make_shared<platform::zlog::NullWriter>())});
  ASSERT_TRUE(w);
  for (int i = 0; i < 1500; ++i) {
    (*w)->Write("l\n");
    // Keep within the write buffer while the buffer task cuts batches.
    if (i % 500 == 499) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (*w)->Close();
  // The request in flight is cut at the deadline and the queued batches are dropped: nothing
  // was delivered and every accepted line is accounted for.
  const Metrics& m = (*w)->metrics();
  EXPECT_EQ(m.dispatch_succeeded_counter, 0);
  EXPECT_EQ(
      m.dispatch_dropped_counter + m.write_buffer_dropped_counter + m.batch_queue_dropped_counter,
      1500);
}

TEST(LogstashWriterTest, BodyEncoding) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{"a\n"}, R"([{"log":"a\n"}])"},
      {{"<b>&\"q\"\n", "x"}, R"([{"log":"\u003cb\u003e\u0026\"q\"\n"},{"log":"x"}])"},
      {{std::string("bad \xff byte")}, R"([{"log":"bad \ufffd byte"}])"},
  };
  for (const auto& [lines, want] : cases) EXPECT_EQ(EncodeBatch(lines), want);
}

}  // namespace
}  // namespace kit::v1::logger::adapter::logstash
