/*
 * Exercises the client over real sockets: most cases talk to a scripted fake service that records
 * requests, and the others to loopback servers that send large answers or none. The ClientTest
 * fixture swaps the pause for a recorder, so uploads of several parts finish at once and the
 * pauses can be counted. Expected request counts run on across the steps of a test, because the
 * fake keeps its record when a new script is set. Cases with a hanging service run the call on
 * another thread and wait with a bound shorter than the scripted delay, so that only a working
 * stop or limit passes.
 */
#include "pellum/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "test/fakes/fake_service.h"
#include "test/fakes/loopback.h"

namespace pellum {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using test::fakes::FakeService;

// Without a device the criteria list is present but empty, which differs from an absent one: the
// first is encoded as [], the second as null. Tests that need an absent list build the TagUpsert
// themselves.
TagUpsert Upsert(std::string value, std::string device = "") {
  TagUpsert u{std::move(value), std::vector<TagCriteria>{}};
  if (!device.empty()) {
    TagCriteria c;
    c.Direction = "src";
    c.DeviceNameRegexes = {{device}};
    u.Criteria->push_back(c);
  }
  return u;
}

// Seven upserts become four: the three spellings of "abc" join, and so do "ǅ" and "ǆ", which shows
// that lower-casing covers more than ASCII. Their last spellings, "Abc" and "ǆ", are the values
// kept.
TEST(CompactTest, MergesValuesEqualInLowerCase) {
  TagBatchPart batch;
  batch.ReplaceAll = true;
  batch.TTLMinutes = 360;
  batch.Deletes = {{TagDelete{"x"}}};
  batch.Upserts = {{Upsert("abc", "r1"), Upsert("b"), Upsert("ABC", "r2"), Upsert("Abc", "r3"),
                    TagUpsert{"c", std::nullopt}, TagUpsert{"ǅ", std::nullopt},
                    TagUpsert{"ǆ", std::nullopt}}};
  // A copy to compare against at the end, since compaction moves strings out of the object it
  // works on.
  const TagBatchPart before = batch;
  TagBatchPart out = compactTagBatchPart(batch);
  ASSERT_TRUE(out.Upserts);
  std::vector<std::string> values;
  for (const auto& u : *out.Upserts) values.push_back(u.Value);
  // Sorted by bytes: capitals before small letters.
  EXPECT_EQ(values, (std::vector<std::string>{"Abc", "b", "c", "ǆ"}));
  // "Abc" sorts first because its capital has the smallest byte. Its three criteria stand in input
  // order, r1, r2, r3, although the value text comes from the last upsert.
  const TagUpsert& abc = (*out.Upserts)[0];
  ASSERT_TRUE(abc.Criteria);
  ASSERT_EQ(abc.Criteria->size(), 3u);
  EXPECT_EQ((*abc.Criteria)[0].DeviceNameRegexes, std::vector<std::string>{"r1"});
  EXPECT_EQ((*abc.Criteria)[2].DeviceNameRegexes, std::vector<std::string>{"r3"});
  // A present, empty list stays present; an absent one stays absent.
  EXPECT_TRUE((*out.Upserts)[1].Criteria);
  // Index 2 is "c", which was given without a list.
  EXPECT_FALSE((*out.Upserts)[2].Criteria);
  EXPECT_TRUE(out.ReplaceAll);
  EXPECT_EQ(out.TTLMinutes, 360u);
  ASSERT_TRUE(out.Deletes);
  EXPECT_EQ(out.Deletes->size(), 1u);
  // The batch given is not changed.
  ASSERT_EQ(batch.Upserts->size(), 7u);
  // The first value would be empty or changed if the call had worked on the caller's strings.
  EXPECT_EQ((*batch.Upserts)[0].Value, (*before.Upserts)[0].Value);
}

// Gives each test its own fake service and a client with fixed account data. The client talks real
// HTTP to the service's base URL; only the waiting is replaced.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start(FakeService::Kind::kTagging);
    ASSERT_TRUE(s) << s.error().What();
    service_ = std::move(*s);
    client_ = NewPellum("agent/1", "ops@example.com", "t0ken");
    // Records each pause instead of sleeping, so a test can check both the number and the length
    // of the pauses without spending the time.
    client_->SetSleeper([this](std::chrono::milliseconds d) { pauses_.push_back(d); });
    url_ = service_->BaseUrl() + "/api/internal/batch/customdimensions/tv_src_sap/populators";
  }

  // IsComplete is set here, yet the "complete" flag of each body comes from the builder, which
  // knows whether upserts remain. SendBatch does not pass this field on.
  TagBatchPart Batch(std::vector<TagUpsert> upserts) {
    TagBatchPart b;
    b.IsComplete = true;
    b.TTLMinutes = 360;
    b.Upserts = std::move(upserts);
    return b;
  }

  // Waits (bounded) until the stand-in has recorded `n` requests.
  void AwaitRequests(size_t n) {
    // At most 1000 rounds of 10 ms, about ten seconds. The final check is a fatal assertion, which
    // GoogleTest permits only in functions returning void; it leaves this helper, not the calling
    // test.
    for (int i = 0; i < 1000 && service_->Requests().size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(service_->Requests().size(), n);
  }

  // Declared before the client and therefore destroyed after it, so the client's connections end
  // while the service still exists.
  std::unique_ptr<FakeService> service_;
  std::unique_ptr<Client> client_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::string url_;
};

