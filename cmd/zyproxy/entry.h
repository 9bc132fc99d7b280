// The program entry: settles the command line, builds the loggers, chooses the run mode and ends
// the process with the mode's exit code. Everything that touches the process (environment,
// output streams, waiting and exiting, the web API) comes in through Runtime, so the entry can be
// run in a test.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "cmd/zyproxy/config.h"
#include "cmd/zyproxy/env.h"
#include "cmd/zyproxy/exit.h"
#include "pkg/util/log_sink.h"
#include "platform/result/result.h"
#include "platform/serve/fd_limit.h"

namespace cmd::zyproxy {

struct Runtime {
  Env* env = nullptr;
  Exiter exiter;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
  // The proxy's own client id from the web API; the real one asks -api.
  std::function<platform::Result<std::string>(const Config&, util::LogSink&)> fetch_proxy_client_id;
  // Puts the process into a session of its own (client start-up with -sleep).
  std::function<void()> new_session;
  // Waits in client start-up (-sleep) and in the proxy's pause before it exits, or until the
  // stop token is stopped (a signal).
  std::function<void(std::chrono::milliseconds, std::stop_token)> sleep;
  // Process id shown in log lines.
  int pid = 0;
  // The local system log socket.
  std::string syslog_path = "/dev/log";
  // The start-up of the schema packages, the program's first step; unset runs nothing.
  std::function<platform::Status()> start_schemas;
  // The descriptor limit as main raised it, before any thread started (the proxy and each of
  // its clients alike); said in one line once the mode's logger is up. None: not raised.
  std::optional<platform::serve::FdLimit> fd_limit;
};

// A Runtime for the real process.
Runtime ProcessRuntime();

// Runs the program with the argument list (program path first). Never returns: every way out
// goes through rt.exiter.
[[noreturn]] void Main(const std::vector<std::string>& args, Runtime& rt);

// True when the supervising agent's id, e-mail and token variables are all non-empty.
bool IsCapability(const Env& env);

// Tags the metrics exporters add to every meter of each mode.
std::vector<std::string> ProxyMetricTags(const Config& c, bool capability);
std::vector<std::string> ClientMetricTags(const Config& c, bool capability);

}  // namespace cmd::zyproxy
