/*
 * Drives a checker through its public calls and compares the returned results, the cached reply,
 * the gRPC answers and the log lines. Most of the timing comes from a clock moved by hand, so
 * ageing is tested without waiting, while check timeouts and the periodic loop still pass in real
 * time. Each test builds its own clock, log and checker, declared in an order that destroys the
 * checker first, because its clock function and its checks refer to the test's local variables.
 */
#include "kit/v1/health/health.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <filesystem>

#include "grpc/health/v1/health.grpc.pb.h"
#include "platform/zlog/writer.h"

namespace kit::v1::health {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A hand-moved clock starting at 2024-05-01T10:00:00Z.
struct ManualClock {
  Time now = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h;
  // The function holds a pointer to this object, so the clock must stay in place and outlive the
  // checker. In return, a change to `now` is seen at the checker's next reading.
  Clock fn() {
    return [this] { return now; };
  }
};

// Collects what a checker logs, down to debug level. `w` has to be declared before `log`, whose
// initializer uses it.
struct Logged {
  std::shared_ptr<platform::zlog::StringWriter> w =
      std::make_shared<platform::zlog::StringWriter>();
  logger::Logger log{w, logger::Level::kDebug};
  // A line that is not valid JSON makes parse throw, which fails the calling test.
  std::vector<nlohmann::json> Lines() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : w->Lines()) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    for (const auto& j : Lines()) out.push_back(j.value("m", ""));
    return out;
  }
};

TEST(Checker, RunOutcomes) {
  // Returns a detail only once its context has ended. The timeout case expects no details, which
  // shows that an answer given too late is discarded.
  auto blocking = [](const Context& ctx) {
    ctx.Wait();
    return CheckOutcome{nlohmann::json("late"), std::nullopt};
  };
  // Stands behind a check that uses up the timeout, or runs under a cancelled context; in both
  // places it must be skipped.
  auto never = [](const Context&) {
    ADD_FAILURE() << "a check after the timeout ran";
    return CheckOutcome{};
  };
  struct Case {
    const char* name;
    std::vector<Option> opts;
    bool cancel_first;
    Status want_status;
    std::map<std::string, std::string> want_failures;
    std::map<std::string, nlohmann::json> want_details;
  };
  const Case cases[] = {
      {"no checks", {}, false, kOk, {}, {}},
      {"a record detail",
       {CheckWithDetails("version",
                         [](const Context&) {
                           return CheckOutcome{nlohmann::json{{"version", "1.2"}}, std::nullopt};
                         })},
       false,
       kOk,
       {},
       {{"version", {{"version", "1.2"}}}}},
      {"a failing check keeps its detail and the others run",
       {CheckWithDetails("db",
                         [](const Context&) {
                           // Has an error and a detail together: the expected result lists "db"
                           // under failures and also keeps 3 under details.
                           return CheckOutcome{nlohmann::json(3), platform::Error("db down")};
                         }),
        Check("disk", [](const Context&) { return std::nullopt; })},
       false,
       kFailing,
       {{"db", "db down"}},
       {{"db", 3}}},
      {"blocking past the timeout",
       {WithChecksTimeout(30ms), CheckWithDetails("slow", blocking),
        CheckWithDetails("after", never)},
       false,
       kTimeout,
       {{"timeout", "context deadline exceeded"}},
       {}},
      {"cancelled caller",
       {CheckWithDetails("after", never)},
       true,
       kFailing,
       {{"cancel", "context canceled"}},
       {}},
  };
  for (const auto& tc : cases) {
    ManualClock clk;
    Logged lg;
    std::vector<Option> opts = {WithClock(clk.fn()), WithLogger(lg.log)};
    // The case's options go last; Checks applies options in order, so a case could override the
    // clock or logger set above.
    opts.insert(opts.end(), tc.opts.begin(), tc.opts.end());
    auto c = Checks(opts);
    auto [ctx, cancel] = Context().WithCancel();
    if (tc.cancel_first) cancel();
    // Moved after the checker is built, so the expected 10:00:02 can only come from the run, not
    // from construction. The clock then stands still, which means the 30ms timeout is measured in
    // real time.
    clk.now += 2s;
    Result r = c->Run(ctx);
    EXPECT_EQ(r.status, tc.want_status) << tc.name;
    EXPECT_EQ(r.failures, tc.want_failures) << tc.name;
    EXPECT_EQ(r.details, tc.want_details) << tc.name;
    EXPECT_EQ(FormatTime(r.timestamp), "2024-05-01T10:00:02Z") << tc.name;
  }
}