// Three parts must carry the GUIDs "", "G-1" and "G-1". The second answer offers another GUID and
// the third is not JSON, so the test fails if any answer but the first is read.
TEST_F(ClientTest, ChainsPartsByTheFirstGuid) {
  // Two values of 150 characters already fill 300 bytes without their JSON around them, so no part
  // can take two.
  client_->OutgoingRequestSize = 300;  // one 178-byte upsert per part
  service_->SetScript({{"populators",
                        {{{"status", 200}, {"json", {{"guid", "G-1"}}}},
                         {{"status", 200}, {"json", {{"guid", "OTHER"}}}},
                         {{"status", 200}, {"body", "not examined"}}}}});
  TagBatchPart batch = Batch({Upsert(std::string(150, 'a')), Upsert(std::string(150, 'b')),
                              Upsert(std::string(150, 'c'))});
  // The deletes show up as the total in "0/2 deletes" and must appear in no body.
  batch.Deletes = {{TagDelete{"d1"}, TagDelete{"d2"}}};
  auto [result, error] = client_->SendBatch({}, url_, batch);
  ASSERT_TRUE(error) << error.error().What();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->String(), "Batch GUID: G-1; Progress: 3 parts sent, 3/3 upserts, 0/2 deletes");
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* guids[] = {R"({"guid":"",)", R"({"guid":"G-1",)", R"({"guid":"G-1",)"};
  // Only the last part may say that the batch is complete; the service learns from it that nothing
  // follows.
  const char* ends[] = {R"(],"complete":false})", R"(],"complete":false})",
                        R"(],"complete":true})"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, "/api/internal/batch/customdimensions/tv_src_sap/populators");
    EXPECT_THAT(reqs[i].gunzipped, ::testing::StartsWith(guids[i]));
    EXPECT_THAT(reqs[i].gunzipped, ::testing::EndsWith(ends[i]));
    EXPECT_THAT(reqs[i].gunzipped, Not(HasSubstr("deletes")));
  }
  // Three parts give three pauses, the one after the last part included.
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

// An empty batch sends nothing unless it replaces everything: then a single part with an empty
// list has to go out, as it carries the replacement itself.
TEST_F(ClientTest, BatchesWithoutUpserts) {
  auto [none, none_error] = client_->SendBatch({}, url_, Batch({}));
  ASSERT_TRUE(none_error);
  EXPECT_EQ(none->String(), "Batch GUID: ; Progress: 0 parts sent, 0/0 upserts, 0/0 deletes");
  EXPECT_TRUE(service_->Requests().empty());
  EXPECT_TRUE(pauses_.empty());

  TagBatchPart replace = Batch({});
  replace.ReplaceAll = true;
  auto [result, error] = client_->SendBatch({}, url_, replace);
  ASSERT_TRUE(error) << error.error().What();
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].gunzipped,
            R"({"guid":"","replace_all":true,"ttl_minutes":360,"upserts":[],"complete":true})");
  // No script was set, so "G-1" comes from the fake's default answer.
  EXPECT_EQ(result->String(), "Batch GUID: G-1; Progress: 1 parts sent, 0/0 upserts, 0/0 deletes");
  EXPECT_EQ(pauses_.size(), 1u);
}

