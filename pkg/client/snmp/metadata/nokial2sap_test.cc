// The layer-2 SAP tagger: rows into upserts, the hand-over to the sending task, and the upload to
// the tagging stand-in.
#include "pkg/client/snmp/metadata/nokial2sap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "pkg/client/snmp/metadata/fake_agent.h"
#include "pkg/version/version.h"
#include "test/fakes/fake_service.h"

namespace client::snmp::metadata {
namespace {

using namespace fake;
using test::fakes::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Ends in a dot so that a test row appends just its index numbers.
const std::string kColumn = std::string(l2SAPDescriptionOID) + ".";

// Builds a tagger for device router1 and replaces the client's sleeper with one that returns at
// once, so no test spends real time in it.
std::unique_ptr<L2SapTagger> Tagger(const Log& log, const std::string& root) {
  auto t = NewL2SapTagger("5:router1:1234", root, "ops@example.com", "tok", log.l);
  EXPECT_TRUE(t) << t.error().What();
  (*t)->pellum().SetSleeper([](std::chrono::milliseconds) {});
  // The pointer lives inside the Result, so it has to be moved out explicitly.
  return std::move(*t);
}

TEST(L2SapTaggerTest, Construction) {
  Log log;
  auto t = Tagger(log, "https://api.example.com");
  EXPECT_EQ(t->deviceName(), "router1");
  EXPECT_EQ(t->apiByDirection(),
            (std::map<std::string, std::string>{
                {"dst",
                 "https://api.example.com/api/internal/batch/customdimensions/tv_dst_sap/"
                 "populators"},
                {"src",
                 "https://api.example.com/api/internal/batch/customdimensions/tv_src_sap/"
                 "populators"}}));
  EXPECT_TRUE(log.Has("tagger created", "info"));
  // Traced: a comes from the root, then b and c are added, ".." removes c again, and d and e
  // follow. The root's trailing slash does not survive because the last element has none.
  EXPECT_EQ(*JoinURLPath("http://h:1/a/", {"/b", "c/./", "../d", "e"}), "http://h:1/a/b/d/e");
  // The newline is 0x0A, below the 0x20 limit, so joining the first URL fails and no tagger is
  // returned.
  auto bad = NewL2SapTagger("5:r:1", "http://h\n", "e", "t", log.l);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().What(), HasSubstr("failed to join URL path: "));
}

TEST(L2SapTaggerTest, RowsIntoUpserts) {
  Log log;
  auto t = Tagger(log, "https://api.example.com");
  // The first two rows differ only in their leading number, which is not part of the key, so they
  // compete for one entry.
  const std::vector<SnmpPDU> rows = {
      S(kColumn + "7.1610612736.100", "Customer A access"),
      S(kColumn + "8.1610612736.100", "Customer A, second service"),  // replaces the first
      S(kColumn + "7.35684352.0", ""),                                // empty: skipped
      I(kColumn + "7.35684352.1", 4),                                 // no text: skipped
      S(kColumn + "7.1.2.3", "four numbers"),
      S(kColumn + "9.35684352.200", std::string(200, 'x')),  // cut to 128
  };
  auto descs = t->extractDescriptions(rows);
  EXPECT_EQ(descs,
            (std::map<sapIndex, std::string>{{{"1610612736", "100"}, "Customer A, second service"},
                                             {{"35684352", "200"}, std::string(128, 'x')}}));
  auto warned = log.Messages("warn");
  // Just the row with four numbers warns; the empty and the integer row are skipped silently.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0], "ignoring PDU: unexpected SAP index format, expected 4 parts");
  auto line = nlohmann::json::parse(log.w->Lines()[1]);
  // Four numbers count as five parts because the text before the leading dot is an empty part.
  EXPECT_EQ(line["parts"], 5);
  EXPECT_EQ(line["index"], ".7.1.2.3");

  // Port and VLAN must land in different fields per direction: Int00 and Int02 for src, Int01 and
  // Int04 for dst.
  auto set = t->makeUpsertsByDirection({{{"1610612736", "100"}, "Customer A access"}});
  ASSERT_EQ(set.size(), 2u);
  const pellum::TagUpsert& src = set["src"].at(0);
  const pellum::TagUpsert& dst = set["dst"].at(0);
  EXPECT_EQ(src.Value, "Customer A access");
  EXPECT_EQ(dst.Value, "Customer A access");
  const pellum::TagCriteria& s = src.Criteria->at(0);
  const pellum::TagCriteria& d = dst.Criteria->at(0);
  EXPECT_EQ(s.Direction, "src");
  EXPECT_EQ(d.Direction, "dst");
  EXPECT_EQ(s.DeviceSubtypeRegexes, std::vector<std::string>{"nokialayer2"});
  EXPECT_EQ(s.DeviceNameRegexes, std::vector<std::string>{"router1"});
  EXPECT_EQ(s.Int00, std::vector<std::string>{"1610612736"});
  EXPECT_EQ(s.Int02, std::vector<std::string>{"100"});
  // The fields of the opposite direction must stay unset, or the criteria would also constrain the
  // other side.
  EXPECT_FALSE(s.Int01 || s.Int04);
  EXPECT_EQ(d.Int01, std::vector<std::string>{"1610612736"});
  EXPECT_EQ(d.Int04, std::vector<std::string>{"100"});
  EXPECT_FALSE(d.Int00 || d.Int02);
}

// Waits (bounded) for a message.
bool Await(const Log& log, const std::string& m) {
  // 2000 rounds of 5 ms bound the wait at roughly ten seconds.
  for (int i = 0; i < 2000; ++i) {
    if (log.Has(m)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

// Follows one set through the whole life of the sending task: dropped before it runs, delivered
// while it waits, refused after it has ended.
TEST(L2SapTaggerTest, HandOverAndUpload) {
  auto tagging = FakeService::Start(FakeService::Kind::kTagging);
  ASSERT_TRUE(tagging) << tagging.error().What();
  Device d({S(kColumn + "7.1610612736.100", "Customer A access")});
  Log& log = d.log;
  auto t = Tagger(log, (*tagging)->BaseUrl());
  t->SetSeams({&d.clock, nullptr});

  // No sending task waits: the set is dropped.
  t->TagDescriptions(d.s);
  EXPECT_TRUE(log.Has("dropping upserts, channel is full", "warn"));

  std::stop_source ctx;
  // The lambda takes no token, so the loop listens to ctx and not to the jthread's own stop
  // source.
  std::jthread sender([&] { t->ReadAndSend(ctx.get_token()); });
  // The sending task waits once it has taken the context; hand over until it takes a set.
  for (int i = 0; i < 2000 && !log.Has("tagging L2 SAP descriptions"); ++i) {
    // A call that comes before the task waits is dropped, which is why it is repeated. The loop
    // ends after the first accepted set, so exactly two uploads are expected below.
    t->TagDescriptions(d.s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(Await(log, "sending L2 SAP descriptions in both directions"));
  std::vector<test::fakes::RecordedRequest> posts;
  // The "sending" message is logged before the upload starts, so the requests may still be on
  // their way and are polled for.
  for (int i = 0; i < 2000 && posts.size() < 2; ++i) {
    posts = (*tagging)->Requests();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(posts.size(), 2u);
  // Looking requests up by path keeps the checks independent of the order in which the directions
  // are sent.
  std::map<std::string, nlohmann::json> byPath;
  for (const auto& r : posts) byPath[r.path] = nlohmann::json::parse(r.gunzipped);
  auto src = byPath.at("/api/internal/batch/customdimensions/tv_src_sap/populators");
  EXPECT_EQ(src["complete"], true);
  // The lifetime of six hours is sent in minutes: 6 * 60 = 360.
  EXPECT_EQ(src["ttl_minutes"], 360);
  EXPECT_EQ(src["sender"]["service_name"], "Nokia L2 SAP Description Tagger");
  EXPECT_EQ(src["sender"]["service_instance"], "5:router1:1234");
  EXPECT_EQ(src["upserts"][0]["criteria"][0]["int00"], nlohmann::json::array({"1610612736"}));
  auto dst = byPath.at("/api/internal/batch/customdimensions/tv_dst_sap/populators");
  EXPECT_EQ(dst["upserts"][0]["criteria"][0]["int04"], nlohmann::json::array({"100"}));
  EXPECT_EQ(*posts[0].Header("User-Agent"),
            "Tarvex: " + ::version::GetUserAgentBase() + ": /api/internal/batch/customdimensions");

  // The stop must come before the join, since ReadAndSend returns only once ctx has ended.
  ctx.request_stop();
  sender.join();
  EXPECT_TRUE(log.Has("context canceled, tagging stopped", "warn"));
  // After the join done_ is set, so this call returns before it walks the device.
  t->TagDescriptions(d.s);
  EXPECT_TRUE(log.Has("will not tag any more, tagger is done", "warn"));
}

// The service answers the first upload with status 500. The dst set is first in map order, so the
// error names tv_dst_sap and src is never attempted.
TEST(L2SapTaggerTest, FailedUploadEndsTheSet) {
  auto tagging = FakeService::Start(FakeService::Kind::kTagging,
                                    {{"populators", {{{"status", 500}, {"body", "broken"}}}}});
  ASSERT_TRUE(tagging) << tagging.error().What();
  Log log;
  auto t = Tagger(log, (*tagging)->BaseUrl());
  // The empty braces make a stop token without a source, which can never ask for a stop.
  auto st = t->sendUpserts({}, t->makeUpsertsByDirection({{{"1", "2"}, "x"}}));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().What(),
              HasSubstr("API \"" + (*tagging)->BaseUrl() +
                        "/api/internal/batch/customdimensions/tv_dst_sap/populators\" failed: "));
  // The other direction is not sent.
  EXPECT_EQ((*tagging)->Requests().size(), 1u);
}

}  // namespace
}  // namespace client::snmp::metadata
