/*
 * Runs the writer against a fake web API whose routes and answers each test scripts as JSON. A
 * jump clock stands in for the real one, so the 20 s pauses are recorded rather than waited out,
 * and log lines are collected in memory. Tests then compare three views of the same call: what the
 * fake received, what the callbacks or results reported, and what was logged. Uploads go through a
 * queue and AsyncWriter, downloads through an InterfaceSource, and a few tests need no server
 * because they check URL templates, a null client or a closed queue.
 */
#include "pkg/client/api/writer.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/zlog/writer.h"
#include "test/fakes/fake_service.h"

namespace client::api {
namespace {

using namespace std::chrono_literals;
using test::fakes::FakeService;

// The two paths below are this template as the writer should resolve it for company 7 and device
// 42, the ids Fixture passes. The download path loses its company part and ends in "interfaces"
// instead of "tags".
constexpr char kTagPath[] = "/api/internal/company/COMPANY_ID/device/DEVICE_ID/tags";
constexpr char kUploadPath[] = "/api/internal/company/7/device/42/tags/snmp";
constexpr char kDownloadPath[] = "/api/internal/device/42/interfaces";

// Member order matters: the writer holds a pointer to `clock`, and being declared later it is
// destroyed first.
struct Fixture {
  std::shared_ptr<platform::zlog::StringWriter> lines =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{lines, platform::zlog::Level::kDebug};
  kit::legacy::tick::JumpClock clock;
  std::unique_ptr<FakeService> api;
  std::unique_ptr<Writer> writer;

  // A constructor cannot use the ASSERT macros, which return from the function. If the fake does
  // not start, `api` and `writer` stay null, so tests check one of them before going on.
  explicit Fixture(const nlohmann::json& script) {
    auto s = FakeService::Start(FakeService::Kind::kWebApi, script);
    EXPECT_TRUE(s) << s.error().What();
    if (!s) return;
    api = std::move(*s);
    // `{&clock}` sets just the first option; requestTimeout stays 0, and the writer falls back to
    // API_TIMEOUT.
    auto w = NewZyproxyClientWriter(log, 7, 42, "ops@example.com", "tok-SECRET",
                                    NewDefaultClient(""), {&clock});
    EXPECT_TRUE(w);
    writer = std::move(*w);
  }
  std::string TagURL() const { return api->BaseUrl() + kTagPath; }
  // Counts matching lines, not matches: a line that holds the text twice adds 1.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  bool Logged(const std::string& text) const { return Count(text) > 0; }

