// The OpenTSDB exporters: JSON arrays of data points posted over HTTP, or "put" lines written
// over a TCP connection per flush.
//
// HTTP body element, for a counter client_Pkts^cid=5 at 1234 on host h1:
//   {"metric":"bvf.client_Pkts","timestamp":T,"value":1234,"tags":{"cid":"5","host":"h1","type":"count"}}
// TCP line (the series name carries the prefix twice, as existing series are named):
//   put bvf.bvf.client_Pkts T 1234 cid=5 host=h1 type=count
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/legacy/cmetrics/influx.h"
#include "platform/net/net.h"

namespace kit::legacy::cmetrics {

inline constexpr size_t maxHttpTsdbBodyLen = 1'000'000;
inline constexpr int MAX_SEND_TRIES = 2;
inline constexpr auto CLIENT_RESPONSE_TIMEOUT = 5s;
inline constexpr auto CLIENT_KEEP_ALIVE = 60s;
inline constexpr auto CLIENT_TLS_TIMEOUT = 5s;

struct TSDBMetric {
  std::string Metric;
  int64_t Timestamp = 0;
  int64_t Value = 0;
  Tags tags;
  std::string ToJSON() const;
};

using BodyQueue = platform::Chan<std::string>;

struct OpenHTTPTSDBConfig {
  std::string Addr;
  metrics::Registry* Registry = nullptr;
  std::chrono::nanoseconds FlushInterval{60s};
  std::chrono::nanoseconds DurationUnit{1ms};
  std::string Prefix;
  bool Debug = false;
  Tags BaseTags;
  std::shared_ptr<BodyQueue> Send;
  int MaxHttpOutstanding = MAX_HTTP_REQ;
  std::string ProxyUrl;
  Tags Extra;
  const std::string* ApiEmail = nullptr;
  const std::string* ApiPassword = nullptr;
  kit::legacy::logging::Logger* l = nullptr;
  std::string logPrefix;

  std::function<std::chrono::system_clock::time_point()> Now;
  std::optional<std::string> HostName;
  std::shared_ptr<SenderStats> Stats;
};

struct OpenTSDBConfig {
  std::optional<platform::net::Addr> Addr;
  metrics::Registry* Registry = nullptr;
  std::chrono::nanoseconds FlushInterval{60s};
  std::chrono::nanoseconds DurationUnit{1ms};
  std::string Prefix;
  bool Debug = false;
  Tags BaseTags;
  Tags Extra;

  std::FILE* Out = stdout;  // the writer in debug
  std::function<std::chrono::system_clock::time_point()> Now;
  std::optional<std::string> HostName;
  std::chrono::milliseconds ConnectTimeout{5000};
  std::chrono::milliseconds WriteTimeout{5000};
  // Where a failed flush is reported; null: the standard line logger.
  std::function<void(std::string_view)> ErrorLine;
};

// One body: "[", points joined by ",", "]", within `max` bytes unless one point alone exceeds it;
// returns the body and the number of points taken.
std::pair<std::string, size_t> createChunk(const std::vector<TSDBMetric>& points, size_t from,
                                           size_t max);
std::vector<std::string> toChunks(const std::vector<TSDBMetric>& points, size_t max);

// The points of one HTTP flush (positive values only), histograms and timers cleared.
std::vector<TSDBMetric> tsdbPoints(const OpenHTTPTSDBConfig& c);
void openHTTPTSDB(const OpenHTTPTSDBConfig& c);
void runTsdbSend(const OpenHTTPTSDBConfig& c, std::stop_token stop);
void RunHTTPTSDBFlushes(const OpenHTTPTSDBConfig& c, std::stop_token stop);

// The put lines of one entry.
std::string tsdbLines(const OpenTSDBConfig& c, const std::string& name, const metrics::MetricPtr& m,
                      const std::string& host, int64_t unix_seconds);
platform::Status openTSDB(const OpenTSDBConfig& c);
void OpenTSDBWithConfig(const OpenTSDBConfig& c, std::stop_token stop);

}  // namespace kit::legacy::cmetrics
