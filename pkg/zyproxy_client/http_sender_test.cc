#include "pkg/zyproxy_client/http_sender.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "kit/legacy/metrics/registry.h"
#include "pkg/zyproxy_client/test_ingest.h"

namespace zyproxy_client {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;
using testing::CountLines;
using testing::FakeIngest;
using testing::ManualClock;
using testing::StalledIngest;
namespace tx = common::tx::http;

HttpPost Post(const std::string& url, const std::string& client_id = "12:edge 1:34") {
  HttpPost p;
  p.Url = url;
  p.Data = std::string("\0\0batch", 7);
  p.RecordCount = 3;
  p.ContentType = "application/bvf";
  p.AppProtocol = 5;
  p.SenderId = client_id;
  p.UserEmail = "ops@example.com";
  p.UserPassword = "s3cret";
  p.CompanyId = 12;
  p.DeviceId = 34;
  return p;
}

std::optional<std::string> Header(const tx::Request& r, const std::string& name) {
  return r.Header(name);
}

TEST(CreateRequestTest, QueryHeadersAndErrors) {
  auto req = createRequest(Post("https://flow.example.com/bvf"));
  ASSERT_TRUE(req) << req.error().What();
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->url, "https://flow.example.com/bvf?sender_id=12%3Aedge+1%3A34&sid=0");
  EXPECT_EQ(req->body, std::string("\0\0batch", 7));
  EXPECT_EQ(Header(*req, "Content-Type"), "application/bvf");
  EXPECT_EQ(Header(*req, "X-BV-Auth-Email"), "ops@example.com");
  EXPECT_EQ(Header(*req, "X-BV-Auth-API-Token"), "s3cret");
  EXPECT_EQ(Header(*req, "X-BV-Agent-Hostname"), tx::Hostname());
  EXPECT_EQ(Header(*req, "X-BV-Agent-LocalAdresses"), tx::LocalAddresses());
  EXPECT_EQ(Header(*req, "User-Agent"), tx::USER_AGENT_BASE() + ": 12:edge 1:34 AGENT");
  EXPECT_EQ(Header(*req, "x-tv-application-origin"), "zyproxy");
  EXPECT_EQ(Header(*req, "x-tv-data-resolution"), "full");
  EXPECT_EQ(Header(*req, "x-tv-record-count"), "3");
  EXPECT_EQ(Header(*req, "X-BV-App-Protocol"), "5");
  EXPECT_EQ(Header(*req, "x-tv-cid"), "12");
  EXPECT_EQ(Header(*req, "x-tv-did"), "34");

  HttpPost anonymous = Post("http://127.0.0.1:1/bvf");
  anonymous.CompanyId = 0;
  anonymous.DeviceId = 0;
  anonymous.ServerId = -7;
  req = createRequest(anonymous);
  ASSERT_TRUE(req);
  EXPECT_FALSE(Header(*req, "x-tv-cid"));
  EXPECT_FALSE(Header(*req, "x-tv-did"));
  EXPECT_THAT(req->url, ::testing::EndsWith("&sid=-7"));

  for (const char* bad : {"", "no scheme here", "http://exa mple.com/bvf"}) {
    auto r = createRequest(Post(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().What(), ::testing::StartsWith(std::string(bad) + ": ")) << bad;
  }
}

TEST(QueryEscapeTest, KeepsUnreservedAndEscapesTheRest) {
  EXPECT_EQ(QueryEscape("aZ09-_.~"), "aZ09-_.~");
  EXPECT_EQ(QueryEscape("a b"), "a+b");
  EXPECT_EQ(QueryEscape("1:x/y?&=+%"), "1%3Ax%2Fy%3F%26%3D%2B%25");
  EXPECT_EQ(QueryEscape(std::string("\x00\xff\xc3\xa9", 4)), "%00%FF%C3%A9");
}

TEST(ParseRetryAfterTest, SecondsDatesAndUnreadableText) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1445412450));
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> want;
  };
  const Case cases[] = {
      {"7", 7s},
      {"+7", 7s},
      {"0", 0s},
      {"-3", -3s},
      // 2015-10-21 07:28:00 UTC is 1445412480: 30 s after `now`.
      {"Wed, 21 Oct 2015 07:28:00 GMT", 30s},
      {"Wed, 21 Oct 2015 07:28:00 UTC", 30s},
      {"Wed, 21 Oct 2015 07:27:00 GMT", -30s},
      {"Wed, 21 Oct 2015 07:28:00 PDT", 30s},  // not this host's zone: read as UTC
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"7.5", std::nullopt},
      {" 7", std::nullopt},
      {"7s", std::nullopt},
      {"+", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"9223372036854775807", std::chrono::nanoseconds::max()},
      {"Wed, 21 Oct 2015 07:28:00", std::nullopt},
      {"Wed, 21 Oct 15 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Foo 2015 07:28:00 GMT", std::nullopt},
      {"Xyz, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 25:28:00 GMT", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 gmt", std::nullopt},
      {"Wednesday, 21-Oct-15 07:28:00 GMT", std::nullopt},
      // Dates too far off for a span of nanoseconds are held at its ends.
      {"Fri, 31 Dec 9999 23:59:59 GMT", std::chrono::nanoseconds::max()},
      {"Mon, 01 Jan 0000 00:00:00 GMT", std::chrono::nanoseconds::min()},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRetryAfter(c.text, now), c.want) << c.text;
}

