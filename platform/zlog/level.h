// Levels of the event core.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/result/result.h"

namespace platform::zlog {

// Numeric order: an event is written when its level is at least the logger's level, never when
// the logger is disabled.
enum class Level : int8_t {
  kTrace = -1,
  kDebug = 0,
  kInfo = 1,
  kWarn = 2,
  kError = 3,
  kFatal = 4,
  kPanic = 5,
  kNoLevel = 6,
  kDisabled = 7,
};

// "trace", "debug", "info", "warn", "error", "fatal", "panic"; "" for kNoLevel, "disabled" for
// kDisabled, and the decimal number for other values.
std::string LevelName(Level level);

// Reads a level text without regard to case: one of the names above, the empty text (no
// level), or a decimal number from -128 to 127.
Result<Level> ParseLevel(std::string_view text);

}  // namespace platform::zlog