  // Uploads `d` through a writer task; returns what the upload's sender was told.
  std::optional<bool> Upload(std::shared_ptr<const DeviceData> d) {
    // The queue is declared before the task, so the thread is joined before the queue it reads is
    // destroyed.
    APIQueue queue(10);
    std::jthread task([&](std::stop_token st) { writer->AsyncWriter(queue, TagURL() + "/", st); });
    std::promise<bool> done;
    auto st = SendInterfaceData("SNMP", d, queue, log, [&](bool ok) { done.set_value(ok); });
    EXPECT_TRUE(st);
    auto f = done.get_future();
    // An empty result means that nobody was told anything within 60 s of real time, which keeps a
    // lost callback distinct from a reported failure.
    if (f.wait_for(60s) != std::future_status::ready) return std::nullopt;
    queue.Close();
    return f.get();
  }
};

// Builds a script with a single route. Its responses are served in order and the last one repeats:
// the 401 test scripts one answer and expects six calls to receive it.
nlohmann::json Route(const std::string& method, const std::string& path,
                     const nlohmann::json& responses) {
  return {{"routes", {{{"method", method}, {"path", path}, {"responses", responses}}}}};
}

// Sets nothing but the index, so every other field of the encoded upload shows its default value.
std::shared_ptr<DeviceData> OneInterface() {
  auto d = std::make_shared<DeviceData>(NewDeviceData());
  (*d->InterfaceData)["3"].Index = "3";
  return d;
}

TEST(WriterTest, UploadGoesToTheTagURLWithCredentialsAndTheBody) {
  Fixture f(
      Route("PUT", kUploadPath, {{{"status", 200}, {"json", {{"added", 1}, {"removed", 0}}}}}));
  ASSERT_TRUE(f.writer);
  auto d = OneInterface();
  EXPECT_EQ(f.Upload(d), std::optional<bool>(true));
  auto reqs = f.api->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].path, kUploadPath);
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-Email"), "ops@example.com");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-API-Token"), "tok-SECRET");
  // Compares the whole encoded body, which pins the field order and which unset fields are written
  // as null, as an empty string or as 0.
  EXPECT_EQ(reqs[0].body,
            R"({"manufacturer":"","interface_data":{"3":{"address":"","netmask":"",)"
            R"("alias_address":null,"index":"3","speed":0,"desc":"","alias":"","type":0,)"
            R"("top_nexthop_asns":null,"vrf_name":"","vrf_desc":"","vrf_rd":"","vrf_ext_rd":0,)"
            R"("vrf_rt":"","vrf_rts":null,"extra_info":null}},"interface_data_delete":{}})");
  // Sent is counted from the local data, while Added and Removed come from the scripted answer.
  EXPECT_TRUE(f.Logged(f.api->BaseUrl() + kUploadPath +
                       "| SNMP: Uploaded Info. Count: Sent 1, Added 1, Removed 0"));
  EXPECT_TRUE(f.Logged("base API URL for SNMP: " + f.api->BaseUrl() +
                       "/api/internal/company/7/device/42/tags/"));
  // The logger runs at debug level, so debug lines are covered by this check as well.
  EXPECT_FALSE(f.Logged("tok-SECRET"));
}

