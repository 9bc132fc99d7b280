/*
 * Turns each log callback of the protobuf runtime into one structured event on whichever logger is
 * the default at that moment.
 */
#include "pkg/schema/runtime_log.h"

#include <google/protobuf/stubs/logging.h>

#include <string>

#include "platform/zlog/zlog.h"

namespace schema {

namespace {

namespace pb = ::google::protobuf;
using platform::zlog::Level;

void Handle(pb::LogLevel level, const char* filename, int line, const std::string& message) {
  Level to = Level::kError;
  switch (level) {
    case pb::LOGLEVEL_INFO:
      to = Level::kInfo;
      break;
    case pb::LOGLEVEL_WARNING:
      to = Level::kWarn;
      break;
    // Error, fatal and unlisted levels keep the kError set above.
    default:
      break;
  }
  platform::zlog::Default()
      ->WithLevel(to)
      .Str("file", filename == nullptr ? "" : filename)
      .Int("line", line)
      .Msg(message);
}

}  // namespace

void RouteRuntimeLogs() { pb::SetLogHandler(&Handle); }

}  // namespace schema
