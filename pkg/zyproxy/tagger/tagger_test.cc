/*
 * Exercises the tagger from its settings to the JSON it posts, mostly by comparing log lines kept
 * in memory with requests recorded by a local fake web API. One group of tests calls sendNewTags
 * directly and so needs neither ticks nor a task. Another runs ReadAndShip on its own thread,
 * either on the system clock with a short period or on a clock moved by hand. On those threads the
 * effects arrive later than the call that caused them, so the tests wait for a count or a log line
 * before they check or move on. The splitting of large requests and the creation of missing
 * dimensions are tested without a tagger.
 */
#include "pkg/zyproxy/tagger/tagger.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "pkg/zyproxy/tagger/fake_api_test.h"
#include "platform/zlog/writer.h"
#include "test/fakes/dnsmasq.h"

namespace zyproxy::tagger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct Log {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  // Built from the writer above, so the writer has to stay declared first.
  kit::v1::logger::Logger l{w, platform::zlog::Level::kDebug};
  // Counts lines, not occurrences: a line holding the text twice adds one. The match is a plain
  // substring, so a short text such as "Updated" matches any line that has it.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& line : w->Lines()) n += line.find(text) != std::string::npos;
    return n;
  }
};

// Answers PTR questions from a table and records them.
class FakeResolver final : public lookup::AddrResolver {
 public:
  // Filled before the tagger gets to work and not changed afterwards. Only the lookups take the
  // lock, so a test that wrote here during an upload would race with them.
  std::map<std::string, std::string> names;
  std::vector<std::string> asked;
  // The address is recorded before the table is searched, so one without a name still shows up in
  // Asked. Repeated questions are kept too, which lets a test tell a second lookup from a
  // remembered one. The stop token and the time limit are ignored, as the answer is immediate.
  platform::Result<std::vector<std::string>> LookupAddr(std::stop_token, std::string_view address,
                                                        std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    asked.emplace_back(address);
    auto it = names.find(std::string(address));
    if (it == names.end()) return platform::Fail("lookup: no such host");
    return std::vector<std::string>{it->second};
  }
  // Returns a copy taken under the lock, because uploads may be asking on another thread
  // meanwhile.
  std::vector<std::string> Asked() {
    std::lock_guard lock(mu_);
    return asked;
  }

 private:
  std::mutex mu_;
};

// Leaves myNetwork empty, so a resolver text without the "internal:" marker is refused by
// NewTagger unless the test sets a network itself.
TaggerConfig Config(const Log& log, const std::string& root, const std::string& resolver) {
  TaggerConfig c;
  c.apiRoot = root;
  c.email = "ops@example.com";
  c.token = "tok";
  c.customizedResolver = resolver;
  c.cid = 100;
  c.deviceName = "edge";
  c.log = log.l;
  return c;
}

TEST(NewTaggerTest, ResolverSettings) {
  struct Case {
    std::string resolver;
    std::string my_network;
    std::string error;
    bool device_only = false;
  } cases[] = {
      {"internal:dev_only:127.0.0.1:53", "", "", true},
      {"127.0.0.1:53", "10.0.0.0/8", ""},
      {"127.0.0.1:53", "", "neither internal nor private IPs specified"},
      {"127.0.0.1", "10.0.0.0/8", "Invalid local resolver: 127.0.0.1"},
      // Two parts are kept as they are: the marker stands where the address should be.
      {"internal:127.0.0.1", "", "Invalid local resolver (bad port): internal:127.0.0.1"},
      {"internal:127.0.0.1:dns", "", "Invalid local resolver (bad port): 127.0.0.1:dns"},
      {"internal:ns.example:53", "", "Invalid local resolver (bad ip address): ns.example:53"},
  };
  for (const Case& c : cases) {
    Log log;
    TaggerConfig cfg = Config(log, "http://127.0.0.1:1", c.resolver);
    cfg.myNetwork = c.my_network;
    auto t = NewTagger(cfg);
    if (!c.error.empty()) {
      ASSERT_FALSE(t) << c.resolver;
      EXPECT_EQ(t.error().What(), c.error);
      continue;
    }
    // The streamed text is evaluated only when the assertion fails, so the error is not read from
    // a good result.
    ASSERT_TRUE(t) << c.resolver << ": " << t.error().What();
    EXPECT_EQ((*t)->deviceOnly(), c.device_only);
    EXPECT_EQ(log.Count("Binding DNS to this device only"), c.device_only ? 1 : 0);
    EXPECT_EQ(log.Count("100 Tagger online, sending to http://127.0.0.1:1"), 1);
  }
}

