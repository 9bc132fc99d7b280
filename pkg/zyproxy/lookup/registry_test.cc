/*
 * Exercises the device registry against a fake web API: a test scripts the answers, builds a
 * lookup with an injected clock, random source and limiter time, calls it, and then checks the
 * result, the requests the fake recorded, the log lines and the counters. The fixture owns the
 * service, the log and the lookup, and a test puts its script and settings in place before the
 * lookup asks for anything. Rate limits and poll ticks run on time the tests control, while waits
 * for threads and servers are bounded and use real time. Teardown scans the whole log for two
 * secret values, so every fixture test is a leak check as well.
 */
#include "pkg/zyproxy/lookup/registry.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "test/fakes/dnsmasq.h"
#include "test/fakes/fake_service.h"

namespace zyproxy::lookup {
namespace {

using kit::legacy::tick::FakeClock;
using test::fakes::FakeService;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// TearDown searches the log for both of these values. The token reaches the lookup as the API
// password, the agent password and the identity's token; the community string comes in through the
// device records, so leaks of settings and of answers are both noticed.
constexpr char kToken[] = "s3cret-token";
constexpr char kCommunity[] = "c0mmunity";

// A record the registry accepts as it stands; tests break or change one field at a time. The JSON
// types matter: the company id and sample rate are text, while max_flow_rate and the plan's id are
// numbers, and a text max_flow_rate is refused.
nlohmann::json Record(std::string id, std::string ip, std::string name = "edge") {
  return {{"id", id},
          {"company_id", "5"},
          {"device_name", name},
          {"device_sample_rate", "100"},
          {"device_snmp_community", kCommunity},
          {"custom_columns", "APP=3"},
          {"sending_ips", {ip}},
          {"max_flow_rate", 2000},
          {"plan", {{"id", 11}}},
          {"updated_date", "2026-12-01T10:00:00Z"}};
}

// One entry for the script's "routes" list, which gives a method and path a fixed answer in place
// of the one made from the scripted devices.
nlohmann::json Route(std::string method, std::string path, nlohmann::json responses) {
  return {{"method", method}, {"path", path}, {"responses", responses}};
}

// Answers from a table; counts the questions.
class FakeResolver final : public AddrResolver {
 public:
  // Answers by address. A value may itself be a failure, which is handed back unchanged.
  std::map<std::string, platform::Result<std::vector<std::string>>> answers;
  // Raised before the table is searched, so failed questions count too.
  int asked = 0;
  platform::Result<std::vector<std::string>> LookupAddr(std::stop_token, std::string_view address,
                                                        std::chrono::milliseconds) override {
    ++asked;
    auto it = answers.find(std::string(address));
    // An address without an entry fails, so a test that leaves the table empty gets the fallback
    // name "zyproxy-auto-" plus the address for its created devices.
    if (it == answers.end()) return platform::Fail("no such host");
    return it->second;
  }
};

// A clock that moves on by `step` each time it is read.
class SteppingClock final : public kit::legacy::tick::Clock {
 public:
  // With a step of 200 s the readings are 0, 200, 400 and so on: the value before the step is
  // returned, so the first reading is the clock's zero.
  explicit SteppingClock(duration step) : step_(step) {}
  time_point Now() override {
    auto t = now_;
    now_ += step_;
    return t;
  }
  // Returns at once and leaves the time where it is; the result is false only once a stop has been
  // requested.
  bool SleepUntil(time_point, std::stop_token stop) override { return !stop.stop_requested(); }

 private:
  time_point now_{};
  duration step_;
};

// Fixture with a fresh fake service and log for each test. Building the lookup is left to the
// test, since its settings and dependencies are read at that point.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeService::Start(FakeService::Kind::kWebApi);
    ASSERT_TRUE(s) << s.error().What();
    fake_ = std::move(*s);
    // The prefix is part of the base address, so the paths the fake records start with
    // /api/internal.
    base_ = fake_->BaseUrl() + "/api/internal";
  }
  void TearDown() override {
    // The lookup is unregistered before it is destroyed. Tests that build several lookups in a
    // loop do the same pair of steps themselves and leave the pointer null, hence the check. The
    // log is scanned afterwards, so lines written during shutdown are covered too.
    if (lookup_) lookup_->Unregister();
    lookup_.reset();
    // No secret in any line: not in messages, not in fields.
    for (const auto& l : log_.lines) {
      for (const char* secret : {kToken, kCommunity}) {
        EXPECT_THAT(l.message, Not(HasSubstr(secret)));
        for (const auto& f : l.fields) EXPECT_THAT(f.value, Not(HasSubstr(secret))) << l.message;
      }
    }
  }

