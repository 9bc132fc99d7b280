// The counter poller of a device client: once every five minutes, just after each five-minute
// boundary of the clock, it reads device health, interface counters and (on a Cisco ASA)
// remote-access sessions, and sends the records on the client's SNMP record queue, but only when
// the poll ended within its period.
//
//   auto p = metrics::NewPoller(log, session, &tracker, sampleMetric, columns, snmpBVF,
//                               snmpMetrics, tracer);
//   auto primed = p->Poll();            // the priming poll: fills the deltas, records dropped
//   std::jthread loop([&](std::stop_token st) { p->StartLoop(st); });
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "pkg/client/snmp/metrics/cisco_ras_metrics.h"
#include "pkg/client/snmp/metrics/device_metrics.h"
#include "pkg/client/snmp/metrics/interface_metrics.h"
#include "platform/chan/chan.h"
#include "platform/trace/trace.h"
#include "platform/zlog/throttle.h"

namespace client::snmp::metrics {

inline constexpr std::chrono::minutes counterAlignment{5};
inline constexpr std::chrono::seconds kStartJitter{15};
// A poll's requests end one period after it starts: the records of a poll that ends past its
// period are dropped anyway, and a device that answers without end must not hold up the next.
inline constexpr std::chrono::minutes kPollDeadline = counterAlignment;

using RecordQueue = platform::Chan<zyflow::Record>;

// Test seams: the clock of the loop and the polls, and the random part of the first tick's delay
// (a count in [0, n) nanoseconds).
struct PollerSeams {
  kit::legacy::tick::Clock* clock = nullptr;  // null: the system clock
  kit::legacy::tick::RandomSource random;     // null: a generator of its own
};

class Poller {
 public:
  Poller(Logger l, Session& server, interface_limiter::InterfaceTracker* interfaceTracker,
         uint64_t rateMultiplier, std::shared_ptr<const customs::CustomColumn> customColumns,
         RecordQueue& bvfChan, common::metrics::ClientSnmpMetrics metrics,
         platform::trace::Tracer tracer, PollerSeams seams = {});

  // The five-minute loop; returns when `ctx` is stopped.
  void StartLoop(std::stop_token ctx);
  // One combined poll; nothing is sent. Interface records, then device-health records, then
  // remote-access records. Its requests end at kPollDeadline; a poll stopped there fails with
  // mibwire::kDeadlineExceeded and writes a throttled line, the only one of that stop (its
  // callers add none).
  platform::Result<Records> Poll();

  // A span of one poll step, with the session's "target" and "port" and then `attrs`.
  platform::trace::Span startSpanFromContext(const std::string& operationName,
                                             std::vector<platform::trace::Attr> attrs = {});

  InterfaceMetrics& interfaceMetrics() { return interfaceMetrics_; }
  DeviceMetrics& deviceMetrics() { return deviceMetrics_; }
  CiscoRasMetrics& ciscoRasMetrics() { return ciscoRasMetrics_; }

 private:
  void discardDeltaState();
  platform::Result<Records> pollWithinDeadline();

  Logger l_;
  Session& server_;
  kit::legacy::tick::Clock& clock_;
  kit::legacy::tick::RandomSource random_;
  InterfaceMetrics interfaceMetrics_;
  DeviceMetrics deviceMetrics_;
  CiscoRasMetrics ciscoRasMetrics_;
  RecordQueue& bvfChan_;
  common::metrics::ClientSnmpMetrics metrics_;
  platform::trace::Tracer tracer_;
  // The line of a poll stopped at its deadline, on the poller's clock.
  platform::zlog::Throttle deadlineLog_;
};

std::unique_ptr<Poller> NewPoller(Logger l, Session& server,
                                  interface_limiter::InterfaceTracker* interfaceTracker,
                                  uint64_t rateMultiplier,
                                  std::shared_ptr<const customs::CustomColumn> customColumns,
                                  RecordQueue& bvfChan, common::metrics::ClientSnmpMetrics metrics,
                                  platform::trace::Tracer tracer, PollerSeams seams = {});

}  // namespace client::snmp::metrics
