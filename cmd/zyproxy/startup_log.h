// The narrow logging view that start-up's checks use, so that they can be tested by recording
// what they log. The entry adapts it to the structured logger.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cmd::zyproxy {

enum class LogLevel { kDebug, kInfo, kWarn, kError, kPanic };

struct LogField {
  std::string key;
  std::string value;
};

class StartupLog {
 public:
  virtual ~StartupLog() = default;
  virtual void Log(LogLevel level, std::string_view message, std::vector<LogField> fields = {}) = 0;
};

// Keeps every line; for tests.
class RecordingLog final : public StartupLog {
 public:
  struct Line {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
  };
  void Log(LogLevel level, std::string_view message, std::vector<LogField> fields) override {
    lines.push_back(Line{level, std::string(message), std::move(fields)});
  }
  std::vector<Line> lines;
};

}  // namespace cmd::zyproxy
