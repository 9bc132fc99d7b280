// Watching a small file for rewrites by its modification time and size.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "kit/legacy/tick/clock.h"
#include "pkg/util/log_sink.h"

namespace util {

// What a check of the file found.
struct FileState {
  std::chrono::nanoseconds mtime{0};
  int64_t size = 0;
  friend bool operator==(const FileState&, const FileState&) = default;
};

// The file's state, or none when it cannot be examined.
std::optional<FileState> StatFile(const std::string& path);

// Checks `path` every `interval` on `clock` until `stop` is requested and calls `reload` when
// the modification time or size differs from the previous check. The first check only records
// the state. A file that cannot be examined logs "Could not stat <path>" at error (once per
// spell of failures) and is checked again at the next interval; once it is back it counts as
// changed, so a file briefly missing during a rewrite is read again.
void WatchFile(std::stop_token stop, const std::string& path, std::chrono::nanoseconds interval,
               kit::legacy::tick::Clock& clock, LogSink& log, const std::function<void()>& reload);

}  // namespace util