// Each row is a first answer that must end the upload with zero parts sent. The rows cover refusal
// by status, a redirect, a missing GUID, an empty body, and an error text beside a valid GUID,
// which must still fail.
TEST_F(ClientTest, ErrorTextsOfTheFirstAnswer) {
  const std::string zero = "[Batch GUID: ; Progress: 0 parts sent, 0/1 upserts, 0/0 deletes]";
  struct Case {
    nlohmann::json answer;
    std::string want;  // after the POST error's "(N bytes) - " or the whole text
    bool post_error;
  };
  const Case cases[] = {
      {{{"status", 500}, {"body", "boom"}},
       zero + " - underlying error: http error 500: boom",
       true},
      {{{"status", 302}, {"body", "moved"}, {"headers", {{"Location", "/elsewhere"}}}},
       zero + " - underlying error: http error 302: moved",
       true},
      {{{"status", 200}, {"json", {{"message", "no guid"}}}},
       "API response did not include a GUID for subsequent batches - " + zero +
           " - server message: no guid; server error: ",
       false},
      {{{"status", 200}, {"body", ""}},
       "Error unmarshalling API batch response - " + zero +
           " - underlying error: unexpected end of JSON input",
       false},
      {{{"status", 200}, {"json", {{"guid", "G"}, {"message", "m"}, {"error", "denied"}}}},
       "API response contained an error - " + zero + " - server message: m; server error: denied",
       false},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    // The answer is scripted twice, so a retry would get the same answer and be noticed by the
    // request count rather than by a different error.
    service_->SetScript({{"populators", {c.answer, c.answer}}});
    auto [result, error] = client_->SendBatch({}, url_, Batch({Upsert("v")}));
    ASSERT_FALSE(error) << c.answer.dump();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->PartsSent, 0);
    auto reqs = service_->Requests();
    // The record grows over the rows, so each adds exactly one request. A retry or a followed
    // redirect would add a second.
    ASSERT_EQ(reqs.size(), seen + 1) << c.answer.dump();
    seen = reqs.size();
    if (c.post_error) {
      // The size in the text is that of the compressed body, which is what the fake received.
      EXPECT_EQ(error.error().What(), "Error POSTing populators to " + url_ + " (" +
                                          std::to_string(reqs.back().body.size()) + " bytes) - " +
                                          c.want);
    } else {
      EXPECT_EQ(error.error().What(), c.want);
    }
  }
  // The pause comes after an accepted part, and no row gets that far.
  EXPECT_TRUE(pauses_.empty());
}

// The first part is accepted and the second refused. The result must keep the GUID and the count
// 1/2, and the single pause belongs to the accepted part.
TEST_F(ClientTest, FailureMidwayKeepsTheProgress) {
  client_->OutgoingRequestSize = 300;
  service_->SetScript(
      {{"populators",
        {{{"status", 200}, {"json", {{"guid", "G-7"}}}}, {{"status", 503}, {"body", "later"}}}}});
  auto [result, error] = client_->SendBatch(
      {}, url_, Batch({Upsert(std::string(150, 'a')), Upsert(std::string(150, 'b'))}));
  ASSERT_FALSE(error);
  EXPECT_THAT(error.error().What(),
              HasSubstr("[Batch GUID: G-7; Progress: 1 parts sent, 1/2 upserts, 0/0 deletes] - "
                        "underlying error: http error 503: later"));
  EXPECT_EQ(pauses_.size(), 1u);
}

