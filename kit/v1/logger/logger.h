// The process's structured logger: one JSON object a line, with a "kvs" member that repeats the
// line's other fields as sorted key=value lines.
//
// Start-up builds it once:
//   auto [log, flush] = kit::v1::logger::NewLogger(
//       {WithLevel("info"), WithWriter(writer), CallerOpt{true}, JsonKvsOpt{true}});
//   log = log.With().Int("company_id", 100).Str("device_name", "default").Logger();
//   log.Info().Str("k", v).Int("n", 3).Msg("text");
//   flush();  // once, on the way out
// which gives lines such as
//   {"l":"info","company_id":100,"device_name":"default","k":"v","n":3,"t":1700000000000,
//    "caller":"file.cc:12","m":"text","kvs":"company_id=100\ndevice_name=default\nk=v\nn=3"}
// Member order: "l", context fields, event fields, "t" (Unix ms), "caller" (base name:line),
// "m" (absent when empty), "kvs" (absent when empty). When standard error is a terminal the
// lines are console text instead (see NewTextWriter). Library code logs through Default().
// Tests capture lines with a platform::zlog::StringWriter given to WithWriter and a fixed clock
// from platform::zlog::SetTimeFunc.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "kit/v1/encoding/json/codec.h"
#include "platform/zlog/zlog.h"

namespace kit::v1::logger {

using Logger = platform::zlog::Logger;
using Level = platform::zlog::Level;
using Writer = platform::zlog::Writer;
using WriterPtr = platform::zlog::WriterPtr;

// Settings of NewLogger, with their defaults.
struct Options {
  Level level = Level::kInfo;
  WriterPtr writer;                      // none: standard error
  std::vector<WriterPtr> extra_writers;  // get each line as produced, without "kvs"
  std::string format = "auto";           // "auto", "json" or "text"
  bool json_kvs = true;
  int json_kvs_max_len = 1000;      // byte limit of each value in the kvs text
  bool json_flattened = true;       // generic values as JSON text inside a string
  int json_flattened_max_len = -1;  // not positive: no limit
  bool json_flattened_indent = false;
  int str_field_max_len = -1;                         // not positive: no limit
  int msg_field_max_len = -1;                         // not positive: no limit
  const encoding::json::Codec* json_codec = nullptr;  // null: the default codec
  bool timestamp = true;                              // "t"
  bool globals = true;                                // install as the process-wide default
  bool caller = false;                                // "caller"
  bool caller_base_path = true;                       // caller as base name and line
};

// The four settings that NewLogger takes as options.
struct LevelOpt {
  std::string text;  // read without regard to case
};
struct WriterOpt {
  WriterPtr writer;
};
struct CallerOpt {
  bool on = true;
};
struct JsonKvsOpt {
  bool on = true;
};
using Option = std::variant<LevelOpt, WriterOpt, CallerOpt, JsonKvsOpt>;

inline LevelOpt WithLevel(std::string text) { return LevelOpt{std::move(text)}; }
inline WriterOpt WithWriter(WriterPtr writer) { return WriterOpt{std::move(writer)}; }

struct LoggerAndFlush {
  Logger logger;
  std::function<void()> flush;  // run once, after the last wanted line
};

// Applies the options, in order, to the defaults and builds the logger. A level text that does
// not parse is reported on the default logger ("Failed to parse log level ...") and the level
// stays at info.
LoggerAndFlush NewLogger(const std::vector<Option>& options = {});
// The same from a full settings record.
LoggerAndFlush NewLoggerWithOptions(Options options);

// The console text writer: output to standard error, then to each WriterOpt's writer instead.
// Colour: off when NO_COLOR is set and not empty, else on when FORCE_COLOR is set and not empty,
// else on exactly when standard error is a terminal.
WriterPtr NewTextWriter(const std::vector<WriterOpt>& options = {});

// The process-wide default logger.
inline std::shared_ptr<const Logger> Default() { return platform::zlog::Default(); }

namespace internal {
struct BuiltWriter {
  WriterPtr writer;
  std::function<void()> flush;
};
// Builds the writer chain of NewLogger; `stderr_is_terminal` decides the "auto" format.
BuiltWriter BuildWriter(const Options& options, bool stderr_is_terminal);
}  // namespace internal

}  // namespace kit::v1::logger
