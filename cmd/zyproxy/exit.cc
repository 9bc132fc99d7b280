/*
 * Ends the process on a fatal error. CriticalError and ShutdownEarly differ only in the log level
 * they pass to Die, which bundles logging, draining and printing into one callback; LogAndDie runs
 * it, waits, then leaves through Exit.
 */
#include "cmd/zyproxy/exit.h"

#include <cstdlib>
#include <thread>

namespace cmd::zyproxy {
namespace {

void RealExit(int code) {
  // _Exit skips atexit handlers and static destructors and may leave stdio buffers unwritten, so
  // both streams are flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace

Exiter::Exiter() : Exiter(Hooks{}) {}

Exiter::Exiter(Hooks hooks) : hooks_(std::move(hooks)) {
  // Each hook left empty gets its real behaviour, so a caller can replace just one.
  if (!hooks_.sleep)
    hooks_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (!hooks_.exit) hooks_.exit = RealExit;
  if (hooks_.out == nullptr) hooks_.out = stdout;
}

void Exiter::Exit(int code) const {
  hooks_.exit(code);
  std::abort();  // An exit hook that returns is a programming error.
}

void Exiter::LogAndDie(const std::function<void()>& log_it, int code) const {
  log_it();
  // A zero or negative wait never reaches the sleep hook.
  if (hooks_.fatal_wait.count() > 0) hooks_.sleep(hooks_.fatal_wait);
  Exit(code);
}

void Exiter::Die(util::LogSink& l, util::LogLevel level, const std::function<void()>& drain,
                 const std::string& msg, int code, platform::zlog::SourceLocation loc) const {
  LogAndDie(
      [&] {
        l.LogAlways(level, msg, {}, loc);
        if (drain) drain();
        std::fprintf(hooks_.out, "%s\n", msg.c_str());
        // Flushed here so that the message shows before the wait begins, not after it.
        std::fflush(hooks_.out);
      },
      code);
}

void Exiter::CriticalError(util::LogSink& l, const std::function<void()>& drain,
                           const std::string& msg, int code,
                           platform::zlog::SourceLocation loc) const {
  Die(l, util::LogLevel::kPanic, drain, msg, code, loc);
}

void Exiter::ShutdownEarly(util::LogSink& l, const std::function<void()>& drain,
                           const std::string& msg, int code,
                           platform::zlog::SourceLocation loc) const {
  Die(l, util::LogLevel::kWarn, drain, msg, code, loc);
}

}  // namespace cmd::zyproxy
