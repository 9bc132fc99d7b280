/*
 * Takes log calls to the system log without making the caller wait for the socket. Logger filters
 * by level and builds an Entry; Pipeline::Queue cuts it to size, stamps it and stores it in a Slot
 * taken from free_. The slot's pointer then travels through messages_ to the single writer thread,
 * which renders it, passes the text to the sink and returns the slot through free_. A slot belongs
 * to whoever last received its pointer, so its fields need no lock.
 */
#include "kit/legacy/log/logger/logger.h"

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "kit/v1/encoding/json/codec.h"
#include "platform/syslog/syslog.h"
#include "platform/zlog/json_text.h"

namespace kit::legacy::log::logger {
namespace {

using kit::legacy::logging::Severity;
using SysClock = std::chrono::system_clock;

constexpr int kUserFacility = 8;

Level FromSeverity(Severity s) {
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
  return Level::kInfo;
}

std::string Lower(std::string s) {
  // tolower is undefined for most negative arguments, which a char above 0x7F becomes where char
  // is signed.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string TrimBlanks(std::string_view s) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) in local time.
std::string Rfc3339Nano(SysClock::time_point t) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  int64_t secs = ns_total.count() / 1'000'000'000;
  int64_t frac = ns_total.count() % 1'000'000'000;
  // Division rounds toward zero, so a time before 1970 can leave a negative remainder: -1 ns gives
  // secs 0 and frac -1, turned here into secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // A whole second gets no fraction. Otherwise 123400000 prints as ".123400000" and shrinks to
  // ".1234"; the nonzero digit stops the loop before the point.
  if (frac != 0) {
    char f[16];
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char z[40];
    // Hours and minutes come from the magnitude, the sign is printed apart: -18000 gives -05:00,
    // 19800 gives +05:30.
    long a = off < 0 ? -off : off;
    std::snprintf(z, sizeof z, "%c%02ld:%02ld", off < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
    out += z;
  }
  return out;
}

}  // namespace

std::string LevelString(Level level) {
  switch (level) {
    case Level::kOff:
      return "Off";
    case Level::kPanic:
      return "Panic";
    case Level::kError:
      return "Error";
    case Level::kWarn:
      return "Warn";
    case Level::kInfo:
      return "Info";
    case Level::kDebug:
      return "Debug";
    case Level::kAccess:
      return "Access";
  }
  return "Level(" + std::to_string(static_cast<int64_t>(level)) + ")";
}

int SyslogSeverity(Level level) {
  switch (level) {
    case Level::kPanic:
    case Level::kError:
      return 3;
    case Level::kWarn:
      return 4;
    case Level::kInfo:
    case Level::kAccess:
      return 6;
    default:
      return 7;
  }
}

std::string StripFile(std::string_view path) {
  // The first marker in this list that occurs wins, so the longer ones must come first. With
  // "vendor/" in front, "/go/vendor/github.com/tarvex/kit/log.go" would give
  // "github.com/tarvex/kit/log.go" instead of "kit/log.go".
  for (std::string_view marker :
       {"vendor/github.com/tarvex/", "vendor/github.com/", "vendor/", "build/input/"}) {
    size_t at = path.find(marker);
    if (at != std::string_view::npos) return std::string(path.substr(at + marker.size()));
  }
  return std::string(path);
}

bool JsonFormFromEnv(const char* value) {
  if (value == nullptr || *value == '\0') return true;
  return Lower(value) == "json";
}

Sink SystemLogSink(std::string path) {
  // Shared because std::function needs a copyable callable, which a mutex or unique_ptr member
  // would prevent. Copies of the sink use one connection and one lock.
  struct State {
    std::mutex mu;
    std::string path;
    std::unique_ptr<platform::syslog::Writer> w;
  };
  auto st = std::make_shared<State>();
  st->path = std::move(path);
  return [st](int priority, std::string_view text) -> platform::Status {
    std::lock_guard lock(st->mu);
    if (!st->w) {
      platform::syslog::Options o;
      o.facility = 0;
      o.newline = false;
      auto w = platform::syslog::Dial(st->path, std::move(o));
      // The writer stays null after a failed dial, so the next message tries to connect again.
      if (!w) return platform::Fail(w.error());
      st->w = std::move(*w);
    }
    return st->w->Write(priority, text.substr(0, text.find('\0')));
  };
}

// Both channels are sized to the number of slots, and slots_ is never resized, so the Slot
// pointers stay valid. The thread starts last, once the free list is filled.
Pipeline::Pipeline(Options options)
    : sink_(std::move(options.sink)),
      json_(options.json),
      now_(options.now ? std::move(options.now) : [] { return SysClock::now(); }),
      slots_(options.slots),
      free_(options.slots),
      messages_(options.slots) {
  for (Slot& s : slots_) {
    if (free_.TrySend(&s) != platform::SendStatus::kOk) {
      err_count_.fetch_add(1);
      break;
    }
  }
  writer_ = std::jthread([this] { WriterLoop(); });
}

Pipeline::~Pipeline() {
  // Closing has to come before the join: it is what ends WriterLoop, which otherwise keeps waiting
  // for a next message.
  messages_.Close();
  if (writer_.joinable()) writer_.join();
}

namespace {

// What a character takes in the JSON form (kit::v1::encoding::json::AppendString, HTML escapes
// on) and in the text form (itself).
platform::zlog::WrittenUnit JsonFormUnit(std::string_view s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == '<' || c == '>' || c == '&') return {1, 6};
  // The mask ignores the lowest bit, so one test matches both E2 80 A8 and E2 80 A9. A sequence
  // broken off at the end of s falls through to the general rule.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
      (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
    return {3, 6};  // U+2028, U+2029
  }
  return platform::zlog::JsonWrittenUnit(s, i);
}
platform::zlog::WrittenUnit TextFormUnit(std::string_view, size_t) { return {1, 1}; }

// Cuts `s` to what takes at most a value's bound written, with the cut mark after it.
template <class Unit>
void CutValue(std::string& s, Unit unit) {
  constexpr size_t kMax = platform::zlog::kMaxValueBytes;
  // No byte takes more than six when written, so a value this short fits without a scan.
  if (s.size() <= kMax / 6) return;
  const size_t fit = platform::zlog::FitWritten(s, kMax, unit);
  if (fit == s.size()) return;
  const size_t whole = s.size();
  s.resize(fit);
  platform::zlog::AppendCutMark(s, whole);
}

}  // namespace

void Pipeline::Queue(Entry entry) {
  // Counted before a slot is sought, so log_count includes the messages dropped below.
  log_count_.fetch_add(1);
  // Every message is cut here, before it takes a slot: a slot holds a bounded message and no
  // line the writer renders is longer than a few values' bounds.
  if (json_) {
    CutValue(entry.prefix, JsonFormUnit);
    CutValue(entry.message, JsonFormUnit);
  } else {
    CutValue(entry.prefix, TextFormUnit);
    CutValue(entry.message, TextFormUnit);
  }
  auto slot = free_.TryReceive();
  if (!slot) {
    drop_count_.fetch_add(1);
    return;
  }
  Slot* s = *slot;
  // Stamped here and not in the writer, so a backlog does not shift the time shown in the JSON
  // form.
  s->time = now_();
  s->priority = SyslogSeverity(entry.level) + kUserFacility;
  s->entry = std::move(entry);
  // Once sent, the slot is the writer's and must not be touched here. If the send fails it is
  // still ours and goes back, or the pool would lose it.
  if (messages_.TrySend(s) != platform::SendStatus::kOk) {
    err_count_.fetch_add(1);
    Recycle(s);
  }
}

void Pipeline::Recycle(Slot* s) {
  // Long lines grow buf. Above the threshold the memory is exchanged for a small buffer; below it,
  // clear keeps the capacity for the next message.
  if (s->buf.capacity() > kReclaimThreshold) {
    std::string fresh;
    fresh.reserve(kReclaimThreshold);
    s->buf.swap(fresh);
  } else {
    s->buf.clear();
  }
  s->entry = Entry{};
  // Must be the last step: as soon as the pointer is sent, another thread may be filling the slot.
  if (free_.TrySend(s) != platform::SendStatus::kOk) err_count_.fetch_add(1);
}

std::string Pipeline::RenderJson(const Entry& e, SysClock::time_point t) {
  using kit::v1::encoding::json::AppendString;
  std::string out = "{\"time\":";
  AppendString(out, Rfc3339Nano(t));
  out += ",\"name\":\"\",\"level\":";
  AppendString(out, Lower(LevelString(e.level)));
  out += ",\"prefix\":";
  AppendString(out, TrimBlanks(e.prefix));
  out += ",\"message\":";
  AppendString(out, e.message);
  out += ",\"caller\":";
  AppendString(out, e.file + ":" + std::to_string(e.line));
  out += "}\n";
  return out;
}

std::string Pipeline::RenderText(const Entry& e) {
  return "[" + LevelString(e.level) + "] " + e.prefix + "<" + e.file + ": " +
         std::to_string(e.line) + "> " + e.message;
}

void Pipeline::WriterLoop() {
  while (auto next = messages_.Receive()) {
    Slot* s = *next;
    if (json_) {
      s->buf += RenderJson(s->entry, s->time);
    } else {
      s->buf += RenderText(s->entry);
    }
    if (sink_) {
      if (auto st = sink_(s->priority, s->buf); !st) err_count_.fetch_add(1);
    }
    // The sink reads s->buf through a view, so the slot goes back only after the sink returns,
    // whether it succeeded or not.
    Recycle(s);
  }
}

Pipeline& Default() {
  static Pipeline* p = [] {
    Pipeline::Options o;
    o.sink = SystemLogSink(platform::syslog::kDefaultPath);
    o.json = JsonFormFromEnv(std::getenv("TARVEX_LOG_FMT"));
    return new Pipeline(std::move(o));  // lives until the process ends
  }();
  return *p;
}

bool Logger::Admit(Level level) {
  if (level == Level::kAccess) {
    // Counting starts at 1, so with a sample of 3 the third and sixth of seven messages pass. The
    // logger's own level plays no part.
    uint64_t n = sample_count_.fetch_add(1) + 1;
    uint64_t sample = sample_.load();
    return sample != 0 && n % sample == 0;
  }
  // Higher numbers are more verbose: a logger at kWarn (3) passes levels 1 to 3. kOff needs its
  // own test, since its 0 would pass the comparison at an ordinary level.
  return level != Level::kOff && static_cast<int64_t>(level_) >= static_cast<int64_t>(level);
}

void Logger::Log(Level level, std::string_view prefix, std::string message,
                 platform::zlog::SourceLocation loc) {
  Pipeline::Entry e;
  e.level = level;
  e.prefix = std::string(prefix);
  e.message = std::move(message);
  e.file = StripFile(loc.file_name());
  e.line = static_cast<int>(loc.line());
  pipe().Queue(std::move(e));
}

bool Logger::Enabled(Severity severity) const {
  Level l = FromSeverity(severity);
  return l != Level::kOff && static_cast<int64_t>(level_) >= static_cast<int64_t>(l);
}

void Logger::Write(Severity severity, std::string_view prefix, std::string_view message,
                   platform::zlog::SourceLocation caller) {
  Level l = FromSeverity(severity);
  // Emit sends a panic here without asking Enabled, so the level is checked again. A panic is only
  // logged by this class; control returns to the caller.
  if (!Admit(l)) return;
  Log(l, prefix, std::string(message), caller);
}

size_t Logger::WriteBytes(std::string_view bytes, platform::zlog::SourceLocation loc) {
  Level l = Level::kInfo;
  if (bytes.find("Error") != std::string_view::npos) {
    l = Level::kError;
  } else if (bytes.find("Warn") != std::string_view::npos) {
    l = Level::kWarn;
  }
  if (Admit(l)) Log(l, "", std::string(bytes), loc);
  // The full length is returned even when the message was filtered out, so the caller does not see
  // a short write.
  return bytes.size();
}

}  // namespace kit::legacy::log::logger