// The maximum age is 10s here. After a gap of 3s the first "ok" still counts and the second run
// logs nothing. After 15s it has aged out, so the second run logs again, and that line also names
// "initializing" as the old status.
TEST(Checker, LogsEachChangeOfStatusWithinTheMaxAge) {
  struct Case {
    std::chrono::seconds gap;
    size_t want_changes;
  };
  for (const auto& tc : {Case{3s, 1}, Case{15s, 2}}) {
    ManualClock clk;
    Logged lg;
    auto c = Checks({WithClock(clk.fn()), WithLogger(lg.log), WithInterval(5s)});
    // No maximum age is given, so it becomes twice the 5s interval.
    ASSERT_EQ(c->max_age(), 10s);
    c->Run(Context());
    clk.now += tc.gap;
    c->Run(Context());
    auto lines = lg.Lines();
    ASSERT_EQ(lines.size(), tc.want_changes) << tc.gap.count();
    for (const auto& j : lines) {
      EXPECT_EQ(j["m"], "Health check is ok");
      EXPECT_EQ(j["l"], "info");
      EXPECT_EQ(j["old_health_status"], "initializing");
      EXPECT_EQ(j["new_health_status"], "ok");
      EXPECT_EQ(j["library"], "kit/health");
    }
  }
}

TEST(Checker, WarnLevelLoggerShowsOnlyBadChanges) {
  ManualClock clk;
  Logged lg;
  bool fail = false;
  auto c = Checks({WithClock(clk.fn()), WithLogger(lg.log.AtLevel(logger::Level::kWarn)),
                   Check("x", [&](const Context&) -> std::optional<platform::Error> {
                     if (fail) return platform::Error("broken");
                     return std::nullopt;
                   })});
  c->Run(Context());  // initializing -> ok: info, dropped
  fail = true;
  c->Run(Context());
  auto lines = lg.Lines();
  // Exactly one line proves both halves: the info change was filtered out and the error change got
  // through.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["l"], "error");
  EXPECT_EQ(lines[0]["m"], "Health check is failing");
  EXPECT_EQ(lines[0]["health_failures"], (nlohmann::json{{"x", "broken"}}));
}

TEST(Checker, HttpReplyFollowsTheCache) {
  ManualClock clk;
  Logged lg;
  double value = 1;
  auto c = Checks({WithClock(clk.fn()), WithLogger(lg.log), WithInterval(5s),
                   CheckWithDetails("v", [&](const Context&) {
                     return CheckOutcome{nlohmann::json(value), std::nullopt};
                   })});
  auto h = c->Handler();
  // Nothing has run yet, so the reply carries the state set at construction, stamped with the
  // clock's starting time.
  HttpReply r = h();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.content_type, "application/json");
  EXPECT_EQ(nlohmann::json::parse(r.body),
            (nlohmann::json{{"status", "initializing"}, {"timestamp", "2024-05-01T10:00:00Z"}}));

  // Half a second makes the fraction visible in the timestamp, with its trailing zeros dropped.
  clk.now += 500ms;
  c->Run(Context());
  r = h();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body), (nlohmann::json{{"status", "ok"},
                                                           {"timestamp", "2024-05-01T10:00:00.5Z"},
                                                           {"details", {{"v", 1}}}}));

  // No run happens here: reading is enough to turn the 10s limit into "old_result", with the zero
  // time in place of the old timestamp.
  clk.now += 11s;
  r = h();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(nlohmann::json::parse(r.body),
            (nlohmann::json{{"status", "old_result"}, {"timestamp", "0001-01-01T00:00:00Z"}}));

  // A detail the codec cannot write: 503 and an error line; the status stays "ok".
  value = std::nan("");
  // This run is fresh and the clock does not move before the next read, so the 503 below comes
  // from the failed encoding and not from age.
  Result bad = c->Run(Context());
  EXPECT_EQ(bad.status, kOk);
  EXPECT_EQ(h().status, 503);
  EXPECT_THAT(lg.Messages(), ::testing::Contains("Could not marshall health response"));
}