TEST(ConnAgeTest, RenewedAfter300To450Seconds) {
  ManualClock clock;
  SenderClock c = clock.Clock();
  EXPECT_EQ(jitteredClientMaxConnAgeTime(c), clock.Now() + 300s);
  c.uniform = [](uint64_t bound) { return bound - 1; };
  EXPECT_EQ(jitteredClientMaxConnAgeTime(c), clock.Now() + 450s - 1ns);
  c.uniform = nullptr;  // the default random source stays inside the window
  for (int i = 0; i < 100; ++i) {
    auto t = jitteredClientMaxConnAgeTime(c);
    EXPECT_GE(t, clock.Now() + 300s);
    EXPECT_LT(t, clock.Now() + 450s);
  }
}

// The upload queue weighs a batch by the bytes it holds: room reserved beyond them while it was
// written goes back as it comes in, however it is queued, so that the bound holds batches.
TEST(HttpQueueTest, WeighsABatchByItsBytes) {
  struct Case {
    const char* name;
    size_t bytes, reserved;
    bool blocking;
  };
  const Case cases[] = {
      {"no room to spare", 10000, 0, false},
      {"room to spare", 10000, size_t{1} << 20, false},
      {"room to spare, waiting send", 10000, size_t{1} << 20, true},
      {"room past the queue's bytes", 60000, size_t{8} << 20, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpQueue queue(4, 64 << 10);
    HttpPost post;
    post.Data.reserve(c.reserved);
    post.Data.assign(c.bytes, 'b');
    if (c.blocking) {
      ASSERT_TRUE(queue.Send(std::move(post)));
    } else {
      ASSERT_EQ(queue.TrySend(std::move(post)), platform::SendStatus::kOk);
    }
    EXPECT_EQ(queue.Weight(), c.bytes);
    auto got = queue.TryReceive();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Data.size(), c.bytes);
    EXPECT_EQ(got->Data.capacity(), c.bytes) << "the memory held is not what was weighed";
  }
}

// Past its bytes the queue drops its oldest batches by what they hold: six batches of 10,000
// bytes fit in 64 KiB whatever was reserved for them, and a seventh takes the first one's place.
TEST(HttpQueueTest, DropsTheOldestBatchesByTheirBytes) {
  HttpQueue queue(100, 64 << 10);
  std::vector<HttpPost> evicted;
  for (int i = 0; i < 7; ++i) {
    HttpPost post;
    post.Data.reserve(size_t{1} << 20);
    post.Data.assign(10000, static_cast<char>('a' + i));
    ASSERT_EQ(queue.TrySend(std::move(post), &evicted), platform::SendStatus::kOk) << i;
  }
  EXPECT_EQ(queue.Size(), 6u);
  EXPECT_EQ(queue.Weight(), 60000u);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(evicted[0].Data[0], 'a');
  EXPECT_EQ(queue.TryReceive()->Data[0], 'b');
}

// Runs one sender over `posts` to completion, on a manual clock.
class SenderTest : public ::testing::Test {
 protected:
  void Run(std::vector<HttpPost> posts, const std::string& client_id = "12:edge 1:34",
           int sender_id = 0) {
    HttpQueue queue(posts.size() + 1);
    for (auto& p : posts) ASSERT_TRUE(queue.Send(std::move(p)));
    queue.Close();
    SenderSettings settings;
    settings.clock = clock_.Clock();
    // The sender takes meters already registered under its names, and unregisters them when it
    // stops; holding them here keeps their counts readable afterwards.
    ok_ = kit::legacy::metrics::GetOrRegisterMeter(
        MeterName("HttpSenderOKPost", client_id, sender_id));
    failed_ = kit::legacy::metrics::GetOrRegisterMeter(
        MeterName("HttpSenderFailedPost", client_id, sender_id));
    RunHttpSenders("client_", sender_id, queue, transport_, client_id,
                   kit::v1::logger::Logger(log_), settings);
  }
  static std::string MeterName(const std::string& base, const std::string& client_id, int id) {
    const auto first = client_id.find(':'), last = client_id.rfind(':');
    return "client_" + base + "^cid=" + client_id.substr(0, first) +
           "^did=" + client_id.substr(last + 1) + "^sender_id=" + std::to_string(id);
  }
  size_t Lines(const std::string& level) { return CountLines(*log_, "\"l\":\"" + level + "\""); }

