/*
 * Polls one device over SNMP on a fixed period and queues the resulting records. StartLoop waits
 * for timer ticks, calls Poll for a tick taken up within its own period, and sends the records if
 * the poll also ended in that period; otherwise it drops them along with the delta state. Poll
 * sets a deadline on the session around pollWithinDeadline, which runs the three metric parts in
 * turn. Poll and the loop share the session and the delta state without a lock, so a direct call
 * to Poll belongs before the loop starts, not beside it.
 */
#include "pkg/client/snmp/metrics/poll.h"

#include <fmt/format.h>

#include <mutex>
#include <random>

#include "platform/gotext/duration.h"

namespace client::snmp::metrics {

namespace {

using kit::legacy::tick::Clock;

// Rounds down to the minute, then takes off the minutes past the last multiple of five: 08:07:30
// becomes 08:07, then 08:05. Two times lie in the same period exactly when their results are
// equal.
Clock::time_point PeriodStart(Clock::time_point t) {
  return std::chrono::floor<std::chrono::minutes>(t) -
         (std::chrono::floor<std::chrono::minutes>(t).time_since_epoch() % counterAlignment);
}

// The generator and its mutex sit behind shared pointers, so copies of the returned function draw
// from one locked sequence. The argument n must be at least 1, since the range drawn from is 0 to
// n - 1.
kit::legacy::tick::RandomSource DefaultRandom() {
  auto gen = std::make_shared<std::mt19937_64>(std::random_device{}());
  auto mu = std::make_shared<std::mutex>();
  return [gen, mu](int64_t n) {
    std::lock_guard lock(*mu);
    return std::uniform_int_distribution<int64_t>(0, n - 1)(*gen);
  };
}

}  // namespace

// Members are initialised in their declaration order, so clock_ is ready before the metric parts
// and the throttle that take it. The session, the queue and a clock given in the seams are held by
// reference and must outlive the poller.
Poller::Poller(Logger l, Session& server, interface_limiter::InterfaceTracker* interfaceTracker,
               uint64_t rateMultiplier, std::shared_ptr<const customs::CustomColumn> customColumns,
               RecordQueue& bvfChan, common::metrics::ClientSnmpMetrics metrics,
               platform::trace::Tracer tracer, PollerSeams seams)
    : l_(l),
      server_(server),
      clock_(seams.clock ? *seams.clock : kit::legacy::tick::SystemClock()),
      random_(seams.random ? std::move(seams.random) : DefaultRandom()),
      interfaceMetrics_(l, customColumns, metrics, rateMultiplier, interfaceTracker, clock_),
      deviceMetrics_(l, customColumns, clock_),
      ciscoRasMetrics_(customColumns, l.With().Str("snmp_component", "cisco-metrics").Logger(),
                       clock_),
      bvfChan_(bvfChan),
      metrics_(std::move(metrics)),
      tracer_(std::move(tracer)),
      deadlineLog_(platform::zlog::Throttle::kDefaultInterval, util::ThrottleNow(clock_)) {}

std::unique_ptr<Poller> NewPoller(Logger l, Session& server,
                                  interface_limiter::InterfaceTracker* interfaceTracker,
                                  uint64_t rateMultiplier,
                                  std::shared_ptr<const customs::CustomColumn> customColumns,
                                  RecordQueue& bvfChan, common::metrics::ClientSnmpMetrics metrics,
                                  platform::trace::Tracer tracer, PollerSeams seams) {
  return std::make_unique<Poller>(std::move(l), server, interfaceTracker, rateMultiplier,
                                  std::move(customColumns), bvfChan, std::move(metrics),
                                  std::move(tracer), std::move(seams));
}

platform::trace::Span Poller::startSpanFromContext(const std::string& operationName,
                                                   std::vector<platform::trace::Attr> attrs) {
  std::vector<platform::trace::Attr> all = {{"target", server_.Target()}, {"port", server_.Port()}};
  for (auto& a : attrs) all.push_back(std::move(a));
  return tracer_.Start(operationName, std::move(all));
}

platform::Result<Records> Poller::Poll() {
  server_.SetDeadline(kPollDeadline);
  auto records = pollWithinDeadline();
  // The deadline lives on the session, so it is cleared on success and failure alike; left in
  // place, it would also cut off later requests outside a poll.
  server_.SetDeadline(std::nullopt);
  if (!records && records.error().Is(mibwire::kDeadlineExceeded)) {
    const std::string text = fmt::format("SNMP counter poll stopped at its deadline of {}",
                                         platform::gotext::FormatDuration(kPollDeadline));
    if (auto e = deadlineLog_.At(l_, platform::zlog::Level::kWarn)) e->Msg(text);
    // Wrapping the same error code keeps the Is test in StartLoop true, which stops a second line
    // from being logged.
    return platform::Wrap(text, platform::Error(mibwire::kDeadlineExceeded));
  }
  return records;
}

platform::Result<Records> Poller::pollWithinDeadline() {
  auto root = startSpanFromContext("metrics.Poller.Poll");

  auto dmSpan = startSpanFromContext("DeviceMetrics.Poll");
  // Device health goes first because its sysDescr is an input of the remote-access poll below.
  auto [sysDescr, deviceRecords] = deviceMetrics_.Poll(server_);
  dmSpan.End();

  auto ifSpan = startSpanFromContext("InterfaceMetrics.Poll");
  auto interfaceRecords = interfaceMetrics_.Poll(server_);
  util::EndSpan(ifSpan, interfaceRecords ? nullptr : &interfaceRecords.error());
  // A failure here or in the remote-access part fails the whole poll, so records already gathered
  // are not returned in part.
  if (!interfaceRecords) return platform::Fail(interfaceRecords.error());

  auto rasSpan = startSpanFromContext("ciscoRasMetrics.Poll");
  auto rasRecords = ciscoRasMetrics_.Poll(sysDescr, server_);
  util::EndSpan(rasSpan, rasRecords ? nullptr : &rasRecords.error());
  if (!rasRecords) return platform::Fail(rasRecords.error());

  Records out = std::move(*interfaceRecords);
  out.reserve(out.size() + deviceRecords.size() + rasRecords->size());
  for (auto& r : deviceRecords) out.push_back(std::move(r));
  for (auto& r : *rasRecords) out.push_back(std::move(r));
  root.End();
  return out;
}

// Called whenever a period yields no records. Without it, the next delta would cover more than one
// period and be reported as if it belonged to one.
void Poller::discardDeltaState() {
  interfaceMetrics_.DiscardDeltaState();
  ciscoRasMetrics_.DiscardDeltaState();
}

void Poller::StartLoop(std::stop_token ctx) {
  const auto now = clock_.Now();
  const auto jitter = std::chrono::nanoseconds(
      random_(std::chrono::duration_cast<std::chrono::nanoseconds>(kStartJitter).count()));
  // The first tick falls in the next period, not the current one: started at 08:02:30 with a
  // jitter of 7.5 s, it is 08:00 + 5 min + 7.5 s = 08:05:07.5. Later ticks keep that offset.
  const auto first =
      PeriodStart(now) + counterAlignment + std::chrono::duration_cast<Clock::duration>(jitter);
  l_.Info().Msgf("snmpCounterPoll: First poll will be at {}", TimeText(first));
  auto timer = kit::legacy::tick::NewFixedTimer(first, counterAlignment, clock_);
  if (!timer) {  // only a non-positive interval fails
    l_.Error().Err(timer.error()).Msg("snmpCounterPoll: cannot start the timer");
    return;
  }
  while (!ctx.stop_requested()) {
    auto t = (*timer)->C.Receive(ctx);
    if (!t) break;
    const auto period = PeriodStart(*t);
    const auto taken = clock_.Now();
    // A tick can wait while an earlier poll overruns. One due at 08:15:07.5 but taken up at
    // 08:20:01 belongs to a period already over, so it is not polled.
    if (PeriodStart(taken) != period) {
      l_.Warn().Msgf(
          "Skipping a counter datapoint for the period {} -- poll scheduled for {}, but only "
          "dequeued at {}",
          TimeText(period), TimeText(*t), TimeText(taken));
      discardDeltaState();
      continue;
    }
    auto records = Poll();
    if (!records) {
      if (metrics_.SnmpErrors) metrics_.SnmpErrors->Mark(1);
      // A poll stopped at its deadline has written its own line.
      if (!records.error().Is(mibwire::kDeadlineExceeded)) {
        l_.Warn().Msgf("Issue polling SNMP Counter: {}", records.error().What());
      }
      discardDeltaState();
      continue;
    }
    const auto ended = clock_.Now();
    // The deadline alone does not ensure this: a poll started at 08:10:07.5 may run until
    // 08:15:07.5, which is already in the next period.
    if (PeriodStart(ended) != period) {
      l_.Warn().Msgf(
          "Missed a counter datapoint for the period {} -- poll scheduled for {}, started at {}, "
          "ended at {}",
          TimeText(period), TimeText(*t), TimeText(taken), TimeText(ended));
      discardDeltaState();
      continue;
    }
    for (auto& r : *records) {
      // A failed send abandons the rest of this poll's records; after a stop request the outer
      // condition then ends the loop.
      if (!bvfChan_.Send(std::move(r), ctx)) break;
    }
  }
  (*timer)->Stop();
}

}  // namespace client::snmp::metrics
