/*
 * Counts events per key and writes them as log lines at a limited rate. Counts arrive through At,
 * or through shared atomic counters that TakeCounterLocked turns into the same held counts, and
 * stay in the key's entry until a line tells them. Two limits apply, an interval per key and a
 * number of lines per window, and both back off while the fault goes on. Methods ending in Locked
 * need mu_ held; lines are gathered under it and written after its release, so that writing does
 * not hold up other callers.
 */
#include "platform/zlog/keyed_lines.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/zlog/json_text.h"

namespace platform::zlog {

namespace {

int64_t Ms(KeyedLines::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A name cut at kMaxNameBytes, on a character boundary.
std::string CutName(std::string_view name) {
  if (name.size() <= KeyedLines::kMaxNameBytes) return std::string(name);
  // name[end] is the first byte left out. While it is a continuation byte the cut falls inside a
  // character, so the end moves back to that character's lead byte.
  size_t end = KeyedLines::kMaxNameBytes;
  while (end > 0 && (static_cast<unsigned char>(name[end]) & 0xc0) == 0x80) --end;
  return std::string(name.substr(0, end));
}

}  // namespace

// An interval longer than kMaxBackOff becomes its own maximum, which keeps BackOff's rule that max
// is at least base.
KeyedLines::KeyedLines(Logger log, Options options)
    : log_(std::move(log)),
      options_(std::move(options)),
      key_back_off_{options_.key_interval.count(),
                    std::max(options_.key_interval, Clock::duration(kMaxBackOff)).count()},
      window_back_off_{options_.window.count(),
                       std::max(options_.window, Clock::duration(kMaxBackOff)).count()} {
  if (!options_.now) options_.now = Clock::now;
  options_.lines = std::max<size_t>(options_.lines, 1);
  // With 0 names a line, the loop at Close in FlushLocked would not get past its first key.
  options_.names = std::max<size_t>(options_.names, 1);
  options_.max_keys = std::max<size_t>(options_.max_keys, 1);
  window_len_ = options_.window;
  // The thread starts last because Flush reads the options and window length set above. Without a
  // tick there is no thread, and held counts wait for a call of At, Flush or Close.
  if (options_.tick > Clock::duration::zero()) {
    task_ = std::jthread([this](std::stop_token stop) {
      std::unique_lock lock(task_mu_);
      // The predicate stays false, so the wait returns false both when the tick has passed and
      // when a stop is requested; the test inside tells them apart.
      while (!task_cv_.wait_for(lock, stop, options_.tick, [] { return false; })) {
        if (stop.stop_requested()) return;
        lock.unlock();
        Flush();
        lock.lock();
      }
    });
  }
}

KeyedLines::~KeyedLines() { Close(); }

void KeyedLines::RollLocked(Clock::time_point now) {
  if (!window_started_) {
    window_started_ = true;
    window_start_ = now;
    return;
  }
  if (now - window_start_ < window_len_) return;
  // A window that ran over doubles the next one, any other goes back to the base. From 10 s this
  // gives 20, 40, 80, 160 and then 300 s, the cap.
  window_len_ = Clock::duration(
      window_back_off_.Next(window_len_.count(), window_overrun_, !window_overrun_));
  window_start_ = now;
  window_lines_ = 0;
  window_summary_ = false;
  window_overrun_ = false;
}

void KeyedLines::MakeRoomLocked() {
  if (entries_.size() < options_.max_keys) return;
  // Only a key whose counter no owner holds may go: one with nothing left to tell first, then
  // the one used least recently.
  auto victim = entries_.end();
  auto better = [](const Entry& a, const Entry& b) {
    const bool a_idle = a.held == 0, b_idle = b.held == 0;
    if (a_idle != b_idle) return a_idle;
    return a.used < b.used;
  };
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    const Entry& e = it->second;
    // More than one reference means that an owner can still add to the counter, and those counts
    // would be lost with the entry.
    if (e.counter && e.counter.use_count() > 1) continue;
    if (victim == entries_.end() || better(e, victim->second)) victim = it;
  }
  // With every counter still owned nothing can go, and the map grows past max_keys.
  if (victim == entries_.end()) return;
  Entry& e = victim->second;
  if (e.counter) {
    // Takes in the last additions before the entry goes: noted_ keeps Total right, and forgotten_
    // carries the untold count to the next summary line.
    const uint64_t v = e.counter->load(std::memory_order_relaxed);
    noted_ += v - e.counted;
    e.held += v - e.counted;
  }
  forgotten_ += e.held;
  entries_.erase(victim);
}

KeyedLines::Entry& KeyedLines::EntryLocked(int64_t key, std::string_view name, const Logger& log,
                                           Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) {
    // Room is made first, so the new entry cannot be the one dropped.
    MakeRoomLocked();
    it = entries_.emplace(key, Entry{}).first;
    it->second.interval = options_.key_interval;
  }
  Entry& e = it->second;
  if (e.name != name) e.name = CutName(name);
  // Kept because Flush writes the key's line later, without a caller to supply a logger.
  e.log = log;
  e.used = now;
  return e;
}

