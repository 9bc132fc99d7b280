// The influx line exporter: every flush walks a registry, turns each entry into lines of the
// InfluxDB line protocol and hands the set to a sender task, which posts it over HTTP (bodies of
// under 1,000,000 bytes) or writes it to a TCP or UDP socket.
//
// A registered name carries its tags: "client_Pkts^cid=5" gives the series "bvf.client_Pkts"
// and the tag cid=5, written as
//   bvf.client_Pkts,type=count,cid=5,host=h1 value=1234 1700000000000000000
// Only positive values are written unless the destination argument keep_zero is "true".
//
// Delivery: only a 2xx answer counts as sent; a redirect is not followed; a 5xx or a transport
// failure is tried once more; other answers are logged and counted. The credential headers go
// only to https endpoints. Sockets have connect and write time-outs; over UDP a set travels in
// datagrams cut at line ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/legacy/logging/logging.h"
#include "kit/legacy/metrics/registry.h"
#include "pkg/common/tx/http/http.h"
#include "platform/chan/chan.h"

namespace kit::legacy::cmetrics {

using namespace std::chrono_literals;
using Tags = std::map<std::string, std::string>;

inline constexpr size_t maxHttpBodyLen = 1'000'000;
inline constexpr int influxMaxSendTries = 2;
inline constexpr auto influxClientResponseTimeout = 5s;
inline constexpr auto influxClientKeepAlive = 60s;
inline constexpr auto influxClientTLSTimeout = 5s;
inline constexpr int MAX_HTTP_REQ = 3;
// Largest UDP payload the socket sender puts into one datagram.
inline constexpr size_t kMaxDatagram = 65000;

// Splits a registered name into the series name and its tags (see the file comment): base tags,
// then "host", then the extra tags, then the name's own pieces; a piece "$key=v" fills every tag
// whose value is "$key".
std::pair<std::string, Tags> ExpandTags(std::string_view name, std::string_view prefix,
                                        std::string_view host, const Tags& base, const Tags& extra);
// Backslash before tab (t), line feed (n), form feed (f), carriage return (r), comma, space and
// equals sign.
std::string influxEscape(std::string_view s);

struct INFLUXMetric {
  std::string Metric;
  int64_t Timestamp = 0;  // Unix ns
  int64_t Value = 0;
  std::string Type;
  std::shared_ptr<const Tags> tags;
  std::string ToWire() const;
};

class INFLUXMetricSet {
 public:
  explicit INFLUXMetricSet(bool keep_zero) : keep_zero_(keep_zero) {}
  void Add(INFLUXMetric m) { metrics_.push_back(std::move(m)); }
  size_t Len() const { return metrics_.size(); }
  bool keepZero() const { return keep_zero_; }
  std::string ToWire() const;
  // Bodies of fewer than `max` bytes, cut at line ends (a longer line travels alone).
  std::vector<std::string> toWireChunks(size_t max) const;
  const std::vector<INFLUXMetric>& metrics() const { return metrics_; }

 private:
  bool keep_zero_;
  std::vector<INFLUXMetric> metrics_;
};

// One value of an entry: its kind, and an integer or a real reading.
struct Reading {
  std::string type;
  int64_t integer = 0;
  double real = 0;
  bool is_real = false;
  // The value as an integer (reals truncated towards zero).
  int64_t Truncated() const { return is_real ? static_cast<int64_t>(real) : integer; }
};
// The readings of one entry (counter, gauge, histogram, meter, timer; other kinds give none)
// with timer durations divided by `unit`. Histograms and timers are cleared afterwards.
std::vector<Reading> ReadAndClear(const metrics::MetricPtr& m, std::chrono::nanoseconds unit);

// The host name of the machine, read once it is found.
std::string ShortHostName();

// Counters of a sender.
struct SenderStats {
  std::atomic<int64_t> sent{0};         // bodies or sets delivered
  std::atomic<int64_t> rejected{0};     // answered with a status other than 2xx
  std::atomic<int64_t> failed{0};       // transport failures after the last try
  std::atomic<int64_t> dropped{0};      // sets dropped because the queue was full
  std::atomic<int64_t> send_errors{0};  // socket connect or write failures
};

using SetQueue = platform::Chan<std::shared_ptr<INFLUXMetricSet>>;

struct OpenINFLUXConfig {
  std::string Addr;
  metrics::Registry* Registry = nullptr;
  std::chrono::nanoseconds FlushInterval{60s};
  std::chrono::nanoseconds DurationUnit{1ms};
  std::string Prefix;
  bool Debug = false;
  bool Quiet = false;
  Tags BaseTags;
  std::shared_ptr<SetQueue> Send;
  int MaxHttpOutstanding = MAX_HTTP_REQ;
  std::shared_ptr<::common::tx::http::RoundTripper> Client;
  std::string ProxyUrl;
  Tags Extra;
  std::map<std::string, std::string> Args;
  const std::string* ApiEmail = nullptr;
  const std::string* ApiPassword = nullptr;

  // Where the sender logs (null: a leveled logger at Info to the system log).
  kit::legacy::logging::Logger* SenderLog = nullptr;
  // Where notices and debug lines are printed.
  std::FILE* Out = stdout;
  std::chrono::nanoseconds FirstFlushDelay{5s};
  std::function<std::chrono::system_clock::time_point()> Now;
  std::optional<std::string> HostName;
  std::chrono::milliseconds SocketTimeout{5000};
  // Limit of each HTTP request, whatever client sends it (one given in Client may have none).
  std::chrono::milliseconds ResponseTimeout{influxClientResponseTimeout};
  size_t MaxDatagram = kMaxDatagram;
  std::shared_ptr<SenderStats> Stats;
};

// One flush: builds the set and queues it (or drops it when MaxHttpOutstanding sets wait).
void openINFLUX(const OpenINFLUXConfig& c);
// The sender task over the queue until it is closed or `stop`.
void runSend(const OpenINFLUXConfig& c, std::stop_token stop);
// The flush task: starts nothing itself; flushes after FirstFlushDelay and then every interval.
void RunInfluxFlushes(const OpenINFLUXConfig& c, std::stop_token stop);

// The sender's own logger, a leveled logger at Info.
kit::legacy::logging::Logger& myLogger();

}  // namespace kit::legacy::cmetrics
