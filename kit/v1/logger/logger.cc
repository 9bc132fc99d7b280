/*
 * Turns options into a settings record and the record into a logger with a flush function. Each
 * line goes unchanged to any extra writers, and through the console-text or kvs writer to the
 * chosen output. With globals on, the finished logger and its marshal and caller settings are also
 * installed process-wide, under one mutex.
 */
#include "kit/v1/logger/logger.h"

#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "kit/v1/logger/json_writer.h"

namespace kit::v1::logger {
namespace {

std::mutex globals_mutex;

void Apply(Options& o, const Option& option) {
  std::visit(
      [&](const auto& opt) {
        using T = std::decay_t<decltype(opt)>;
        if constexpr (std::is_same_v<T, LevelOpt>) {
          auto level = platform::zlog::ParseLevel(opt.text);
          if (level) {
            o.level = *level;
          } else {
            // A bad text leaves o.level as it was, so "debug" followed by "loud" stays at debug.
            // The report goes to the current default logger because the new one does not exist
            // yet.
            Default()->Error().Msgf("Failed to parse log level '{}', using default ({})", opt.text,
                                    platform::zlog::LevelName(o.level));
          }
        } else if constexpr (std::is_same_v<T, WriterOpt>) {
          o.writer = opt.writer;
        } else if constexpr (std::is_same_v<T, CallerOpt>) {
          o.caller = opt.on;
        } else {
          o.json_kvs = opt.on;
        }
      },
      option);
}

// Generic values stand in the line as a string that holds their JSON text.
platform::zlog::MarshalFunc FlatteningFunc(const Options& o) {
  const encoding::json::Codec* codec = o.json_codec;
  const bool indent = o.json_flattened_indent;
  const int max_len = o.json_flattened_max_len;
  // Captures copies rather than `o`, since the installed function outlives the settings record.
  // The codec is held by pointer and must live as long.
  return [=](const nlohmann::json& v) -> platform::Result<std::string> {
    auto text = indent ? codec->MarshalIndent(v, "", "  ") : codec->Marshal(v);
    if (!text) return text;
    // Cutting before quoting keeps the outer string valid JSON. With a limit of 5, {"n":2} becomes
    // {"n":... and is quoted afterwards.
    if (max_len > 0 && static_cast<size_t>(max_len) < text->size()) {
      text->resize(max_len);
      *text += "...";
    }
    std::string out;
    platform::zlog::AppendJsonString(out, *text);
    return out;
  };
}

}  // namespace

namespace internal {

BuiltWriter BuildWriter(const Options& o, bool stderr_is_terminal) {
  BuiltWriter b;
  b.writer = o.writer ? o.writer : platform::zlog::Stderr();
  // Compared before any wrapping, because a wrapped writer would match neither standard stream and
  // flush would do nothing.
  if (b.writer == platform::zlog::Stderr()) {
    b.flush = [] { ::fsync(STDERR_FILENO); };
  } else if (b.writer == platform::zlog::Stdout()) {
    b.flush = [] { ::fsync(STDOUT_FILENO); };
  } else {
    b.flush = [] {};
  }
  std::string format = o.format;
  if (format == "auto") format = stderr_is_terminal ? "text" : "json";
  if (format == "text") b.writer = NewTextWriter({WithWriter(b.writer)});
  if (format == "json") {
    const encoding::json::Codec& codec =
        o.json_codec != nullptr ? *o.json_codec : encoding::json::Default();
    b.writer = std::make_shared<JsonWriter>(b.writer, o.json_kvs, o.json_kvs_max_len,
                                            o.str_field_max_len, o.msg_field_max_len, codec);
  }
  if (!o.extra_writers.empty()) {
    std::vector<WriterPtr> all = o.extra_writers;
    all.push_back(b.writer);
    b.writer = platform::zlog::NewMultiWriter(std::move(all));
  }
  return b;
}

}  // namespace internal

LoggerAndFlush NewLogger(const std::vector<Option>& options) {
  Options o;
  for (const Option& opt : options) Apply(o, opt);
  return NewLoggerWithOptions(std::move(o));
}

LoggerAndFlush NewLoggerWithOptions(Options o) {
  // FlatteningFunc calls through this pointer without a null check, so the default must be filled
  // in first.
  if (o.json_codec == nullptr) o.json_codec = &encoding::json::Default();
  internal::BuiltWriter built = internal::BuildWriter(o, platform::zlog::IsTerminal(STDERR_FILENO));
  Logger log(built.writer, o.level);
  // Hook order sets member order: "t" comes before "caller".
  if (o.timestamp) log = log.AddHook(platform::zlog::TimeHook());
  if (o.caller) log = log.AddHook(platform::zlog::CallerHook(0));
  if (o.globals) {
    // Keeps two loggers being built at once from mixing their three global settings.
    std::lock_guard lock(globals_mutex);
    platform::zlog::SetDefault(log);
    if (o.json_flattened) platform::zlog::SetMarshalFunc(FlatteningFunc(o));
    platform::zlog::SetCallerBaseName(o.caller_base_path);
  }
  return {std::move(log), std::move(built.flush)};
}

}  // namespace kit::v1::logger