void KeyedLines::NoteLocked(Entry& e, uint64_t n, std::span<const int64_t> values,
                            Clock::time_point now) {
  // The newest values replace the former ones, even with `n` at 0; an empty span leaves them
  // alone.
  if (!values.empty()) e.values.assign(values.begin(), values.end());
  if (n == 0) return;
  if (e.held == 0) e.held_since = now;
  e.held += n;
  e.total += n;
  noted_ += n;
  e.used = now;
  // Events before the key may speak again show that the fault goes on, so ToldLocked will double
  // the interval.
  if (now < e.next) e.went_on = true;
}

// The counter is not reset, as its owners add to it without the lock; `counted` remembers how far
// it was read. At 12 with 9 counted, 3 are new.
void KeyedLines::TakeCounterLocked(Entry& e, Clock::time_point now) {
  if (!e.counter) return;
  const uint64_t v = e.counter->load(std::memory_order_relaxed);
  if (v == e.counted) return;
  const uint64_t n = v - e.counted;
  e.counted = v;
  NoteLocked(e, n, {}, now);
}

void KeyedLines::ToldLocked(Entry& e, Clock::time_point now) {
  e.held = 0;
  // Both flags come from went_on, so the interval either doubles, up to the maximum, or falls back
  // to the base.
  e.interval = Clock::duration(key_back_off_.Next(e.interval.count(), e.went_on, !e.went_on));
  e.next = now + e.interval;
  e.went_on = false;
  e.used = now;
}

std::shared_ptr<std::atomic<uint64_t>> KeyedLines::Counter(int64_t key, std::string_view name,
                                                           const Logger& log) {
  std::lock_guard lock(mu_);
  Entry& e = EntryLocked(key, name, log, NowLocked());
  // Callers asking for the same key share one counter, and their references keep the entry from
  // being dropped.
  if (!e.counter) {
    e.counter = std::make_shared<std::atomic<uint64_t>>(0);
    e.counted = 0;
  }
  return e.counter;
}

std::optional<Event> KeyedLines::At(int64_t key, std::string_view name, const Logger& log,
                                    Level level, uint64_t n, std::span<const int64_t> values,
                                    SourceLocation loc) {
  uint64_t count = 0, total = 0;
  int64_t waited_ms = 0;
  {
    std::lock_guard lock(mu_);
    const Clock::time_point now = NowLocked();
    RollLocked(now);
    Entry& e = EntryLocked(key, name, log, now);
    TakeCounterLocked(e, now);
    const bool budget = window_lines_ < options_.lines;
    // A refused event is not lost: its count stays held for the key's next line or a summary.
    if (now < e.next || !budget || !log.Enabled(level)) {
      NoteLocked(e, n, values, now);
      if (!budget) window_overrun_ = true;
      return std::nullopt;
    }
    // Added before `held` is read, so the line counts the present events too. If nothing was
    // waiting, held_since becomes `now` and the wait is 0.
    NoteLocked(e, n, values, now);
    count = e.held;
    total = e.total;
    waited_ms = Ms(now - e.held_since);
    ToldLocked(e, now);
    ++window_lines_;
  }
  std::optional<Event> ev(log.Always().WithLevel(level, loc));
  if (count > 0) ev->Int(options_.count_field, count);
  if (!options_.total_field.empty() && total > 0) ev->Int(options_.total_field, total);
  // With a count of 0, held_since is left over from earlier and the wait would mean nothing.
  if (count > 0 && waited_ms > 0) ev->Int("waited_ms", waited_ms);
  return ev;
}

