/*
 * Runs named checks one after another and publishes the outcome as a ready-made reply. Run
 * executes the checks, and Store renders the result into a ResultCache entry and swaps it into
 * latest_. HTTP and gRPC requests read that entry through Latest, so they neither run checks nor
 * wait for mu_. Start runs the checks on a background thread, and Stop ends it and returns to the
 * initializing state. mu_ guards the list of checks and the start and stop state: runs share it,
 * changes take it alone.
 */
#include "kit/v1/health/health.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <ctime>

#include "grpc/health/v1/health.grpc.pb.h"
#include "platform/gotext/duration.h"

namespace kit::v1::health {

namespace {

using logger::Level;

Time SystemNow() { return std::chrono::system_clock::now(); }

// The expired marker's status for the change log.
const ResultCache& Marker() {
  // Allocated once and not freed, so it stays valid during program exit. Its timestamp is left at
  // zero, which FormatTime prints as year 1.
  static const ResultCache* marker = [] {
    Result r;
    r.status = kOldResult;
    auto* c = new ResultCache;
    c->status = kOldResult;
    c->http_code = 503;
    c->json = ToJson(r).dump();
    c->grpc_status = 0;
    return c;
  }();
  return *marker;
}

class HealthService final : public ::grpc::health::v1::Health::Service {
 public:
  explicit HealthService(const Checker& c) : c_(c) {}

  ::grpc::Status Check(::grpc::ServerContext*, const ::grpc::health::v1::HealthCheckRequest* req,
                       ::grpc::health::v1::HealthCheckResponse* resp) override {
    if (!req->service().empty()) {
      return {::grpc::StatusCode::UNIMPLEMENTED,
              "Check method with service parameter not implemented"};
    }
    resp->set_status(static_cast<::grpc::health::v1::HealthCheckResponse::ServingStatus>(
        c_.Latest()->grpc_status));
    return ::grpc::Status::OK;
  }

  ::grpc::Status Watch(::grpc::ServerContext*, const ::grpc::health::v1::HealthCheckRequest*,
                       ::grpc::ServerWriter<::grpc::health::v1::HealthCheckResponse>*) override {
    return {::grpc::StatusCode::UNIMPLEMENTED, "method Watch not implemented"};
  }

