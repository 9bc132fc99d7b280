#pragma once

#include <cstdint>

namespace platform::zlog {

// Where a call was made, taken as a default argument (`loc = SourceLocation::current()`) so that
// it names the caller. It stands in for std::source_location, which clang 15 with libstdc++
// evaluates where the default argument is written instead of at the call; the compilers' file
// and line builtins are evaluated at the call by both g++ and clang.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          const char* function = __builtin_FUNCTION(),
                                          std::uint_least32_t line = __builtin_LINE()) noexcept {
    return SourceLocation(file, function, line);
  }
  constexpr SourceLocation() noexcept = default;

  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return function_; }
  constexpr std::uint_least32_t line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, const char* function, std::uint_least32_t line)
      : file_(file), function_(function), line_(line) {}

  const char* file_ = "";
  const char* function_ = "";
  std::uint_least32_t line_ = 0;
};

}  // namespace platform::zlog
