// The profiling HTTP server of the health check.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/legacy/logging/logging.h"

namespace kit::legacy::healthcheck {

// Serves, until `ctx` is stopped or the object is destroyed:
//   /debug/pprof/          the index of profiles, and each named profile beneath it
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes, the values of
//                          the secret flags (util::SecretFlags) shown as "*****"
//   /debug/pprof/profile   a CPU profile over ?seconds=N (30 by default or when N is not a
//                          positive number, at most 60: a larger N profiles for 60 s),
//                          gperftools format
//   /debug/pprof/heap      a heap profile, when the program runs on tcmalloc
//   /debug/pprof/symbol    symbol lookup: GET gives "num_symbols: 1", POST of "0xA+0xB" names
//   /debug/pprof/trace     501: there is no execution tracer for native code
//
// Each connection carries one request and is served on a thread of its own (platform/serve); at
// most `max_connections` are held at once, and at the cap the oldest one that has not yet sent
// its request whole is ended to make room. A request must begin within `read_timeout` of the
// accept and be whole `read_timeout` after its first bytes; its reply must leave within
// `write_timeout`. Accepting pauses, with one line an interval, while descriptors run out.
// The longest CPU profile: one profile at a time holds the process's profiler (and a serving
// thread), so no request holds them longer than this.
inline constexpr std::chrono::seconds kMaxProfileSeconds{60};

// The duration of a CPU profile asked for with ?seconds=`value`: 30 s when it is not a positive
// number, at most kMaxProfileSeconds.
std::chrono::seconds ProfileSeconds(std::string_view value);

class PprofServer {
 public:
  struct Options {
    size_t max_connections = 8;
    std::chrono::milliseconds read_timeout = std::chrono::seconds(10);
    std::chrono::milliseconds write_timeout = std::chrono::seconds(60);
    // Where the command line is read from.
    std::string cmdline_file = "/proc/self/cmdline";
  };

  // Opens `addr` with `listen` (connections get keep-alive) and starts serving; logs and returns
  // null when the port cannot be opened.
  static std::unique_ptr<PprofServer> Start(std::stop_token ctx,
                                            const common::reuse::ListenFunc& listen,
                                            const std::string& addr, logging::Logger& log,
                                            Options options);
  static std::unique_ptr<PprofServer> Start(std::stop_token ctx,
                                            const common::reuse::ListenFunc& listen,
                                            const std::string& addr, logging::Logger& log) {
    return Start(ctx, listen, addr, log, Options{});
  }
  ~PprofServer();
  std::string Addr() const;

  struct Impl;

 private:
  explicit PprofServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit::legacy::healthcheck