TEST(TaggerTest, ApiRootFromTagURL) {
  // Split at "/", this URL gives ten parts, of which "https:", the empty one and the host are
  // kept. The next one gives exactly four, which is not more than four, so it comes back whole.
  EXPECT_EQ(ApiRootFromTagURL("https://api.example/api/internal/company/1/device/2/tags"),
            "https://api.example");
  EXPECT_EQ(ApiRootFromTagURL("https://api.example/x"), "https://api.example/x");
}

// Addresses queued before a check tick are resolved when internal, and the names found are
// posted once per dimension.
TEST(TaggerTest, CheckTickPostsPopulatorsForInternalAddresses) {
  Log log;
  testing::FakeApi api;
  auto resolver = std::make_shared<FakeResolver>();
  resolver->names = {
      {"10.1.2.3", "Host-A.Example.COM."}, {"10.9.9.9", "Plain.Name"}, {"8.8.8.8", "dns.google."}};
  TaggerConfig cfg = Config(log, api.Root(), "internal:dev_only:127.0.0.1:53");
  cfg.resolver = resolver;
  cfg.checkPeriod = std::chrono::milliseconds(200);
  // A random value of 0 picks the low end of the jitter window, 25 percent of the 200 ms period.
  cfg.random = [](int64_t) { return int64_t{0}; };  // first check after 50 ms
  auto t = NewTagger(cfg);
  ASSERT_TRUE(t) << t.error().What();

  zyflow::Record a = zyflow::NewBVF();
  a->SetIpv4DstAddr(0x0A010203);  // 10.1.2.3; the source is IPv6 bytes (none here)
  zyflow::Record b = zyflow::NewBVF();
  b->SetIpv4SrcAddr(0x08080808);
  b->SetIpv4DstAddr(0x0A090909);
  zyflow::Record c = zyflow::NewBVF();
  c->SetIpv4SrcAddr(0x0A010203);  // seen already
  // Set takes a span of plain records, so the handles' contents are copied into one array. They
  // are queued before the task starts and wait there for it.
  const zyflow::BVF records[] = {*a, *b, *c};
  (*t)->Set(records);
  std::jthread task([&](std::stop_token s) { (*t)->ReadAndShip(s); });
  // Two requests are expected, one for each dimension. The API sees the second before the tagger
  // has dealt with its answer and logged the result, so the loop below polls for that line, up to
  // about 10 s, before the stop is requested. Further 200 ms ticks in that time find no new
  // address, so the exact counts below still hold.
  ASSERT_TRUE(api.WaitFor(2));
  for (int i = 0; i < 2000 && log.Count("Updated 2 new host mappings") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  task.request_stop();
  task.join();

  // The external address is never asked about; "<nil>" (the empty IPv6 source) is no address.
  EXPECT_THAT(resolver->Asked(), UnorderedElementsAre("10.1.2.3", "10.9.9.9"));
  EXPECT_EQ(log.Count("Found tags for 2 IPs"), 1);
  EXPECT_EQ(log.Count("Updated 2 new host mappings"), 1);
  EXPECT_EQ(log.Count("Read done"), 1);
  const auto requests = api.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // Keyed by path so that the order of the two posts does not matter here. A path that was never
  // posted would give a null value, which fails the comparison at the end.
  std::map<std::string, nlohmann::json> by_path;
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.Header("X-BV-Auth-Email"), "ops@example.com");
    EXPECT_EQ(r.Header("X-BV-Auth-API-Token"), "tok");
    EXPECT_EQ(r.Header("User-Agent"), api.Root());
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    by_path[std::string(r.Path())] = nlohmann::json::parse(r.body);
  }
  // Both bodies differ only in the direction. "Host-A.Example.COM." loses its final dot and is put
  // in lower case, while "Plain.Name", which has no final dot, stays as it is. The 2880 minutes
  // are 48 hours, twice the default forget period. Parsed JSON is compared, so the order of keys
  // is free but the order of the upserts is not.
  const auto want = [](const std::string& dir) {
    return nlohmann::json::parse(R"({"replace_all":false,"complete":true,"ttl_minutes":2880,)"
                                 R"("upserts":[{"value":"host-a.example.com","criteria":[)"
                                 R"({"direction":")" +
                                 dir +
                                 R"(","addr":["10.1.2.3"],)"
                                 R"("device_name":["edge"]}]},{"value":"Plain.Name","criteria":[)"
                                 R"({"direction":")" +
                                 dir +
                                 R"(","addr":["10.9.9.9"],)"
                                 R"("device_name":["edge"]}]}]})");
  };
  EXPECT_EQ(by_path["/api/internal/batch/customdimensions/tv_src_dns_hostname/populators"],
            want("src"));
  EXPECT_EQ(by_path["/api/internal/batch/customdimensions/tv_dst_dns_hostname/populators"],
            want("dst"));
}