TEST_F(ClientTest, StopDuringAnExchange) {
  service_->SetScript({{"populators", {{{"status", 200}, {"delay_ms", 20000}}}}});
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return client_->SendBatch(stop.get_token(), url_, Batch({Upsert("v")}));
  });
  // Waits until the service has the request, so that the stop meets an exchange under way and not
  // one yet to start.
  AwaitRequests(1);
  stop.request_stop();
  // Ten seconds is half the scripted delay, so a call that ignored the stop would not be ready in
  // time.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto [result, error] = pending.get();
  ASSERT_FALSE(error);
  EXPECT_THAT(
      error.error().What(),
      ::testing::EndsWith("0/1 upserts, 0/0 deletes] - underlying error: context canceled"));
}

// A service that takes a part and never answers: the part's time limit ends the upload, with
// no stop requested.
TEST_F(ClientTest, PartExchangeEndsAtItsLimit) {
  // Pins the default limit; the upload below runs with 300 ms so that the test stays short.
  EXPECT_EQ(Client("a", "e", "t").PartTimeout, std::chrono::minutes(2));
  service_->SetScript({{"populators", {{{"status", 200}, {"delay_ms", 20000}}}}});
  client_->PartTimeout = 300ms;
  auto pending = std::async(std::launch::async,
                            [&] { return client_->SendBatch({}, url_, Batch({Upsert("v")})); });
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto [result, error] = pending.get();
  ASSERT_FALSE(error);
  EXPECT_THAT(error.error().What(), HasSubstr("0/1 upserts, 0/0 deletes] - underlying error: "));
  // No stop was requested, so the text must not claim a cancellation.
  EXPECT_THAT(error.error().What(), Not(HasSubstr("context canceled")));
  // A part that ran into its limit is not posted again.
  EXPECT_EQ(service_->Requests().size(), 1u);
}

TEST_F(ClientTest, EnsureDimensions) {
  const std::map<std::string, std::string> both = {{"tv_src_sap", "Source SAP Description"},
                                                   {"tv_dst_sap", "Destination SAP Description"}};
  // All present: one GET.
  service_->SetScript({{"dimensions",
                        {{"status", 200},
                         {"json",
                          {{"customDimensions",
                            {{{"name", "tv_src_sap"}}, nullptr, {{"name", "tv_dst_sap"}}}}}}}}});
  // The answer holds a null entry between the two names; it has to be skipped without hiding the
  // name after it.
  auto all = client_->EnsureDimensions({}, service_->BaseUrl(), both);
  ASSERT_TRUE(all.error) << all.error.error().What();
  EXPECT_EQ(all.created, 0);
  ASSERT_EQ(service_->Requests().size(), 1u);

  // Names compare exactly; a refusal with "already in use" counts as present.
  service_->SetScript(
      {{"dimensions",
        {{"status", 200}, {"json", {{"customDimensions", {{{"name", "TV_SRC_SAP"}}}}}}}},
       {"create",
        {{{"status", 409}, {"body", "custom dimension name already in use"}},
         {{"status", 200}, {"json", nlohmann::json::object()}}}}});
  // "TV_SRC_SAP" does not satisfy "tv_src_sap", so both names are posted, in map order: "plain"
  // gets the 409 and "tv_src_sap" the 200. The refusal counts as present but not as created, hence
  // a count of 1.
  auto one =
      client_->EnsureDimensions({}, service_->BaseUrl(), {{"plain", "Plain"}, {"tv_src_sap", "S"}});
  ASSERT_TRUE(one.error) << one.error.error().What();
  EXPECT_EQ(one.created, 1);
  auto reqs = service_->Requests();
  // One GET from the first call, then one GET and two POSTs from the second, so index 2 is the
  // creation of "plain".
  ASSERT_EQ(reqs.size(), 4u);
  // "internal" is false because the name does not begin with "tv_".
  EXPECT_EQ(
      reqs[2].gunzipped,
      R"({"id":0,"display_name":"Plain","name":"plain","type":"string","is_bulk":true,"internal":false})");
  EXPECT_EQ(reqs[3].path, "/api/internal/customdimension");

  // Any other error is returned, and the names after it are not tried.
  service_->SetScript({{"create", {{{"status", 500}, {"body", "boom"}}}}});
  auto failed = client_->EnsureDimensions({}, service_->BaseUrl(), both);
  ASSERT_FALSE(failed.error);
  EXPECT_EQ(failed.error.error().What(), "http error 500: boom");
  // Four earlier requests, one GET and one POST. "tv_dst_sap" comes first in the map and fails, so
  // "tv_src_sap" is never posted.
  EXPECT_EQ(service_->Requests().size(), 6u);

  // So is a cancellation, though the service never refused anything.
  service_->SetScript(
      {{"create", {{{"status", 409}, {"body", "already in use"}, {"delay_ms", 20000}}}}});
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return client_->EnsureDimensions(stop.get_token(), service_->BaseUrl(), both);
  });
  // Six earlier requests plus the GET and the hanging POST: at eight, the stop meets the creation.
  // Its scripted answer would count as present, so an error can come only from the cancellation.
  AwaitRequests(8);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto canceled = pending.get();
  ASSERT_FALSE(canceled.error);
  EXPECT_EQ(canceled.error.error().What(), "context canceled");

  // A list that does not read is returned with the count 0.
  service_->SetScript({{"dimensions", {{"status", 200}, {"body", "[1]"}}}});
  // The answer "[1]" is valid JSON but an array where an object is expected, so the call ends
  // before any creation.
  auto unreadable = client_->EnsureDimensions({}, service_->BaseUrl(), both);
  ASSERT_FALSE(unreadable.error);
  EXPECT_EQ(unreadable.created, 0);
}

