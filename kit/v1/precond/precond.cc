#include "kit/v1/precond/precond.h"

#include <cstdlib>

#include "kit/v1/logger/logger.h"

namespace kit::v1::precond {

void CheckNoErr(const platform::Error* err, const std::string& message,
                platform::zlog::SourceLocation caller) {
  if (err == nullptr) return;
  // Panic writes the line and aborts; the abort below holds when the default logger is off.
  kit::v1::logger::Default()
      ->WithLevel(platform::zlog::Level::kPanic, caller)
      .Str("precondition", "CheckNoErr")
      .Str("error", err->What())
      .Msg(message);
  std::abort();
}

}  // namespace kit::v1::precond