TEST(TaggerTest, UploadFailureStopsTheTask) {
  Log log;
  testing::FakeApi api;
  // The destination dimension comes first in name order.
  api.Answer("/api/internal/batch/customdimensions/tv_dst_dns_hostname/populators", {500, "boom"});
  auto resolver = std::make_shared<FakeResolver>();
  resolver->names = {{"10.1.2.3", "a."}};
  TaggerConfig cfg = Config(log, api.Root(), "internal:127.0.0.1:53");
  cfg.resolver = resolver;
  auto t = NewTagger(cfg);
  ASSERT_TRUE(t);
  (*t)->sendNewTags({}, {"10.1.2.3"});
  // The failed destination post ends the upload: the source dimension is not tried, and no
  // "Updated" line is written even though the name was found.
  EXPECT_EQ(api.Requests().size(), 1u);
  EXPECT_EQ(log.Count("Error uploading tags: http error 500: boom"), 1);
  EXPECT_EQ(log.Count("Updated"), 0);
}

// What an upload error logs of the answer is bounded: its start for a long one, and nothing
// for one past what the client takes in.
TEST(TaggerTest, UploadErrorsShowOnlyTheStartOfTheAnswer) {
  // The first answer is within what the client takes in, so 512 of its 100000 bytes are shown,
  // followed by its full length. The second has 5 << 20 = 5242880 bytes, more than the 4194304
  // allowed, so only the status and the limit are reported. The closing quote in each text is the
  // end of the JSON string in the log line, which shows that nothing follows.
  const struct {
    size_t length;
    std::string want;
  } cases[] = {
      {100000,
       "Error uploading tags: http error 500: " + std::string(512, 'y') + "... [100000 bytes]\""},
      {5 << 20, "/populators: answer body of status 500 exceeds 4194304 bytes\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    Log log;
    testing::FakeApi api;
    api.Answer("/api/internal/batch/customdimensions/tv_dst_dns_hostname/populators",
               {500, std::string(c.length, 'y')});
    auto resolver = std::make_shared<FakeResolver>();
    resolver->names = {{"10.1.2.3", "a."}};
    TaggerConfig cfg = Config(log, api.Root(), "internal:127.0.0.1:53");
    cfg.resolver = resolver;
    auto t = NewTagger(cfg);
    ASSERT_TRUE(t);
    (*t)->sendNewTags({}, {"10.1.2.3"});
    EXPECT_EQ(log.Count(c.want), 1);
    for (const auto& line : log.w->Lines()) EXPECT_LT(line.size(), 2000u);
  }
}

TEST(PellumTest, EncodeReqSplitsLargeRequests) {
  pellum::v2019::Client c("ua", "e", "t");
  pellum::v2019::Req r;
  r.TTLMinutes = 2880;
  r.Replace = true;
  // Ten values of 700000 bytes make about 7 MB. That gives three parts, and 10 / 3 = 3 upserts in
  // each, with the one left over going to the last part, hence 3, 3 and 4.
  for (int i = 0; i < 10; ++i) r.Upserts.push_back({std::string(700000, 'a' + i), {}});
  auto parts = c.EncodeReq(r);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->upserts, 10u);
  ASSERT_EQ(parts->parts.size(), 3u);  // 7,000,117 bytes / 3,000,000 + 1
  std::vector<size_t> counts;
  std::vector<bool> complete;
  for (const std::string& p : parts->parts) {
    const auto j = nlohmann::json::parse(p);
    counts.push_back(j["upserts"].size());
    complete.push_back(j["complete"].get<bool>());
    EXPECT_EQ(j["ttl_minutes"], 2880);
    EXPECT_EQ(j["replace_all"], true);
  }
  EXPECT_THAT(counts, ElementsAre(3, 3, 4));
  // The request does not set the complete flag. Splitting sets it on the last part only, so the
  // earlier ones are marked as having more to come.
  EXPECT_THAT(complete, ElementsAre(false, false, true));

  pellum::v2019::Req small;
  small.Upserts.push_back({"x", {}});
  auto one = c.EncodeReq(small);
  ASSERT_TRUE(one);
  // A request that fits in one part keeps its own flag, here the default false. An upsert with no
  // criteria leaves that key out rather than sending an empty list.
  EXPECT_THAT(one->parts, ElementsAre(R"({"replace_all":false,"complete":false,"ttl_minutes":0,)"
                                      R"("upserts":[{"value":"x"}]})"));
}

