// The health-check line server: a TCP port that answers one line with a status report or the
// result of a command, and, when PPROF_BIND_ADDR is set, an HTTP server with profiling endpoints.
//
// Protocol: the peer sends at most one line (up to 200 bytes, the line feed and a carriage return
// before it dropped) and reads the reply until the server closes the connection. No bytes within
// 500 ms, or "status", gets the status report; anything else goes to the command handler.
//
// Each connection is served on a thread of its own, within a small cap and a share per source
// (platform/serve): the local operator, a monitoring probe and the proxy asking its clients for
// their counts each hold one connection for well under a second, so a silent peer waits out its
// 500 ms without holding up the others.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/legacy/logging/logging.h"
#include "kit/legacy/tick/clock.h"
#include "platform/result/result.h"
#include "platform/serve/thread_server.h"

namespace kit::legacy::healthcheck {

using StatusReport = std::function<std::string()>;
using CommandHandler = std::function<std::string(std::string_view command)>;

inline constexpr std::chrono::seconds INIT_TIME{10};
inline constexpr std::string_view GOOD = "GOOD\n";
inline constexpr size_t kMaxCommand = 200;
inline constexpr std::string_view kLogPrefix = "[HealthCheck] ";

struct ServerOptions {
  // Waits the initial sleep; the system clock when null.
  tick::Clock* clock = nullptr;
  // Silence this long asks for the status report.
  std::chrono::milliseconds first_byte_timeout{500};
  // The rest of the line, once its first byte came.
  std::chrono::milliseconds line_timeout{2000};
  // A reply not taken by the peer in this time is given up.
  std::chrono::milliseconds write_timeout{5000};
  // Connections served at once: far above what an operator, a monitor and the proxy ask at a
  // time, each for well under a second; at the cap the oldest still silent makes room.
  size_t max_connections = 16;
  // Connections at once from one address: half the cap, so one host cannot keep the others out.
  size_t per_source = 8;
  // Address of the profiling server; taken from PPROF_BIND_ADDR when not given.
  std::optional<std::string> pprof_bind_addr;
};

// The line server on a listening socket, which stays the caller's: serves until Stop or
// destruction. Absent handlers answer GOOD and "Unknown command: <command>\n". The handlers are
// called one at a time.
class LineServer {
 public:
  static platform::Result<std::unique_ptr<LineServer>> Start(int listen_fd,
                                                             StatusReport status_report,
                                                             CommandHandler handle_cmd,
                                                             logging::Logger& log,
                                                             const ServerOptions& options);
  ~LineServer();
  // Stops accepting, ends the connections and joins their threads. Idempotent.
  void Stop();
  platform::serve::Gate::Stats GetStats() const;
  // Accepts that failed for want of descriptors or memory.
  uint64_t AcceptFaults() const;

  struct Impl;

 private:
  explicit LineServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Waits `initial_sleep`, opens `host` with `listen`, and serves connections until `ctx` is
// stopped. Returns at once, after logging, when the port cannot be opened.
void RunWithContextListener(std::stop_token ctx, std::chrono::nanoseconds initial_sleep,
                            const common::reuse::ListenFunc& listen, const std::string& host,
                            StatusReport status_report, CommandHandler handle_cmd,
                            logging::Logger& log, const ServerOptions& options = {});

// RunWithContextListener that never stops, after INIT_TIME, on a plain TCP listener.
void Run(const std::string& host, StatusReport status_report, CommandHandler handle_cmd,
         logging::Logger& log);

// Memory of the process in bytes: all it holds from the system, the heap it holds, the heap in
// use, the heap held but unused, and the heap given back.
struct MemStats {
  uint64_t Sys = 0;
  uint64_t HeapSys = 0;
  uint64_t HeapAlloc = 0;
  uint64_t HeapIdle = 0;
  uint64_t HeapReleased = 0;
};

MemStats ReadMemStats();
// "Sys: %d, HeapSys: %d, HeapAlloc: %d, HeapIdle: %d, HeapReleased: %d" in whole megabytes.
std::string FormatMemStats(const MemStats& m);
std::string GetMemStats();

}  // namespace kit::legacy::healthcheck