 private:
  const Checker& c_;
};

}  // namespace

std::string FormatTime(Time t) {
  if (t == Time{}) return "0001-01-01T00:00:00Z";
  auto since = t.time_since_epoch();
  // Rounding down, not towards zero, keeps the fraction positive before 1970: -0.5s becomes second
  // -1 plus 500000000ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros: 5ms is "005000000", which is trimmed to
    // "005".
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out + "Z";
}

nlohmann::json ToJson(const Result& r) {
  nlohmann::json j = nlohmann::json::object();
  j["timestamp"] = FormatTime(r.timestamp);
  j["status"] = r.status;
  if (!r.failures.empty()) j["failures"] = r.failures;
  if (!r.details.empty()) {
    nlohmann::json d = nlohmann::json::object();
    for (const auto& [k, v] : r.details) d[k] = v;
    j["details"] = d;
  }
  return j;
}

Level DefaultLogLevelFunc(const Status& s) {
  if (s == kOk || s == kInitializing) return Level::kInfo;
  if (s == kOldResult) return Level::kWarn;
  return Level::kError;
}

Option WithClock(Clock clock) {
  return [c = std::move(clock)](Options& o) { o.clock = c; };
}
// The pointer is stored as it is, so the codec must outlive the Checker.
Option WithCodec(const encoding::json::Codec* codec) {
  return [codec](Options& o) { o.codec = codec; };
}
Option WithInterval(std::chrono::nanoseconds interval) {
  return [interval](Options& o) { o.interval = interval; };
}
Option WithMaxAge(std::chrono::nanoseconds max_age) {
  return [max_age](Options& o) { o.max_age = max_age; };
}
Option WithLogger(logger::Logger l) {
  return [l = std::move(l)](Options& o) { o.logger = l; };
}
Option WithLogLevelFunc(LevelFunc fn) {
  return [fn = std::move(fn)](Options& o) { o.level_fn = fn; };
}
Option WithChecksTimeout(std::chrono::nanoseconds timeout) {
  return [timeout](Options& o) { o.checks_timeout = timeout; };
}
Option CheckWithDetails(std::string name, CheckFunc fn) {
  return
      [name = std::move(name), fn = std::move(fn)](Options& o) { o.checks.emplace_back(name, fn); };
}

namespace {
CheckFunc Simple(CheckSimpleFunc fn) {
  return [fn = std::move(fn)](const Context& ctx) { return CheckOutcome{std::nullopt, fn(ctx)}; };
}
}  // namespace

Option Check(std::string name, CheckSimpleFunc fn) {
  return CheckWithDetails(std::move(name), Simple(std::move(fn)));
}

std::shared_ptr<const ResultCache> ExpiredMarker() {
  // The empty deleter is needed because the marker is not owned here. The pointer keeps Marker's
  // address, which Store compares against.
  static const std::shared_ptr<const ResultCache> marker(&Marker(), [](const ResultCache*) {});
  return marker;
}

std::unique_ptr<Checker> Checks(std::vector<Option> options) {
  Options o;
  for (const auto& opt : options) opt(o);
  // -1 stands for "not set". It is resolved after all options have run, so their order does not
  // matter: an interval of 10s gives a maximum age of 20s.
  if (o.max_age.count() == -1) o.max_age = 2 * o.interval;
  return std::unique_ptr<Checker>(new Checker(std::move(o)));
}

Checker::Checker(Options o)
    : clock_(o.clock ? std::move(o.clock) : Clock(SystemNow)),
      codec_(o.codec ? o.codec : &encoding::json::Default()),
      interval_(o.interval),
      max_age_(o.max_age),
      checks_timeout_(o.checks_timeout),
      log_(
          (o.logger ? *o.logger : *logger::Default()).With().Str("library", "kit/health").Logger()),
      level_fn_(o.level_fn ? std::move(o.level_fn) : LevelFunc(DefaultLogLevelFunc)),
      checks_(std::move(o.checks)) {
  Reset();
}

// The loop thread uses this object, so it has to be joined before the members go away.
Checker::~Checker() { Stop(); }

// The caller must hold mu_, at least shared. The timeout covers the whole run, not each check, and
// a check is not interrupted: with 5s and two checks of 3s, the second ends at 6s, its outcome is
// dropped and the status is kTimeout. Failures recorded earlier stay in the result.
Result Checker::RunLocked(const Context& parent) {
  Result r;
  auto [ctx, cancel] = parent.WithTimeout(checks_timeout_);
  bool ended = false;
  bool failed = false;
  for (const auto& [name, fn] : checks_) {
    if (ctx.Done()) {
      ended = true;
      break;
    }
    CheckOutcome out = fn(ctx);
    if (ctx.Done()) {
      ended = true;
      break;
    }
    if (out.error) {
      r.failures[name] = out.error->What();
      failed = true;
    }
    if (out.detail) r.details[name] = std::move(*out.detail);
  }
  // Must follow the last ctx.Done() test, or this cancel would look like an aborted run.
  cancel();
  if (ended) {
    auto err = ctx.Err();
    if (err && err->Is(platform::context::kDeadlineExceeded)) {
      r.failures["timeout"] = err->What();
      r.status = kTimeout;
    } else if (err && err->Is(platform::context::kCanceled)) {
      r.failures["cancel"] = err->What();
      r.status = kFailing;
    } else {
      r.status = kFailing;
    }
  } else {
    r.status = failed ? kFailing : kOk;
  }
  r.timestamp = clock_();
  return r;
}

Result Checker::Run(const Context& ctx) {
  // The lock is held while the checks run, so a check must not call AddCheck, Start or Stop on its
  // own checker: they need the lock exclusively.
  std::shared_lock lock(mu_);
  Result r = RunLocked(ctx);
  Store(r);
  return r;
}

std::shared_ptr<const ResultCache> Checker::Prepare(const Result& r) const {
  auto c = std::make_shared<ResultCache>();
  c->status = r.status;
  c->time = r.timestamp;
  auto text = codec_->Marshal(ToJson(r));
  if (text) {
    c->json = std::move(*text);
    c->http_code = r.status == kOk ? 200 : 503;
  } else {
    log_.Error().Err(text.error()).Msg("Could not marshall health response");
    c->http_code = 503;
  }
  // These are the gRPC health values: 1 is SERVING, 0 UNKNOWN and 2 NOT_SERVING. The initializing
  // state therefore counts as not serving.
  c->grpc_status = r.status == kOk ? 1 : r.status == kOldResult ? 0 : 2;
  return c;
}

std::shared_ptr<const ResultCache> Checker::Latest() const {
  auto l = latest_.load();
  // An entry exactly max_age old is still served; with 20s, one from 12:00:00 lasts through
  // 12:00:20.
  if (!l || l->time + std::chrono::duration_cast<Time::duration>(max_age_) < clock_()) {
    return ExpiredMarker();
  }
  return l;
}

void Checker::Store(const Result& r) {
  auto prev = Latest();
  // A missing or expired entry counts as initializing. The constructor's Reset therefore logs no
  // change, while the first good run after an expiry logs one from initializing to ok. The
  // previous entry must be read before the new one is stored.
  Status old_status = prev.get() == &Marker() ? Status(kInitializing) : prev->status;
  auto entry = Prepare(r);
  if (old_status != r.status) {
    log_.WithLevel(level_fn_(r.status))
        .Str("old_health_status", old_status)
        .Str("new_health_status", r.status)
        .Any("health_failures", nlohmann::json(r.failures))
        .Msg(fmt::format("Health check is {}", r.status));
  }
  latest_.store(std::move(entry));
}

void Checker::Reset() {
  Result r;
  r.status = kInitializing;
  r.timestamp = clock_();
  Store(r);
}

Checker& Checker::AddCheckWithDetails(std::string name, CheckFunc fn) {
  std::unique_lock lock(mu_);
  if (started_) {
    log_.Info().Msg(fmt::format(
        "Health check has already started. {} results will only be checked on the next run", name));
  }
  checks_.emplace_back(std::move(name), std::move(fn));
  return *this;
}

Checker& Checker::AddCheck(std::string name, CheckSimpleFunc fn) {
  return AddCheckWithDetails(std::move(name), Simple(std::move(fn)));
}

Checker& Checker::Start(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (started_) return *this;
  started_ = true;
  auto [loop_ctx, stop] = ctx.WithCancel();
  stop_ = stop;
  // parent is captured beside loop_ctx to tell the caller's cancellation from a Stop. If parent
  // ends, the loop exits but started_ stays set, so Stop has to be called before Start works
  // again.
  loop_ = std::jthread([this, parent = ctx, loop_ctx = loop_ctx] {
    Result r = Run(loop_ctx);
    for (;;) {
      // The wait begins after a run has finished: checks of 3s with an interval of 10s start about
      // 13s apart.
      if (loop_ctx.WaitFor(interval_)) break;
      r = Run(loop_ctx);
      log_.Debug().Msg(fmt::format("running a new health check every {}: {}",
                                   platform::gotext::FormatDuration(interval_), r.status));
    }
    if (parent.Done()) {
      log_.Debug().Msg("ctx cancelled stopping health checker");
    } else {
      log_.Debug().Msg("health checker stopped");
    }
  });
  return *this;
}

Checker& Checker::Stop() {
  std::jthread loop;
  {
    std::unique_lock lock(mu_);
    if (!started_) return *this;
    if (stop_) stop_();
    started_ = false;
    loop = std::move(loop_);
  }
  // Joined after mu_ is released, because a run in progress may still be waiting for it. Reset
  // comes after the join, or the last run could overwrite the initializing entry.
  if (loop.joinable()) loop.join();
  Reset();
  return *this;
}

HttpReply Checker::Handle() const {
  auto c = Latest();
  return HttpReply{c->http_code, "application/json", c->json};
}

std::function<HttpReply()> Checker::Handler() const {
  // Captures this, so the Checker must outlive the returned function.
  return [this] { return Handle(); };
}

::grpc::Service* Checker::GRPCService() {
  std::unique_lock lock(mu_);
  if (!grpc_service_) grpc_service_ = std::make_unique<HealthService>(*this);
  return grpc_service_.get();
}

Checker& Checker::RegisterGRPC(::grpc::ServerBuilder& builder) {
  // The builder does not take ownership; the service belongs to the Checker, which must outlive
  // the server.
  builder.RegisterService(GRPCService());
  return *this;
}

}  // namespace kit::v1::health
