/*
 * Brings up and runs SNMP polling for one device, and runs the one-shot check of the test mode.
 * Setup opens two sessions, ties both pollers to one interface limiter, and leaves them to a task
 * that polls the counters once before the loops start. That task and both sessions listen to the
 * stop source inside Pollers, so the caller's stop token matters only during setup. The check uses
 * a session, limiter and metadata poller of its own, puts a deadline on the session for the length
 * of one poll, and reports through the log and the returned status.
 */
#include "pkg/client/snmp/snmp.h"

#include <fmt/format.h>

#include <vector>

#include "kit/v1/encoding/json/codec.h"
#include "platform/gotext/duration.h"

namespace client::snmp {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;

std::string MarshalCheckError(const CheckError& e) {
  std::string out = "{\"error\":";
  kit::v1::encoding::json::AppendString(out, e.Error);
  return out + "}";
}

// Stopping here, before any member is destroyed, lets the task finish while the pollers and
// sessions it uses still exist.
Pollers::~Pollers() { Stop(); }

// The order matters: the task watches stop_ and not the jthread's own token, so a join without
// this request would wait on loops that never end. The joinable test lets a second call pass, as
// when the destructor follows Stop, and covers pollers that InitializeSNMP built without a task.
void Pollers::Stop() {
  stop_.request_stop();
  if (task_.joinable()) task_.join();
}

Result<std::unique_ptr<Pollers>> InitializeSNMP(std::stop_token ctx, const Logger& log,
                                                bool snmpLow, const PollingConfig& config,
                                                int64_t maxInterfaceCount,
                                                bool isCopyInterfaceMetadataFromLogical,
                                                bool isForceHuawei16BitFix, PollDeps deps) {
  std::unique_ptr<Pollers> p(new Pollers());
  p->log_ = log;
  // Called twice, so that each poller gets its own session from the same settings. It reads deps
  // by reference, so nothing it uses may be moved out of deps before the second call.
  auto init = [&] {
    return util::InitSNMP(ctx, log, deps.isDebugLogging, config.Community, config.V3, config.IP,
                          config.MaxRepetitions, config.TimeoutSeconds, config.Retries,
                          deps.sessionSeams);
  };
  auto metadataSession = init();
  if (!metadataSession) {
    log.Warn()
        .Err(metadataSession.error())
        .Msg("Init Issue starting SNMP interface component: metadata server");
    return Fail(metadataSession.error());
  }
  p->metadataSession_ = std::move(*metadataSession);
  auto counterSession = init();
  if (!counterSession) {
    log.Warn()
        .Err(counterSession.error())
        .Msg("Init Issue starting SNMP interface component: metrics server");
    return Fail(counterSession.error());
  }
  p->counterSession_ = std::move(*counterSession);
  // A stop fails every further request of both sessions at once (a read under way ends at its
  // time-out).
  p->metadataSession_->Context.stop = p->stop_.get_token();
  p->counterSession_->Context.stop = p->stop_.get_token();
  // Both pollers get a raw pointer to this one limiter, and the metadata poller gets one to its
  // session. Pollers declares these owners ahead of the pollers, so they are destroyed after them;
  // keep that order when adding members.
  p->tracker_ = std::make_unique<interface_limiter::InterfaceTracker>(maxInterfaceCount, log);
  log.Info().Msg(snmpLow ? "SNMP -- running on low polling rate"
                         : "SNMP -- running on high polling rate");
  p->metadata_ =
      metadata::NewPoller(deps.companyId, isCopyInterfaceMetadataFromLogical, isForceHuawei16BitFix,
                          std::move(deps.tagger), deps.comparison, p->metadataSession_.get(),
                          p->tracker_.get(), std::move(deps.ifSource), log, deps.apiChan, snmpLow,
                          deps.metrics, deps.tracer, std::move(deps.metadataSeams));
  // The counter poll's walk ladder pauses end when the pollers stop.
  p->counterAdaptor_ = std::make_unique<metrics::MibSessionAdaptor>(
      *p->counterSession_, p->stop_.get_token(), deps.sessionSeams);
  // The queue is dereferenced in the next statement, so a null one has to be refused first.
  if (!deps.snmpBVF) return Fail("no record queue for the counter poller");
  p->counters_ = metrics::NewPoller(log, *p->counterAdaptor_, p->tracker_.get(),
                                    deps.rateMultiplier, deps.customColumns, *deps.snmpBVF,
                                    deps.metrics, deps.tracer, std::move(deps.counterSeams));
  // At the low rate the counter poller is still built and still does its priming poll; its loop
  // alone is left out.
  p->pollMetrics_ = !snmpLow;
  p->meters_ = deps.metrics;
  return p;
}

Result<std::unique_ptr<Pollers>> StartSNMPPolls(std::stop_token ctx, const Logger& log,
                                                bool snmpLow, const PollingConfig& config,
                                                int64_t maxInterfaceCount,
                                                bool isCopyInterfaceMetadataFromLogical,
                                                bool isForceHuawei16BitFix, PollDeps deps) {
  Logger l = log.With().Str("component", "snmp").Logger();
  l.Info()
      .Int("max_interface_count", maxInterfaceCount)
      .Msg("Client SNMP: Running SNMP interface polling");
  // The gauge stays at 0 until the priming poll is over, so a failed start leaves it there. This
  // has to come before deps is moved into InitializeSNMP.
  if (deps.metrics.SnmpSeen) deps.metrics.SnmpSeen->Update(0);
  auto p =
      InitializeSNMP(ctx, l, snmpLow, config, maxInterfaceCount, isCopyInterfaceMetadataFromLogical,
                     isForceHuawei16BitFix, std::move(deps));
  if (!p) return platform::Wrap("failed to initialize SNMP Polling", p.error());
  // The task keeps a plain pointer. It stays valid when p is returned, because the unique_ptr
  // moves and the object does not.
  Pollers* raw = p->get();
  // Started last, since the task reads members that InitializeSNMP fills. It gets the token of
  // stop_ and not ctx, so stopping ctx from here on does not end the polling; Stop does.
  raw->task_ = std::jthread([raw, stop = raw->stop_.get_token()] {
    RunPollers(stop, raw->log_, *raw->metadata_, *raw->counters_, raw->pollMetrics_, raw->meters_);
  });
  return p;
}

void RunPollers(std::stop_token ctx, const Logger& log, metadata::Poller& metadataPoller,
                metrics::Poller& counterPoller, bool pollMetrics,
                const common::metrics::ClientSnmpMetrics& meters) {
  // Runs on the calling task, so no loop starts before it returns. A failure is marked but does
  // not prevent the loops from starting.
  if (auto primed = counterPoller.Poll(); !primed) {
    if (meters.SnmpErrors) meters.SnmpErrors->Mark(1);
    // A poll stopped at its deadline has written its own line.
    if (!primed.error().Is(mibwire::kDeadlineExceeded)) {
      log.Warn().Err(primed.error()).Msg("Init Issue polling SNMP counters");
    }
  }
  // Also set after a failed priming poll: 1 means that the first poll is over, not that the device
  // answered.
  if (meters.SnmpSeen) meters.SnmpSeen->Update(1);
  // A stop that came during the priming poll ends the run here, before a loop is created.
  if (ctx.stop_requested()) return;
  std::vector<std::jthread> loops;
  loops.emplace_back([&metadataPoller, ctx] { metadataPoller.StartLoop(ctx); });
  if (pollMetrics) loops.emplace_back([&counterPoller, ctx] { counterPoller.StartLoop(ctx); });
  // The loops hold references to pollers that the caller owns, so this function must not return
  // before they have ended.
  for (auto& t : loops) t.join();
}

namespace {

// A failed check: its "JSON: " line, and the error.
Status CheckFailed(const Logger& log, const std::string& text) {
  log.Info().Msg("JSON: " + MarshalCheckError({text}));
  return Fail(text);
}

}  // namespace

Status CheckSNMP(std::stop_token ctx, const std::string& community, const std::string& v3,
                 const std::string& ip, int64_t maxRepetitions, int64_t timeoutSeconds,
                 int64_t retries, int64_t maxInterfaceCount, int64_t companyId, const Logger& log,
                 bool isDebugLogging, common::metrics::ClientSnmpMetrics meters,
                 platform::trace::Tracer tracer, std::chrono::nanoseconds deadline,
                 const util::Seams& seams) {
  auto session = util::InitSNMP(ctx, log, isDebugLogging, community, v3, ip, maxRepetitions,
                                timeoutSeconds, retries, seams);
  if (!session) {
    return CheckFailed(log, "Init Issue starting SNMP server -- " + session.error().What());
  }
  metadata::PollerSeams ps;
  ps.clock = seams.clock;
  // The deadline is counted inside CheckSession, so the time spent on setup above is not part of
  // it.
  return CheckSession(ctx, **session, deadline, maxInterfaceCount, companyId, log,
                      std::move(meters), std::move(tracer), std::move(ps));
}

Status CheckSession(std::stop_token ctx, mibwire::MibSession& session,
                    std::chrono::nanoseconds deadline, int64_t maxInterfaceCount, int64_t companyId,
                    const Logger& log, common::metrics::ClientSnmpMetrics meters,
                    platform::trace::Tracer tracer, metadata::PollerSeams seams) {
  session.Context.stop = ctx;
  interface_limiter::InterfaceTracker tracker(maxInterfaceCount, log);
  log.Info().Msg("Checking polling");
  metadata::Poller poller(companyId, false, false, nullptr, "", &session, &tracker, nullptr, log,
                          nullptr, false, std::move(meters), std::move(tracer), std::move(seams));
  // The poll's every request, walk and walk-ladder pause reads this deadline from the session.
  const auto end = session.Now() + deadline;
  session.Context.deadline = end;
  auto got = poller.PollSNMPMetadata(nullptr, ctx);
  // The session belongs to the caller, so the deadline is cleared on success and failure alike;
  // left in place, it would fail later requests once it had passed.
  session.Context.deadline.reset();
  if (!got) {
    std::string cause = got.error().What();
    // Both tests are needed. The metadata poll has a deadline of its own, so the clock must also
    // have reached end before the check's deadline is named as the cause. Other errors keep their
    // own text.
    if (got.error().Is(mibwire::kDeadlineExceeded) && session.Now() >= end) {
      cause = fmt::format("SNMP test poll stopped at its deadline of {}",
                          platform::gotext::FormatDuration(deadline));
    }
    return CheckFailed(log, "Init Issue polling SNMP Interface: " + cause);
  }
  auto text = api::MarshalDeviceData(**got);
  if (!text) return Fail("Init issue marshalling DeviceData: " + text.error().What());
  log.Info().Msg("JSON: " + *text);
  return Ok();
}

}  // namespace client::snmp
