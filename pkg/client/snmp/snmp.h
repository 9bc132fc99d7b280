// The entry to SNMP polling of one device client: two sessions (one per poller, so the metadata
// walks and the five-minute counter polls never wait for each other), the interface limiter both
// share, a priming counter poll, then the metadata loop and, except at the low polling rate, the
// counter loop, each on a task of its own. And the check behind -test_snmp.
//
//   auto polls = snmp::StartSNMPPolls(stop, log, false, cfg, 500, ...);   // blocks while
//   connecting
//   ...
//   polls->reset();    // stops and joins every task (pauses, back-offs and queue sends end)
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>

#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pkg/client/api/writer.h"
#include "pkg/client/snmp/interface_limiter/interface_tracker.h"
#include "pkg/client/snmp/metadata/poll.h"
#include "pkg/client/snmp/metrics/poll.h"
#include "pkg/client/snmp/metrics/session.h"
#include "pkg/common/customs/customs.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/result/result.h"
#include "platform/trace/trace.h"

namespace client::snmp {

using Logger = kit::v1::logger::Logger;

// A device's SNMP settings.
struct PollingConfig {
  std::string IP;
  std::string Community;
  std::string V3;  // the v3 credentials JSON
  int64_t MaxRepetitions = 50;
  int64_t TimeoutSeconds = 5;
  int64_t Retries = 0;
};

// The failure record of the test mode.
struct CheckError {
  std::string Error;  // "error"
};
std::string MarshalCheckError(const CheckError& e);

// What the pollers need besides the settings.
struct PollDeps {
  std::shared_ptr<metadata::L2SapTaggerHook> tagger;  // Nokia layer-2 devices only
  std::string comparison;                             // -interface_metadata_comparison
  metrics::RecordQueue* snmpBVF = nullptr;            // counter records
  api::APIQueue* apiChan = nullptr;                   // interface uploads
  metadata::InterfaceSource ifSource;                 // the web API's current interfaces
  uint64_t rateMultiplier = 1;
  int64_t companyId = 0;
  std::shared_ptr<const customs::CustomColumn> customColumns;
  bool isDebugLogging = false;
  common::metrics::ClientSnmpMetrics metrics;
  platform::trace::Tracer tracer;
  // Test seams of both pollers and the session set-up.
  metadata::PollerSeams metadataSeams;
  metrics::PollerSeams counterSeams;
  util::Seams sessionSeams;
};

// Both pollers with their sessions and the limiter, owned together.
class Pollers {
 public:
  ~Pollers();
  // Stops the loops (their pauses, back-offs, socket waits and queue sends end) and joins them.
  void Stop();

  metadata::Poller& metadataPoller() { return *metadata_; }
  metrics::Poller& counterPoller() { return *counters_; }
  interface_limiter::InterfaceTracker& tracker() { return *tracker_; }

 private:
  friend platform::Result<std::unique_ptr<Pollers>> InitializeSNMP(std::stop_token, const Logger&,
                                                                   bool, const PollingConfig&,
                                                                   int64_t, bool, bool, PollDeps);
  friend platform::Result<std::unique_ptr<Pollers>> StartSNMPPolls(std::stop_token, const Logger&,
                                                                   bool, const PollingConfig&,
                                                                   int64_t, bool, bool, PollDeps);
  Pollers() = default;

  std::unique_ptr<mibwire::MibSession> metadataSession_, counterSession_;
  std::stop_source stop_;
  std::unique_ptr<metrics::MibSessionAdaptor> counterAdaptor_;
  std::unique_ptr<interface_limiter::InterfaceTracker> tracker_;
  std::unique_ptr<metadata::Poller> metadata_;
  std::unique_ptr<metrics::Poller> counters_;
  Logger log_;
  bool pollMetrics_ = true;
  common::metrics::ClientSnmpMetrics meters_;
  std::jthread task_;
};

// Sets up both sessions (`ctx` ends their connect back-off), the limiter and both pollers.
platform::Result<std::unique_ptr<Pollers>> InitializeSNMP(std::stop_token ctx, const Logger& log,
                                                          bool snmpLow, const PollingConfig& config,
                                                          int64_t maxInterfaceCount,
                                                          bool isCopyInterfaceMetadataFromLogical,
                                                          bool isForceHuawei16BitFix,
                                                          PollDeps deps);

// InitializeSNMP, then RunPollers on a task the returned object owns. A failure comes back as
// "failed to initialize SNMP Polling: <cause>" and nothing runs.
platform::Result<std::unique_ptr<Pollers>> StartSNMPPolls(std::stop_token ctx, const Logger& log,
                                                          bool snmpLow, const PollingConfig& config,
                                                          int64_t maxInterfaceCount,
                                                          bool isCopyInterfaceMetadataFromLogical,
                                                          bool isForceHuawei16BitFix,
                                                          PollDeps deps);

// The priming counter poll, then both loops until `ctx` is stopped.
void RunPollers(std::stop_token ctx, const Logger& log, metadata::Poller& metadataPoller,
                metrics::Poller& counterPoller, bool pollMetrics,
                const common::metrics::ClientSnmpMetrics& meters);

// How long the test mode's one metadata poll may run. An agent that answers every request late,
// or a walk that never ends, stops it there rather than at the metadata poll's own deadline of
// one poll interval.
inline constexpr std::chrono::minutes kTestPollDeadline{5};

// One metadata poll of the device, logged as "JSON: <DeviceData>" (or "JSON: <CheckError>"). The
// poll's requests, walks and pauses end `deadline` after it starts; a poll that reaches it fails
// with "Init Issue polling SNMP Interface: SNMP test poll stopped at its deadline of 5m0s".
platform::Status CheckSNMP(std::stop_token ctx, const std::string& community, const std::string& v3,
                           const std::string& ip, int64_t maxRepetitions, int64_t timeoutSeconds,
                           int64_t retries, int64_t maxInterfaceCount, int64_t companyId,
                           const Logger& log, bool isDebugLogging,
                           common::metrics::ClientSnmpMetrics meters,
                           platform::trace::Tracer tracer,
                           std::chrono::nanoseconds deadline = kTestPollDeadline,
                           const util::Seams& seams = {});

// CheckSNMP after the session's set-up: the poll over `session`, whose clock reads the deadline.
platform::Status CheckSession(std::stop_token ctx, mibwire::MibSession& session,
                              std::chrono::nanoseconds deadline, int64_t maxInterfaceCount,
                              int64_t companyId, const Logger& log,
                              common::metrics::ClientSnmpMetrics meters,
                              platform::trace::Tracer tracer, metadata::PollerSeams seams = {});

}  // namespace client::snmp