  // Settings for a plain lookup: no site, no remap file and no auto-creation. A test switches on
  // what it needs before calling Build.
  LookupSettings Settings() {
    LookupSettings s;
    s.api_url = base_;
    s.api_email = "ops@example.com";
    s.api_password = kToken;
    s.agent.pass = kToken;
    s.agent.email = "ops@example.com";
    s.agent.orig_api = base_;
    s.agent.program = "/usr/bin/zyproxy";
    s.agent.environment = [] { return std::vector<std::string>{"PATH=/usr/bin"}; };
    return s;
  }
  // Dependencies that make timing repeatable. The clock is passed by pointer to the fixture's own,
  // so advancing clock_ later is seen by a lookup already built.
  LookupDeps Deps() {
    LookupDeps d;
    d.identity = ApiIdentity{"ops@example.com", kToken, "collector-1", "1.2.3",
                             [] { return std::string(); }};
    d.clock = &clock_;
    // Zero is the lowest jitter, which puts the first poll exactly 5 minutes after the start.
    d.random = [](int64_t) { return int64_t{0}; };
    // Reads the member at each call instead of copying its value, so a test can add time after
    // Build and have the limiters refill.
    d.limiter_now = [this] { return limiter_now_; };
    return d;
  }
  // Puts the new lookup in lookup_. Tests that build more than once unregister and reset the
  // former one first.
  void Build(LookupSettings s, LookupDeps d) {
    auto l = NewAgentLookup(log_, std::move(s), std::move(d));
    ASSERT_TRUE(l) << l.error().What();
    lookup_ = std::move(*l);
  }
  // Both the level and the full message text have to match; fields are not compared.
  bool Logged(util::LogLevel level, std::string_view msg) const {
    for (const auto& l : log_.lines)
      if (l.level == level && l.message == msg) return true;
    return false;
  }
  // Gives the first line with exactly this message, or null. The pointer leads into the log's own
  // lines, not to a copy.
  const util::RecordingLog::Line* Line(std::string_view msg) const {
    for (const auto& l : log_.lines)
      if (l.message == msg) return &l;
    return nullptr;
  }
  static std::string Field(const util::RecordingLog::Line& l, std::string_view key) {
    for (const auto& f : l.fields)
      if (f.key == key) return f.value;
    // A missing field yields this marker, so a comparison fails with a readable value instead of
    // needing a null check at each use.
    return "<none>";
  }
  // Requests in the order the fake recorded them, as "METHOD path". The query string is held apart
  // from the path and does not appear here.
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const auto& r : fake_->Requests()) out.push_back(r.method + " " + r.path);
    return out;
  }
  // Waits (bounded) until `pred` holds.
  static bool Eventually(const std::function<bool()>& pred) {
    // Up to 1000 tries 10 ms apart, so about 10 seconds of real time, and then one last try. The
    // fake clock has no part in it.
    for (int i = 0; i < 1000; ++i) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
  }

  std::unique_ptr<FakeService> fake_;
  std::string base_;
  util::RecordingLog log_;
  FakeClock clock_;
  // Stands still unless a test adds to it. However long a loop really takes, a token bucket gets
  // no refill during it, which is what makes the exact counts below possible.
  platform::rate::TokenBucket::Clock::time_point limiter_now_{};
  // Declared last so that it is destroyed first: it was given the log, the clock and a callback
  // that reads limiter_now_.
  std::unique_ptr<AgentLookup> lookup_;
};

// A site id other than 0 puts /site/7 into the path. The known device costs one request and the
// unknown one two, because a 404 is tried a second time before it is believed.
TEST_F(RegistryTest, SitePathAndA404AskedTwice) {
  fake_->SetScript({{"devices", {Record("42", "127.0.0.3")}}});
  LookupSettings s = Settings();
  s.site_id = 7;
  Build(s, Deps());
  auto d = lookup_->GetDeviceByIP("127.0.0.3");
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ((*d)->DeviceID(), 42);
  EXPECT_EQ((*d)->CompanyID(), 5);
  auto missing = lookup_->GetDeviceByIP("127.0.0.4");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  EXPECT_THAT(Paths(), ElementsAre("GET /api/internal/site/7/device/127.0.0.3",
                                   "GET /api/internal/site/7/device/127.0.0.4",
                                   "GET /api/internal/site/7/device/127.0.0.4"));
  EXPECT_EQ(fake_->Requests()[0].Header("User-Agent"), "Tarvex: 1.2.3: 127.0.0.3 AGENT");
  const auto* warn = Line("AgentLookup: unknown (or misconfigured?) device");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(Field(*warn, "url"), base_ + "/site/7/device/127.0.0.4");
  EXPECT_EQ(Field(*warn, "prefix"), kLogPrefix);
  // Devices are stored under their id as text, along with the address they were looked up by,
  // which the later re-read for a changed device depends on.
  StoredDevice stored = lookup_->RetrieveDevice("42");
  EXPECT_EQ(stored.lookup_address, "127.0.0.3");
  EXPECT_EQ(stored.device_name, "edge");
  EXPECT_EQ(stored.launch_spec_hash.size(), 64u);
  // An id that was never stored gives an empty record with device id 0, not an error, so callers
  // have to test the id.
  EXPECT_EQ(lookup_->RetrieveDevice("43").device_id, 0);
}

// Each of the three records breaks one rule, and the exact error text shows which stage refused
// it.
TEST_F(RegistryTest, RecordsTheRegistryRefuses) {
  auto no_cols = Record("50", "127.0.0.50");
  // A single space counts as no custom columns at all, the same as an empty text.
  no_cols["custom_columns"] = " ";
  auto no_rate = Record("51", "127.0.0.51");
  no_rate["device_sample_rate"] = "";
  auto bad_type = Record("52", "127.0.0.52");
  // The right number in the wrong JSON type: it is refused, not converted.
  bad_type["max_flow_rate"] = "2000";
  fake_->SetScript({{"devices", {no_cols, no_rate, bad_type}}});
  Build(Settings(), Deps());
  // The first two records parse and fail in normalization, so their errors name the address and
  // the client id made of company, name and device id, such as 5:edge:50. The third fails while
  // the answer is parsed, before there is a device to name, so its error stands alone.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.50",
       "failed to normalize sending device 127.0.0.50: 5:edge:50 has no custom columns: \" \""},
      {"127.0.0.51",
       "failed to normalize sending device 127.0.0.51: 5:edge:51 has an invalid sample rate \"\" "
       "(want a whole number above 0)"},
      {"127.0.0.52", "\"max_flow_rate\" is not an integer"},
  };
  for (const auto& [ip, error] : cases) {
    auto d = lookup_->GetDeviceByIP(ip);
    ASSERT_FALSE(d) << ip;
    EXPECT_EQ(d.error().What(), error);
  }
  // The refusal of a bad sample rate is logged where it happens, and nothing is stored.
  EXPECT_TRUE(Logged(util::LogLevel::kError,
                     "refusing device: 5:edge:51 has an invalid sample rate \"\" (want a whole "
                     "number above 0)"));
  EXPECT_TRUE(Logged(util::LogLevel::kError, "failed unmarshalling response"));
  EXPECT_EQ(lookup_->RetrieveDevice("51").device_id, 0);
}

TEST_F(RegistryTest, RemappedAddressIsLookedUpAndStored) {
  // The process id in the name keeps test processes running side by side from sharing the file.
  const std::string path =
      (std::filesystem::temp_directory_path() / ("remap." + std::to_string(getpid()))).string();
  // The stream is a temporary, destroyed at the end of this statement, so the content is flushed
  // and the file closed before Build uses it.
  std::ofstream(path) << R"({"devices":[{"old":"10.0.0.1","new":"127.0.0.3"}]})";
  fake_->SetScript({{"devices", {Record("42", "127.0.0.3")}}});
  LookupSettings s = Settings();
  s.remap_file = path;
  Build(s, Deps());
  auto d = lookup_->GetDeviceByIP("10.0.0.1");
  // Removed before the assertions, because a failed ASSERT leaves the test at once and would leave
  // the file behind.
  std::filesystem::remove(path);
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ((*d)->sending(), "127.0.0.3");
  EXPECT_THAT(Paths(), ElementsAre("GET /api/internal/device/127.0.0.3"));
  EXPECT_EQ(lookup_->RetrieveDevice("42").lookup_address, "127.0.0.3");
}

