/*
 * Polls a file's time and size and calls `reload` on the polling task when a check differs from
 * the one before.
 */
#include "pkg/util/file_watch.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace util {

std::optional<FileState> StatFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileState{
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec),
      static_cast<int64_t>(st.st_size)};
}

void WatchFile(std::stop_token stop, const std::string& path, std::chrono::nanoseconds interval,
               kit::legacy::tick::Clock& clock, LogSink& log, const std::function<void()>& reload) {
  bool first = true;
  bool missing = false;
  std::optional<FileState> earlier;
  const auto step = std::chrono::duration_cast<kit::legacy::tick::Clock::duration>(interval);
  do {
    // The first check runs before any sleep, so the baseline is the state at the time of the call.
    std::optional<FileState> now = StatFile(path);
    if (!now) {
      if (!missing) {
        log.Log(LogLevel::kError, "Could not stat " + path, {{"error", std::strerror(errno)}});
      }
      missing = true;
    } else {
      // A file that was missing counts as changed when it is back.
      if (!first && (missing || !earlier || *now != *earlier)) reload();
      missing = false;
    }
    // Recorded after `reload`, but from the earlier stat: a rewrite during the reload still
    // differs at the next check.
    earlier = now;
    first = false;
  } while (clock.SleepUntil(clock.Now() + step, stop));
}

}  // namespace util
