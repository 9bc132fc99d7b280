// Preconditions that only a programming error can break. A broken one is logged at panic level
// through the process-wide default logger, naming the caller, and ends the process.
#pragma once

#include <string>

#include "platform/result/result.h"
#include "platform/zlog/source_location.h"

namespace kit::v1::precond {

// Nothing when `err` is null; otherwise one panic-level line with "precondition":"CheckNoErr",
// the error's text under "error" and `message` as its message, and the process aborts.
void CheckNoErr(const platform::Error* err, const std::string& message,
                platform::zlog::SourceLocation caller = platform::zlog::SourceLocation::current());

inline void CheckNoErr(
    const platform::Status& st, const std::string& message,
    platform::zlog::SourceLocation caller = platform::zlog::SourceLocation::current()) {
  CheckNoErr(st ? nullptr : &st.error(), message, caller);
}

}  // namespace kit::v1::precond