// Sixty creations pass at one frozen moment and the next is refused. The lookup budget does not
// interfere: 61 unknown addresses at two GET requests each make 122, below its burst of 200.
TEST_F(RegistryTest, AutoCreationRateLimit) {
  // These fields go into the record the fake answers a creation with. Without custom columns the
  // new device would be refused in normalization.
  fake_->SetScript({{"create_defaults", {{"company_id", "5"}, {"custom_columns", "APP=3"}}}});
  LookupSettings s = Settings();
  s.agent.auto_create_devices = true;
  s.agent.auto_create_plan_id = 11;
  s.agent.auto_create_sample_rate = 100;
  LookupDeps d = Deps();
  auto resolver = std::make_unique<FakeResolver>();
  // Ownership of the resolver moves into the lookup below; this pointer is kept to read the count
  // and is good only while the lookup lives.
  FakeResolver* r = resolver.get();
  d.resolver = std::move(resolver);
  Build(s, std::move(d));
  for (int i = 1; i <= 60; ++i) {
    auto dev = lookup_->GetDeviceByIP("10.0.1." + std::to_string(i));
    ASSERT_TRUE(dev) << i << ": " << dev.error().What();
  }
  auto limited = lookup_->GetDeviceByIP("10.0.1.61");
  ASSERT_FALSE(limited);
  EXPECT_TRUE(limited.error().Is(kNotFound));
  const auto* warn = Line("auto-create rate limited, deferring to failer");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(warn->level, util::LogLevel::kWarn);
  EXPECT_EQ(Field(*warn, "ip"), "10.0.1.61");
  ASSERT_NE(lookup_->auto_create_rate_limited(), nullptr);
  EXPECT_EQ(lookup_->auto_create_rate_limited()->Count(), 1);
  // The refused address never reached the resolver: the rate is checked before the reverse name is
  // asked for, so a flood costs no DNS queries beyond the limit.
  EXPECT_EQ(r->asked, 60);
  // A second later one more creation is allowed.
  limiter_now_ += std::chrono::seconds(1);
  auto later = lookup_->GetDeviceByIP("10.0.1.61");
  ASSERT_TRUE(later) << later.error().What();
  EXPECT_EQ((*later)->DeviceName(), "zyproxy-auto-10.0.1.61");
}

// One datagram each from 500 spoofed sources the web API does not know: the web API is asked
// no more requests than the budget holds (two attempts each), the rest are deferred and
// counted, and the lines they set off go out once of a kind. A moment later the budget has room
// for a deferred source again.
TEST_F(RegistryTest, SpoofedSourcesStayWithinTheLookupBudget) {
  // The numbers expected below rest on these two constants. At two requests per unknown source, a
  // burst of 200 serves 100 sources and leaves 400 of the 500 deferred.
  EXPECT_EQ(kLookupBurst, 200);
  EXPECT_EQ(kLookupRate, 20);
  LookupDeps d = Deps();
  const auto log_time = platform::zlog::Throttle::Clock::time_point{};
  // With the log time frozen, no throttle interval ever ends, so a repeated line of the same kind
  // can go out only once.
  d.log_now = [log_time] { return log_time; };
  Build(Settings(), std::move(d));
  // Taken after Build, so lines written during construction are not counted.
  const size_t lines_before = log_.Size();
  int not_found = 0, deferred = 0;
  for (int i = 0; i < 500; ++i) {
    auto got =
        lookup_->GetDeviceByIP("10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250));
    ASSERT_FALSE(got);
    // Each comparison adds 0 or 1. The two kinds are told apart because a deferred source has not
    // been found missing: nobody asked about it.
    not_found += got.error().Is(kNotFound);
    deferred += got.error().Is(kLookupDeferred);
  }
  EXPECT_EQ(not_found, 100);
  EXPECT_EQ(deferred, 400);
  EXPECT_EQ(lookup_->lookups_deferred().Count(), 400);
  EXPECT_EQ(fake_->Requests().size(), 200u);
  const size_t lines = log_.Size() - lines_before;
  EXPECT_LE(lines, 100u);
  EXPECT_EQ(lines, 3u);                            // a 404, an unknown device, a deferral
  // 0.1 s at 20 requests a second gives back 2, just enough for the two attempts of one unknown
  // source.
  limiter_now_ += std::chrono::milliseconds(100);  // two more requests
  // The last address of the loop, which had been deferred: a deferral is not remembered as an
  // answer.
  auto again = lookup_->GetDeviceByIP("10.9.1.249");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kNotFound));
  EXPECT_EQ(fake_->Requests().size(), 202u);
}