// Texts of the service reach the error message through three ways: the body of a refused request,
// the message and the error field. Each is cut after 512 bytes and followed by its full length, so
// 100000 bytes leave "... [100000 bytes]".
TEST_F(ClientTest, LongAnswersAreCutInErrorTexts) {
  const std::string zero = "[Batch GUID: ; Progress: 0 parts sent, 0/1 upserts, 0/0 deletes]";
  struct Case {
    nlohmann::json answer;
    std::string want_end;
  };
  const Case cases[] = {
      {{{"status", 500}, {"body", std::string(100000, 'x')}},
       zero + " - underlying error: http error 500: " + std::string(512, 'x') +
           "... [100000 bytes]"},
      {{{"status", 200}, {"json", {{"message", std::string(2000, 'm')}}}},
       zero + " - server message: " + std::string(512, 'm') + "... [2000 bytes]; server error: "},
      {{{"status", 200},
        {"json", {{"guid", "G"}, {"message", "m"}, {"error", std::string(600, 'e')}}}},
       zero + " - server message: m; server error: " + std::string(512, 'e') + "... [600 bytes]"},
  };
  for (const Case& c : cases) {
    service_->SetScript({{"populators", {c.answer}}});
    auto [result, error] = client_->SendBatch({}, url_, Batch({Upsert("v")}));
    ASSERT_FALSE(error);
    // Just the end is compared, because the text of a POST error begins with the URL and the
    // compressed size.
    EXPECT_THAT(error.error().What(), ::testing::EndsWith(c.want_end));
  }
}

// The loopback answer server, reached by a dial hook whatever host and port a request names.
class StandIn : public test::fakes::BigAnswer {
 public:
  using BigAnswer::BigAnswer;

  // Connects to the stand-in whatever the host and port asked for, noting them.
  platform::Result<int> Dial(const std::string& host_port) {
    {
      std::lock_guard lock(mu_);
      dialled_.push_back(host_port);
    }
    // The name asked for is noted but never resolved, so hosts such as up.test need not exist.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return platform::Fail("connect failed");
    }
    // An open socket passes to the caller here; on a failed connect it was closed above.
    return fd;
  }
  // Returns a copy made under the lock, so the caller can read it while further dials are noted.
  std::vector<std::string> Dialled() {
    std::lock_guard lock(mu_);
    return dialled_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dialled_;
};