  FakeIngest ingest_;
  ManualClock clock_;
  tx::RoundTripper transport_{tx::TransportOptions{}};
  std::shared_ptr<platform::zlog::StringWriter> log_ =
      std::make_shared<platform::zlog::StringWriter>();
  std::shared_ptr<kit::legacy::metrics::Meter> ok_, failed_;
};

TEST_F(SenderTest, AcceptedOnFirstTry) {
  Run({Post(ingest_.Url())});
  auto reqs = ingest_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/bvf?sender_id=12%3Aedge+1%3A34&sid=0");
  EXPECT_EQ(reqs[0].Header("X-BV-Auth-API-Token"), "s3cret");
  EXPECT_EQ(reqs[0].body, std::string("\0\0batch", 7));
  EXPECT_EQ(ok_->Count(), 1);
  EXPECT_EQ(failed_->Count(), 0);
  EXPECT_EQ(Lines("warn") + Lines("error"), 0u);
  EXPECT_TRUE(clock_.Sleeps().empty());
  // The meters live exactly while the sender runs.
  EXPECT_EQ(kit::legacy::metrics::Get(MeterName("HttpSenderOKPost", "12:edge 1:34", 0)), nullptr);
  EXPECT_THAT(log_->Text(), HasSubstr("HTTP RunHttpSenders 0: online for 12:edge 1:34"));
  EXPECT_THAT(log_->Text(), HasSubstr("HTTP RunHttpSenders 0: halted for 12:edge 1:34"));
}