// The budget counts requests, not lookups: a known device costs one, an unknown one two (its
// 404 asked twice). A lookup takes room for both attempts at its first request and gives back
// what it did not use: one that finds room for one request only asks nothing and is deferred, so
// that lookups running at once never end each other's with its first answer.
TEST_F(RegistryTest, TheLookupBudgetIsSpentPerRequest) {
  struct Step {
    const char* address;
    // Points at the kind itself, so that the loop can tell a deferral by comparing addresses.
    const platform::ErrorKind* error;  // none: found
    size_t requests;                   // made so far
  };
  struct Case {
    const char* name;
    int burst;
    std::vector<Step> steps;
  };
  // Traced for a burst of 5: the known device takes 2 and returns 1, leaving 4; two unknown ones
  // leave 2 and then 0; the last is deferred. For a burst of 4: the unknown one leaves 2, the
  // known one takes 2 and returns 1, and with 1 left both further lookups are deferred, even the
  // known device that would have needed just one request.
  const Case cases[] = {
      {"exact",
       5,
       {{"127.0.0.3", nullptr, 1},
        {"10.0.0.1", &kNotFound, 3},
        {"10.0.0.2", &kNotFound, 5},
        {"127.0.0.3", &kLookupDeferred, 5}}},
      {"room for one request only",
       4,
       {{"10.0.0.1", &kNotFound, 2},
        {"127.0.0.3", nullptr, 3},
        {"10.0.0.2", &kLookupDeferred, 3},
        {"127.0.0.3", &kLookupDeferred, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->SetScript({{"devices", {Record("42", "127.0.0.3")}}});
    // The fake service outlives the single case, so requests are counted from here. The deferral
    // counter is read as a difference for the same reason.
    const size_t before = fake_->Requests().size();
    LookupSettings s = Settings();
    s.lookup_burst = c.burst;
    // The limiter time does not move between cases; each case gets its full budget from the new
    // lookup.
    Build(s, Deps());
    const int64_t deferred_before = lookup_->lookups_deferred().Count();
    int deferred = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.address);
      auto got = lookup_->GetDeviceByIP(step.address);
      if (step.error == nullptr) {
        ASSERT_TRUE(got) << got.error().What();
        EXPECT_EQ((*got)->DeviceID(), 42);
      } else {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().Is(*step.error)) << got.error().What();
        // Deferrals are tallied from the table itself, so a new step needs no separate expected
        // total.
        deferred += step.error == &kLookupDeferred;
      }
      EXPECT_EQ(fake_->Requests().size() - before, step.requests);
    }
    EXPECT_EQ(lookup_->lookups_deferred().Count() - deferred_before, deferred);
    // The lookup has to be gone before the next case builds another; TearDown deals only with one
    // left over.
    lookup_->Unregister();
    lookup_.reset();
  }
}

