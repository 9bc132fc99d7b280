// The health-check line server: a TCP port that answers one line with a status report or the
// result of a command, and, when PPROF_BIND_ADDR is set, an HTTP server with profiling endpoints.
//
// Protocol: the peer sends at most one line (up to 200 bytes, the line feed and a carriage return
// before it dropped) and reads the reply until the server closes the connection. No bytes within
// 500 ms, or "status", gets the status report; anything else goes to the command handler.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/legacy/logging/logging.h"
#include "kit/legacy/tick/clock.h"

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
  std::chrono::milliseconds first_byte_timeout{500};
  std::chrono::milliseconds line_timeout{5000};
  // Address of the profiling server; taken from PPROF_BIND_ADDR when not given.
  std::optional<std::string> pprof_bind_addr;
};

// Waits `initial_sleep`, opens `host` with `listen`, and serves one connection after another until
// `ctx` is stopped. Returns at once, after logging, when the port cannot be opened. Absent
// handlers answer GOOD and "Unknown command: <command>\n".
void RunWithContextListener(std::stop_token ctx, std::chrono::nanoseconds initial_sleep,
                            const common::reuse::ListenFunc& listen, const std::string& host,
                            StatusReport status_report, CommandHandler handle_cmd,
                            logging::Logger& log, const ServerOptions& options = {});

// RunWithContextListener that never stops, after INIT_TIME, on a plain TCP listener.
void Run(const std::string& host, StatusReport status_report, CommandHandler handle_cmd,
         logging::Logger& log);

// Reads one command from a connected socket as the server does: nothing when no byte comes
// within `first_byte`, else the bytes up to the first line feed (at most kMaxCommand), or what
// arrived before the peer closed or `line` passed.
std::optional<std::string> PeekCmd(int fd, std::chrono::milliseconds first_byte,
                                   std::chrono::milliseconds line);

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
