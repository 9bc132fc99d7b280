// A small leveled logger that writes to the local system log through one writer task.
//
//   kit::legacy::log::logger::Logger log(Level::kInfo);
//   log.Errorf("[influx metrics]", "posting to {} failed, giving up: {}", url, err);
//
// A call checks the level, copies the message into a slot of a fixed pool and queues it without
// waiting; when every slot is taken the message is dropped and counted. The writer task renders
// each message as a JSON object ({"time","name","level","prefix","message","caller"}) or, when
// TARVEX_LOG_FMT is set to anything but "json" (any case), as "[Level] prefix<file: line> text",
// and sends it to the system log with the user facility at the severity of its level: priority
// 11 for panic and error, 12 for warn, 14 for info and access, 15 for debug.
//
// Messages are formatted by the caller (fmt syntax, as every Logger of this tree), so an entry
// never holds references to the caller's arguments.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "kit/legacy/logging/logging.h"
#include "platform/chan/chan.h"
#include "platform/result/result.h"
#include "platform/zlog/source_location.h"

namespace kit::legacy::log::logger {

enum class Level : int64_t {
  kOff = 0,
  kPanic = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kAccess = -1,
};

// "Off", "Panic", "Error", "Warn", "Info", "Debug", "Access"; other values "Level(<n>)".
std::string LevelString(Level level);
// System-log severity of a level; levels outside the table are debug (7).
int SyslogSeverity(Level level);
// The part of a source path after the first of the markers "vendor/github.com/tarvex/",
// "vendor/github.com/", "vendor/" and "build/input/" that occurs; the whole path otherwise.
std::string StripFile(std::string_view path);
// Whether a TARVEX_LOG_FMT value selects the JSON form (null or empty: yes).
bool JsonFormFromEnv(const char* value);

inline constexpr size_t kNumMessages = 10240;
inline constexpr size_t kReclaimThreshold = 5120;

// Where rendered messages go: the priority (severity + user facility) and the text.
using Sink = std::function<platform::Status(int priority, std::string_view text)>;

// A sink to the system log socket at `path`, connected on first use. The text goes up to its
// first zero byte; percent signs are never read as directives.
Sink SystemLogSink(std::string path);

// The pool, the two queues and the writer task. The process has one (Default()); tests make
// their own with a sink of their choice.
class Pipeline {
 public:
  struct Options {
    Sink sink;
    bool json = true;
    size_t slots = kNumMessages;
    // Wall clock of queueing; tests fix it. Null: the system clock.
    std::function<std::chrono::system_clock::time_point()> now;
  };
  explicit Pipeline(Options options);
  // Closes the queue; the writer renders what is queued and ends.
  ~Pipeline();
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  struct Entry {
    Level level;
    std::string prefix;
    std::string message;
    std::string file;
    int line = 0;
  };
  // Queues an entry without waiting; drops it when no slot is free.
  void Queue(Entry entry);

  uint64_t log_count() const { return log_count_.load(); }
  uint64_t drop_count() const { return drop_count_.load(); }
  uint64_t err_count() const { return err_count_.load(); }
  bool json() const { return json_; }

  // Renders an entry queued at `t` in either form (exposed for the tests of the forms).
  static std::string RenderJson(const Entry& e, std::chrono::system_clock::time_point t);
  static std::string RenderText(const Entry& e);

 private:
  struct Slot {
    std::string buf;
    int priority = 0;
    std::chrono::system_clock::time_point time;
    Entry entry;
  };
  void WriterLoop();
  void Recycle(Slot* s);

  Sink sink_;
  bool json_;
  std::function<std::chrono::system_clock::time_point()> now_;
  std::vector<Slot> slots_;
  platform::Chan<Slot*> free_;
  platform::Chan<Slot*> messages_;
  std::atomic<uint64_t> log_count_{0};
  std::atomic<uint64_t> drop_count_{0};
  std::atomic<uint64_t> err_count_{0};
  std::jthread writer_;
};

// The process's pipeline: the system log at /dev/log, the form from TARVEX_LOG_FMT read once.
Pipeline& Default();

class Logger final : public kit::legacy::logging::Logger {
 public:
  // A logger at `level` on `pipeline` (null: Default()).
  explicit Logger(Level level, Pipeline* pipeline = nullptr) : level_(level), pipeline_(pipeline) {}

  void SetLevel(Level level) { level_ = level; }
  Level GetLevel() const { return level_; }
  // Every n-th Access message is written; 0 writes none.
  void SetAccessLogSample(uint64_t n) { sample_.store(n); }

  // Logs at any level, Access included.
  template <class... Args>
  void Printf(Level level, std::string_view prefix,
              kit::legacy::logging::FormatAt<std::type_identity_t<Args>...> f, Args&&... args) {
    if (!Admit(level)) return;
    Log(level, prefix, fmt::format(f.format, std::forward<Args>(args)...), f.caller);
  }
  // A byte sink: one Info message with the format "%s", Error when the text holds "Error",
  // else Warn when it holds "Warn". Returns the input's length.
  size_t WriteBytes(std::string_view bytes,
                    platform::zlog::SourceLocation loc = platform::zlog::SourceLocation::current());

 protected:
  bool Enabled(kit::legacy::logging::Severity severity) const override;
  void Write(kit::legacy::logging::Severity severity, std::string_view prefix,
             std::string_view message, platform::zlog::SourceLocation caller) override;

 private:
  bool Admit(Level level);
  void Log(Level level, std::string_view prefix, std::string message,
           platform::zlog::SourceLocation loc);
  Pipeline& pipe() const { return pipeline_ ? *pipeline_ : Default(); }

  Level level_;
  Pipeline* pipeline_;
  std::atomic<uint64_t> sample_{1};
  std::atomic<uint64_t> sample_count_{0};
};

}  // namespace kit::legacy::log::logger