// The registry's requests end when their caller stops them, while the web API has not answered:
// a new source's lookup (the forwarder closing), and the poll's re-read and changed-devices query
// (the proxy closing). A caller stopped before asks nothing.
TEST_F(RegistryTest, StoppedRequestsEndWithoutTheAnswer) {
  using Call = std::function<platform::Status(AgentLookup&, std::stop_token)>;
  struct Case {
    const char* name;
    const char* method;
    const char* path;
    Call call;
  };
  const Case cases[] = {
      {"new source", "GET", "/api/internal/device/10.0.0.1",
       [](AgentLookup& l, std::stop_token stop) -> platform::Status {
         auto r = l.GetDeviceByIP("10.0.0.1", stop);
         if (!r) return platform::Fail(r.error());
         return platform::Ok();
       }},
      {"re-read", "GET", "/api/internal/device/10.0.0.1",
       [](AgentLookup& l, std::stop_token stop) -> platform::Status {
         auto r = l.RefetchDevice("10.0.0.1", stop);
         if (!r) return platform::Fail(r.error());
         return platform::Ok();
       }},
      {"changed devices", "POST", "/api/internal/devices/changedById*",
       [](AgentLookup& l, std::stop_token stop) -> platform::Status {
         auto r = l.QueryChangedDevices({"42"}, InitialSince(), stop);
         if (!r) return platform::Fail(r.error());
         return platform::Ok();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer is held back for 30 s, longer than the 10 s wait below. A call that returns
    // within the wait must have been ended by the stop, not by its answer.
    fake_->SetScript(
        {{"routes",
          {Route(c.method, c.path, {{{"status", 200}, {"body", "{}"}, {"delay_ms", 30000}}})}}});
    const size_t before = fake_->Requests().size();
    Build(Settings(), Deps());
    std::stop_source stop;
    // The call blocks until its request ends, so it runs on another thread while this one requests
    // the stop.
    auto got = std::async(std::launch::async, [&] { return c.call(*lookup_, stop.get_token()); });
    // Waits until the fake has recorded the request. A stop sent earlier could be seen before
    // anything was asked, which is the other path, checked at the end of the loop.
    ASSERT_TRUE(Eventually([&] { return fake_->Requests().size() == before + 1; }));
    stop.request_stop();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto answer = got.get();
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().What(), HasSubstr("context canceled"));
    // The stop source stays stopped, so this second call starts with a stop already requested: it
    // fails, and the request count does not move.
    EXPECT_FALSE(c.call(*lookup_, stop.get_token()));
    EXPECT_EQ(fake_->Requests().size(), before + 1);
    lookup_->Unregister();
    lookup_.reset();
  }
}

// Devices auto-created over the process's life are bounded: past the bound no creation is asked
// for, each refusal is counted and the line about it goes out once an interval.
TEST_F(RegistryTest, AutoCreationLifetimeBound) {
  EXPECT_EQ(kMaxAutoCreatedDevices, 1000);
  fake_->SetScript({{"create_defaults", {{"company_id", "5"}, {"custom_columns", "APP=3"}}}});
  LookupSettings s = Settings();
  s.agent.auto_create_devices = true;
  s.agent.auto_create_plan_id = 11;
  s.agent.auto_create_sample_rate = 100;
  // A bound of 3 replaces the default of 1000 and lies well below the 60 creations the rate limit
  // lets through at once, so the refusals here come from the lifetime bound alone.
  s.max_auto_created = 3;
  LookupDeps d = Deps();
  d.resolver = std::make_unique<FakeResolver>();
  const auto log_time = platform::zlog::Throttle::Clock::time_point{};
  // Frozen, so the three refusals fall into one throttle interval.
  d.log_now = [log_time] { return log_time; };
  Build(s, std::move(d));
  for (int i = 1; i <= 3; ++i) {
    auto dev = lookup_->GetDeviceByIP("10.0.2." + std::to_string(i));
    ASSERT_TRUE(dev) << i << ": " << dev.error().What();
  }
  for (int i = 4; i <= 6; ++i) {
    auto refused = lookup_->GetDeviceByIP("10.0.2." + std::to_string(i));
    ASSERT_FALSE(refused);
    // A refused creation looks like any unknown device to the caller; only the counter and the log
    // tell the reason.
    EXPECT_TRUE(refused.error().Is(kNotFound));
  }
  // A creation is the only POST in this test, so this counts the creations actually asked for.
  size_t posts = 0;
  for (const auto& r : fake_->Requests()) posts += r.method == "POST";
  EXPECT_EQ(posts, 3u);
  ASSERT_NE(lookup_->auto_create_limit_reached(), nullptr);
  // Three refusals are counted although the line below goes out once: the throttle limits the log,
  // not the counter.
  EXPECT_EQ(lookup_->auto_create_limit_reached()->Count(), 3);
  size_t reached = 0;
  for (const auto& l : log_.lines) {
    reached += l.message == "auto-create: device limit reached, no more devices are created";
  }
  EXPECT_EQ(reached, 1u);
  const auto* line = Line("auto-create: device limit reached, no more devices are created");
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(Field(*line, "max_devices"), "3");
  EXPECT_EQ(line->level, util::LogLevel::kWarn);
}

// Shows which PTR answers become a device name and which fall back to a name made from the
// address.
TEST_F(RegistryTest, ReverseNames) {
  struct Case {
    std::string address;
    platform::Result<std::vector<std::string>> answer;
    std::string want;
  };
  // The first name is taken, its closing dot dropped and its letters lowered: "Edge-7.Example."
  // becomes edge-7.example. The fallback is used for a name that is empty once the dot is gone, an
  // empty list, a failed lookup, and a name with a colon, which also separates the parts of a
  // client id, or a NUL byte. The explicit length 3 keeps that NUL; without it the text would end
  // after "a".
  const Case cases[] = {
      {"10.0.0.1", std::vector<std::string>{"Edge-7.Example.", "other."}, "edge-7.example"},
      {"10.0.0.2", std::vector<std::string>{"plain"}, "plain"},
      {"10.0.0.3", std::vector<std::string>{"."}, "zyproxy-auto-10.0.0.3"},
      {"10.0.0.4", std::vector<std::string>{}, "zyproxy-auto-10.0.0.4"},
      {"10.0.0.5", platform::Fail("lookup failed"), "zyproxy-auto-10.0.0.5"},
      {"10.0.0.6", std::vector<std::string>{"evil:99."}, "zyproxy-auto-10.0.0.6"},
      {"10.0.0.7", std::vector<std::string>{std::string("a\0b", 3)}, "zyproxy-auto-10.0.0.7"},
  };
  fake_->SetScript({{"create_defaults", {{"company_id", "5"}, {"custom_columns", "APP=3"}}}});
  LookupSettings s = Settings();
  s.agent.auto_create_devices = true;
  LookupDeps d = Deps();
  auto resolver = std::make_unique<FakeResolver>();
  for (const auto& c : cases) resolver->answers.emplace(c.address, c.answer);
  d.resolver = std::move(resolver);
  Build(s, std::move(d));
  for (const auto& c : cases) {
    // Called directly, without the lookup that normally comes first, so only the creation and its
    // naming are tested.
    auto created = lookup_->CreateDevice(c.address);
    ASSERT_TRUE(created) << created.error().What();
    EXPECT_EQ(created->device_name, c.want) << c.address;
  }
}

// Uses a real DNS server in place of the fake resolver, which covers the resolver made from the
// auto_create_dns setting, and pins the creation request to the byte.
TEST_F(RegistryTest, AutoCreatedDeviceBodyAndReverseNameFromADnsServer) {
  // A PTR name has the octets reversed, so this record belongs to 127.0.0.9.
  auto dns = ::test::fakes::Dnsmasq::Start({"--ptr-record=9.0.0.127.in-addr.arpa,Edge-7.Example."});
  ASSERT_NE(dns, nullptr);
  const std::string server = "127.0.0.1:" + std::to_string(dns->port());
  // Wait (bounded) until the server answers.
  auto probe = NewServerResolver(server);
  ASSERT_TRUE(probe) << probe.error().What();
  ASSERT_TRUE(Eventually([&] {
    return (*probe)->LookupAddr({}, "127.0.0.9", std::chrono::milliseconds(500)).has_value();
  }));

  fake_->SetScript({{"create_defaults", {{"company_id", "5"}, {"custom_columns", "APP=3"}}}});
  LookupSettings s = Settings();
  s.site_id = 7;
  s.agent.auto_create_devices = true;
  s.agent.auto_create_plan_id = 11;
  s.agent.auto_create_sample_rate = 100;
  s.agent.auto_create_dns = server;
  Build(s, Deps());
  EXPECT_TRUE(Logged(util::LogLevel::kInfo, "auto-create: using custom DNS resolver for rDNS"));
  auto d = lookup_->GetDeviceByIP("127.0.0.9");
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ((*d)->DeviceName(), "edge-7.example");
  // The id the fake gave the created record, which shows that the device handed out comes from the
  // answer to the POST.
  EXPECT_EQ((*d)->DeviceID(), 1000);

  auto reqs = fake_->Requests();
  // Two GET requests for the 404 asked twice, then the creation, which is why index 2 is the one
  // examined.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "POST");
  // Unlike a lookup, a creation has no site in its path; the site id travels in the body.
  EXPECT_EQ(reqs[2].path, "/api/internal/device");
  EXPECT_EQ(reqs[2].Header("User-Agent"), "Tarvex: 1.2.3: create-device/127.0.0.9 AGENT");
  // Compared as text, so the order of the keys and their types count: plan_id is a number, while
  // site_id and device_sample_rate are text.
  EXPECT_EQ(reqs[2].body,
            R"({"device":{"device_name":"edge-7.example","device_subtype":"router",)"
            R"("device_description":"Auto-created by zyproxy for 127.0.0.9","site_id":"7",)"
            R"("plan_id":11,"device_sample_rate":"100","sending_ips":["127.0.0.9"],)"
            R"("minimize_snmp":false,"device_bgp_type":"none"}})");
  const auto* created = Line("auto-created device");
  ASSERT_NE(created, nullptr);
  EXPECT_EQ(Field(*created, "name"), "edge-7.example");

  // No PTR record: the fallback name.
  auto other = lookup_->GetDeviceByIP("127.0.0.10");
  ASSERT_TRUE(other) << other.error().What();
  EXPECT_EQ((*other)->DeviceName(), "zyproxy-auto-127.0.0.10");
}

// A created record passes through the same normalization as a fetched one. The creation itself
// succeeds and its POST is the last request, but the caller gets an error instead of a device that
// lacks custom columns.
TEST_F(RegistryTest, CreatedRecordWithoutCustomColumnsIsNotHandedOut) {
  fake_->SetScript({{"create_defaults", {{"company_id", "5"}}}});
  LookupSettings s = Settings();
  s.agent.auto_create_devices = true;
  s.agent.auto_create_sample_rate = 10;
  LookupDeps d = Deps();
  d.resolver = std::make_unique<FakeResolver>();
  Build(s, std::move(d));
  auto dev = lookup_->GetDeviceByIP("10.0.0.8");
  ASSERT_FALSE(dev);
  EXPECT_EQ(dev.error().What(),
            "failed to normalize sending device 10.0.0.8: 5:zyproxy-auto-10.0.0.8:1000 has no "
            "custom columns: \"\"");
  EXPECT_EQ(Paths().back(), "POST /api/internal/device");
}

TEST_F(RegistryTest, DeviceListForTheBootstrap) {
  fake_->SetScript({{"devices", {Record("12", "10.0.0.12"), Record("14", "10.0.0.14")}}});
  // The bootstrap list works with its own client and Api, with no registry built.
  auto client = NewHttpClient("", std::chrono::seconds(5), log_);
  ASSERT_TRUE(client);
  Api api(*client, *Deps().identity, log_);

  // The text "0" asks for the whole list. The result has two layers: the outer one holds an error,
  // the inner one is empty when there is no list to give.
  auto all = GetAllDevicesInfo(api, base_, "0", 0, log_);
  ASSERT_TRUE(all) << all.error().What();
  ASSERT_TRUE(*all);
  EXPECT_EQ((*all)->size(), 2u);
  // Ten ids are served with one request for the whole list, while two ids below cost a request
  // each, plus a second attempt for the one that answers 404.
  auto ten = GetAllDevicesInfo(api, base_, "1,2,3,4,5,6,7,8,9,10", 0, log_);
  ASSERT_TRUE(ten && *ten);
  // Id 13 is unknown: it is skipped with a warning and the rest is still returned, so the result
  // may be shorter than the ids asked for.
  auto two = GetAllDevicesInfo(api, base_, "12,13", 3, log_);
  ASSERT_TRUE(two && *two);
  ASSERT_EQ((*two)->size(), 1u);
  EXPECT_EQ((**two)[0].device_id_base, "12");
  EXPECT_THAT(Paths(), ElementsAre("GET /api/internal/devices", "GET /api/internal/devices",
                                   "GET /api/internal/site/3/device/12",
                                   "GET /api/internal/site/3/device/13",
                                   "GET /api/internal/site/3/device/13"));
  EXPECT_TRUE(Logged(util::LogLevel::kWarn,
                     "skipping unknown device ID (check for ID typo and existence in portal)"));

  // With an empty script the fake knows no devices. That is no error: the outer result succeeds
  // and the inner one is empty.
  fake_->SetScript(nlohmann::json::object());
  auto empty = GetAllDevicesInfo(api, base_, "0", 0, log_);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  // Listed ids none of which is known give no list either.
  auto unknown = GetAllDevicesInfo(api, base_, "12,13", 0, log_);
  ASSERT_TRUE(unknown) << unknown.error().What();
  EXPECT_FALSE(*unknown);
  fake_->SetScript(
      {{"routes", {Route("GET", "/api/internal/devices", {{{"status", 200}, {"body", "[1]"}}})}}});
  // A list holding a number where a device should be is an error, in contrast to the empty list
  // above.
  auto bad = GetAllDevicesInfo(api, base_, "0", 0, log_);
  EXPECT_FALSE(bad);
  EXPECT_TRUE(Logged(util::LogLevel::kError, "Launcher: Error unmarshalling response"));
}

// Each malformed or failed answer has its own message, so the log tells which part of the reply
// was wrong.
TEST_F(RegistryTest, ChangeAnswersThatFail) {
  Build(Settings(), Deps());
  // Every error starts with this address. The colons in the time are percent-encoded because it is
  // a query value.
  const std::string url = base_ + "/devices/changedById?since=2014-01-01T00%3A00%3A00Z";
  // An HTTP failure is reported as "retrieve changed devices failure" with its status and body; a
  // body that arrived but cannot be used is an "unmarshal response failure". One entry of the
  // wrong type is enough to refuse the whole answer.
  const std::pair<nlohmann::json, std::string> cases[] = {
      {{{"status", 500}, {"body", "down"}},
       url + "| retrieve changed devices failure: HTTP error: status code 500 (down)"},
      {{{"status", 200}, {"body", "{"}}, url + "| unmarshal response failure: invalid JSON"},
      {{{"status", 200}, {"body", R"({"updated": []})"}},
       url + "| unmarshal response failure: \"updated\" is not an object"},
      {{{"status", 200}, {"body", R"({"updated": {"1": 5}})"}},
       url + "| unmarshal response failure: \"updated\" holds a time that is no text"},
      {{{"status", 200}, {"body", R"({"updated": {"1": "soon"}})"}},
       url + "| unmarshal response failure: \"updated\" holds a bad time: parsing time "
             "\"soon\" as \"2006-01-02T15:04:05Z07:00\": cannot parse date and time"},
      {{{"status", 200}, {"body", R"({"notfound": [1]})"}},
       url + "| unmarshal response failure: \"notfound\" holds an id that is no text"},
      {{{"status", 200}, {"body", R"({"notfound": "1"})"}},
       url + "| unmarshal response failure: \"notfound\" is not a list"},
      {{{"status", 200}, {"body", "[]"}},
       url + "| unmarshal response failure: answer is not an object"},
  };
  for (const auto& [answer, error] : cases) {
    // One answer in a list (a braced single json is a copy to clang, a list to g++).
    const nlohmann::json answers = nlohmann::json::array({answer});
    fake_->SetScript({{"routes", {Route("POST", "/api/internal/devices/changedById", answers)}}});
    auto q = lookup_->QueryChangedDevices({"1"}, InitialSince());
    ASSERT_FALSE(q) << answer.dump();
    EXPECT_EQ(q.error().What(), error);
  }
  // Both "updated" and "notfound" may be absent: an empty object is a valid answer that says
  // nothing has changed.
  fake_->SetScript({{"routes",
                     {Route("POST", "/api/internal/devices/changedById",
                            {{{"status", 200}, {"body", "{}"}}})}}});
  auto empty = lookup_->QueryChangedDevices({"1"}, InitialSince());
  ASSERT_TRUE(empty && empty->answer);
  EXPECT_TRUE(empty->answer->updated.empty() && empty->answer->notfound.empty());
}

TEST(ResolverHostPortTest, Forms) {
  // A missing port becomes 53. "::1" has several colons and so is read as a bare IPv6 address, not
  // as host and port; it gains brackets so that the port can be told apart. Input that already has
  // brackets keeps them.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:5353", "127.0.0.1:5353"},
      {"127.0.0.1", "127.0.0.1:53"},
      {"dns.example", "dns.example:53"},
      {"dns.example:54", "dns.example:54"},
      {"::1", "[::1]:53"},
      {"[::1]:5353", "[::1]:5353"},
      {"[fe80::1]", "[fe80::1]:53"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ResolverHostPort(in), want) << in;
}

TEST(FormatSinceTest, Forms) {
  using namespace std::chrono;
  EXPECT_EQ(FormatSince(InitialSince()), "2014-01-01T00:00:00Z");
  // Fractions are cut to whole milliseconds, not rounded, and lose their closing zeros: 1999
  // microseconds give .001, 120 ms give .12, and a whole second has no fraction. Cutting keeps the
  // text from lying later than the time it stands for.
  const TimePoint t = sys_days{year{2026} / December / 14} + hours(18) + minutes(5) + seconds(9);
  EXPECT_EQ(FormatSince(t + milliseconds(120)), "2026-12-14T18:05:09.12Z");
  EXPECT_EQ(FormatSince(t + microseconds(1999)), "2026-12-14T18:05:09.001Z");
  EXPECT_EQ(FormatSince(t + milliseconds(500)), "2026-12-14T18:05:09.5Z");
}

// Follows the poll loop through two ticks that are both answered with 401: each one stops every
// running device and leaves `since` where it was.
TEST_F(RegistryTest, PollerFirstPollAndAuthenticationRefusal) {
  fake_->SetScript(
      {{"devices", {Record("42", "127.0.0.3"), Record("43", "127.0.0.4")}},
       {"routes", {Route("POST", "/api/internal/devices/changedById", {{{"status", 401}}})}}});
  Build(Settings(), Deps());
  // Both devices are looked up first so that the store can supply them to the stop callback.
  ASSERT_TRUE(lookup_->GetDeviceByIP("127.0.0.3"));
  ASSERT_TRUE(lookup_->GetDeviceByIP("127.0.0.4"));
  // The callback runs on the poller's thread, so the list is guarded. Both are declared before the
  // thread and therefore outlive it, even when an ASSERT ends the test early and the jthread stops
  // and joins on its way out.
  std::mutex mu;
  std::vector<int64_t> stopped;
  std::jthread poller([&](std::stop_token stop) {
    lookup_->PollConfig(
        stop,
        [] {
          return std::vector<std::string>{"42", "43"};
        },
        [&](const common::util::IDable& d) {
          std::lock_guard lock(mu);
          stopped.push_back(d.DeviceID());
        });
  });
  // Blocks until the poller is asleep on the fake clock and gives the time it wants to be woken
  // at.
  const auto start = clock_.AwaitSleeper();
  // First tick 5 minutes after start (the jitter source gives its lowest value).
  EXPECT_EQ(start - clock_.Now(), std::chrono::minutes(5));
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return stopped.size() == 2;
  }));
  // The poller has to be asleep again before time moves on; otherwise it would work out its next
  // wake-up from the advanced clock and the second poll would not come.
  clock_.AwaitSleeper();
  // The first tick comes after 5 minutes, later ones 20 minutes apart.
  clock_.Advance(std::chrono::minutes(20));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return stopped.size() == 4;
  }));
  poller.request_stop();
  // Once the thread has ended, the list can be read without the lock.
  poller.join();
  EXPECT_THAT(stopped, ElementsAre(42, 43, 42, 43));
  std::vector<test::fakes::RecordedRequest> polls;
  for (auto& r : fake_->Requests())
    if (r.method == "POST") polls.push_back(r);
  // Two attempts per poll; `since` does not move after a refusal.
  ASSERT_EQ(polls.size(), 4u);
  for (const auto& p : polls) {
    EXPECT_EQ(p.path, "/api/internal/devices/changedById");
    EXPECT_EQ(p.query, "since=2014-01-01T00%3A00%3A00Z");
    EXPECT_EQ(p.body, R"({"ids":["42","43"]})");
    EXPECT_EQ(p.Header("Content-Type"), "application/json");
  }
  EXPECT_TRUE(
      Logged(util::LogLevel::kError, "invalid credentials - stopped all 2 devices: [42 43]"));
  EXPECT_TRUE(Logged(util::LogLevel::kInfo, "stopping config poller"));
}

