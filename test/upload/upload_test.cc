// Uploads against the ingest stand-in: what reaches it is what the ingest service receives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "pkg/common/metrics/client_metrics.h"
#include "pkg/zyproxy_client/packer.h"
#include "pkg/zyproxy_client/test_ingest.h"
#include "test/fakes/fake_service.h"

namespace zyproxy_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;
using test::fakes::FakeService;

Group Record(uint32_t app_protocol, int i) {
  Group g = NewGroup();
  zyflow::BVF r = g->Add();
  r.SetAppProtocol(app_protocol);
  r.SetSampleRate(10);
  r.SetTimestampNano(1700000000000000000 + i);
  r.SetIpv4SrcAddr(0x0A000000u + i);
  r.SetL4DstPort(443);
  r.SetDstBgpAsPath("64512 65000");
  g->SetSampleRate(1.5);
  return g;
}

// Runs `command`, returning its exit status and standard output.
std::pair<int, std::string> Shell(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, ""};
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  return {::pclose(pipe), out};
}

class UploadTest : public ::testing::Test {
 protected:
  std::unique_ptr<FakeService> StartIngest(const nlohmann::json& script = {}) {
    auto s = FakeService::Start(FakeService::Kind::kIngest, script);
    EXPECT_TRUE(s) << s.error().What();
    return s ? std::move(*s) : nullptr;
  }

  // Packs `records` through a packer with one sender and closes its input.
  void Pack(const std::string& url, std::vector<Group> records, testing::ManualClock& clock) {
    static int serial = 0;
    const std::string tags = "^cid=12^did=" + std::to_string(++serial) + "^upload";
    common::metrics::ClientLeaderMetrics leader;
    auto metrics = common::metrics::NewClientDeviceMetrics(log_, tags, "v9", leader);
    PackerOptions options;
    options.destination_url = url;
    options.client_id = "12:edge 1:34";
    options.email = "ops@example.com";
    options.token = "s3cret";
    options.company_id = 12;
    options.device_id = 34;
    options.metrics_tags = tags;
    options.num_http_senders = 1;  // one sender keeps the posting order visible
    options.dump_interval = 3600s;
    options.sender.clock = clock.Clock();
    auto packer_q = std::make_shared<PackerQueue>(kPackerQueueLen);
    auto http_q = std::make_shared<HttpQueue>(kHttpQueueLen);
    {
      auto packer = Packer::New(options, packer_q, http_q, *metrics, log_);
      ASSERT_TRUE(packer) << packer.error().What();
      (*packer)->Start();
      for (auto& r : records) ASSERT_TRUE(packer_q->Send(std::move(r)));
      packer_q->Close();
      (*packer)->Wait();
    }
    metrics->Unregister();
  }

  kit::v1::logger::Logger log_;
};

TEST_F(UploadTest, BatchesReachTheIngestServiceReadableByBvfcatAndCapnp) {
  auto ingest = StartIngest();
  ASSERT_TRUE(ingest);
  std::vector<Group> records;
  for (int i = 0; i < 10001; ++i) records.push_back(Record(0xFFFFFFFFu, i));
  testing::ManualClock clock;
  Pack(ingest->BaseUrl() + "/bvf", std::move(records), clock);

  const auto reqs = ingest->Requests();
  ASSERT_EQ(reqs.size(), 3u);
  std::vector<std::string> counts;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/bvf");
    EXPECT_EQ(r.query, "sender_id=12%3Aedge+1%3A34&sid=0");
    EXPECT_EQ(r.Header("Content-Type"), "application/bvf");
    EXPECT_EQ(r.Header("X-BV-App-Protocol"), "0");
    EXPECT_EQ(r.Header("x-tv-cid"), "12");
    EXPECT_EQ(r.Header("x-tv-did"), "34");
    counts.push_back(r.Header("x-tv-record-count").value_or("?"));
    ASSERT_GT(r.body.size(), 80u);
    EXPECT_EQ(r.body.substr(0, 79), std::string(79, '\0'));
    EXPECT_EQ(r.body[79], '1');
  }
  EXPECT_THAT(counts, ElementsAre("4000", "4000", "2001"));

  // The last batch, through two independent readers.
  char path[] = "/tmp/upload_batch_XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string& body = reqs[2].body;
  ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
  ::close(fd);
  auto [rc, json] = Shell(std::string(BVFCAT) + " " + path);
  ASSERT_EQ(rc, 0) << json;
  EXPECT_EQ(std::count(json.begin(), json.end(), '\n'), 2001);
  EXPECT_THAT(json.substr(0, json.find('\n')), HasSubstr("\"sampleRate\":1500"));
  EXPECT_THAT(json.substr(0, json.find('\n')), HasSubstr("\"sampleAdj\":true"));
  if (::access(CAPNP_TOOL, X_OK) == 0) {
    auto [crc, text] = Shell("tail -c +81 " + std::string(path) + " | " + CAPNP_TOOL +
                             " decode --packed --short " + ZYFLOW_SCHEMA + " PackedBVF");
    ASSERT_EQ(crc, 0) << text;
    EXPECT_THAT(text, HasSubstr("timestampNano = 1700000000000008000"));
    EXPECT_THAT(text, HasSubstr("dstBgpAsPath = \"64512 65000\""));
  }
  ::unlink(path);
}

TEST_F(UploadTest, RetryAfterRedirectAndRefusal) {
  struct Case {
    const char* name;
    nlohmann::json responses;
    size_t posts;
    std::vector<std::chrono::nanoseconds> sleeps;
  };
  const Case cases[] = {
      {"503 with Retry-After: 7",
       {{{"status", 503}, {"headers", {{"Retry-After", "7"}}}}, {{"status", 200}}},
       2,
       {7s}},
      {"400 is posted once", {{{"status", 400}}}, 1, {}},
      {"3xx is a failed try",
       {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/"}}}}, {{"status", 200}}},
       2,
       {1s}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ManualClock clock;
    auto ingest = StartIngest(
        {{"routes", {{{"method", "POST"}, {"path", "/bvf"}, {"responses", c.responses}}}}});
    ASSERT_TRUE(ingest);
    std::vector<Group> records;
    records.push_back(Record(5, 1));
    Pack(ingest->BaseUrl() + "/bvf", std::move(records), clock);
    EXPECT_EQ(ingest->Requests().size(), c.posts);
    EXPECT_EQ(clock.Sleeps(), c.sleeps);
  }
}

}  // namespace
}  // namespace zyproxy_client
