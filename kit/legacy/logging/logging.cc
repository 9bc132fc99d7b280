/*
 * Adapts a structured zlog logger to the older prefix-and-format interface. The base class formats
 * the message and calls Write, which maps the severity to a zlog level and adds the prefix as a
 * field.
 */
#include "kit/legacy/logging/logging.h"

#include <cstdlib>

namespace kit::legacy::logging {
namespace {

using platform::zlog::Level;

Level ToLevel(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return Level::kDebug;
    case Severity::kInfo:
      return Level::kInfo;
    case Severity::kWarn:
      return Level::kWarn;
    case Severity::kError:
      return Level::kError;
    case Severity::kPanic:
      return Level::kPanic;
  }
  return Level::kNoLevel;
}

class Wrapper final : public Logger {
 public:
  explicit Wrapper(platform::zlog::Logger logger)
      : logger_(logger.AddHook(platform::zlog::CallerHook(1))) {}

 protected:
  bool Enabled(Severity s) const override { return logger_.Enabled(ToLevel(s)); }

  void Write(Severity s, std::string_view prefix, std::string_view message,
             platform::zlog::SourceLocation caller) override {
    logger_.WithLevelFor(ToLevel(s), caller).Str("prefix", prefix).Msg(message);
    // The line is written first, as nothing after abort runs. Emit does not ask Enabled for a
    // panic, so the process ends at any configured level.
    if (s == Severity::kPanic) std::abort();
  }

 private:
  platform::zlog::Logger logger_;
};

}  // namespace

std::shared_ptr<Logger> Wrap(const platform::zlog::Logger& logger) {
  return std::make_shared<Wrapper>(logger);
}

}  // namespace kit::legacy::logging
