// Event core of the structured JSON logger: loggers with levels, context fields and hooks that
// write one JSON object per line to a Writer.
//
//   zlog::Logger log(zlog::Stderr());
//   log.Info().Str("device", name).Int("flows", n).Msg("sent");
//   // {"l":"info","device":"r1","flows":3,"m":"sent"}
//
// Member order of a line: "l" (absent for events without a level), the logger's context fields
// in the order they were added, the event's fields in the order they were added, the members
// that hooks add (in hook order), then "m" (absent when the message is empty). An event is built
// in a buffer of its own and handed to the writer in one call. An event must be finished (Msg or
// Send) within the expression that made it, while its logger is alive; an unfinished event is
// dropped. Loggers are values: deriving one copies level, writer, hooks and context.
//
// Lines are bounded: a string value (a key, a Str or Strs item, the message) that would take more
// than kMaxValueBytes as written is cut, with "... [N bytes]" (N its whole length) in place of
// the rest; a field that would take the line past its room for fields is left out, and the line
// then tells how many were with "fields_dropped" (before "m"). Fields take at most kFieldLimit,
// the hooks' fields the next KiB, so that no line is longer than kMaxLineBytes.
//
// Lines are limited per call site (see LineNet): past a burst, a site writes a line a second,
// fewer (down to one every five minutes) while it keeps writing, and the next line it writes
// tells how many were held back with "suppressed_lines" (the first field after the context's).
// Whether an event is held back is decided when it is made, so the field calls of one that is
// are no-ops. Lines an operator must see each time (start-up, shutdown) opt out at the call site
// with Always(): `log.Always().Info().Msg("ready")`. Fatal and panic events are never held back.
// A logger shares the process's net unless given another (WithLineNet).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result/result.h"
#include "platform/zlog/json_text.h"
#include "platform/zlog/level.h"
#include "platform/zlog/line_net.h"
#include "platform/zlog/source_location.h"
#include "platform/zlog/writer.h"

namespace platform::zlog {

class Event;

// Runs on every event that will be written, after its fields and before its message.
using Hook = std::function<void(Event& event, Level level, std::string_view message)>;

namespace detail {
// Room kept at the end of a line for the message (cut to kMaxValueBytes), its key and the end of
// the line, and room for the count of dropped fields.
inline constexpr size_t kMessageRoom = kMaxValueBytes + 64;
inline constexpr size_t kDropNoteRoom = 64;
// How far the fields that hooks add may fill a line; the context's and event's own fields stop a
// KiB earlier, which leaves the hooks (time, caller) their room.
inline constexpr size_t kHookFieldLimit = kMaxLineBytes - kMessageRoom - kDropNoteRoom;
inline constexpr size_t kFieldLimit = kHookFieldLimit - 1024;

std::string* AcquireBuffer();
void ReleaseBuffer(std::string* buf);
void AppendKey(std::string& buf, std::string_view key);
void AppendAny(std::string& buf, const nlohmann::json& value);
}  // namespace detail

// Typed field appenders shared by events and context builders.
template <class Derived>
class FieldAppender {
 public:
  Derived& Str(std::string_view key, std::string_view value) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      AppendJsonStringCut(*b, value);
      Self().Settle(mark);
    }
    return Self();
  }
  Derived& Strs(std::string_view key, const std::vector<std::string>& values) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      *b += '[';
      for (size_t i = 0; i < values.size(); ++i) {
        if (b->size() > kMaxLineBytes) break;  // left out whole below
        if (i > 0) *b += ',';
        AppendJsonStringCut(*b, values[i]);
      }
      *b += ']';
      Self().Settle(mark);
    }
    return Self();
  }
  // Any integer type; bool goes to Bool.
  template <std::integral T>
  requires(!std::same_as<T, bool>) Derived& Int(std::string_view key, T value) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      fmt::format_to(std::back_inserter(*b), "{}", value);
      Self().Settle(mark);
    }
    return Self();
  }
  Derived& Float(std::string_view key, double value) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      AppendJsonFloat(*b, value);
      Self().Settle(mark);
    }
    return Self();
  }
  Derived& Bool(std::string_view key, bool value) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      *b += value ? "true" : "false";
      Self().Settle(mark);
    }
    return Self();
  }
  // The error's text under "error".
  Derived& Err(const Error& err) { return Str("error", err.What()); }
  Derived& AnErr(std::string_view key, const Error& err) { return Str(key, err.What()); }
  // A duration as (fractional) milliseconds.
  template <class Rep, class Period>
  Derived& Dur(std::string_view key, std::chrono::duration<Rep, Period> d) {
    return Float(key, std::chrono::duration<double, std::milli>(d).count());
  }
  // A generic value, written by the process-wide marshal function (see SetMarshalFunc).
  Derived& Any(std::string_view key, const nlohmann::json& value) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      detail::AppendAny(*b, value);
      Self().Settle(mark);
    }
    return Self();
  }
  // Text that already is valid JSON, inserted as it is.
  Derived& RawJSON(std::string_view key, std::string_view json) {
    if (std::string* b = Buf()) {
      const size_t mark = b->size();
      detail::AppendKey(*b, key);
      b->append(json);
      Self().Settle(mark);
    }
    return Self();
  }

 private:
  Derived& Self() { return static_cast<Derived&>(*this); }
  std::string* Buf() { return Self().FieldBuffer(); }
};

