/*
 * Builds each line completely in memory, then hands it to the stream in one write under the
 * writer's mutex. The clock and the formatting run unlocked, so lines from different tasks can
 * land slightly out of time order.
 */
#include "netflow/debug/debug.h"

#include <cstdlib>
#include <ctime>

namespace netflow::debug {

bool SwitchFromValue(const char* value) { return value != nullptr && value[0] != '\0'; }

bool SwitchFromEnvironment() {
  static const bool on = SwitchFromValue(std::getenv("NETFLOWDEBUG"));
  return on;
}

LineWriter::LineWriter(std::string prefix)
    : LineWriter(std::move(prefix), SwitchFromEnvironment(), stderr,
                 [] { return std::chrono::system_clock::now(); }) {}

LineWriter::LineWriter(std::string prefix, bool enabled, std::FILE* out, Clock clock)
    : prefix_(std::move(prefix)), enabled_(enabled), out_(out), clock_(std::move(clock)) {}

std::string LineWriter::Render(std::string_view message) const {
  using namespace std::chrono;
  auto now = clock_();
  auto since_epoch = now.time_since_epoch();
  // Flooring keeps the remainder within 0 to 999999 microseconds even before 1970: -0.25 s splits
  // into second -1 and 750000, where truncation would leave a negative fraction.
  auto secs = floor<seconds>(since_epoch);
  auto micros = duration_cast<microseconds>(since_epoch - secs).count();
  std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm local{};
  localtime_r(&t, &local);
  std::string line = fmt::format("{}{:02}:{:02}:{:02}.{:06} {}", prefix_, local.tm_hour,
                                 local.tm_min, local.tm_sec, micros, message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void LineWriter::Write(std::string_view message) {
  std::string line = Render(message);
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  // Flushing inside the lock pushes the line out at once instead of leaving it in the stdio
  // buffer.
  std::fflush(out_);
}

}  // namespace netflow::debug