void KeyedLines::FlushLocked(bool all, std::vector<Line>& out) {
  const Clock::time_point now = NowLocked();
  RollLocked(now);
  std::vector<Entry*> due;
  for (auto& [key, e] : entries_) {
    TakeCounterLocked(e, now);
    if (e.held > 0 && (all || now >= e.next)) due.push_back(&e);
  }
  // Only as many as may be told now are put in order (those that have waited longest first).
  const size_t room =
      all ? due.size()
          : options_.lines - std::min(window_lines_, options_.lines) +
                (window_summary_ || !log_.Enabled(options_.level) ? 0 : options_.names);
  // Room is the lines left in the window plus the names of one summary, if that is still to come:
  // with 5 lines, 3 used and 20 names it is 2 + 20 = 22. At 0 the keys stay held for a later
  // flush.
  if (!all && room == 0) {
    if (!due.empty()) window_overrun_ = true;
    return;
  }
  const size_t ordered = std::min(room, due.size());
  std::partial_sort(due.begin(), due.begin() + static_cast<ptrdiff_t>(ordered), due.end(),
                    [](const Entry* a, const Entry* b) { return a->held_since < b->held_since; });
  size_t next = 0;
  // A key's own line while the window's budget lasts (none at Close: lines naming keys tell it
  // all in fewer lines).
  for (; !all && next < due.size() && window_lines_ < options_.lines; ++next) {
    Entry& e = *due[next];
    // The count stays held, and as `next` moves on, the summary does not name the key either.
    if (!e.log.Enabled(options_.level)) continue;
    Line line;
    line.log = e.log;
    line.count = e.held;
    line.total = e.total;
    line.values = e.values;
    line.waited_ms = Ms(now - e.held_since);
    out.push_back(std::move(line));
    ToldLocked(e, now);
    ++window_lines_;
  }
  if (next < due.size()) window_overrun_ = true;
  // Counts of dropped keys are reason enough for a summary, even with no key left to name.
  if (next == due.size() && forgotten_ == 0) return;
  if (!all && window_summary_) return;
  if (!log_.Enabled(options_.level)) return;
  // Lines naming the keys left: one a window, all of them at Close.
  do {
    Line line;
    line.log = log_;
    line.summary = true;
    line.keys = "{";
    for (size_t named = 0; next < due.size() && named < options_.names; ++next, ++named) {
      Entry& e = *due[next];
      if (named > 0) line.keys += ',';
      AppendJsonStringCut(line.keys, e.name);
      line.keys += ":{";
      AppendJsonStringCut(line.keys, options_.count_field);
      fmt::format_to(std::back_inserter(line.keys), ":{}", e.held);
      for (size_t i = 0; i < options_.value_fields.size() && i < e.values.size(); ++i) {
        line.keys += ',';
        AppendJsonStringCut(line.keys, options_.value_fields[i]);
        fmt::format_to(std::back_inserter(line.keys), ":{}", e.values[i]);
      }
      if (const int64_t waited = Ms(now - e.held_since); waited > 0) {
        fmt::format_to(std::back_inserter(line.keys), ",\"waited_ms\":{}", waited);
      }
      line.keys += '}';
      line.count += e.held;
      ToldLocked(e, now);
    }
    line.keys += '}';
    line.waiting = due.size() - next;
    // exchange zeroes the count, so among several lines at Close the first alone carries it.
    line.forgotten = std::exchange(forgotten_, 0);
    line.count += line.forgotten;
    out.push_back(std::move(line));
  } while (all && next < due.size());
  window_summary_ = true;
}

// Runs without mu_: each Line holds its own copies, so entries may change or go meanwhile.
void KeyedLines::Write(const std::vector<Line>& lines) const {
  for (const Line& line : lines) {
    Event e = line.log.Always().WithLevel(options_.level);
    e.Int(options_.count_field, line.count);
    if (line.summary) {
      e.RawJSON(options_.keys_field, line.keys);
      if (line.waiting > 0) e.Int(options_.keys_field + "_waiting", line.waiting);
      if (line.forgotten > 0) e.Int("forgotten", line.forgotten);
      e.Msg(options_.summary);
      continue;
    }
    if (!options_.total_field.empty()) e.Int(options_.total_field, line.total);
    for (size_t i = 0; i < options_.value_fields.size() && i < line.values.size(); ++i) {
      e.Int(options_.value_fields[i], line.values[i]);
    }
    if (line.waited_ms > 0) e.Int("waited_ms", line.waited_ms);
    e.Msg(options_.message);
  }
}

void KeyedLines::Flush() {
  std::vector<Line> lines;
  {
    std::lock_guard lock(mu_);
    FlushLocked(false, lines);
  }
  Write(lines);
}

void KeyedLines::Close() {
  // Lets the first call alone do the work, since the destructor calls Close again.
  if (closed_.exchange(true)) return;
  if (task_.joinable()) {
    task_.request_stop();
    // Joined before mu_ is taken: the thread may be inside Flush, which needs that lock.
    task_.join();
  }
  std::vector<Line> lines;
  {
    std::lock_guard lock(mu_);
    FlushLocked(true, lines);
  }
  Write(lines);
}

uint64_t KeyedLines::Total() const {
  std::lock_guard lock(mu_);
  // The unread part of each counter is added but not marked as counted, so the next line still
  // tells it. Dropped keys remain in noted_.
  uint64_t total = noted_;
  for (const auto& [key, e] : entries_) {
    if (e.counter) total += e.counter->load(std::memory_order_relaxed) - e.counted;
  }
  return total;
}

std::vector<KeyedLines::KeyTotal> KeyedLines::Largest(size_t limit, size_t& keys) const {
  std::vector<KeyTotal> all;
  {
    std::lock_guard lock(mu_);
    // Dropped keys are missing here, unlike in Total.
    for (const auto& [key, e] : entries_) {
      uint64_t total = e.total;
      if (e.counter) total += e.counter->load(std::memory_order_relaxed) - e.counted;
      if (total > 0) all.push_back({e.name, total});
    }
  }
  // The number of all keys with a total, before the cut to `limit`.
  keys = all.size();
  const size_t n = std::min(limit, all.size());
  std::partial_sort(all.begin(), all.begin() + static_cast<ptrdiff_t>(n), all.end(),
                    [](const KeyTotal& a, const KeyTotal& b) {
                      // Names break ties, so equal totals come out in the same order each time.
                      return a.total != b.total ? a.total > b.total : a.name < b.name;
                    });
  all.resize(n);
  return all;
}

size_t KeyedLines::Keys() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace platform::zlog
