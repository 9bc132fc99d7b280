// Periodic exporters of a registry in plain-text forms, and its JSON form.
//
// Each exporter runs a loop on a ticker until its stop token is triggered and walks the registry
// once a tick: the graphite exporter sends graphite plain-text lines over a new TCP connection
// per flush; the log exporter writes a block of indented lines per metric through a line logger;
// the system-log exporter writes one line per metric to the system log at the informational
// severity. The One functions run a single flush, for callers that keep their own time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/legacy/metrics/registry.h"
#include "platform/net/net.h"
#include "platform/result/result.h"

namespace kit::legacy::metrics {

// Runs `flush` every `interval` until `stop`; a flush that overruns is followed at once by the
// next one and the ticks missed meanwhile are dropped. A non-positive interval never flushes.
void RunTicker(std::chrono::nanoseconds interval, std::stop_token stop,
               const std::function<void()>& flush);

// Writes one line through the process's standard line logger (a log line without level).
void StdLogLine(std::string_view text);

struct GraphiteConfig {
  std::optional<platform::net::Addr> Addr;  // none: every flush fails to connect
  Registry* registry = nullptr;
  std::chrono::nanoseconds FlushInterval{0};
  std::chrono::nanoseconds DurationUnit{1};
  std::string Prefix;
  std::vector<double> Percentiles;
  // Bounds of the connection and of each write, so that a stalled peer delays only its flush.
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds WriteTimeout{5000};
  // Where a failed connection is reported; null: StdLogLine.
  std::function<void(std::string_view)> ErrorLine;
};

// The graphite lines of one entry at `unix_seconds` (empty for kinds graphite does not know).
std::string GraphiteLines(const GraphiteConfig& c, const std::string& name, const MetricPtr& m,
                          int64_t unix_seconds);
// The field name of a percentile: 100 × p in its shortest form with the decimal point removed.
std::string PercentileKey(double p);
// One flush: connects, writes each entry's lines, closes. A failed connection is returned (and
// not reported); a failed write ends the flush.
platform::Status GraphiteOnce(const GraphiteConfig& c, int64_t unix_seconds);
// The loop; reports each failed connection through ErrorLine.
void GraphiteWithConfig(const GraphiteConfig& c, std::stop_token stop);

// A line logger: one formatted entry per call.
using LineLogger = std::function<void(const std::string&)>;

void LogOnce(const Registry& r, const LineLogger& l);
void Log(const Registry& r, std::chrono::nanoseconds interval, const LineLogger& l,
         std::stop_token stop);

// The system-log lines of one flush, one per entry.
std::vector<std::string> SyslogLines(const Registry& r);
// Sends each line at the informational severity; errors are ignored.
using SyslogWrite = std::function<void(const std::string&)>;
void Syslog(const Registry& r, std::chrono::nanoseconds interval, const SyslogWrite& w,
            std::stop_token stop);

// The registry as one JSON object of objects, names and members in byte order.
platform::Result<std::string> MarshalJSON(const Registry& r);

}  // namespace kit::legacy::metrics
