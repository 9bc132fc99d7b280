// Debug lines of the flow decoders, switched on by the environment variable NETFLOWDEBUG.
//
// Any non-empty NETFLOWDEBUG turns debug lines on for the life of the process; absent or empty
// leaves them off. The variable is read once, on first use. Each decoder package owns one
// LineWriter with its own prefix, for example:
//
//   netflow::debug::LineWriter& Debug() {
//     static netflow::debug::LineWriter writer("ipfix: ");
//     return writer;
//   }
//   ...
//   Debug().Printf("received set of {} bytes", size);
//
// A line is the prefix, the local time of day as hh:mm:ss.ffffff, a blank, the message and a
// newline (added unless the message ends in one). Lines are written whole, also from several
// tasks at once.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace netflow::debug {

// True for a non-empty value of NETFLOWDEBUG; `value` is null when the variable is absent.
bool SwitchFromValue(const char* value);
// The process's switch: NETFLOWDEBUG as it was at the first call.
bool SwitchFromEnvironment();

class LineWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // A writer on standard error, on when the process's switch is.
  explicit LineWriter(std::string prefix);
  // A writer on `out` with the switch and clock given, for tests and tools.
  LineWriter(std::string prefix, bool enabled, std::FILE* out, Clock clock);

  bool Enabled() const { return enabled_; }

  // Writes one line when the switch is on.
  void Line(std::string_view message) {
    if (enabled_) Write(message);
  }
  // Formats (fmt syntax) and writes one line when the switch is on; formats nothing otherwise.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    if (enabled_) Write(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes one line whatever the switch, for the few lines that are always written.
  void Always(std::string_view message) { Write(message); }

  // The line as it is written, without writing it.
  std::string Render(std::string_view message) const;

 private:
  void Write(std::string_view message);

  std::string prefix_;
  bool enabled_;
  std::FILE* out_;
  Clock clock_;
  std::mutex mutex_;
};

}  // namespace netflow::debug
