// The profiling HTTP server of the health check.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "kit/legacy/common/reuse/reuse.h"
#include "kit/legacy/logging/logging.h"

namespace kit::legacy::healthcheck {

// Serves, until `ctx` is stopped or the object is destroyed:
//   /debug/pprof/          the index of profiles, and each named profile beneath it
//   /debug/pprof/cmdline   the command line, arguments separated by NUL bytes
//   /debug/pprof/profile   a CPU profile over ?seconds=N (30 by default), gperftools format
//   /debug/pprof/heap      a heap profile, when the program runs on tcmalloc
//   /debug/pprof/symbol    symbol lookup: GET gives "num_symbols: 1", POST of "0xA+0xB" names
//   /debug/pprof/trace     501: there is no execution tracer for native code
class PprofServer {
 public:
  // Opens `addr` with `listen` (connections get keep-alive) and starts serving; logs and returns
  // null when the port cannot be opened.
  static std::unique_ptr<PprofServer> Start(std::stop_token ctx,
                                            const common::reuse::ListenFunc& listen,
                                            const std::string& addr, logging::Logger& log);
  ~PprofServer();
  std::string Addr() const;

  struct Impl;

 private:
  explicit PprofServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kit::legacy::healthcheck