TEST_F(SenderTest, PausesBeforeRetryingAsTheStatusSays) {
  struct Case {
    const char* name;
    FakeIngest::Reply reply;
    std::chrono::nanoseconds pause;
  };
  const std::string in30s = "Tue, 14 Nov 2023 22:13:50 GMT";  // ManualClock starts 30 s before
  const Case cases[] = {
      {"503 seconds", {503, {{"Retry-After", "7"}}}, 7s},
      {"503 date", {503, {{"Retry-After", in30s}}}, 30s},
      {"503 unreadable", {503, {{"Retry-After", "later"}}}, 1s},
      {"503 bare", {503, {}}, 1s},
      {"507 ignores Retry-After", {507, {{"Retry-After", "7"}}}, 1s},
      {"302 is a failed try", {302, {{"Location", "http://127.0.0.2:9/elsewhere"}}}, 1s},
      // However long the service asks for, a pause lasts at most max_pause.
      {"503 an hour", {503, {{"Retry-After", "3600"}}}, 45s},
      {"503 a far date", {503, {{"Retry-After", "Fri, 31 Dec 9999 23:59:59 GMT"}}}, 45s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIngest ingest;
    ManualClock clock;
    ingest.Script({c.reply});
    HttpQueue queue(2);
    ASSERT_TRUE(queue.Send(Post(ingest.Url())));
    queue.Close();
    SenderSettings settings;
    settings.clock = clock.Clock();
    settings.max_pause = 45s;
    RunHttpSenders("client_", 0, queue, transport_, "12:edge 1:34", kit::v1::logger::Logger(log_),
                   settings);
    EXPECT_EQ(ingest.Requests().size(), 2u);
    EXPECT_THAT(clock.Sleeps(), ElementsAre(c.pause));
  }
  EXPECT_THAT(log_->Text(), HasSubstr("Received 'Retry-After' for 503: 7"));
  EXPECT_THAT(log_->Text(), HasSubstr("Retrying in 7s"));
  EXPECT_THAT(log_->Text(), HasSubstr("Retrying in 45s"));
}

// The client closes while a sender pauses for a Retry-After of an hour: the pause ends at once,
// the batch in hand is tried once more, each queued batch once, and what fails is counted lost.
TEST(SenderCloseTest, EndsThePauseAndCountsWhatIsLeftBehind) {
  const FakeIngest::Reply busy{503, {{"Retry-After", "3600"}}};
  struct Case {
    const char* name;
    std::vector<FakeIngest::Reply> replies;
    std::chrono::nanoseconds clock_moves;  // by the hook, while the first pause runs
    size_t requests;
    int64_t ok, failed;
    std::string in_hand;  // the line on the batch in hand, or empty
    std::string summary;  // the line on all that was lost, or empty
  };
  const Case cases[] = {
      {"once more fails, the next batch goes",
       {busy, busy, {200, {}}},
       0s,
       3,
       1,
       1,
       R"("tries":2,"records":3,"flow_dropped":true)",
       R"("batches":1,"records":3,"batches_in_flight":0,"records_in_flight":0,"flow_dropped":true)"},
      {"once more succeeds", {busy, {200, {}}, {200, {}}}, 0s, 3, 2, 0, "", ""},
      {"after the grace nothing more is tried",
       {busy},
       61s,
       1,
       0,
       2,
       R"("tries":1,"records":3,"flow_dropped":true)",
       R"("batches":2,"records":6,"batches_in_flight":0,"records_in_flight":0,"flow_dropped":true)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIngest ingest;
    ManualClock clock;
    ingest.Script(c.replies);
    HttpQueue queue(3);
    // The lines on lost batches name the URL without its password.
    const std::string url = "http://ops:s3cret@" + ingest.Url().substr(7);
    ASSERT_TRUE(queue.Send(Post(url)));
    ASSERT_TRUE(queue.Send(Post(url)));
    queue.Close();
    std::stop_source closing;
    clock.DuringSleep([&] {
      closing.request_stop();
      clock.Advance(c.clock_moves);
    });
    SenderSettings settings;
    settings.clock = clock.Clock();
    settings.stop = closing.get_token();
    settings.close_grace = 60s;
    auto log = std::make_shared<platform::zlog::StringWriter>();
    auto ok = kit::legacy::metrics::GetOrRegisterMeter(
        "client_HttpSenderOKPost^cid=12^did=34^sender_id=0");
    auto failed = kit::legacy::metrics::GetOrRegisterMeter(
        "client_HttpSenderFailedPost^cid=12^did=34^sender_id=0");
    tx::RoundTripper transport{tx::TransportOptions{}};
    RunHttpSenders("client_", 0, queue, transport, "12:edge 1:34", kit::v1::logger::Logger(log),
                   settings);
    EXPECT_EQ(ingest.Requests().size(), c.requests);
    EXPECT_THAT(clock.Sleeps(), ElementsAre(std::chrono::nanoseconds(tx::API_TIMEOUT())));
    EXPECT_EQ(ok->Count(), c.ok);
    EXPECT_EQ(failed->Count(), c.failed);
    auto line = [&](const std::string& msg) {
      for (const auto& l : log->Lines()) {
        if (l.find(msg) != std::string::npos) return l;
      }
      return std::string();
    };
    const std::string given_up = line("runHttpSender: giving up POST at close");
    const std::string summary = line("runHttpSender: left behind at close");
    if (c.in_hand.empty()) {
      EXPECT_EQ(given_up, "");
    } else {
      EXPECT_THAT(given_up, HasSubstr(c.in_hand));
      EXPECT_THAT(given_up, HasSubstr("ops:xxxxx@"));
    }
    EXPECT_THAT(log->Text(), Not(HasSubstr("s3cret")));
    if (c.summary.empty()) {
      EXPECT_EQ(summary, "");
    } else {
      EXPECT_THAT(summary, HasSubstr(c.summary));
    }
    EXPECT_EQ(CountLines(*log, "giving up POST after multiple failed tries"), 0u);
  }
}

// An ingest that never answers holds the senders no longer than the grace after the close,
// whether the close comes before a try or during one (the transport here has no limit of its
// own); every batch not posted is counted lost.
TEST(SenderCloseTest, AnIngestThatNeverAnswersHoldsTheSendersOnlyForTheGrace) {
  struct Case {
    const char* name;
    bool close_during_try;
  };
  for (const Case& c : {Case{"closed before the first try", false},
                        Case{"closed while a try waits for its answer", true}}) {
    SCOPED_TRACE(c.name);
    StalledIngest ingest;
    HttpQueue queue(8);
    SenderSettings settings;  // the real clock: the transport's waits are real
    settings.losses = std::make_shared<UploadLosses>();
    for (int i = 0; i < 5; ++i) {
      settings.losses->Queue(3);
      ASSERT_TRUE(queue.Send(Post(ingest.Url())));
    }
    queue.Close();
    std::stop_source closing;
    if (!c.close_during_try) closing.request_stop();
    settings.stop = closing.get_token();
    settings.close_grace = 1s;
    auto log = std::make_shared<platform::zlog::StringWriter>();
    tx::RoundTripper transport{tx::TransportOptions{}};
    auto senders = std::async(std::launch::async, [&] {
      std::vector<std::jthread> tasks;
      for (int id = 0; id < 2; ++id) {
        tasks.emplace_back([&, id] {
          RunHttpSenders("client_", id, queue, transport, "12:edge 1:34",
                         kit::v1::logger::Logger(log), settings);
        });
      }
    });
    if (c.close_during_try) {
      ASSERT_TRUE(ingest.AwaitConnection(20s));
      // The batches in the senders' hands are counted as such, none yet as lost.
      const UploadLosses::Counts in_hand = settings.losses->LostOrInHand();
      EXPECT_GE(in_hand.batches, 1);
      EXPECT_LE(in_hand.batches, 2);
      EXPECT_EQ(in_hand.records, 3 * in_hand.batches);
      EXPECT_EQ(settings.losses->Lost().batches, 0);
      closing.request_stop();
    }
    const bool ended = senders.wait_for(20s) == std::future_status::ready;
    ingest.Shut();  // lets a sender that would never end reach its end, so the test can
    EXPECT_TRUE(ended) << "the senders outlived the grace";
    senders.wait();
    // The batches whose requests were out at the grace's end (one a sender at most) are in
    // flight; the rest are lost.
    const UploadLosses::Unposted not_posted = settings.losses->NotLeft();
    EXPECT_GE(not_posted.in_flight.batches, 1);
    EXPECT_LE(not_posted.in_flight.batches, 2);
    EXPECT_EQ(not_posted.in_flight.records, 3 * not_posted.in_flight.batches);
    EXPECT_EQ(not_posted.dropped.batches + not_posted.in_flight.batches, 5)
        << "a batch counted twice or not at all";
    EXPECT_EQ(settings.losses->Lost().batches, not_posted.dropped.batches);
    EXPECT_EQ(settings.losses->Lost().records, 3 * not_posted.dropped.batches);
    EXPECT_EQ(settings.losses->LostOrInHand().batches, not_posted.dropped.batches)
        << "a batch left in hand";
    int64_t batches = 0, in_flight = 0;
    auto field = [](const std::string& line, const std::string& name) -> int64_t {
      const auto at = line.find("\"" + name + "\":");
      if (at == std::string::npos) return -1;
      return std::stoll(line.substr(at + name.size() + 3));
    };
    for (const auto& line : log->Lines()) {
      if (line.find("runHttpSender: left behind at close") == std::string::npos) continue;
      ASSERT_GE(field(line, "batches"), 0) << line;
      ASSERT_GE(field(line, "batches_in_flight"), 0) << line;
      batches += field(line, "batches");
      in_flight += field(line, "batches_in_flight");
    }
    EXPECT_EQ(batches, not_posted.dropped.batches);
    EXPECT_EQ(in_flight, not_posted.in_flight.batches);
  }
}

// Each batch a sender has at a close ends in exactly one of uploaded, dropped and in flight,
// batches and records alike. Uploaded is what the ingest answered with 200 as it saw it; dropped
// and in flight are the senders' account. The three batches hold 3, 4 and 5 records and are sent
// in turn; the ingest's answers may be held until the test lets them go.
TEST(SenderCloseTest, EachBatchEndsUploadedDroppedOrInFlight) {
  const FakeIngest::Reply held{200, {}, true}, busy{503, {}};
  // What the test does once the ingest has the request numbered `at` (from 1).
  struct Step {
    size_t at;
    bool close, release, past_grace;
  };
  struct Case {
    const char* name;
    std::vector<FakeIngest::Reply> replies;
    std::vector<Step> steps;
    bool close_in_pause;  // the close comes during the first pause between tries
    size_t requests;
    const char* ends;  // of each batch: 'u' uploaded, 'd' dropped, 'f' in flight
  };
  const Case cases[] = {
      {"uploaded before the grace, the rest after the close",
       {held},
       {{1, true, true, false}},
       false,
       3,
       "uuu"},
      {"in flight at the grace, the rest still queued",
       {held},
       {{1, true, false, true}},
       false,
       1,
       "fdd"},
      {"uploaded, in flight, still queued",
       {held, held},
       {{1, true, true, false}, {2, false, false, true}},
       false,
       2,
       "ufd"},
      {"refused by the ingest", {{400, {}}}, {}, false, 3, "duu"},
      {"given up after five tries", {busy, busy, busy, busy, busy}, {}, false, 7, "duu"},
      {"its try after the close fails",
       {{503, {{"Retry-After", "3600"}}}, busy},
       {},
       true,
       4,
       "duu"},
  };
  const int64_t records[] = {3, 4, 5};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIngest ingest;
    ingest.Script(c.replies);
    ManualClock clock;
    std::stop_source closing;
    if (c.close_in_pause) clock.DuringSleep([&] { closing.request_stop(); });
    HttpQueue queue(4);
    SenderSettings settings;
    settings.clock = clock.Clock();
    settings.stop = closing.get_token();
    settings.close_grace = 15s;
    settings.losses = std::make_shared<UploadLosses>();
    for (int64_t n : records) {
      HttpPost post = Post(ingest.Url());
      post.RecordCount = n;
      settings.losses->Queue(n);
      ASSERT_TRUE(queue.Send(std::move(post)));
    }
    queue.Close();
    tx::RoundTripper transport{tx::TransportOptions{}};
    auto sender = std::async(std::launch::async, [&] {
      RunHttpSenders("client_", 0, queue, transport, "12:edge 1:34", kit::v1::logger::Logger(),
                     settings);
    });
    for (const Step& step : c.steps) {
      ASSERT_TRUE(ingest.AwaitRequests(step.at, 20s)) << "request " << step.at;
      if (step.close) closing.request_stop();
      if (step.release) ingest.Release();
      if (step.past_grace) clock.Advance(16s);
    }
    ASSERT_EQ(sender.wait_for(20s), std::future_status::ready) << "the sender did not end";

    UploadLosses::Counts want_uploaded, want_dropped, want_in_flight;
    for (size_t i = 0; i < 3; ++i) {
      UploadLosses::Counts& end = c.ends[i] == 'u'   ? want_uploaded
                                  : c.ends[i] == 'd' ? want_dropped
                                                     : want_in_flight;
      ++end.batches;
      end.records += records[i];
    }
    // The ingest's count: requests answered with 200, a held answer only when it was let go.
    const auto requests = ingest.Requests();
    EXPECT_EQ(requests.size(), c.requests);
    size_t released = 0;
    for (const Step& step : c.steps) released += step.release ? 1 : 0;
    UploadLosses::Counts uploaded;
    size_t held_seen = 0;
    for (size_t i = 0; i < requests.size(); ++i) {
      const FakeIngest::Reply reply = i < c.replies.size() ? c.replies[i] : FakeIngest::Reply{};
      const bool answered = !reply.held || held_seen++ < released;
      if (reply.status != 200 || !answered) continue;
      ++uploaded.batches;
      uploaded.records += std::stoll(requests[i].Header("x-tv-record-count").value_or("0"));
    }
    const UploadLosses::Unposted account = settings.losses->NotLeft();
    EXPECT_EQ(uploaded.batches, want_uploaded.batches);
    EXPECT_EQ(uploaded.records, want_uploaded.records);
    EXPECT_EQ(account.dropped.batches, want_dropped.batches);
    EXPECT_EQ(account.dropped.records, want_dropped.records);
    EXPECT_EQ(account.in_flight.batches, want_in_flight.batches);
    EXPECT_EQ(account.in_flight.records, want_in_flight.records);
    EXPECT_EQ(uploaded.batches + account.dropped.batches + account.in_flight.batches, 3);
    EXPECT_EQ(uploaded.records + account.dropped.records + account.in_flight.records, 12);
  }
}

// Each batch a sender takes is counted in its hands, then as posted or as lost: given up after its
// tries or refused by the ingest. A batch queued and not yet taken counts as not left.
TEST(SenderLossesTest, EachBatchIsPostedOrLost) {
  const FakeIngest::Reply busy{503, {}};
  const FakeIngest::Reply moved{307, {{"Location", "http://127.0.0.2:9/x"}}};
  struct Case {
    const char* name;
    std::vector<FakeIngest::Reply> replies;
    int64_t lost;  // of the two batches
  };
  const Case cases[] = {
      {"posted", {}, 0},
      {"posted after busy replies", {busy, busy, busy, busy}, 0},
      {"given up after five busy replies", {busy, busy, busy, busy, busy}, 1},
      {"given up after five redirects", {moved, moved, moved, moved, moved}, 1},
      {"refused by the ingest", {{400, {}}}, 1},
      {"both refused", {{400, {}}, {413, {}}}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeIngest ingest;
    ingest.Script(c.replies);
    ManualClock clock;
    HttpQueue queue(3);
    SenderSettings settings;
    settings.clock = clock.Clock();
    settings.losses = std::make_shared<UploadLosses>();
    HttpPost first = Post(ingest.Url()), second = Post(ingest.Url());
    second.RecordCount = 4;
    settings.losses->Queue(3);
    ASSERT_TRUE(queue.Send(std::move(first)));
    settings.losses->Queue(4);
    ASSERT_TRUE(queue.Send(std::move(second)));
    EXPECT_EQ(settings.losses->NotLeft().dropped.batches, 2);
    EXPECT_EQ(settings.losses->NotLeft().dropped.records, 7);
    queue.Close();
    tx::RoundTripper transport{tx::TransportOptions{}};
    RunHttpSenders("client_", 0, queue, transport, "12:edge 1:34", kit::v1::logger::Logger(),
                   settings);
    // The first batch takes the scripted replies, up to five; the second the rest.
    const int64_t records = c.lost == 0 ? 0 : c.lost == 1 ? 3 : 7;
    EXPECT_EQ(settings.losses->Lost().batches, c.lost);
    EXPECT_EQ(settings.losses->Lost().records, records);
    EXPECT_EQ(settings.losses->NotLeft().dropped.batches, c.lost);
    EXPECT_EQ(settings.losses->NotLeft().dropped.records, records);
    EXPECT_EQ(settings.losses->NotLeft().in_flight.batches, 0);
    EXPECT_EQ(settings.losses->LostOrInHand().batches, c.lost) << "a batch left in hand";
  }
}

TEST_F(SenderTest, UnexpectedStatusIsPostedOnce) {
  ingest_.Script({{400, {}}});
  Run({Post(ingest_.Url())});
  EXPECT_EQ(ingest_.Requests().size(), 1u);
  EXPECT_EQ(ok_->Count(), 0);
  EXPECT_EQ(failed_->Count(), 0);
  EXPECT_EQ(CountLines(*log_, "not retrying on unexpected code"), 1u);
  EXPECT_THAT(log_->Text(), HasSubstr("\"flow_dropped\":true"));
  EXPECT_TRUE(clock_.Sleeps().empty());
}

TEST_F(SenderTest, RedirectsAreNeverFollowedAndGiveUpAfterFiveTries) {
  FakeIngest elsewhere;
  ingest_.Script(std::vector<FakeIngest::Reply>(5, {307, {{"Location", elsewhere.Url("/x")}}}));
  Run({Post(ingest_.Url())});
  EXPECT_EQ(ingest_.Requests().size(), 5u);
  EXPECT_TRUE(elsewhere.Requests().empty()) << "the token went to another host";
  EXPECT_EQ(failed_->Count(), 1);
  EXPECT_EQ(ok_->Count(), 0);
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(1s, 1s, 1s, 1s, 1s));
  EXPECT_EQ(CountLines(*log_, "runHttpSender: giving up POST after multiple failed tries"), 1u);
}

TEST_F(SenderTest, TransportErrorsThenRecovery) {
  // A port with nothing listening.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/bvf";
  ingest_.Script({{400, {}}});
  Run({Post(dead), Post(ingest_.Url()), Post(ingest_.Url())});
  ::close(fd);
  EXPECT_EQ(CountLines(*log_, "send POST request failed"), 5u);
  EXPECT_THAT(clock_.Sleeps(), ElementsAre(1s, 1s, 1s, 1s, 1s));
  EXPECT_EQ(failed_->Count(), 1);
  EXPECT_EQ(ok_->Count(), 1);
  // The first outcome after the failures (a drop on 400) reports the recovery, once.
  EXPECT_EQ(CountLines(*log_, "send POST request succeeded"), 1u);
  const auto lines = log_->Lines();
  auto giving_up = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("giving up POST") != std::string::npos;
  });
  ASSERT_NE(giving_up, lines.end());
  EXPECT_THAT(*giving_up, HasSubstr("\"url\":\"" + dead + "\""));
  EXPECT_THAT(*giving_up, HasSubstr("\"tries\":5"));
  EXPECT_THAT(*giving_up, Not(HasSubstr("\"try\":")));
}