TEST(EnsureDimensionsTest, CreatesOnlyMissing) {
  struct Case {
    std::string listing;
    int status;
    size_t posts;
    std::string log;
  } cases[] = {
      {R"({"customDimensions":[{"name":"tv_src_dns_hostname"},{"name":"tv_dst_dns_hostname"}]})",
       200, 0, "created 0 custom dimensions for this company"},
      {R"({"customDimensions":[{"name":"tv_src_dns_hostname"},{"name":"other"}]})", 200, 1,
       "created 1 custom dimensions for this company"},
      {"{}", 200, 2, "created 2 custom dimensions for this company"},
      {"not json", 200, 0, "failed to ensuring custom dimensions, continuing anyway: json:"},
      {"no", 403, 0, "failed to ensuring custom dimensions, continuing anyway: http error 403: no"},
  };
  // A listing without the "customDimensions" key counts as empty, so both dimensions are created.
  // A listing that cannot be parsed, or an error status, creates none: what exists is then
  // unknown, and the failure is only logged.
  for (const Case& c : cases) {
    Log log;
    testing::FakeApi api;
    api.Answer("/api/internal/customdimensions", {c.status, c.listing});
    EnsureDimensions(api.Root() + "/api/internal/company/1/device/2/tags", "e@x", "tok", log.l);
    const auto requests = api.Requests();
    // The one is the GET of the listing; each missing dimension adds one POST.
    ASSERT_EQ(requests.size(), 1 + c.posts) << c.listing;
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].Path(), "/api/internal/customdimensions");
    EXPECT_EQ(requests[0].Header("User-Agent"), api.Root());
    EXPECT_EQ(log.Count(c.log), 1) << c.listing;
    std::vector<std::string> bodies;
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].Path(), "/api/internal/customdimension");
      bodies.push_back(requests[i].body);
    }
    // The dimensions are created in name order, so the destination comes before the source. The
    // bodies are compared as text, which also fixes the order of their keys.
    if (c.posts == 2) {
      EXPECT_THAT(bodies, ElementsAre(R"({"id":0,"display_name":"Dest Hostname",)"
                                      R"("name":"tv_dst_dns_hostname","type":"string",)"
                                      R"("is_bulk":true,"internal":true})",
                                      R"({"id":0,"display_name":"Source Hostname",)"
                                      R"("name":"tv_src_dns_hostname","type":"string",)"
                                      R"("is_bulk":true,"internal":true})"));
    }
  }
}