TEST(WriterTest, UploadAnswersDecideSuccess) {
  struct Case {
    const char* name;
    nlohmann::json response;
    bool ok;
    // A fragment expected in one log line as written. Quotes from the answer body appear escaped
    // there, because the log line is itself JSON.
    const char* line;
  };
  const Case cases[] = {
      {"2xx with an answer",
       {{"status", 201}, {"json", {{"added", 2}, {"removed", 1}}}},
       true,
       "Uploaded Info. Count: Sent 1, Added 2, Removed 1"},
      // A failing status is a failed upload even when its body reads as an answer.
      {"500 with an answer",
       {{"status", 500}, {"json", {{"added", 1}, {"removed", 0}}}},
       false,
       "| SNMP: Upload failed with status 500: {\\\"added\\\": 1"},
      {"500 with text",
       {{"status", 500}, {"body", "backend down"}},
       false,
       "Upload failed with status 500: backend down"},
      {"200 with text",
       {{"status", 200}, {"body", "<html>"}},
       false,
       "| SNMP: Error unmarshalling response: json: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // array() forces a list of one. Bare braces around a single JSON value may be taken as that
    // value itself, depending on the compiler. A new Fixture per case also starts with no log
    // lines and no recorded requests.
    Fixture f(Route("PUT", kUploadPath, nlohmann::json::array({c.response})));
    ASSERT_TRUE(f.writer);
    EXPECT_EQ(f.Upload(OneInterface()), std::optional<bool>(c.ok));
    EXPECT_TRUE(f.Logged(c.line)) << f.lines->Text();
    // The success line must be absent from a failed upload, not merely accompanied by an error.
    EXPECT_EQ(f.Logged("Uploaded Info"), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(f.Logged(R"("l":"error")"));
    }
  }
}

TEST(WriterTest, UnauthorizedIsRetriedAfterAPauseWithinTheBound) {
  {
    // Given up after five retries: six calls, five pauses of 20 s, no handler.
    Fixture f(Route("PUT", kUploadPath, {{{"status", 401}, {"body", ""}}}));
    ASSERT_TRUE(f.writer);
    // This false comes from Dropped. The two negative checks at the end of the block confirm that
    // neither the upload handler's success path nor the failed-exchange path was taken.
    EXPECT_EQ(f.Upload(OneInterface()), std::optional<bool>(false));
    EXPECT_EQ(f.api->Requests().size(), 6u);
    // The sixth 401 exceeds the bound before the pause is reached, so there is one sleep fewer
    // than there are calls.
    EXPECT_EQ(f.clock.Sleeps(), std::vector<kit::legacy::tick::Clock::duration>(5, 20s));
    EXPECT_EQ(f.Count("Queueing SNMP API request for retry. Attempts so far for this request: "),
              5);
    EXPECT_TRUE(f.Logged(f.api->BaseUrl() + kUploadPath +
                         "| Giving up API request after 6 unauthorized answers"));
    EXPECT_FALSE(f.Logged("Uploaded Info"));
    EXPECT_FALSE(f.Logged("Unable to send request"));
  }
  {
    // Two 401 answers and then a 200 make three calls and two pauses. The logged "2" shows that
    // the count survives being queued again instead of restarting at 1.
    Fixture f(Route("PUT", kUploadPath,
                    {{{"status", 401}}, {{"status", 401}}, {{"status", 200}, {"json", {}}}}));
    ASSERT_TRUE(f.writer);
    EXPECT_EQ(f.Upload(OneInterface()), std::optional<bool>(true));
    EXPECT_EQ(f.api->Requests().size(), 3u);
    EXPECT_EQ(f.clock.Sleeps().size(), 2u);
    EXPECT_TRUE(f.Logged("Attempts so far for this request: 2"));
  }
}

TEST(WriterTest, RequestsKeepTheirMethodAndAnUnreachableAPIReachesTheHandler) {
  Fixture f(Route("POST", "/api/internal/company/7/device/42/tags/other", {{{"status", 204}}}));
  ASSERT_TRUE(f.writer);
  APIQueue queue(10);
  std::promise<int> post, unreachable;
  auto a = std::make_shared<APIRequest>();
  a->Type = "other";
  a->Method = "POST";
  a->ResponseHandler = [&](const std::string&, int status, const std::string&) {
    post.set_value(status);
  };
  ASSERT_TRUE(queue.Send(a));
  // A closed queue still hands out what it holds. Closing it first lets AsyncWriter run on the
  // test's own thread: it sends the one request and returns.
  queue.Close();
  f.writer->AsyncWriter(queue, f.TagURL() + "/");
  EXPECT_EQ(post.get_future().get(), 204);

  // Nothing listens on the port any more: status 0 and an empty body.
  const std::string base = f.TagURL() + "/";
  // The base URL has to be taken before this reset, because TagURL() reads it from the fake.
  f.api.reset();
  APIQueue q2(10);
  auto b = std::make_shared<APIRequest>();
  b->Type = "snmp";
  b->ResponseHandler = [&](const std::string&, int status, const std::string& body) {
    // Adding the two lets one promise check both: the sum is 0 when the status is 0 and the body
    // is empty.
    unreachable.set_value(status + static_cast<int>(body.size()));
  };
  ASSERT_TRUE(q2.Send(b));
  q2.Close();
  f.writer->AsyncWriter(q2, base);
  EXPECT_EQ(unreachable.get_future().get(), 0);
  EXPECT_TRUE(f.Logged("Unable to send request"));
  EXPECT_TRUE(f.Logged("Error submitting API request for SNMP with API email ops@example.com"));
}

// Method is left empty here. The route is scripted for PUT, and the recorded request is checked as
// well, so the default is confirmed from both sides.
TEST(WriterTest, MethodDefaultsToPut) {
  Fixture f(Route("PUT", kUploadPath, {{{"status", 200}}}));
  ASSERT_TRUE(f.writer);
  APIQueue queue(1);
  std::promise<int> done;
  auto r = std::make_shared<APIRequest>();
  r->Type = "snmp";
  r->ResponseHandler = [&](const std::string&, int status, const std::string&) {
    done.set_value(status);
  };
  ASSERT_TRUE(queue.Send(r));
  queue.Close();
  f.writer->AsyncWriter(queue, f.TagURL() + "/");
  EXPECT_EQ(done.get_future().get(), 200);
  ASSERT_EQ(f.api->Requests().size(), 1u);
  EXPECT_EQ(f.api->Requests()[0].method, "PUT");
}

// The failing cases stop at different points. The 401 becomes an error inside request(), before
// its body is looked at, while the 500 passes through as a Reply and fails when
// UnmarshalInterfaces reads the error object.
TEST(InterfaceSourceTest, DownloadAnswers) {
  struct Case {
    const char* name;
    nlohmann::json response;
    const char* error;  // null: success
    size_t count;
  };
  const Case cases[] = {
      {"empty list", {{"status", 200}, {"body", "[]"}}, nullptr, 0},
      {"null", {{"status", 200}, {"body", "null"}}, nullptr, 0},
      {"two", {{"status", 200}, {"json", {{{"snmp_id", "1"}}, {{"snmp_id", "2"}}}}}, nullptr, 2},
      // The status is not examined: the body decides.
      {"error object",
       {{"status", 500}, {"json", {{"error", "x"}}}},
       "Cannot get API data for interfaces: x",
       0},
      {"unauthorized",
       {{"status", 401}},
       "| Received unauthorized response from API request with email ops@example.com",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f(Route("GET", kDownloadPath, nlohmann::json::array({c.response})));
    ASSERT_TRUE(f.writer);
    auto src = f.writer->NewInterfaceSource(f.TagURL());
    // DEVICE_ID is still unresolved in the source's URL. The request path checked below contains
    // 42, which shows that syncGet fills it in at download time.
    EXPECT_EQ(src.url(), f.api->BaseUrl() + "/api/internal/device/DEVICE_ID/interfaces");
    auto d = src.GetCurrentInterfaces();
    auto reqs = f.api->Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].path, kDownloadPath);
    EXPECT_EQ(reqs[0].Header("X-BV-Auth-API-Token"), "tok-SECRET");
    if (c.error == nullptr) {
      ASSERT_TRUE(d) << d.error().What();
      EXPECT_EQ(d->InterfaceData->size(), c.count);
      EXPECT_TRUE(f.Logged("API -- 7:42 -- downloaded " + std::to_string(c.count) +
                           " existing interfaces"));
    } else {
      ASSERT_FALSE(d);
      EXPECT_NE(d.error().What().find(c.error), std::string::npos) << d.error().What();
    }
  }
}