TEST(Checker, GrpcHealthService) {
  ManualClock clk;
  Logged lg;
  auto c = Checks({WithClock(clk.fn()), WithLogger(lg.log)});
  // The process id keeps test processes running at the same time from sharing a socket path.
  auto dir = std::filesystem::temp_directory_path() / ("health_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::string addr = "unix:" + (dir / "s").string();
  ::grpc::ServerBuilder b;
  b.AddListeningPort(addr, ::grpc::InsecureServerCredentials());
  c->RegisterGRPC(b);
  auto server = b.BuildAndStart();
  ASSERT_TRUE(server);
  auto stub = ::grpc::health::v1::Health::NewStub(
      ::grpc::CreateChannel(addr, ::grpc::InsecureChannelCredentials()));

  auto check = [&](const std::string& service, ::grpc::health::v1::HealthCheckResponse* resp) {
    ::grpc::ClientContext ctx;
    // The deadline uses the system clock, since gRPC knows nothing of the manual one; it keeps a
    // stuck call from hanging the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    ::grpc::health::v1::HealthCheckRequest req;
    req.set_service(service);
    return stub->Check(&ctx, req, resp);
  };
  ::grpc::health::v1::HealthCheckResponse resp;
  ASSERT_TRUE(check("", &resp).ok());
  EXPECT_EQ(resp.status(), 2);  // "initializing" is not serving
  c->Run(Context());
  ASSERT_TRUE(check("", &resp).ok());
  EXPECT_EQ(resp.status(), 1);
  // The default interval of 60s gives a maximum age of two minutes, so three minutes is past it.
  clk.now += 3min;
  ASSERT_TRUE(check("", &resp).ok());
  EXPECT_EQ(resp.status(), 0);  // aged out

  auto st = check("zyproxy", &resp);
  EXPECT_EQ(st.error_code(), ::grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(st.error_message(), "Check method with service parameter not implemented");

  // The server stops before its socket directory is removed, and before the checker that owns the
  // service is destroyed.
  server->Shutdown();
  std::filesystem::remove_all(dir);
}

TEST(Checker, PeriodicRunUntilStop) {
  Logged lg;
  std::mutex mu;
  std::condition_variable cv;
  // Written by the check on the loop's thread and read by the test, hence guarded by `mu`.
  int runs = 0;
  // A period that is no whole number of milliseconds shows that the interval prints as a
  // duration. Results age by the checker's clock, which stands still here: on the system clock
  // the result Stop leaves ages out after two periods, and a busy machine may read it later.
  ManualClock clk;
  auto c = Checks({WithLogger(lg.log), WithClock(clk.fn()), WithInterval(5500us),
                   Check("n", [&](const Context&) {
                     std::lock_guard lock(mu);
                     ++runs;
                     cv.notify_all();
                     return std::nullopt;
                   })});
  c->Start(Context());
  c->Start(Context());  // already started: no second loop
  {
    std::unique_lock lock(mu);
    // One run comes at once and two more from the interval. At the third, earlier results are
    // already cached, so Latest reads "ok" even if the third is not stored yet. The 30s is only an
    // upper bound.
    ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return runs >= 3; }));
  }
  EXPECT_EQ(c->Latest()->status, kOk);
  c->Stop();
  // Stop discards the last result and puts the checker back to its initial status.
  EXPECT_EQ(c->Latest()->status, kInitializing);
  // The checker is stopped, so adding a check must not log the "already started" notice.
  c->AddCheck("late", [](const Context&) { return std::nullopt; });
  auto msgs = lg.Messages();
  EXPECT_THAT(msgs, ::testing::Contains("health checker stopped"));
  EXPECT_THAT(msgs, ::testing::Contains("running a new health check every 5.5ms: ok"));
  // Has to be tested before the second round below, which logs that very notice.
  EXPECT_THAT(msgs, ::testing::Not(::testing::Contains(HasSubstr("already started"))));

  // A loop that ended with its context still counts as started: a second Start does nothing,
  // and a check added meanwhile is announced.
  auto [ctx, cancel] = Context().WithCancel();
  c->Start(ctx);
  cancel();
  c->Start(Context());
  c->AddCheck("later", [](const Context&) { return std::nullopt; });
  c->Stop();
  msgs = lg.Messages();
  EXPECT_THAT(msgs, ::testing::Contains("ctx cancelled stopping health checker"));
  EXPECT_THAT(msgs, ::testing::Contains("Health check has already started. later results will "
                                        "only be checked on the next run"));
}

}  // namespace
}  // namespace kit::v1::health