TEST_F(SenderTest, ConnectionIsRenewedAfterItsAge) {
  // Uniform draws are 0, so the deadline is exactly 300 s ahead.
  HttpQueue queue(4);
  SenderSettings settings;
  settings.clock = clock_.Clock();
  // Each post moves the clock: the ingest's handler cannot, so the sleep hook of a 503 does
  // (allowed to pause past the connection age here).
  settings.max_pause = 400s;
  ingest_.Script({{200, {}}, {503, {{"Retry-After", "301"}}}, {200, {}}, {200, {}}});
  ASSERT_TRUE(queue.Send(Post(ingest_.Url())));
  ASSERT_TRUE(queue.Send(Post(ingest_.Url())));
  ASSERT_TRUE(queue.Send(Post(ingest_.Url())));
  queue.Close();
  RunHttpSenders("client_", 0, queue, transport_, "12:edge 1:34", kit::v1::logger::Logger(log_),
                 settings);
  auto reqs = ingest_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].Header("Connection").has_value());
  EXPECT_FALSE(reqs[1].Header("Connection").has_value());
  EXPECT_EQ(reqs[2].Header("Connection"), "Close");  // first request after the deadline
  EXPECT_FALSE(reqs[3].Header("Connection").has_value());
}

TEST_F(SenderTest, MetersCarryTheClientIdFields) {
  Run({Post(ingest_.Url(), "12:edge:core:34")}, "12:edge:core:34", 3);
  EXPECT_EQ(ok_->Count(), 1);  // client_HttpSenderOKPost^cid=12^did=34^sender_id=3
}

