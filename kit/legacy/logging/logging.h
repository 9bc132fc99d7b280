// The older logging interface: a prefix, a format and arguments per call.
//
//   std::shared_ptr<Logger> log = kit::legacy::logging::Wrap(main_logger);
//   log->Infof("[influx metrics]", "sent {} lines to {}", n, url);
//
// Formats use fmt syntax, checked at compile time: "{}" writes a text, an integer or any value
// in its default form (the equivalents of %s, %d and %v); "{:?}" writes a text quoted with
// escapes (%q); a platform::Error is passed as err.What(). Each call records the position of its
// caller.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/zlog/source_location.h"
#include "platform/zlog/zlog.h"

namespace kit::legacy::logging {

// A format string that also remembers where the call was made.
template <class... Args>
struct FormatAt {
  template <class S>
  consteval FormatAt(const S& text,  // NOLINT: implicit from a literal on purpose
                     platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current())
      : format(text), caller(loc) {}
  fmt::format_string<Args...> format;
  platform::zlog::SourceLocation caller;
};

enum class Severity { kDebug, kInfo, kWarn, kError, kPanic };

class Logger {
 public:
  virtual ~Logger() = default;

  template <class... Args>
  void Debugf(std::string_view prefix, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(Severity::kDebug, prefix, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(std::string_view prefix, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(Severity::kInfo, prefix, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(std::string_view prefix, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(Severity::kWarn, prefix, f, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(std::string_view prefix, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(Severity::kError, prefix, f, std::forward<Args>(args)...);
  }
  // Logs at panic level and then ends the process (abort).
  template <class... Args>
  void Panicf(std::string_view prefix, FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    Emit(Severity::kPanic, prefix, f, std::forward<Args>(args)...);
  }

 protected:
  // Whether a message of `severity` would be written (formatting is skipped otherwise).
  virtual bool Enabled(Severity severity) const = 0;
  // Writes one formatted message; `caller` is the position of the call to the ...f method.
  virtual void Write(Severity severity, std::string_view prefix, std::string_view message,
                     platform::zlog::SourceLocation caller) = 0;

 private:
  template <class F, class... Args>
  void Emit(Severity s, std::string_view prefix, const F& f, Args&&... args) {
    if (s != Severity::kPanic && !Enabled(s)) return;
    Write(s, prefix, fmt::format(f.format, std::forward<Args>(args)...), f.caller);
  }
};

// Puts a structured logger behind the Logger interface. Each line carries the string field
// "prefix" and, with the logger's caller hook, two "caller" members: the wrapper's own position,
// then the position of the code that called the wrapper.
std::shared_ptr<Logger> Wrap(const platform::zlog::Logger& logger);

}  // namespace kit::legacy::logging