class Logger;

class Event : public FieldAppender<Event> {
 public:
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  Event(Event&& other) noexcept;
  Event& operator=(Event&&) = delete;
  ~Event();

  // False when the event will not be written (level too low); field calls are then no-ops.
  bool Enabled() const { return buf_ != nullptr; }
  Level level() const { return level_; }

  // Finishes the event with a message and writes it.
  void Msg(std::string_view message);
  template <class... Args>
  void Msgf(fmt::format_string<Args...> format, Args&&... args) {
    if (buf_ != nullptr) Msg(fmt::format(format, std::forward<Args>(args)...));
  }
  // Finishes the event without a message.
  void Send() { Msg({}); }

  // Records one more source position, one call further out than those already known.
  Event& AddCallerFrame(SourceLocation loc);
  // The source position `depth` calls out from where the event was made, or null.
  const SourceLocation* CallerFrame(int depth) const;

  std::string* FieldBuffer() { return buf_; }
  // Takes back the field appended from `mark` on when it took the line past its room for fields.
  void Settle(size_t mark) {
    if (buf_->size() > field_limit_) {
      buf_->resize(mark);
      ++dropped_;
    }
  }

 private:
  friend class Logger;
  Event(const Logger* logger, Level level, SourceLocation loc, bool raise);
  explicit Event(Level level) : level_(level) {}  // not written

  const Logger* logger_ = nullptr;
  std::string* buf_ = nullptr;
  Level level_ = Level::kNoLevel;
  bool raise_ = false;
  int frames_ = 0;
  size_t field_limit_ = detail::kFieldLimit;
  uint64_t dropped_ = 0;  // fields left out
  SourceLocation loc_[2];
};

class Context;
class AlwaysLogger;

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;
  explicit Logger(WriterPtr writer, Level level = Level::kTrace);

  // Derived loggers.
  Logger AtLevel(Level level) const;
  Logger Output(WriterPtr writer) const;
  Logger AddHook(Hook hook) const;
  // The same logger limited by `net` instead (null: its lines are not limited per site; for tests
  // that look at every line of a long run).
  Logger WithLineNet(std::shared_ptr<LineNet> net) const;
  const std::shared_ptr<LineNet>& line_net() const { return net_; }
  // A builder of a child logger with more context fields.
  Context With() const;

  // Events. Panic writes and then aborts the process; Fatal writes and then exits with code 1.
  // WithLevel writes at any level without raising.
  Event Trace(SourceLocation loc = SourceLocation::current()) const;
  Event Debug(SourceLocation loc = SourceLocation::current()) const;
  Event Info(SourceLocation loc = SourceLocation::current()) const;
  Event Warn(SourceLocation loc = SourceLocation::current()) const;
  Event Error(SourceLocation loc = SourceLocation::current()) const;
  Event Fatal(SourceLocation loc = SourceLocation::current()) const;
  Event Panic(SourceLocation loc = SourceLocation::current()) const;
  Event WithLevel(Level level, SourceLocation loc = SourceLocation::current()) const;
  // The same for a wrapper of the logger: `outer` is the position of the wrapper's caller,
  // recorded as the event's second frame and taken as the call site that the net limits.
  Event WithLevelFor(Level level, SourceLocation outer,
                     SourceLocation loc = SourceLocation::current()) const;
  // An event without a level ("l" absent).
  Event Log(SourceLocation loc = SourceLocation::current()) const;
  // Events that the per-site limit does not hold back, for the lines an operator must see each
  // time; only for use within the expression that logs.
  AlwaysLogger Always() const;

  // Whether an event at `level` would be written.
  bool Enabled(Level level) const;
  Level GetLevel() const { return level_; }
  const WriterPtr& writer() const { return writer_; }
  // Context fields as JSON member text ("a":1,"b":"x").
  const std::string& context() const { return context_; }

 private:
  friend class Event;
  friend class Context;
  friend class AlwaysLogger;
  Event NewEvent(Level level, SourceLocation loc, bool raise, bool limited = true,
                 const SourceLocation* outer = nullptr) const;

  WriterPtr writer_;
  std::shared_ptr<LineNet> net_;
  Level level_ = Level::kTrace;
  std::string context_;
  std::shared_ptr<const std::vector<Hook>> hooks_;
};