TEST(HealthCheckTest, AnswersOK) {
  auto l = client::listen::HttpListen::New("127.0.0.1", 0, kit::v1::logger::Logger());
  ASSERT_TRUE(l);
  client::listen::ServeMux mux;
  mux.Handle("/hc", handleHealthCheck);
  ASSERT_TRUE((*l)->StartWithHandler(mux));
  tx::Request get;
  get.url = "http://" + (*l)->Addr() + "/hc";
  auto r = tx::RoundTripper(tx::TransportOptions{}).RoundTrip(get);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "OK");
}

TEST(UploadTransportTest, NeverFollowsRedirectsAndLimitsEachExchange) {
  auto t = MakeUploadTransport({}, kit::v1::logger::Logger());
  EXPECT_FALSE(t->options().follow_redirects);
  EXPECT_EQ(t->options().total_timeout, tx::API_TIMEOUT());
  EXPECT_EQ(t->options().tls_timeout, 10s);
  EXPECT_TRUE(t->options().proxy_url.empty());
  auto via = MakeUploadTransport({.proxy_url = "http://127.0.0.1:3128", .ca_file = "/ca.pem"},
                                 kit::v1::logger::Logger());
  EXPECT_EQ(via->options().proxy_url, "http://127.0.0.1:3128");
  EXPECT_EQ(via->options().ca_file, "/ca.pem");
  EXPECT_FALSE(via->options().proxy_from_environment);
}