// With nothing running there is nothing to ask about: the poll logs when it will next try and
// sends no request.
TEST_F(RegistryTest, PollerSkipsWithoutRunningDevices) {
  Build(Settings(), Deps());
  std::jthread poller([&](std::stop_token stop) {
    lookup_->PollConfig(
        stop, [] { return std::vector<std::string>{}; }, [](const common::util::IDable&) {});
  });
  clock_.AwaitSleeper();
  clock_.Advance(std::chrono::minutes(5));
  ASSERT_TRUE(Eventually([&] {
    return log_.Size() > 0 && Line("config poll skipped - no running devices, next poll in 20m0s");
  }));
  poller.request_stop();
  poller.join();
  EXPECT_TRUE(fake_->Requests().empty());
}

// An update time newer than the stored one only makes a device a candidate; its client is
// restarted when the re-read record gives a different launch spec hash.
TEST_F(RegistryTest, ChangedDevicesRestartOnlyWhenTheirLaunchSpecChanged) {
  fake_->SetScript(
      {{"devices",
        {Record("42", "127.0.0.3"), Record("43", "127.0.0.4"), Record("46", "127.0.0.6")}}});
  Build(Settings(), Deps());
  for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.6"}) {
    ASSERT_TRUE(lookup_->GetDeviceByIP(ip)) << ip;
  }
  // 42: only its plan changed; 43: renamed; 46: changed at exactly its stored time; 45 is gone.
  auto plan = Record("42", "127.0.0.3");
  // Neither the plan's id, 12 in place of 11, nor the downsampling method changes the launch spec
  // hash, so a newer update time alone must not restart this device.
  plan["plan"] = {{"id", 12}};
  plan["downsampling_method"] = "other";
  plan["updated_date"] = "2026-12-02T10:00:00Z";
  auto renamed = Record("43", "127.0.0.4", "edge-renamed");
  renamed["updated_date"] = "2026-12-02T10:00:00Z";
  // Device 46 carries the time already stored for it, so it is not newer and is passed over.
  // Device 47 has the newest time but was never looked up here.
  const nlohmann::json updated = {{"42", "2026-12-02T10:00:00Z"},
                                  {"43", "2026-12-02T10:00:00Z"},
                                  {"46", "2026-12-01T10:00:00Z"},
                                  {"47", "2026-12-03T10:00:00.250Z"}};
  fake_->SetScript({{"devices", {plan, renamed, Record("46", "127.0.0.6")}}, {"updated", updated}});
  // The counters are compared as differences, so the test does not depend on what they held
  // before.
  const int64_t restart0 = lookup_->config_change_restart().Count();
  const int64_t suppressed0 = lookup_->config_change_suppressed().Count();

  // 45 is listed but absent from the scripted devices, which is how it comes to be reported as not
  // found; 47 is not listed and comes in through the scripted updates.
  std::vector<std::string> ids = {"42", "43", "45", "46"};
  auto query = lookup_->QueryChangedDevices(ids, InitialSince());
  ASSERT_TRUE(query) << query.error().What();
  std::vector<std::pair<int64_t, std::string>> stopped;
  // Deleted devices are stopped first, then the changed ones. The callback gets the stored device,
  // so 43 appears under its old name "edge" although the web API already has the new one.
  auto latest = lookup_->ProcessChangedDevices(
      {}, *query, [&] { return ids; },
      [&](const common::util::IDable& d) { stopped.emplace_back(d.DeviceID(), d.DeviceName()); });
  // 45 is unknown to the store: an empty device. 47 was never stored: it has no lookup address.
  EXPECT_THAT(stopped, ElementsAre(std::pair<int64_t, std::string>{0, ""},
                                   std::pair<int64_t, std::string>{43, "edge"},
                                   std::pair<int64_t, std::string>{0, ""}));
  ASSERT_TRUE(latest);
  // The newest time in the answer, here from 47. It is taken over all updated devices, whether or
  // not they were restarted.
  EXPECT_EQ(FormatSince(*latest), "2026-12-03T10:00:00.25Z");
  // The two restarts are 43 and 47; the deleted 45 is not counted among them. The one suppressed
  // restart is 42.
  EXPECT_EQ(lookup_->config_change_restart().Count() - restart0, 2);
  EXPECT_EQ(lookup_->config_change_suppressed().Count() - suppressed0, 1);
  EXPECT_TRUE(Logged(util::LogLevel::kInfo, "stopped 1 deleted devices: [45]"));
  const auto* summary = Line("stopped 2 of 4 updated devices (1 unchanged config): [43 47]");
  ASSERT_NE(summary, nullptr);
  EXPECT_EQ(Field(*summary, "config_unchanged"), "1");

  // The unchanged device was stored afresh, so the same answer finds nothing more to do for it.
  stopped.clear();
  lookup_->ProcessChangedDevices(
      {}, *query, [&] { return ids; },
      [&](const common::util::IDable& d) { stopped.emplace_back(d.DeviceID(), d.DeviceName()); });
  // Only 42 is checked, since the replayed answer may well stop others again.
  for (const auto& [id, name] : stopped) EXPECT_NE(id, 42);
}