// The real resolver asks only the configured server, and only about internal addresses.
TEST(TaggerTest, ResolvesThroughDnsmasq) {
  auto dns = ::test::fakes::Dnsmasq::Start(
      {"--ptr-record=3.2.1.10.in-addr.arpa,Web-1.Corp.Example",
       "--ptr-record=8.8.8.8.in-addr.arpa,dns.example"});
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  Log log;
  testing::FakeApi api;
  TaggerConfig cfg = Config(log, api.Root(), "127.0.0.1:" + std::to_string(dns->port()));
  // The resolver text has no "internal:" marker, so this block is what makes the 10.x addresses
  // internal and the tagger valid.
  cfg.myNetwork = "10.0.0.0/8";
  auto t = NewTagger(cfg);
  ASSERT_TRUE(t) << t.error().What();
  (*t)->sendNewTags({}, {"10.1.2.3", "8.8.8.8", "10.4.4.4"});
  ASSERT_EQ(api.Requests().size(), 2u);
  const auto body = nlohmann::json::parse(api.Requests()[0].body);
  ASSERT_EQ(body["upserts"].size(), 1u);
  EXPECT_EQ(body["upserts"][0]["value"], "web-1.corp.example");
  EXPECT_EQ(body["upserts"][0]["criteria"][0]["addr"][0], "10.1.2.3");
  const std::string queries = dns->Log();
  EXPECT_THAT(queries, HasSubstr("query[PTR] 3.2.1.10.in-addr.arpa"));
  EXPECT_THAT(queries, HasSubstr("query[PTR] 4.4.4.10.in-addr.arpa"));
  // The word "from" follows the name in dnsmasq's query lines, so this looks for a question rather
  // than any other mention of the record.
  EXPECT_THAT(queries, ::testing::Not(HasSubstr("8.8.8.8.in-addr.arpa from")));
}

// A clock moved by hand that knows how many tickers sleep on it.
class StepClock final : public kit::legacy::tick::Clock {
 public:
  time_point Now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  // Each run of the predicate that finds the deadline still ahead notes the current epoch for this
  // sleeper and wakes AwaitSleepers. Because Advance raises the epoch, an entry equal to it proves
  // that the sleeper has looked at the new time and gone back to sleep. Returns true when the
  // deadline is reached, and false when a stop comes first.
  bool SleepUntil(time_point deadline, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    const uint64_t id = next_id_++;
    const bool reached = cv_.wait(lock, stop, [&] {
      if (now_ >= deadline) return true;
      asleep_[id] = epoch_;
      idle_.notify_all();
      return false;
    });
    // Needed on both ways out. After a stop, the last run of the predicate has just noted the
    // current epoch, so an entry left behind would count as a sleeper that no longer exists.
    asleep_.erase(id);
    return reached;
  }
  void Advance(duration d) {
    std::lock_guard lock(mu_);
    now_ += d;
    ++epoch_;
    cv_.notify_all();
  }
  // Waits (at most 20 s) until `n` sleepers have taken in the latest Advance and sleep again.
  bool AwaitSleepers(size_t n) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, std::chrono::seconds(20), [&] {
      size_t current = 0;
      for (const auto& [id, epoch] : asleep_) current += epoch == epoch_;
      // Exactly n, not at least n, so an unexpected extra sleeper makes the wait run out.
      return current == n;
    });
  }

 private:
  std::mutex mu_;
  // The wait that also ends on a stop token exists only in condition_variable_any.
  std::condition_variable_any cv_;
  std::condition_variable_any idle_;
  time_point now_{};
  uint64_t epoch_ = 0, next_id_ = 0;
  std::map<uint64_t, uint64_t> asleep_;  // sleeper -> the epoch it last saw
};

// Polls `done` (at most 20 s).
bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 4000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One more look after the last sleep, so a change during it is not missed.
  return done();
}

// Addresses are numbers with the first octet on top: 0x0A010203 is 10.1.2.3.
zyflow::Record V4Pair(uint32_t src, uint32_t dst) {
  zyflow::Record r = zyflow::NewBVF();
  r->SetIpv4SrcAddr(src);
  r->SetIpv4DstAddr(dst);
  return r;
}

