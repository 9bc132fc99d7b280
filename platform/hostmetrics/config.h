// The agent's configuration, read from a small TOML text:
//
//   [agent]                      interval, round_interval, collection_jitter, flush_interval,
//                                flush_jitter, metric_batch_size, metric_buffer_limit,
//                                precision, debug, quiet, logtarget, logfile
//   [[outputs.http]]             url, timeout, method, http_proxy_url
//   [outputs.http.headers]       any "Name" = "value"
//   [[inputs.cpu]]               percpu, totalcpu, collect_cpu_time, report_active
//   [[inputs.mem]]
//
// Values are strings ("..." with \" and \\), integers, true/false, or {} for an empty table;
// durations are strings such as "60s", "500ms", "0s". Comments run from # to the end of a line.
// Other output kinds are kept by name only (an agent cannot post to them); other sections, keys
// and inputs are errors.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace platform::hostmetrics {

using Duration = std::chrono::nanoseconds;

struct AgentSection {
  Duration interval = std::chrono::seconds(10);
  bool round_interval = true;
  Duration collection_jitter{0};
  Duration flush_interval = std::chrono::seconds(10);
  Duration flush_jitter{0};
  int metric_batch_size = 1000;
  int metric_buffer_limit = 10000;
  Duration precision{0};
  bool debug = false;
  bool quiet = false;
  std::string logtarget;
  std::string logfile;
};

struct HttpOutput {
  std::string url;
  Duration timeout = std::chrono::seconds(5);
  std::string method = "POST";
  std::map<std::string, std::string> headers;
  std::string http_proxy_url;  // empty: a direct connection, whatever the environment says
};

struct Output {
  std::string kind;                  // "http", "file", ...
  std::unique_ptr<HttpOutput> http;  // set for "http"
};

struct CpuInput {
  bool percpu = true;
  bool totalcpu = true;
  bool collect_cpu_time = false;
  bool report_active = false;
};

struct Config {
  AgentSection agent;
  std::vector<Output> outputs;
  std::vector<CpuInput> cpu;
  int mem = 0;  // memory inputs

  // Reads `text` into this configuration; an error names the line.
  Status LoadText(std::string_view text);
};

// "60s", "1m30s", "250ms", "0s", "2h".
Result<Duration> ParseDuration(std::string_view text);

}  // namespace platform::hostmetrics