// Fresh credentials from a source: fetched before the first call (retried every 20 s while the
// source fails), kept while valid, fetched again after a 401.
TEST(WriterTest, CredentialsSource) {
  struct Source : CredentialsSource {
    int calls = 0;
    platform::Result<Credentials> GetAPICredentials(int64_t companyId) override {
      ++calls;
      if (calls == 1) return platform::Fail("store down");
      return Credentials{"c" + std::to_string(calls) + "@example.com",
                         "tok" + std::to_string(companyId)};
    }
  };
  // One answer for each of the three downloads below: success, 401, success.
  Fixture f(Route(
      "GET", kDownloadPath,
      {{{"status", 200}, {"body", "[]"}}, {{"status", 401}}, {{"status", 200}, {"body", "[]"}}}));
  ASSERT_TRUE(f.api);
  auto source = std::make_shared<Source>();
  // Built with an empty email and password, so the header values checked at the end can have come
  // from nowhere but the source. The fixture's own writer is not used.
  auto w = Writer::newWriter(7, 42, "", "", NewDefaultClient(""), source, f.log, {&f.clock});
  ASSERT_TRUE(w);
  auto src = (*w)->NewInterfaceSource(f.TagURL());
  EXPECT_TRUE(src.GetCurrentInterfaces());
  // One failed fetch and one successful one, with a single 20 s pause between them, all inside the
  // first download.
  EXPECT_EQ(source->calls, 2);
  EXPECT_EQ(f.clock.Sleeps(), std::vector<kit::legacy::tick::Clock::duration>{20s});
  EXPECT_TRUE(f.Logged("retrying failed credentials request"));
  EXPECT_TRUE(f.Logged("Fetched new API credentials - user: c2@example.com"));
  EXPECT_FALSE(src.GetCurrentInterfaces());  // 401: the credentials are marked bad
  // A 401 marks the credentials bad but does not fetch or retry within the same call. The count
  // stays at 2 until the next download asks for credentials and makes it 3.
  EXPECT_EQ(source->calls, 2);
  EXPECT_TRUE(src.GetCurrentInterfaces());
  EXPECT_EQ(source->calls, 3);
  auto reqs = f.api->Requests();
  // The failed fetch sent nothing, so three downloads make exactly three requests.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-Email"), "c2@example.com");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-API-Token"), "tok7");
  EXPECT_EQ(reqs[2].Header("X-BV-Auth-Email"), "c3@example.com");
}

