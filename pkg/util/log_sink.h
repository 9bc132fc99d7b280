// A narrow logging view (level, message, text fields) for code that must be testable by recording
// what it logs. The program adapts it to the structured logger.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/zlog/source_location.h"

namespace util {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kPanic };

struct LogField {
  std::string key;
  std::string value;
};

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `loc` names the caller in the line's "caller" field.
  virtual void Log(
      LogLevel level, std::string_view message, std::vector<LogField> fields = {},
      platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current()) = 0;
  // The same for a line an operator must see each time (start-up, shutdown): the structured
  // logger's limit of lines per call site does not hold it back.
  virtual void LogAlways(
      LogLevel level, std::string_view message, std::vector<LogField> fields = {},
      platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current()) {
    Log(level, message, std::move(fields), loc);
  }
};

// Keeps every line; for tests.
class RecordingLog final : public LogSink {
 public:
  struct Line {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
  };
  void Log(LogLevel level, std::string_view message, std::vector<LogField> fields,
           platform::zlog::SourceLocation) override {
    std::lock_guard lock(mu_);
    lines.push_back(Line{level, std::string(message), std::move(fields)});
  }
  size_t Size() const {
    std::lock_guard lock(mu_);
    return lines.size();
  }
  // Read directly only when no other task logs any more.
  std::vector<Line> lines;

 private:
  mutable std::mutex mu_;
};

}  // namespace util
