// LogSink lines through the structured logger.
#pragma once

#include "pkg/util/log_sink.h"
#include "platform/zlog/zlog.h"

namespace util {

// Each call becomes one event on logger_: the level is mapped by ToLevel, the fields are attached,
// then the message is written.
class ZlogSink final : public LogSink {
 public:
  explicit ZlogSink(platform::zlog::Logger logger) : logger_(std::move(logger)) {}
  // Panic lines are written without raising.
  void Log(
      LogLevel level, std::string_view message, std::vector<LogField> fields = {},
      platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current()) override {
    // The default for loc is evaluated where Log is called, so passing it on keeps the caller's
    // position. A call through a LogSink reference takes LogSink's own default instead.
    Write(logger_.WithLevel(ToLevel(level), loc), message, fields);
  }
  void LogAlways(
      LogLevel level, std::string_view message, std::vector<LogField> fields = {},
      platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current()) override {
    Write(logger_.Always().WithLevel(ToLevel(level), loc), message, fields);
  }
  const platform::zlog::Logger& logger() const { return logger_; }

 private:
  static platform::zlog::Level ToLevel(LogLevel level) {
    // The last branch takes whatever is not named above it, so a new LogLevel value would come out
    // as kPanic until it gets a case here.
    return level == LogLevel::kDebug   ? platform::zlog::Level::kDebug
           : level == LogLevel::kInfo  ? platform::zlog::Level::kInfo
           : level == LogLevel::kWarn  ? platform::zlog::Level::kWarn
           : level == LogLevel::kError ? platform::zlog::Level::kError
                                       : platform::zlog::Level::kPanic;
  }
  static void Write(platform::zlog::Event e, std::string_view message,
                    const std::vector<LogField>& fields) {
    // Fields go on in the caller's order, before Msg; repeated keys are not merged.
    for (const auto& f : fields) e.Str(f.key, f.value);
    e.Msg(message);
  }

  platform::zlog::Logger logger_;
};

}  // namespace util