// Two bounds meet here: bodies over 4 MiB fail in the transport, and smaller ones with an error
// status are quoted up to 512 bytes. The 20-byte body therefore appears whole, and the one of
// 100000 bytes is cut.
TEST(ClientAnswersTest, BodiesAreBoundedAndCutInErrors) {
  constexpr size_t kMiB = 1 << 20;
  const struct {
    int status;
    size_t length;
    std::string want;  // the error's text after "GET <url>: " or the whole of it
  } cases[] = {
      {500, 100000, "http error 500: " + std::string(512, 'x') + "... [100000 bytes]"},
      {409, 20, "http error 409: " + std::string(20, 'x')},
      {200, 64 * kMiB, "answer body of status 200 exceeds 4194304 bytes"},
      {503, 64 * kMiB, "answer body of status 503 exceeds 4194304 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + ", " + std::to_string(c.length) + " bytes");
    StandIn server(c.status, c.length);
    // Uses the default transport, so the size limit tested is the one NewPellum clients get.
    Client client("agent/1", "ops@example.com", "t0ken");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(server.port()) + "/api/internal/customdimensions";
    auto request = client.NewGzipAPIRequest("GET", url, "");
    ASSERT_TRUE(request);
    auto body = client.Do({}, *request);
    ASSERT_FALSE(body) << body->size() << " bytes";
    // The size limit goes before the status: 64 MiB with status 200 fails as well, and with 503
    // the error is of the transport's kind, not kHTTPStatusError. Only the transport's error
    // starts with the method and URL.
    if (c.length > kMaxAnswerBytes) {
      EXPECT_TRUE(body.error().Is(common::tx::http::kBodyTooLarge));
      EXPECT_EQ(body.error().What(), "GET " + url + ": " + c.want);
    } else {
      EXPECT_TRUE(body.error().Is(kHTTPStatusError));
      EXPECT_EQ(body.error().What(), c.want);
    }
  }
}

// The outbound proxy comes from the environment for http URLs too (where the transfer library
// reads only the lower-case name), upper case first, with NO_PROXY honoured.
TEST(ClientProxyTest, ProxyFromTheEnvironment) {
  const std::string path = "/api/internal/customdimensions";
  struct Case {
    std::map<std::string, std::string> env;
    std::string url;
    std::string want_dial;
    std::string want_line;  // "" when the exchange fails (TLS to a plain-text stand-in)
  };
  // The request line tells the route: a proxy gets the absolute URL, a direct server just the
  // path. The third row also shows a proxy given without a scheme and the upper-case name winning;
  // the later rows show that HTTPS_PROXY leaves http URLs alone and HTTP_PROXY leaves https ones
  // alone, which then go to port 80 or 443 directly.
  const Case cases[] = {
      {{{"HTTP_PROXY", "http://up.test:3128"}},
       "http://tagging.test" + path,
       "up.test:3128",
       "GET http://tagging.test" + path + " HTTP/1.1"},
      {{{"http_proxy", "http://low.test:3128"}},
       "http://tagging.test" + path,
       "low.test:3128",
       "GET http://tagging.test" + path + " HTTP/1.1"},
      {{{"HTTP_PROXY", "up.test:3128"}, {"http_proxy", "http://low.test:3128"}},
       "http://tagging.test" + path,
       "up.test:3128",
       "GET http://tagging.test" + path + " HTTP/1.1"},
      {{{"HTTP_PROXY", "http://up.test:3128"}, {"NO_PROXY", "tagging.test"}},
       "http://tagging.test" + path,
       "tagging.test:80",
       "GET " + path + " HTTP/1.1"},
      {{{"HTTPS_PROXY", "http://secure.test:8443"}},
       "http://tagging.test" + path,
       "tagging.test:80",
       "GET " + path + " HTTP/1.1"},
      {{}, "http://tagging.test" + path, "tagging.test:80", "GET " + path + " HTTP/1.1"},
      {{{"HTTPS_PROXY", "http://secure.test:8443"}},
       "https://tagging.test" + path,
       "secure.test:8443",
       ""},
      {{{"HTTP_PROXY", "http://up.test:3128"}},
       "https://tagging.test" + path,
       "tagging.test:443",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url + " " + ::testing::PrintToString(c.env));
    // Declared before the client, so the dial hook's reference to it stays valid for as long as
    // the client lives.
    StandIn server(200, 2);
    common::tx::http::TransportOptions o = PellumTransport();
    // Answers from the row's map instead of the process environment, so proxy settings of the
    // machine cannot influence the result. A name not in the map reads as empty.
    o.getenv = [&c](const char* name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    o.dial = [&server](const std::string& host_port, std::stop_token, std::chrono::milliseconds) {
      return server.Dial(host_port);
    };
    o.tls_timeout = 500ms;  // the stand-in speaks no TLS
    Client client("agent/1", "ops@example.com", "t0ken", o);
    auto request = client.NewGzipAPIRequest("GET", c.url, "");
    ASSERT_TRUE(request);
    auto body = client.Do({}, *request);
    ASSERT_FALSE(server.Dialled().empty());
    EXPECT_EQ(server.Dialled().front(), c.want_dial);
    // For the https rows the dialled address is all there is to check, as their exchange cannot
    // succeed.
    if (c.want_line.empty()) continue;
    ASSERT_TRUE(body) << body.error().What();
    // Exactly one line is expected, so a repeated request would fail the row too.
    EXPECT_THAT(server.Lines(), ::testing::ElementsAre(c.want_line));
  }
}

// A server that completes TCP connections and never answers the TLS handshake: the exchange
// ends at the handshake limit, far before the connect limit of 30 s.
TEST(ClientTlsTest, HandshakeHasItsOwnLimit) {
  // Nothing ever accepts on this socket. The kernel completes connections from the listen backlog
  // by itself, so the client gets past connecting and then waits for a handshake answer that does
  // not come.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  // The port was left at 0 for the system to choose; getsockname reads back which one it took.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  common::tx::http::TransportOptions o = PellumTransport();
  // Confirms that connecting still has 30 s, so an end after about 300 ms can come only from the
  // handshake limit.
  EXPECT_EQ(o.dial_timeout, 30s);
  o.tls_timeout = 300ms;
  Client client("agent/1", "ops@example.com", "t0ken", o);
  const std::string url =
      "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/internal/customdimensions";
  auto request = client.NewGzipAPIRequest("GET", url, "");
  ASSERT_TRUE(request);
  auto pending = std::async(std::launch::async, [&] { return client.Do({}, *request); });
  // Twenty seconds lies between the two limits: enough for the handshake limit even on a slow
  // machine, too short for the connect limit.
  const bool ended = pending.wait_for(20s) == std::future_status::ready;
  // Collected before the socket is closed and before any assertion can leave the test, so the
  // worker has finished with the client and the request by then.
  auto body = pending.get();
  ::close(fd);
  ASSERT_TRUE(ended) << "the handshake ran on to the connect limit";
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().What(), "GET " + url + ": TLS handshake timeout");
}

// A service that takes the request and never answers: the limit ends the call, whether it hangs
// on the list or on a creation.
TEST_F(ClientTest, EnsureDimensionsEndsAtItsLimit) {
  const nlohmann::json hang = {{"status", 200}, {"body", "late"}, {"delay_ms", 20000}};
  struct Case {
    const char* name;
    nlohmann::json script;
    size_t requests;
  };
  // The first row hangs on the list, so one request is recorded. The second answers the list at
  // once with no dimensions and hangs on the creation, which makes two.
  const Case cases[] = {
      {"list", {{"dimensions", hang}}, 1},
      {"creation",
       {{"dimensions",
         {{"status", 200}, {"json", {{"customDimensions", nlohmann::json::array()}}}}},
        {"create", {hang}}},
       2},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_->SetScript(c.script);
    auto pending = std::async(std::launch::async, [&] {
      // The 300 ms cover the whole call, so in the second row the creation gets what the list left
      // over.
      return client_->EnsureDimensions({}, service_->BaseUrl(), {{"tv_src_sap", "S"}}, 300ms);
    });
    // The scripted delay is 20 s, so being ready within ten shows that the limit ended the call
    // and not the late answer.
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out.error);
    // That text is reserved for a requested stop, and none was requested here.
    EXPECT_NE(out.error.error().What(), "context canceled");
    EXPECT_EQ(out.created, 0);
    seen += c.requests;
    EXPECT_EQ(service_->Requests().size(), seen);
  }
}

}  // namespace
}  // namespace pellum
