/*
 * Answers one line per TCP connection with a status or command reply, and reports the memory use
 * of the process. RunWithContextListener drives the service: it sleeps, binds, starts the optional
 * profiling server, starts the LineServer and then waits for the stop request. Each connection
 * runs through Impl::Serve, which gets the line from ReadCmd, calls a handler under a shared mutex
 * and writes the reply. The memory functions stand apart from the server and share no state with
 * it.
 */
#include "kit/legacy/healthcheck/healthcheck.h"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>

#include "kit/legacy/healthcheck/pprof.h"

namespace kit::legacy::healthcheck {
namespace {

namespace serve = platform::serve;

std::string NilStatus() { return std::string(GOOD); }

std::string NilCmd(std::string_view cmd) { return "Unknown command: " + std::string(cmd) + "\n"; }

// The command of a connection: nothing when no byte came within the idle limit (or the peer
// closed at once), else the bytes up to the first line feed (at most kMaxCommand, a carriage
// return before the line feed dropped), or what arrived before the peer closed or the line's
// time ran out.
std::optional<std::string> ReadCmd(serve::ThreadServer::Conn& c) {
  char buf[kMaxCommand];
  size_t got = 0;
  int err = 0;
  if (c.ReadFirst(buf, sizeof buf, &got, &err) != serve::Io::kOk) return std::nullopt;
  std::string line(buf, got);
  // Each read asks only for what is left of the limit, so 300 bytes without a line feed end the
  // loop at 200.
  while (line.find('\n') == std::string::npos && line.size() < kMaxCommand) {
    if (c.ReadMore(buf, kMaxCommand - line.size(), &got, &err) != serve::Io::kOk) break;
    line.append(buf, got);
  }
  const auto lf = line.find('\n');
  // Without a line feed a trailing carriage return stays, so "status\r" followed by a close is not
  // the status command.
  if (lf == std::string::npos) return line.substr(0, kMaxCommand);
  line.resize(lf);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

struct LineServer::Impl {
  StatusReport status_report;
  CommandHandler handle_cmd;
  std::mutex handlers_mu;  // the handlers were written for one caller at a time
  // Declared last and so destroyed first, while the handlers and the mutex that its threads use
  // still exist.
  std::unique_ptr<serve::ThreadServer> server;

  void Serve(serve::ThreadServer::Conn& c) {
    const auto cmd = ReadCmd(c);
    if (c.slot().Ending()) return;  // ended to make room, or the server stops
    std::string reply;
    {
      // The lock covers the handler call but not the write below, so a peer slow to read its reply
      // does not hold up other connections.
      std::lock_guard lock(handlers_mu);
      // No command at all means status, whereas a bare line feed is an empty command and goes to
      // the handler.
      reply = !cmd || *cmd == "status" ? status_report() : handle_cmd(*cmd);
    }
    int err = 0;
    c.Write(reply, &err);
  }
};

platform::Result<std::unique_ptr<LineServer>> LineServer::Start(int listen_fd,
                                                                 StatusReport status_report,
                                                                 CommandHandler handle_cmd,
                                                                 logging::Logger& log,
                                                                 const ServerOptions& options) {
  auto impl = std::make_unique<Impl>();
  // Calling an empty std::function throws, so a missing handler is replaced here, once.
  impl->status_report = status_report ? std::move(status_report) : StatusReport(NilStatus);
  impl->handle_cmd = handle_cmd ? std::move(handle_cmd) : CommandHandler(NilCmd);
  // The accept loop waits in poll; an accept that finds the connection gone must not block.
  const int flags = ::fcntl(listen_fd, F_GETFL);
  // The flag stays on the caller's socket after the server ends; a later plain accept on it fails
  // with EAGAIN instead of waiting.
  if (flags >= 0) ::fcntl(listen_fd, F_SETFL, flags | O_NONBLOCK);
  serve::ThreadServer::Options o;
  o.limits.max_connections = options.max_connections;
  o.limits.per_source = options.per_source;
  o.limits.idle_timeout = options.first_byte_timeout;
  o.limits.request_timeout = options.line_timeout;
  o.limits.write_timeout = options.write_timeout;
  // The callbacks keep this pointer, so the logger must outlive the server.
  logging::Logger* l = &log;
  o.accept_fault = [l](const std::string& error, uint64_t suppressed) {
    l->Errorf(kLogPrefix, "Error Accepting request: {} ({} more since the last line)", error,
              suppressed);
  };
  o.refused = [l](const std::string& why, size_t open, uint64_t suppressed) {
    l->Warnf(kLogPrefix, "Refusing a connection: {}, {} open ({} more since the last line)", why,
             open, suppressed);
  };
  // Impl stays at one heap address when its unique_ptr moves into the LineServer, so the pointer
  // captured below remains valid.
  Impl* raw = impl.get();
  impl->server = std::make_unique<serve::ThreadServer>(
      listen_fd, std::move(o), [raw](serve::ThreadServer::Conn& c) { raw->Serve(c); });
  if (!impl->server->Start()) return platform::Fail("cannot start the accept thread");
  return std::unique_ptr<LineServer>(new LineServer(std::move(impl)));
}

LineServer::LineServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LineServer::~LineServer() { Stop(); }

void LineServer::Stop() { impl_->server->Stop(); }

platform::serve::Gate::Stats LineServer::GetStats() const { return impl_->server->GetStats(); }

uint64_t LineServer::AcceptFaults() const { return impl_->server->AcceptFaults(); }

void RunWithContextListener(std::stop_token ctx, std::chrono::nanoseconds initial_sleep,
                            const common::reuse::ListenFunc& listen, const std::string& host,
                            StatusReport status_report, CommandHandler handle_cmd,
                            logging::Logger& log, const ServerOptions& options) {
  tick::Clock& clock = options.clock != nullptr ? *options.clock : tick::SystemClock();
  // False means the stop came during the sleep; nothing has been opened yet.
  if (!clock.SleepUntil(
          clock.Now() + std::chrono::duration_cast<tick::Clock::duration>(initial_sleep), ctx)) {
    return;
  }
  auto listener = listen("tcp", host);
  if (!listener) {
    log.Errorf(kLogPrefix, "Error Binding to {}: {}", host, listener.error().What());
    return;
  }

  std::string pprof_addr;
  // A given option wins even when empty: "" turns profiling off whatever the environment holds.
  if (options.pprof_bind_addr) {
    pprof_addr = *options.pprof_bind_addr;
  } else if (const char* env = std::getenv("PPROF_BIND_ADDR")) {
    pprof_addr = env;
  }
  std::unique_ptr<PprofServer> pprof;
  // Profiling is optional: if it cannot start, the health port is served all the same.
  if (!pprof_addr.empty()) pprof = PprofServer::Start(ctx, listen, pprof_addr, log);

  // The server only borrows the descriptor; `listener` must stay alive until the server has
  // stopped.
  auto server = LineServer::Start((*listener)->Fd(), std::move(status_report),
                                  std::move(handle_cmd), log, options);
  if (!server) {
    log.Errorf(kLogPrefix, "Error serving {}: {}", host, server.error().What());
    return;
  }
  log.Infof(kLogPrefix, "HC online at {}", host);
  // This mutex guards no data; the condition variable merely requires one. The predicate is
  // constantly false, so only a stop request ends the wait. The server is then stopped before the
  // listener it accepts on is closed.
  std::mutex mu;
  std::condition_variable_any stopped;
  std::unique_lock lock(mu);
  stopped.wait(lock, ctx, [] { return false; });
  (*server)->Stop();
  (*listener)->Close();
}

// A default stop_token can never be stopped, so this returns only when the port cannot be opened
// or the server cannot start.
void Run(const std::string& host, StatusReport status_report, CommandHandler handle_cmd,
         logging::Logger& log) {
  RunWithContextListener(std::stop_token{}, INIT_TIME, common::reuse::Listen, host,
                         std::move(status_report), std::move(handle_cmd), log);
}

MemStats ReadMemStats() {
  MemStats m;
  const struct mallinfo2 mi = ::mallinfo2();
  // Blocks that malloc maps directly lie outside the arenas and count as both held and in use.
  // With a 10 MB arena, 6 MB of it used, and a 20 MB mapping, HeapSys is 30, HeapAlloc 26 and
  // HeapIdle 4.
  m.HeapSys = mi.arena + mi.hblkhd;
  m.HeapAlloc = mi.uordblks + mi.hblkhd;
  m.HeapIdle = mi.fordblks;
  m.HeapReleased = 0;  // glibc does not count pages it has handed back inside its arenas
  // Everything mapped for data: heap, anonymous mappings and stacks.
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  // The fields of statm are counted in pages. If one cannot be read, Sys stays 0 and the check
  // below raises it to HeapSys, so the total is never less than the heap.
  if (statm >> size >> resident >> shared >> text >> lib >> data) {
    m.Sys = data * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  }
  if (m.Sys < m.HeapSys) m.Sys = m.HeapSys;
  return m;
}

std::string FormatMemStats(const MemStats& m) {
  // Decimal megabytes, rounded down: 12,999,999 bytes print as 12 and 999,999 as 0. The largest
  // uint64_t divided by this has 14 digits, so five numbers and 57 characters of labels take at
  // most 127 of the 160 bytes.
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