class AlwaysLogger {
 public:
  Event Trace(SourceLocation loc = SourceLocation::current()) const;
  Event Debug(SourceLocation loc = SourceLocation::current()) const;
  Event Info(SourceLocation loc = SourceLocation::current()) const;
  Event Warn(SourceLocation loc = SourceLocation::current()) const;
  Event Error(SourceLocation loc = SourceLocation::current()) const;
  Event WithLevel(Level level, SourceLocation loc = SourceLocation::current()) const;
  Event Log(SourceLocation loc = SourceLocation::current()) const;

 private:
  friend class Logger;
  explicit AlwaysLogger(const Logger& l) : l_(l) {}
  const Logger& l_;
};

class Context : public FieldAppender<Context> {
 public:
  explicit Context(const ::platform::zlog::Logger& parent) : l_(parent) {}
  std::string* FieldBuffer() { return &l_.context_; }
  // Context fields share the line's room for fields; one that does not fit is left out.
  void Settle(size_t mark) {
    if (l_.context_.size() > detail::kFieldLimit) l_.context_.resize(mark);
  }
  // The child logger.
  ::platform::zlog::Logger Logger() const { return l_; }

 private:
  ::platform::zlog::Logger l_;
};

// ---- Hooks ----

// Adds "t": the time from the process-wide time function (Unix milliseconds).
Hook TimeHook();
// Adds "caller" with the source position `depth` calls out from where the event was made
// (0: the call that made the event); nothing when that position is unknown.
Hook CallerHook(int depth = 0);

// Writes one line "log lines suppressed" (at warn, past the net) with the counts of lines that
// the net of `log` held back and no line of their site has told of yet: "suppressed_lines" (the
// total) and "suppressed_sites" (site: count, for up to LineNet::kSweepSites sites). `all` takes
// the counts of every site, for the way out; otherwise only those of sites gone quiet. Events
// run this on their own about once a LineNet::kSweepMs.
void WriteHeldLines(const Logger& log, bool all);

// ---- Process-wide settings ----

// Unix time in milliseconds used by TimeHook; by default the system clock.
using TimeFunc = int64_t (*)();
void SetTimeFunc(TimeFunc fn);
int64_t Now();

// Caller text: the file's base name and line when `base_name` is on, else the full path.
void SetCallerBaseName(bool base_name);
std::string CallerText(const SourceLocation& loc);

// The function that turns a generic value into raw JSON text for Any(); an error is written
// as the string "marshaling error: <error text>". By default the value's compact JSON text.
using MarshalFunc = std::function<Result<std::string>(const nlohmann::json&)>;
void SetMarshalFunc(MarshalFunc fn);

// The process-wide default logger, which library code and the standard line logger write to.
// Until replaced it writes to standard error at level trace with the time hook only.
std::shared_ptr<const Logger> Default();
void SetDefault(Logger logger);

// ---- Standard line logger ----
// Plain text lines for the process as a whole. Each line goes to the default logger as an
// event without a level; one trailing newline of the text is dropped.
namespace stdlog {
void Print(std::string_view text, SourceLocation loc = SourceLocation::current());
}  // namespace stdlog

}  // namespace platform::zlog
