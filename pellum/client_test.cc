#include "pellum/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "test/fakes/fake_service.h"

namespace pellum {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using test::fakes::FakeService;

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

TEST(CompactTest, MergesValuesEqualInLowerCase) {
  TagBatchPart batch;
  batch.ReplaceAll = true;
  batch.TTLMinutes = 360;
  batch.Deletes = {{TagDelete{"x"}}};
  batch.Upserts = {{Upsert("abc", "r1"), Upsert("b"), Upsert("ABC", "r2"), Upsert("Abc", "r3"),
                    TagUpsert{"c", std::nullopt}, TagUpsert{"ǅ", std::nullopt},
                    TagUpsert{"ǆ", std::nullopt}}};
  const TagBatchPart before = batch;
  TagBatchPart out = compactTagBatchPart(batch);
  ASSERT_TRUE(out.Upserts);
  std::vector<std::string> values;
  for (const auto& u : *out.Upserts) values.push_back(u.Value);
  // Sorted by bytes: capitals before small letters.
  EXPECT_EQ(values, (std::vector<std::string>{"Abc", "b", "c", "ǆ"}));
  const TagUpsert& abc = (*out.Upserts)[0];
  ASSERT_TRUE(abc.Criteria);
  ASSERT_EQ(abc.Criteria->size(), 3u);
  EXPECT_EQ((*abc.Criteria)[0].DeviceNameRegexes, std::vector<std::string>{"r1"});
  EXPECT_EQ((*abc.Criteria)[2].DeviceNameRegexes, std::vector<std::string>{"r3"});
  // A present, empty list stays present; an absent one stays absent.
  EXPECT_TRUE((*out.Upserts)[1].Criteria);
  EXPECT_FALSE((*out.Upserts)[2].Criteria);
  EXPECT_TRUE(out.ReplaceAll);
  EXPECT_EQ(out.TTLMinutes, 360u);
  ASSERT_TRUE(out.Deletes);
  EXPECT_EQ(out.Deletes->size(), 1u);
  // The batch given is not changed.
  ASSERT_EQ(batch.Upserts->size(), 7u);
  EXPECT_EQ((*batch.Upserts)[0].Value, (*before.Upserts)[0].Value);
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start(FakeService::Kind::kTagging);
    ASSERT_TRUE(s) << s.error().What();
    service_ = std::move(*s);
    client_ = NewPellum("agent/1", "ops@example.com", "t0ken");
    client_->SetSleeper([this](std::chrono::milliseconds d) { pauses_.push_back(d); });
    url_ = service_->BaseUrl() + "/api/internal/batch/customdimensions/tv_src_sap/populators";
  }

  TagBatchPart Batch(std::vector<TagUpsert> upserts) {
    TagBatchPart b;
    b.IsComplete = true;
    b.TTLMinutes = 360;
    b.Upserts = std::move(upserts);
    return b;
  }

  // Waits (bounded) until the stand-in has recorded `n` requests.
  void AwaitRequests(size_t n) {
    for (int i = 0; i < 1000 && service_->Requests().size() < n; ++i)
      std::this_thread::sleep_for(10ms);
    ASSERT_GE(service_->Requests().size(), n);
  }

  std::unique_ptr<FakeService> service_;
  std::unique_ptr<Client> client_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::string url_;
};

