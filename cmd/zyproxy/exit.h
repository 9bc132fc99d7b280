// The one way the program ends on a fatal error: log, flush, print, wait, exit with a code.
//
// The wait holds only the calling task; every other task keeps running, so an orderly stop that
// finishes meanwhile ends the process first with its own code. Tests replace the wait and the
// exit itself.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "pkg/util/log_sink.h"
#include "platform/zlog/source_location.h"

namespace cmd::zyproxy {

inline constexpr std::chrono::milliseconds kFatalWait{20000};

class Exiter {
 public:
  struct Hooks {
    std::chrono::milliseconds fatal_wait = kFatalWait;
    // Waits for the given time.
    std::function<void(std::chrono::milliseconds)> sleep;
    // Ends the process with the code; must not return (a test version may throw).
    std::function<void(int code)> exit;
    // Where the fatal message is printed.
    std::FILE* out = stdout;
  };

  // The real process: sleeps on the calling thread, flushes the standard streams and ends the
  // process at once without running other tasks' cleanup.
  Exiter();
  explicit Exiter(Hooks hooks);

  // Runs `log_it`, waits the fatal wait, ends the process with `code`.
  [[noreturn]] void LogAndDie(const std::function<void()>& log_it, int code) const;
  // Logs `msg` at panic level (without raising), runs `drain`, prints `msg` and a line end on
  // standard output, then waits and ends the process with `code`.
  [[noreturn]] void CriticalError(
      util::LogSink& l, const std::function<void()>& drain, const std::string& msg, int code,
      platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current()) const;
  // The same at warn level; for the codes 51 and 70.
  [[noreturn]] void ShutdownEarly(
      util::LogSink& l, const std::function<void()>& drain, const std::string& msg, int code,
      platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current()) const;
  // Ends the process with `code` without the wait.
  [[noreturn]] void Exit(int code) const;

  const Hooks& hooks() const { return hooks_; }

 private:
  [[noreturn]] void Die(util::LogSink& l, util::LogLevel level, const std::function<void()>& drain,
                        const std::string& msg, int code, platform::zlog::SourceLocation loc) const;
  Hooks hooks_;
};

}  // namespace cmd::zyproxy
