#include "kit/legacy/healthcheck/healthcheck.h"

#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "kit/legacy/healthcheck/pprof.h"

namespace kit::legacy::healthcheck {
namespace {

using Clock = std::chrono::steady_clock;

std::string NilStatus() { return std::string(GOOD); }

std::string NilCmd(std::string_view cmd) { return "Unknown command: " + std::string(cmd) + "\n"; }

int MillisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Reads what is there within `deadline`: the number of bytes, 0 at end of stream, -1 on time-out
// or failure.
ssize_t ReadBy(int fd, char* buf, size_t n, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, MillisLeft(deadline));
    if (rc == 0) return -1;
    if (rc < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    const ssize_t got = ::recv(fd, buf, n, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

void WriteAll(int fd, std::string_view reply) {
  // A peer that does not read cannot hold the server for long.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  while (!reply.empty()) {
    const ssize_t n = ::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    reply.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<std::string> PeekCmd(int fd, std::chrono::milliseconds first_byte,
                                   std::chrono::milliseconds line) {
  char buf[kMaxCommand];
  ssize_t n = ReadBy(fd, buf, sizeof buf, Clock::now() + first_byte);
  if (n <= 0) return std::nullopt;
  std::string got(buf, static_cast<size_t>(n));
  const auto deadline = Clock::now() + line;
  while (got.find('\n') == std::string::npos && got.size() < kMaxCommand) {
    n = ReadBy(fd, buf, kMaxCommand - got.size(), deadline);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const auto lf = got.find('\n');
  if (lf == std::string::npos) return got.substr(0, kMaxCommand);
  got.resize(lf);
  if (!got.empty() && got.back() == '\r') got.pop_back();
  return got;
}

void RunWithContextListener(std::stop_token ctx, std::chrono::nanoseconds initial_sleep,
                            const common::reuse::ListenFunc& listen, const std::string& host,
                            StatusReport status_report, CommandHandler handle_cmd,
                            logging::Logger& log, const ServerOptions& options) {
  tick::Clock& clock = options.clock != nullptr ? *options.clock : tick::SystemClock();
  if (!clock.SleepUntil(
          clock.Now() + std::chrono::duration_cast<tick::Clock::duration>(initial_sleep), ctx)) {
    return;
  }
  auto listener = listen("tcp", host);
  if (!listener) {
    log.Errorf(kLogPrefix, "Error Binding to {}: {}", host, listener.error().What());
    return;
  }
  if (!status_report) status_report = NilStatus;
  if (!handle_cmd) handle_cmd = NilCmd;

  std::string pprof_addr;
  if (options.pprof_bind_addr) {
    pprof_addr = *options.pprof_bind_addr;
  } else if (const char* env = std::getenv("PPROF_BIND_ADDR")) {
    pprof_addr = env;
  }
  std::unique_ptr<PprofServer> pprof;
  if (!pprof_addr.empty()) pprof = PprofServer::Start(ctx, listen, pprof_addr, log);

  log.Infof(kLogPrefix, "HC online at {}", host);
  while (!ctx.stop_requested()) {
    auto conn = (*listener)->Accept(ctx);
    if (!conn) {
      if (ctx.stop_requested()) break;
      log.Errorf(kLogPrefix, "Error Accepting request: {}", conn.error().What());
      continue;
    }
    const int fd = *conn;
    auto cmd = PeekCmd(fd, options.first_byte_timeout, options.line_timeout);
    const std::string reply = !cmd || *cmd == "status" ? status_report() : handle_cmd(*cmd);
    WriteAll(fd, reply);
    ::close(fd);
  }
  (*listener)->Close();
}

void Run(const std::string& host, StatusReport status_report, CommandHandler handle_cmd,
         logging::Logger& log) {
  RunWithContextListener(std::stop_token{}, INIT_TIME, common::reuse::Listen, host,
                         std::move(status_report), std::move(handle_cmd), log);
}

MemStats ReadMemStats() {
  MemStats m;
  const struct mallinfo2 mi = ::mallinfo2();
  m.HeapSys = mi.arena + mi.hblkhd;
  m.HeapAlloc = mi.uordblks + mi.hblkhd;
  m.HeapIdle = mi.fordblks;
  m.HeapReleased = 0;  // glibc does not count pages it has handed back inside its arenas
  // Everything mapped for data: heap, anonymous mappings and stacks.
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  if (statm >> size >> resident >> shared >> text >> lib >> data) {
    m.Sys = data * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  if (m.Sys < m.HeapSys) m.Sys = m.HeapSys;
  return m;
}

std::string FormatMemStats(const MemStats& m) {
  constexpr uint64_t kMB = 1'000'000;
  char buf[160];
  std::snprintf(buf, sizeof buf,
                "Sys: %llu, HeapSys: %llu, HeapAlloc: %llu, HeapIdle: %llu, "
                "HeapReleased: %llu",
                static_cast<unsigned long long>(m.Sys / kMB),
                static_cast<unsigned long long>(m.HeapSys / kMB),
                static_cast<unsigned long long>(m.HeapAlloc / kMB),
                static_cast<unsigned long long>(m.HeapIdle / kMB),
                static_cast<unsigned long long>(m.HeapReleased / kMB));
  return buf;
}

std::string GetMemStats() { return FormatMemStats(ReadMemStats()); }

}  // namespace kit::legacy::healthcheck