// One line of a child's output, without its line end; empty at the end of the output.
std::string ReadLine(std::FILE* f) {
  char buf[512];
  if (std::fgets(buf, sizeof buf, f) == nullptr) return "";
  std::string line(buf);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  return line;
}

// Over TLS the transport would take HTTP/2 when offered; uploads must stay on HTTP/1.1, where
// "Connection: Close" renews the connection and each sender has a connection of its own.
TEST(UploadTransportTest, SpeaksHttp11ToAServerThatOffersH2) {
  char dir_template[] = "/tmp/zyalpnXXXXXX";
  ASSERT_NE(::mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  const std::string cert = dir + "/cert.pem";
  const std::string key = dir + "/key.pem";
  const std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
      " -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  const std::string serve = "/usr/bin/python3 " + std::string(ZY_SOURCE_DIR) +
                            "/test/fakes/alpn_server.py " + cert + " " + key;
  std::FILE* server = ::popen(serve.c_str(), "r");
  ASSERT_NE(server, nullptr);
  const std::string port_line = ReadLine(server);
  ASSERT_TRUE(port_line.starts_with("PORT ")) << port_line;

  auto t = MakeUploadTransport({.ca_file = cert}, kit::v1::logger::Logger());
  tx::Request post;
  post.method = "POST";
  post.url = "https://127.0.0.1:" + port_line.substr(5) + "/bvf";
  post.body = "batch";
  auto r = t->RoundTrip(post);
  const std::string alpn = ReadLine(server);
  const std::string first = ReadLine(server);
  ::pclose(server);
  std::filesystem::remove_all(dir);
  EXPECT_EQ(alpn, "ALPN http/1.1");
  EXPECT_EQ(first, "LINE POST /bvf HTTP/1.1");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace zyproxy_client
