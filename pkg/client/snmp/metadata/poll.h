// The metadata poller of a device client: every three hours (six at the low polling rate) it
// downloads the interfaces the web API holds for the device, walks the device's interface
// metadata, keeps the busiest interfaces, diffs them against the download and queues what changed
// for upload. The device's system group rides along until an upload carrying it was taken.
//
//   auto p = metadata::NewPoller(cid, false, false, nullptr, "az09_only", &session, &tracker,
//                                [&](std::stop_token st) { return source.GetCurrentInterfaces(st);
//                                }, log, &apiChan,
//                                /*snmpLow=*/false, snmpMetrics, tracer);
//   std::jthread loop([&](std::stop_token st) { p->StartLoop(st); });
//   auto once = p->PollSNMPMetadata(nullptr);   // the test mode: no download, no diff
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kit/legacy/tick/clock.h"
#include "kit/legacy/tick/tick.h"
#include "kit/v1/logger/logger.h"
#include "mibwire/session.h"
#include "pkg/client/api/interface.h"
#include "pkg/client/api/writer.h"
#include "pkg/client/snmp/interface_limiter/interface_tracker.h"
#include "pkg/client/snmp/metadata/metadata.h"
#include "pkg/common/metrics/client_metrics.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/trace/trace.h"
#include "platform/zlog/throttle.h"

namespace client::snmp::metadata {

using Clock = kit::legacy::tick::Clock;

inline constexpr std::chrono::hours pollInterval{3};
inline constexpr std::chrono::hours pollIntervalLowFrequency{6};
inline constexpr std::chrono::milliseconds kFirstPollMin{800};
inline constexpr std::chrono::milliseconds kFirstPollMax{1200};
inline constexpr std::chrono::hours kSecondPollMin{1};

// How descriptions and aliases are compared with what was uploaded.
using ComparisonMode = int64_t;
inline constexpr ComparisonMode MatcherAZ09Only = 0;
inline constexpr ComparisonMode MatcherNoSpaces = 1;
inline constexpr ComparisonMode MatcherFull = 2;
// This company always compares without spaces.
inline constexpr int64_t LegacyQuellixCID = 53141;

// "az09_only", "no_spaces", "full", or the decimal number.
std::string ComparisonString(ComparisonMode m);
// "" and "az09_only" give MatcherAZ09Only; an unknown text is warned about and gives it too.
ComparisonMode parseComparison(std::string_view text, const Logger& log);

// HTML character references replaced as browsers do (named, decimal and hexadecimal).
std::string HtmlUnescape(std::string_view s);
// Every U+0020 removed, then HtmlUnescape.
std::string stripSpacesHtmlUnescape(std::string_view s);

// The three texts of one compared field: the walked one, the uploaded one and the one the web
// API first saw.
struct noi {
  std::string_view name;
  std::string_view New;
  std::string_view old;
  std::string_view initial;
};
struct IsEquals {
  bool az09Only = false;
  bool noSpaces = false;
  bool full = false;
};
IsEquals getIsEquals(const noi& n);

// The device's system group through one GET; none (no error) when the device gave no field.
platform::Result<std::optional<api::DeviceMetricsMetadata>> GetDeviceMetadata(
    mibwire::MibSession& session, const Logger& log);

// Ticks of the metadata loop: the first after a delay in [firstMin, firstMax), the second a delay
// in [secondMin, secondMax) after that, then every interval. A tick waits while C is full.
class PollTicker {
 public:
  ~PollTicker() { Stop(); }
  PollTicker(const PollTicker&) = delete;
  PollTicker& operator=(const PollTicker&) = delete;

  platform::Chan<Clock::time_point> C{1};
  // Ends the task at its current wait; later calls do nothing.
  void Stop();
  std::chrono::nanoseconds firstDelay() const { return first_; }
  std::chrono::nanoseconds secondDelay() const { return second_; }

 private:
  friend platform::Result<std::unique_ptr<PollTicker>> NewPollTicker(
      std::chrono::nanoseconds, std::chrono::nanoseconds, std::chrono::nanoseconds,
      std::chrono::nanoseconds, std::chrono::nanoseconds, Clock&,
      const kit::legacy::tick::RandomSource&);
  PollTicker() = default;

