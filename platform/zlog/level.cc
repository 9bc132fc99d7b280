/*
 * Turns levels into text and back, so that what LevelName gives for a level, the empty text of
 * kNoLevel included, is read by ParseLevel as the same level. ParseLevel tries the names first and
 * only then a number.
 */
#include "platform/zlog/level.h"

#include <fmt/format.h>

#include <charconv>

namespace platform::zlog {

std::string LevelName(Level level) {
  switch (level) {
    case Level::kTrace:
      return "trace";
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
    case Level::kFatal:
      return "fatal";
    case Level::kPanic:
      return "panic";
    case Level::kNoLevel:
      return "";
    case Level::kDisabled:
      return "disabled";
  }
  // A value without a name, say -5, comes out as "-5".
  return std::to_string(static_cast<int>(level));
}

Result<Level> ParseLevel(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters are folded, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug},       {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError},       {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"", Level::kNoLevel},
  };
  for (const auto& [name, level] : kNames) {
    if (lower == name) return level;
  }
  int v = 0;
  std::string_view digits = text;
  // from_chars takes no leading plus; without it "+3" reads as kError.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end check refuses "3x"; the range is that of int8_t, where a cast 200 would wrap to -56.
  if (ec == std::errc() && ptr == digits.data() + digits.size() && v >= -128 && v <= 127 &&
      !(digits.size() > 1 && digits[0] == '-' && digits[1] == '+')) {
    return static_cast<Level>(v);
  }
  return Fail(fmt::format("Unknown Level String: '{}', defaulting to NoLevel", text));
}

}  // namespace platform::zlog
