/*
 * Builds each log line as JSON text in a buffer reused per thread and hands it to the logger's
 * writer. A logger checks the level first, then asks its net whether the call site may write; a
 * refusal gives an event without a buffer, whose field calls do nothing. Msg runs the hooks, adds
 * the closing members, writes the line and gives the buffer back. Deriving a logger changes a
 * copy, so loggers already in use stay as they are. The time source, caller format, marshal
 * function and default logger are shared by the whole process and can be replaced while it runs.
 */
#include "platform/zlog/zlog.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>

namespace platform::zlog {
namespace {

// Event buffers are reused per thread; a few are kept for events made while another is open.
constexpr size_t kPoolMax = 8;
// A buffer that grew past this is freed on release, so one huge line does not hold its memory for
// the life of the thread.
constexpr size_t kKeepCapacity = 64 * 1024;

// Owns only the idle buffers; one in use belongs to its event until ReleaseBuffer.
struct BufferPool {
  std::vector<std::string*> free;
  ~BufferPool() {
    for (std::string* b : free) delete b;
  }
};
thread_local BufferPool tl_pool;

int64_t SystemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Never null: SetTimeFunc puts the system clock back when given null, so Now calls it unchecked.
std::atomic<TimeFunc> g_time_func{&SystemNowMs};
std::atomic<bool> g_caller_base_name{false};

std::mutex g_marshal_mu;
MarshalFunc& MarshalSlot() {
  static MarshalFunc fn;
  return fn;
}

Logger InitialDefault() { return Logger(Stderr(), Level::kTrace).AddHook(TimeHook()); }

// Readers get a shared pointer of their own, so a logger replaced by SetDefault lives on until the
// last of them lets go.
std::atomic<std::shared_ptr<const Logger>>& DefaultSlot() {
  static std::atomic<std::shared_ptr<const Logger>> slot{
      std::make_shared<const Logger>(InitialDefault())};
  return slot;
}

}  // namespace

namespace detail {

std::string* AcquireBuffer() {
  auto& free = tl_pool.free;
  if (free.empty()) {
    auto* b = new std::string;
    b->reserve(512);
    return b;
  }
  std::string* b = free.back();
  free.pop_back();
  return b;
}

// The buffer joins the pool of the thread that ends the event, which need not be the one that
// acquired it.
void ReleaseBuffer(std::string* buf) {
  if (buf->capacity() > kKeepCapacity || tl_pool.free.size() >= kPoolMax) {
    delete buf;
    return;
  }
  buf->clear();
  tl_pool.free.push_back(buf);
}

void AppendKey(std::string& buf, std::string_view key) {
  // No comma is due at the start of a context, whose text is empty, or right after an event's
  // opening brace.
  if (!buf.empty() && buf.back() != '{') buf += ',';
  AppendJsonStringCut(buf, key);
  buf += ':';
}

void AppendAny(std::string& buf, const nlohmann::json& value) {
  MarshalFunc fn;
  {
    // The function is copied under the lock and called outside it, so a marshal function that
    // itself logs with Any does not deadlock.
    std::lock_guard lock(g_marshal_mu);
    fn = MarshalSlot();
  }
  Result<std::string> text = [&]() -> Result<std::string> {
    if (fn) return fn(value);
    // dump throws on a string that is not valid UTF-8; the error becomes the field's value and the
    // line is still written.
    try {
      return value.dump();
    } catch (const std::exception& e) {
      return Fail(e.what());
    }
  }();
  if (text) {
    buf.append(*text);
  } else {
    AppendJsonString(buf, "marshaling error: " + text.error().What());
  }
}

}  // namespace detail

// ---- Event ----

Event::Event(const Logger* logger, Level level, SourceLocation loc, bool raise)
    : logger_(logger), level_(level), raise_(raise), frames_(1) {
  loc_[0] = loc;
  buf_ = detail::AcquireBuffer();
  *buf_ += '{';
  if (level != Level::kNoLevel) {
    *buf_ += "\"l\":";
    AppendJsonString(*buf_, LevelName(level));
  }
  // Context text has no braces or leading comma, so the comma is added here only if a level was
  // written before it.
  if (!logger->context_.empty()) {
    if (buf_->back() != '{') *buf_ += ',';
    *buf_ += logger->context_;
  }
}

// Taking the buffer leaves the other event disabled, so its destructor does not release the same
// buffer again.
Event::Event(Event&& other) noexcept
    : logger_(other.logger_),
      buf_(std::exchange(other.buf_, nullptr)),
      level_(other.level_),
      raise_(other.raise_),
      frames_(other.frames_),
      field_limit_(other.field_limit_),
      dropped_(other.dropped_) {
  loc_[0] = other.loc_[0];
  loc_[1] = other.loc_[1];
}

Event::~Event() {
  if (buf_ != nullptr) detail::ReleaseBuffer(buf_);
}

Event& Event::AddCallerFrame(SourceLocation loc) {
  // There is room for two positions; further ones are ignored.
  if (frames_ < 2) loc_[frames_++] = loc;
  return *this;
}

const SourceLocation* Event::CallerFrame(int depth) const {
  return depth >= 0 && depth < frames_ ? &loc_[depth] : nullptr;
}

void Event::Msg(std::string_view message) {
  // True for an event below the level, held back by the net or already finished, so a second Msg
  // writes nothing.
  if (buf_ == nullptr) return;
  if (logger_->hooks_) {
    // Raised before the hooks run, so a line whose own fields filled their share still has room
    // for the time and caller.
    field_limit_ = detail::kHookFieldLimit;
    for (const Hook& h : *logger_->hooks_) h(*this, level_, message);
  }
  // Comes after the hooks so that their dropped fields are counted too. It bypasses Settle, as
  // room for it is set aside.
  if (dropped_ > 0) {
    detail::AppendKey(*buf_, "fields_dropped");
    fmt::format_to(std::back_inserter(*buf_), "{}", dropped_);
  }
  if (!message.empty()) {
    detail::AppendKey(*buf_, "m");
    AppendJsonStringCut(*buf_, message);
  }
  *buf_ += "}\n";
  // The failure is reported straight to standard error; going through a logger could fail the same
  // way and recurse.
  if (Status s = logger_->writer_->Write(*buf_); !s) {
    std::string note = "zlog: could not write event: " + s.error().What() + "\n";
    [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, note.data(), note.size());
  }
  // Clearing the pointer marks the event finished and keeps the destructor from releasing the
  // buffer twice.
  detail::ReleaseBuffer(std::exchange(buf_, nullptr));
  if (raise_) {
    if (level_ == Level::kPanic) std::abort();
    if (level_ == Level::kFatal) std::exit(1);
  }
}

// ---- Logger ----

Logger::Logger(WriterPtr writer, Level level)
    : writer_(std::move(writer)), net_(LineNet::Default()), level_(level) {}

Logger Logger::AtLevel(Level level) const {
  Logger l = *this;
  l.level_ = level;
  return l;
}

Logger Logger::Output(WriterPtr writer) const {
  Logger l = *this;
  l.writer_ = std::move(writer);
  return l;
}

Logger Logger::AddHook(Hook hook) const {
  Logger l = *this;
  // The list is copied before the new hook is added, because the parent and its other children
  // share the old one.
  auto hooks =
      hooks_ ? std::make_shared<std::vector<Hook>>(*hooks_) : std::make_shared<std::vector<Hook>>();
  hooks->push_back(std::move(hook));
  l.hooks_ = std::move(hooks);
  return l;
}

Logger Logger::WithLineNet(std::shared_ptr<LineNet> net) const {
  Logger l = *this;
  l.net_ = std::move(net);
  return l;
}

Context Logger::With() const { return Context(*this); }

bool Logger::Enabled(Level level) const {
  return writer_ != nullptr && level_ != Level::kDisabled && level >= level_;
}

Event Logger::NewEvent(Level level, SourceLocation loc, bool raise, bool limited,
                       const SourceLocation* outer) const {
  if (!Enabled(level)) {
    // A raising event raises even when it is not written.
    if (raise && level == Level::kPanic) std::abort();
    if (raise && level == Level::kFatal) std::exit(1);
    return Event(level);
  }
  uint64_t held = 0;
  if (net_ && limited && level != Level::kFatal && level != Level::kPanic) {
    // With a wrapper, its caller is the site that gets limited; otherwise all users of the wrapper
    // would share one allowance.
    LineNet::Verdict v = net_->Admit(outer != nullptr ? *outer : loc);
    // Runs before the verdict on this line is acted on, so a sweep falling due on a held line is
    // still done. The summary precedes this event's own line.
    if (v.sweep && Enabled(Level::kWarn)) WriteHeldLines(*this, false);
    if (!v.pass) return Event(level);
    held = v.held;
  }
  Event e(this, level, loc, raise);
  if (outer != nullptr) e.AddCallerFrame(*outer);
  // Added before the event is returned, which puts it ahead of the caller's fields.
  if (held > 0) e.Int("suppressed_lines", held);
  return e;
}

Event Logger::Trace(SourceLocation loc) const { return NewEvent(Level::kTrace, loc, false); }
Event Logger::Debug(SourceLocation loc) const { return NewEvent(Level::kDebug, loc, false); }
Event Logger::Info(SourceLocation loc) const { return NewEvent(Level::kInfo, loc, false); }
Event Logger::Warn(SourceLocation loc) const { return NewEvent(Level::kWarn, loc, false); }
Event Logger::Error(SourceLocation loc) const { return NewEvent(Level::kError, loc, false); }
Event Logger::Fatal(SourceLocation loc) const { return NewEvent(Level::kFatal, loc, true); }
Event Logger::Panic(SourceLocation loc) const { return NewEvent(Level::kPanic, loc, true); }
Event Logger::WithLevel(Level level, SourceLocation loc) const {
  return NewEvent(level, loc, false);
}
// The address of outer is used only during this call; the event keeps a copy of the position.
Event Logger::WithLevelFor(Level level, SourceLocation outer, SourceLocation loc) const {
  return NewEvent(level, loc, false, true, &outer);
}
Event Logger::Log(SourceLocation loc) const { return NewEvent(Level::kNoLevel, loc, false); }
AlwaysLogger Logger::Always() const { return AlwaysLogger(*this); }

// The last argument, limited = false, skips the net, so these lines neither use up a site's
// allowance nor get counted as held.
Event AlwaysLogger::Trace(SourceLocation loc) const {
  return l_.NewEvent(Level::kTrace, loc, false, false);
}
Event AlwaysLogger::Debug(SourceLocation loc) const {
  return l_.NewEvent(Level::kDebug, loc, false, false);
}
Event AlwaysLogger::Info(SourceLocation loc) const {
  return l_.NewEvent(Level::kInfo, loc, false, false);
}
Event AlwaysLogger::Warn(SourceLocation loc) const {
  return l_.NewEvent(Level::kWarn, loc, false, false);
}
Event AlwaysLogger::Error(SourceLocation loc) const {
  return l_.NewEvent(Level::kError, loc, false, false);
}
Event AlwaysLogger::WithLevel(Level level, SourceLocation loc) const {
  return l_.NewEvent(level, loc, false, false);
}
Event AlwaysLogger::Log(SourceLocation loc) const {
  return l_.NewEvent(Level::kNoLevel, loc, false, false);
}

void WriteHeldLines(const Logger& log, bool all) {
  // Checked before TakeHeld, so counts are not taken when no line could tell of them.
  if (!log.line_net() || !log.Enabled(Level::kWarn)) return;
  std::vector<LineNet::Held> held = log.line_net()->TakeHeld(all);
  if (held.empty()) return;
  // Largest counts first, so the sites left unnamed past kSweepSites are those with the fewest
  // lines.
  std::sort(held.begin(), held.end(),
            [](const LineNet::Held& a, const LineNet::Held& b) { return a.lines > b.lines; });
  uint64_t total = 0;
  std::string sites = "{";
  for (size_t i = 0; i < held.size(); ++i) {
    total += held[i].lines;
    // Goes on rather than stopping, as the total must cover the unnamed sites too.
    if (i >= LineNet::kSweepSites) continue;
    if (i > 0) sites += ',';
    std::string name = held[i].file == nullptr
                           ? std::string("other")
                           : CallerText(SourceLocation::current(held[i].file, "", held[i].line));
    AppendJsonStringCut(sites, name);
    fmt::format_to(std::back_inserter(sites), ":{}", held[i].lines);
  }
  sites += '}';
  // Always keeps this line out of the net; a limited one would call Admit again from within a
  // sweep.
  log.Always()
      .Warn()
      .Int("suppressed_lines", total)
      .RawJSON("suppressed_sites", sites)
      .Msg("log lines suppressed");
}

// ---- Hooks ----

Hook TimeHook() {
  // The time is read when the event is finished, not when it was made.
  return [](Event& e, Level, std::string_view) { e.Int("t", Now()); };
}

Hook CallerHook(int depth) {
  return [depth](Event& e, Level, std::string_view) {
    // Depth 1 is known only if an outer frame was recorded, as WithLevelFor does; otherwise the
    // field is left out.
    if (const SourceLocation* loc = e.CallerFrame(depth)) e.Str("caller", CallerText(*loc));
  };
}

// ---- Process-wide settings ----

void SetTimeFunc(TimeFunc fn) { g_time_func.store(fn != nullptr ? fn : &SystemNowMs); }
int64_t Now() { return g_time_func.load(std::memory_order_relaxed)(); }

void SetCallerBaseName(bool base_name) { g_caller_base_name.store(base_name); }

std::string CallerText(const SourceLocation& loc) {
  std::string_view file = loc.file_name();
  if (g_caller_base_name.load(std::memory_order_relaxed)) {
    if (size_t slash = file.rfind('/'); slash != std::string_view::npos) {
      file.remove_prefix(slash + 1);
    }
  }
  return fmt::format("{}:{}", file, loc.line());
}

void SetMarshalFunc(MarshalFunc fn) {
  std::lock_guard lock(g_marshal_mu);
  MarshalSlot() = std::move(fn);
}

std::shared_ptr<const Logger> Default() { return DefaultSlot().load(); }

void SetDefault(Logger logger) {
  DefaultSlot().store(std::make_shared<const Logger>(std::move(logger)));
}

namespace stdlog {

void Print(std::string_view text, SourceLocation loc) {
  // Only one newline goes: "ready\n\n" keeps its first, which is then written as part of the
  // message.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // The pointer from Default lives to the end of this statement, which keeps the logger alive
  // while the event refers to it.
  Default()->Log(loc).Msg(text);
}

}  // namespace stdlog

}  // namespace platform::zlog