  std::chrono::nanoseconds first_{0}, second_{0};
  std::jthread task_;
};

// min when both bounds are equal, else min plus a random part of [0, max - min); max < min is
// refused with "max delay is less than min delay for PollTicker".
platform::Result<std::chrono::nanoseconds> pollJitter(
    std::chrono::nanoseconds min, std::chrono::nanoseconds max,
    const kit::legacy::tick::RandomSource& random);

platform::Result<std::unique_ptr<PollTicker>> NewPollTicker(
    std::chrono::nanoseconds interval, std::chrono::nanoseconds firstMin,
    std::chrono::nanoseconds firstMax, std::chrono::nanoseconds secondMin,
    std::chrono::nanoseconds secondMax, Clock& clock,
    const kit::legacy::tick::RandomSource& random);

// The download of the interfaces the web API holds for the device; the token ends it.
using InterfaceSource = std::function<platform::Result<api::DeviceData>(std::stop_token)>;

// Test seams: the clock of the ticker and the walk ladder's pause, and the ticker's random part.
struct PollerSeams {
  Clock* clock = nullptr;                  // null: the system clock
  kit::legacy::tick::RandomSource random;  // null: a generator of its own
};

class Poller {
 public:
  Poller(int64_t companyId, bool isCopyInterfaceMetadataFromLogical, bool isForceHuawei16BitFix,
         std::shared_ptr<L2SapTaggerHook> l2SapTagger, const std::string& comparison,
         mibwire::MibSession* server, interface_limiter::InterfaceTracker* tracker,
         InterfaceSource ifSource, const Logger& log, api::APIQueue* apiChan, bool snmpLow,
         common::metrics::ClientSnmpMetrics metrics, platform::trace::Tracer tracer,
         PollerSeams seams = {});

  // The polling loop; returns when `ctx` is stopped.
  void StartLoop(std::stop_token ctx);
  // One cycle: download, poll, diff, upload.
  platform::Status pollInterfaces(std::stop_token ctx);
  // One poll, diffed against `lastUpload` when there is one. Its requests end at a deadline one
  // poll interval after it starts (a poll that outlasts it would only hold up the next); a poll
  // that reaches it fails whole, with mibwire::kDeadlineExceeded, and writes a throttled line.
  // An earlier deadline already on the session (the caller's) holds instead: a poll that reaches
  // that one fails whole with mibwire::kDeadlineExceeded and no line, and the session keeps it.
  platform::Result<std::shared_ptr<api::DeviceData>> PollSNMPMetadata(
      const api::DeviceData* lastUpload, std::stop_token ctx = {});

  // What changed from `old` to `New`; `New` itself when either is absent.
  std::shared_ptr<api::DeviceData> filterDeviceData(std::shared_ptr<api::DeviceData> New,
                                                    const api::DeviceData* old) const;
  bool InterfacesAreEqual(const api::InterfaceData& New, const api::InterfaceData& old) const;
  bool descriptionAndAliasMatch(const api::InterfaceData& old, const api::InterfaceData& New) const;

  ComparisonMode comparison() const { return interfaceMetadataComparison_; }
  // True once an upload that carried the system group was taken by the web API.
  bool gotDeviceMetadata() const { return gotDeviceMetadata_->load(); }
  InterfaceMetadata& interfaceMetadata() { return interfaceMetadata_; }

 private:
  platform::trace::Span startSpan(const std::string& name) const;
  platform::Result<std::shared_ptr<api::DeviceData>> pollWithinDeadline(
      const api::DeviceData* lastUpload, std::stop_token ctx);

  Logger log_;
  mibwire::MibSession* server_;
  interface_limiter::InterfaceTracker* tracker_;
  InterfaceSource ifSource_;
  api::APIQueue* apiChan_;
  InterfaceMetadata interfaceMetadata_;
  // Shared with the upload's answer handler, which runs on the writer task.
  std::shared_ptr<std::atomic<bool>> gotDeviceMetadata_ = std::make_shared<std::atomic<bool>>();
  bool snmpLow_;
  common::metrics::ClientSnmpMetrics metrics_;
  platform::trace::Tracer tracer_;
  ComparisonMode interfaceMetadataComparison_;
  Clock* clock_;
  kit::legacy::tick::RandomSource random_;
  // The line of a poll stopped at its deadline, on the poller's clock.
  std::unique_ptr<platform::zlog::Throttle> deadlineLog_;
};

std::unique_ptr<Poller> NewPoller(int64_t companyId, bool isCopyInterfaceMetadataFromLogical,
                                  bool isForceHuawei16BitFix,
                                  std::shared_ptr<L2SapTaggerHook> l2SapTagger,
                                  const std::string& comparison, mibwire::MibSession* server,
                                  interface_limiter::InterfaceTracker* tracker,
                                  InterfaceSource ifSource, const Logger& log,
                                  api::APIQueue* apiChan, bool snmpLow,
                                  common::metrics::ClientSnmpMetrics metrics,
                                  platform::trace::Tracer tracer, PollerSeams seams = {});

}  // namespace client::snmp::metadata