// Re-reading candidates has a time budget, and a device not reached in time is left out of the
// unchanged set, so it is restarted rather than wrongly kept running.
TEST_F(RegistryTest, RereadBudgetRestartsTheUncheckedRest) {
  fake_->SetScript(
      {{"devices",
        {Record("42", "127.0.0.3"), Record("43", "127.0.0.4"), Record("44", "127.0.0.5")}}});
  SteppingClock clock(std::chrono::seconds(200));
  LookupDeps d = Deps();
  d.clock = &clock;
  Build(Settings(), std::move(d));
  // Keyed by the id as text and therefore in sorted order, which makes 42 the first to be checked.
  std::map<std::string, StoredDevice> candidates;
  for (const char* ip : {"127.0.0.3", "127.0.0.4", "127.0.0.5"}) {
    auto dev = lookup_->GetDeviceByIP(ip);
    ASSERT_TRUE(dev);
    candidates[(*dev)->record().device_id_base] =
        lookup_->RetrieveDevice((*dev)->record().device_id_base);
  }
  // Each reading of the clock moves it 200 s: one candidate fits in the 300 s budget.
  auto unchanged = lookup_->UnchangedDevices({}, candidates);
  // After 200 s there is still room to check 42; after 400 s the 300 s are spent, so 43 and 44 are
  // missing although their records did not change.
  EXPECT_THAT(unchanged, ElementsAre("42"));
  const auto* warn =
      Line("ran out of time re-reading device configs; restarting the clients not yet checked");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(Field(*warn, "checked"), "1");
  EXPECT_EQ(Field(*warn, "candidates"), "3");
}

