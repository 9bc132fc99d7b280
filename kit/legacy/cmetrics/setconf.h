// Reads a metrics destination and starts at most one exporter for it:
//   "none" | "stderr" | "syslog" | graphite:host:port | tsdb[_debug]:http(s)://... |
//   tsdb[_debug]:host:port | influx[_debug|_quiet]:(http|https|tcp|udp)://...[^name=value...]
// The exporter runs until the returned handle is destroyed (normally: until the process ends).
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/legacy/cmetrics/influx.h"
#include "kit/legacy/cmetrics/tsdb.h"
#include "kit/legacy/logging/logging.h"
#include "kit/legacy/metrics/registry.h"
#include "pkg/common/tx/http/http.h"

namespace kit::legacy::cmetrics {

inline constexpr char BV_HTTP_LOCAL_PROXY[] = "BV_HTTP_LOCAL_PROXY";

// Cuts each "key=value" at its first equals sign; texts without one are dropped, a later key
// wins.
Tags TagsMap(const std::vector<std::string>& tags);

// A destination as it may be logged: URL user information and the values of password-like query
// arguments (p, password, pass, pwd, token, api_token, secret) hidden.
std::string RedactDestination(std::string_view dest);

// What was started, and the tasks that run it.
class Exporter {
 public:
  std::string kind;  // "stderr", "syslog", "graphite", "tsdb-http", "tsdb-tcp", "influx"
  std::chrono::nanoseconds interval{0};
  std::string addr;
  bool debug = false;
  bool quiet = false;
  std::map<std::string, std::string> args;
  std::shared_ptr<SenderStats> stats = std::make_shared<SenderStats>();

  ~Exporter();  // stops and joins the tasks
  std::vector<std::jthread> tasks;
  std::shared_ptr<void> keep;      // state the tasks use
  std::shared_ptr<void> keep_log;  // the logger the tasks log through, when the caller hands it
};

// Hooks for tests; the defaults are the process's.
struct Hooks {
  std::string syslog_path = "/dev/log";
  std::FILE* stderr_out = stderr;
  std::FILE* stdout_out = stdout;
  kit::legacy::logging::Logger* influx_sender_log = nullptr;
  std::chrono::nanoseconds influx_first_flush{5s};
  // Scales every flush interval (tests run in milliseconds).
  double interval_scale = 1;
  std::function<void(std::string_view)> error_line;  // null: the standard line logger
};

std::unique_ptr<Exporter> SetConfWithRegistryAndClient(
    const std::string& conf, kit::legacy::logging::Logger& l, const std::string& log_prefix,
    const std::string& tsdb_prefix, const std::vector<std::string>& tags,
    const std::vector<std::string>& extra, const std::string* apiEmail,
    const std::string* apiPassword, metrics::Registry& registry,
    std::shared_ptr<::common::tx::http::RoundTripper> client, const Hooks& hooks = {});

}  // namespace kit::legacy::cmetrics