// The agent's HTTP client (capability mode) has no request limit of its own: the writer's limit
// ends a download that the web API accepts and does not answer.
TEST(InterfaceSourceTest, AGivenClientIsBoundedLikeTheDefaultOne) {
  // The times are spaced so that only the writer's limit can pass the test: it ends the call after
  // 200 ms, the test waits up to 20 s, and the answer would come after 40 s.
  Fixture f(Route("GET", kDownloadPath, {{{"status", 200}, {"body", "[]"}, {"delay_ms", 40000}}}));
  ASSERT_TRUE(f.api);
  WriterOptions options;
  options.clock = &f.clock;
  options.requestTimeout = 200ms;
  auto w = NewZyproxyClientWriter(
      f.log, 7, 42, "e", "t",
      std::make_shared<HttpClient>(common::tx::http::TransportOptions{}),  // no overall limit
      options);
  ASSERT_TRUE(w);
  auto src = (*w)->NewInterfaceSource(f.TagURL());
  // The download runs on its own thread so that the test can put a time limit on it.
  auto pending = std::async(std::launch::async, [&] { return src.GetCurrentInterfaces(); });
  ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
  auto d = pending.get();
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().What().find("Error submitting API request for SNMP"), std::string::npos)
      << d.error().What();
}

TEST(WriterTest, URLTemplates) {
  auto w = NewZyproxyClientWriter({}, 7, 42, "e", "t", NewDefaultClient(""));
  ASSERT_TRUE(w);
  // Each placeholder is replaced once, so the second pair stays as it was.
  EXPECT_EQ((*w)->instantiateURL("http://h/COMPANY_ID/DEVICE_ID/COMPANY_ID/DEVICE_ID"),
            "http://h/7/42/COMPANY_ID/DEVICE_ID");
  EXPECT_EQ((*w)->instantiateURL("http://h/plain"), "http://h/plain");
  // With no company part in the URL the first replacement does nothing, and of the two "/tags"
  // only the first changes.
  EXPECT_EQ((*w)->NewInterfaceSource("http://h/api/internal/device/9/tags/tags").url(),
            "http://h/api/internal/device/9/interfaces/tags");

  auto none = NewZyproxyClientWriter({}, 7, 42, "e", "t", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "httpClient must not be nil");
}

TEST(SendInterfaceDataTest, ClosedQueueFails) {
  // The queue has room for one request, so the failure comes from its being closed and not from
  // its being full.
  APIQueue queue(1);
  queue.Close();
  EXPECT_FALSE(SendInterfaceData("SNMP", OneInterface(), queue, {}));
}

}  // namespace
}  // namespace client::api