// Where the comparison cannot be made, the answer is "changed": a needless restart is preferred to
// a client running on an outdated configuration.
TEST_F(RegistryTest, RefetchFailureOrMissingFingerprintMeansChanged) {
  fake_->SetScript({{"devices", {Record("42", "127.0.0.3")}}});
  Build(Settings(), Deps());
  ASSERT_TRUE(lookup_->GetDeviceByIP("127.0.0.3"));
  StoredDevice entry = lookup_->RetrieveDevice("42");
  // The baseline: the record is read again, gives the same hash and counts as unchanged, so the
  // two failures below come from what each of them alters.
  EXPECT_TRUE(lookup_->ClientConfigUnchanged(entry));
  StoredDevice no_hash = entry;
  // The web API still answers with the same record here; the empty stored hash alone leads to
  // "changed".
  no_hash.launch_spec_hash.clear();
  EXPECT_FALSE(lookup_->ClientConfigUnchanged(no_hash));
  fake_->SetScript(nlohmann::json::object());  // the record now answers 404
  EXPECT_FALSE(lookup_->ClientConfigUnchanged(entry));
  const auto* warn =
      Line("could not re-read device config; restarting its client on the edate change");
  ASSERT_NE(warn, nullptr);
  EXPECT_EQ(Field(*warn, "client_id"), "5:edge:42");
}

}  // namespace
}  // namespace zyproxy::lookup