TEST_F(ClientTest, ChainsPartsByTheFirstGuid) {
  client_->OutgoingRequestSize = 300;  // one 178-byte upsert per part
  service_->SetScript({{"populators",
                        {{{"status", 200}, {"json", {{"guid", "G-1"}}}},
                         {{"status", 200}, {"json", {{"guid", "OTHER"}}}},
                         {{"status", 200}, {"body", "not examined"}}}}});
  TagBatchPart batch = Batch({Upsert(std::string(150, 'a')), Upsert(std::string(150, 'b')),
                              Upsert(std::string(150, 'c'))});
  batch.Deletes = {{TagDelete{"d1"}, TagDelete{"d2"}}};
  auto [result, error] = client_->SendBatch({}, url_, batch);
  ASSERT_TRUE(error) << error.error().What();
  ASSERT_TRUE(result);
  EXPECT_EQ(result->String(), "Batch GUID: G-1; Progress: 3 parts sent, 3/3 upserts, 0/2 deletes");
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  const char* guids[] = {R"({"guid":"",)", R"({"guid":"G-1",)", R"({"guid":"G-1",)"};
  const char* ends[] = {R"(],"complete":false})", R"(],"complete":false})",
                        R"(],"complete":true})"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(reqs[i].method, "POST");
    EXPECT_EQ(reqs[i].path, "/api/internal/batch/customdimensions/tv_src_sap/populators");
    EXPECT_THAT(reqs[i].gunzipped, ::testing::StartsWith(guids[i]));
    EXPECT_THAT(reqs[i].gunzipped, ::testing::EndsWith(ends[i]));
    EXPECT_THAT(reqs[i].gunzipped, Not(HasSubstr("deletes")));
  }
  EXPECT_EQ(pauses_, (std::vector<std::chrono::milliseconds>{1s, 1s, 1s}));
}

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
  EXPECT_EQ(result->String(), "Batch GUID: G-1; Progress: 1 parts sent, 0/0 upserts, 0/0 deletes");
  EXPECT_EQ(pauses_.size(), 1u);
}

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
    service_->SetScript({{"populators", {c.answer, c.answer}}});
    auto [result, error] = client_->SendBatch({}, url_, Batch({Upsert("v")}));
    ASSERT_FALSE(error) << c.answer.dump();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->PartsSent, 0);
    auto reqs = service_->Requests();
    ASSERT_EQ(reqs.size(), seen + 1) << c.answer.dump();
    seen = reqs.size();
    if (c.post_error) {
      EXPECT_EQ(error.error().What(), "Error POSTing populators to " + url_ + " (" +
                                          std::to_string(reqs.back().body.size()) + " bytes) - " +
                                          c.want);
    } else {
      EXPECT_EQ(error.error().What(), c.want);
    }
  }
  EXPECT_TRUE(pauses_.empty());
}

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
  AwaitRequests(1);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto [result, error] = pending.get();
  ASSERT_FALSE(error);
  EXPECT_THAT(
      error.error().What(),
      ::testing::EndsWith("0/1 upserts, 0/0 deletes] - underlying error: context canceled"));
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
  auto one =
      client_->EnsureDimensions({}, service_->BaseUrl(), {{"plain", "Plain"}, {"tv_src_sap", "S"}});
  ASSERT_TRUE(one.error) << one.error.error().What();
  EXPECT_EQ(one.created, 1);
  auto reqs = service_->Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(
      reqs[2].gunzipped,
      R"({"id":0,"display_name":"Plain","name":"plain","type":"string","is_bulk":true,"internal":false})");
  EXPECT_EQ(reqs[3].path, "/api/internal/customdimension");

  // Any other error is returned, and the names after it are not tried.
  service_->SetScript({{"create", {{{"status", 500}, {"body", "boom"}}}}});
  auto failed = client_->EnsureDimensions({}, service_->BaseUrl(), both);
  ASSERT_FALSE(failed.error);
  EXPECT_EQ(failed.error.error().What(), "http error 500: boom");
  EXPECT_EQ(service_->Requests().size(), 6u);

  // So is a cancellation, though the service never refused anything.
  service_->SetScript(
      {{"create", {{{"status", 409}, {"body", "already in use"}, {"delay_ms", 20000}}}}});
  std::stop_source stop;
  auto pending = std::async(std::launch::async, [&] {
    return client_->EnsureDimensions(stop.get_token(), service_->BaseUrl(), both);
  });
  AwaitRequests(8);
  stop.request_stop();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  auto canceled = pending.get();
  ASSERT_FALSE(canceled.error);
  EXPECT_EQ(canceled.error.error().What(), "context canceled");

  // A list that does not read is returned with the count 0.
  service_->SetScript({{"dimensions", {{"status", 200}, {"body", "[1]"}}}});
  auto unreadable = client_->EnsureDimensions({}, service_->BaseUrl(), both);
  ASSERT_FALSE(unreadable.error);
  EXPECT_EQ(unreadable.created, 0);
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
      return client_->EnsureDimensions({}, service_->BaseUrl(), {{"tv_src_sap", "S"}}, 300ms);
    });
    ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
    auto out = pending.get();
    ASSERT_FALSE(out.error);
    EXPECT_NE(out.error.error().What(), "context canceled");
    EXPECT_EQ(out.created, 0);
    seen += c.requests;
    EXPECT_EQ(service_->Requests().size(), seen);
  }
}

}  // namespace
}  // namespace pellum