// The tagger drives its ticks from the clock of its config: a check every 20 minutes, the
// first after 5 (the jitter's lowest point), and a forget every `forget` period (2 hours: the
// first after 30 minutes).
struct TickedTagger {
  Log log;
  testing::FakeApi api;
  std::shared_ptr<FakeResolver> resolver = std::make_shared<FakeResolver>();
  // Declared before the tagger, which holds a pointer to it, so it is destroyed after the tagger.
  // The same order keeps the API and the log alive until the task has ended.
  StepClock clock;
  std::unique_ptr<Tagger> tagger;
  std::jthread task;

  explicit TickedTagger(size_t max_seen = kMaxSeenAddresses,
                        std::chrono::hours forget = std::chrono::hours(2)) {
    resolver->names = {{"10.1.2.3", "a."}, {"10.1.2.4", "b."}};
    TaggerConfig cfg = Config(log, api.Root(), "internal:127.0.0.1:53");
    cfg.resolver = resolver;
    cfg.clock = &clock;
    cfg.random = [](int64_t) { return int64_t{0}; };
    cfg.checkPeriod = std::chrono::minutes(20);
    cfg.forgetPeriod = forget;
    cfg.maxSeen = max_seen;
    auto t = NewTagger(cfg);
    // A constructor cannot use a fatal assertion, so a tagger that fails to build ends the test
    // with an exception.
    if (!t) throw std::runtime_error(t.error().What());
    tagger = std::move(*t);
    task = std::jthread([this](std::stop_token s) { tagger->ReadAndShip(s); });
  }
  ~TickedTagger() {
    task.request_stop();
    task.join();
  }
  template <typename... Records>
  void Set(const Records&... records) {
    const zyflow::BVF plain[] = {*records...};
    tagger->Set(plain);
  }
  // Moves the clock on and waits until both tickers have taken it in.
  ::testing::AssertionResult Advance(std::chrono::minutes d) {
    // The two sleepers are the check ticker and the forget ticker. Both being asleep again means
    // that a due tick has been raised, not that the tagger's task has acted on it, so callers go
    // on to poll the log or SeenCount.
    clock.Advance(d);
    if (!clock.AwaitSleepers(2)) return ::testing::AssertionFailure() << "tickers asleep";
    return ::testing::AssertionSuccess();
  }
};

// An address is resolved once per forget period: a second sighting before the forget tick is
// not looked up again, one after it is.
TEST(TaggerTicksTest, ForgetTickLetsAnAddressBeResolvedAgain) {
  TickedTagger t;
  // Both tickers must have set their first deadlines from time zero before the clock moves, or the
  // minutes given below would not match the ticks.
  ASSERT_TRUE(t.clock.AwaitSleepers(2));
  t.Set(V4Pair(0x0A010203, 0x08080808));  // 10.1.2.3 and an external address
  // Set only queues. Waiting for the count makes sure the address is kept before the check tick,
  // which would otherwise find nothing new.
  ASSERT_TRUE(Eventually([&] { return t.tagger->SeenCount() == 1; }));

  ASSERT_TRUE(t.Advance(std::chrono::minutes(5)));  // check at 5 min
  // The 2 is the number of dimensions posted, not of addresses: this tick resolves a single
  // address.
  ASSERT_TRUE(Eventually([&] { return t.log.Count("Updated 2 new host mappings") == 1; }));
  t.Set(V4Pair(0x0A010203, 0x0A010204));  // seen already, and 10.1.2.4
  ASSERT_TRUE(Eventually([&] { return t.tagger->SeenCount() == 2; }));
  ASSERT_TRUE(t.Advance(std::chrono::minutes(20)));  // check at 25 min
  ASSERT_TRUE(Eventually([&] { return t.log.Count("Updated 2 new host mappings") == 2; }));
  EXPECT_THAT(t.resolver->Asked(), ElementsAre("10.1.2.3", "10.1.2.4"));

  ASSERT_TRUE(t.Advance(std::chrono::minutes(5)));  // forget at 30 min
  ASSERT_TRUE(Eventually([&] { return t.log.Count("Forgetting All") == 1; }));
  // The log line alone is not enough. An address queued before the kept ones are gone would be
  // taken for a known one and not resolved again.
  ASSERT_TRUE(Eventually([&] { return t.tagger->SeenCount() == 0; }));
  t.Set(V4Pair(0x0A010203, 0x08080808));
  ASSERT_TRUE(Eventually([&] { return t.tagger->SeenCount() == 1; }));
  ASSERT_TRUE(t.Advance(std::chrono::minutes(15)));  // check at 45 min
  ASSERT_TRUE(Eventually([&] { return t.log.Count("Updated 2 new host mappings") == 3; }));
  EXPECT_THAT(t.resolver->Asked(), ElementsAre("10.1.2.3", "10.1.2.4", "10.1.2.3"));
  // With its quotes the text matches that exact message, once for each check tick at 5, 25 and 45
  // minutes, and leaves out the lines that go on with "for N IPs".
  EXPECT_EQ(t.log.Count("\"m\":\"Sending tags\""), 3);
  EXPECT_EQ(t.log.Count("Forgetting All"), 1);
}

// Only addresses the tagger may resolve are kept, and no more than its bound; the rest wait for
// the next forget.
TEST(TaggerTicksTest, KeepsOnlyInternalAddressesUpToItsBound) {
  const auto v6 = [](const char* text) {
    std::array<uint8_t, 16> b{};
    inet_pton(AF_INET6, text, b.data());
    zyflow::Record r = zyflow::NewBVF();
    r->SetIpv6SrcAddr(b);  // the IPv4 source is 0; the destination has no address at all
    return r;
  };
  // With the default bound all three internal addresses are kept. With a bound of 2 one of them
  // finds no room, which gives one warning. The external ones use up no room in either case.
  const struct {
    size_t bound;
    size_t want_seen;
    int want_warnings;
  } cases[] = {{kMaxSeenAddresses, 3, 0}, {2, 2, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bound);
    TickedTagger t(c.bound);
    // Internal: 10.1.2.3, 192.168.7.7 and fd00::1; external: 8.8.8.8, 2001:4860::8888.
    t.Set(V4Pair(0x0A010203, 0x08080808), V4Pair(0x08080808, 0xC0A80707), v6("fd00::1"),
          v6("2001:4860::8888"));
    ASSERT_TRUE(Eventually([&] { return t.tagger->SeenCount() != 0; }));
    // Read once, without polling, so the whole group must be counted in one step. That is why all
    // four records go into a single Set call; spread over several, a partial count could show
    // here.
    EXPECT_EQ(t.tagger->SeenCount(), c.want_seen);
    EXPECT_EQ(t.log.Count("Keeping 2 addresses already; new ones wait for the next forget"),
              c.want_warnings);
  }
}

// Each check tick starts an upload task; one that has ended is joined at once, so the tagger
// holds no thread for past uploads (a day of ticks would otherwise leave some 73 behind).
TEST(TaggerTicksTest, EndedUploadsAreJoined) {
  // The first forget would come at 25 percent of 24 hours, which is 6 hours, while the loop ends
  // at 5 + 6 * 20 = 125 minutes.
  TickedTagger t(kMaxSeenAddresses, std::chrono::hours(24));  // no forget tick in the 2 hours
  ASSERT_TRUE(t.clock.AwaitSleepers(2));
  ASSERT_TRUE(t.Advance(std::chrono::minutes(5)));
  for (int i = 1; i <= 6; ++i) {
    SCOPED_TRACE(i);
    // No address was ever queued, yet each check tick still starts an upload, which makes the
    // number of these lines a count of the ticks handled.
    ASSERT_TRUE(Eventually([&] { return t.log.Count("Sending tags for 0 IPs") == i; }));
    ASSERT_TRUE(Eventually([&] { return t.tagger->UploadTasks() == 0; }))
        << t.tagger->UploadTasks() << " upload tasks held";
    ASSERT_TRUE(t.Advance(std::chrono::minutes(20)));
  }
}

}  // namespace
}  // namespace zyproxy::tagger
