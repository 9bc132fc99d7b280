// Lines of one kind about many keys (the devices of a proxy, say), within one bound for them all.
// What a key has to tell is a count (datagrams dropped, clients restarted) and the latest values
// of a few fields (the pause before its next client, say). It comes in two ways:
//   - a counter of the key's (Counter) that its owners add to without a lock, for something that
//     may happen for every datagram; the book reads it, never its owners, so nothing is logged
//     per datagram;
//   - a step an owner tells at once (At), in a line of its own that it writes when the book lets
//     it out.
// A key's own lines (those of At, and those the book writes with the counts it read and the
// steps it held) go out at most one a `key_interval` (none: a line for each step), backing off
// while counts keep coming, as Throttle does; lines of all keys together at most `lines` a
// window. What a key's line could not tell is held and written as soon as the rules allow, by a
// task of the book's own every `tick` (or by Flush), whether more comes or not. While the window's
// budget is spent the keys that wait are named in one line, at most one a window, with the
// counts and values each held (the keys that have waited longest first, at most `names` of
// them; the others in the next one). While that goes on the window doubles, up to kMaxBackOff,
// and is the base one again once a window passes without. Close tells everything held, in as
// many such lines as it takes.
//
// So the lines of a key add up to its count: each count is told once, by the key's own line,
// in a line that names the key, or as "forgotten" in such a line once the key had to leave the
// table. A count that had to wait comes with "waited_ms", how long the oldest of it waited, so
// that the log tells when it came. These lines pass the per-site net (LineNet): the book is their
// bound, and the net would keep every key but the first few quiet.
//
// The table keeps every key whose counter is held outside the book, and at most `max_keys` in
// all otherwise (the one used least recently goes first, one with nothing left to tell before
// one with something); a key's entry holds its name (at most kMaxNameBytes) and its logger.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/zlog/back_off.h"
#include "platform/zlog/source_location.h"
#include "platform/zlog/zlog.h"

namespace platform::zlog {

class KeyedLines {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr size_t kMaxNameBytes = 128;

  struct Options {
    Level level = Level::kWarn;         // of the lines the book writes
    std::string message;                // of a key's own line that the book writes
    std::string summary;                // of a line naming keys
    std::string count_field = "count";  // the count since the key's last line
    std::string total_field;            // the key's count while in the table; empty: none
    // The values At notes, in order: the lines the book writes show each key's latest.
    std::vector<std::string> value_fields;
    // The member of a line naming keys that holds them (name: what each held), and the prefix of
    // its member "<keys_field>_waiting" (keys left for the next such line).
    std::string keys_field = "keys";
    // A key's own lines at most one an interval (backing off while counts keep coming); zero: no
    // limit of the key's own.
    Clock::duration key_interval{0};
    // Lines of all keys' own together, at most this many a window; and a key named in a line
    // naming keys at most `names` of them.
    size_t lines = 20;
    Clock::duration window = std::chrono::seconds(10);
    size_t names = 100;
    size_t max_keys = 4096;
    // How often a task of the book's own writes what is due (reading the counters); zero: none,
    // the owner calls Flush.
    Clock::duration tick{0};
    Now now;  // the steady clock when empty
  };

  // `log` writes the lines naming keys.
  KeyedLines(Logger log, Options options);
  // Close.
  ~KeyedLines();
  KeyedLines(const KeyedLines&) = delete;
  KeyedLines& operator=(const KeyedLines&) = delete;

  // The key's counter, one for the key while it is in the table; `log` writes the key's own lines
  // and `name` names it in the others (the latest given are used).
  std::shared_ptr<std::atomic<uint64_t>> Counter(int64_t key, std::string_view name,
                                                 const Logger& log);

  // `n` more of the key's count, with the latest `values` (as many as value_fields, or none).
  // When the key's line may go out now: an event at `level` on `log`, past the per-site net,
  // with the key's count since its last line (this one's included) and its total; the caller adds
  // its fields and writes it. Otherwise none, and the book holds `n` and `values` for a later
  // line.
  std::optional<Event> At(int64_t key, std::string_view name, const Logger& log, Level level,
                          uint64_t n, std::span<const int64_t> values = {},
                          SourceLocation loc = SourceLocation::current());

  // Reads the counters and writes the lines that are due.
  void Flush();
  // Ends the book's task and writes everything held, whatever the budget; safe to call more than
  // once. At, Counter and Flush work on after it, without the task.
  void Close();

  // Counts over the book's life (the counters as they are now).
  uint64_t Total() const;
  struct KeyTotal {
    std::string name;
    uint64_t total = 0;
  };
  // The keys in the table with the largest totals, at most `limit`, largest first; `keys`: how
  // many in the table have a total.
  std::vector<KeyTotal> Largest(size_t limit, size_t& keys) const;
  size_t Keys() const;

 private:
  struct Entry {
    std::string name;
    Logger log;
    std::shared_ptr<std::atomic<uint64_t>> counter;
    uint64_t counted = 0;  // of the counter, what the book has taken
    uint64_t held = 0;     // not told yet
    uint64_t total = 0;
    std::vector<int64_t> values;  // the latest noted
    Clock::time_point held_since{};
    Clock::time_point next = Clock::time_point::min();  // no line of the key's own before
    Clock::duration interval{0};
    bool went_on = false;  // counts came while the key's line had to wait
    Clock::time_point used{};
  };
  // A line to write once the lock is let go.
  struct Line {
    Logger log;
    bool summary = false;
    uint64_t count = 0;
    uint64_t total = 0;
    std::vector<int64_t> values;
    int64_t waited_ms = 0;
    std::string keys;  // JSON object of the keys named
    size_t waiting = 0;
    uint64_t forgotten = 0;
  };

  Clock::time_point NowLocked() const { return options_.now(); }
  void RollLocked(Clock::time_point now);
  Entry& EntryLocked(int64_t key, std::string_view name, const Logger& log, Clock::time_point now);
  void MakeRoomLocked();
  void TakeCounterLocked(Entry& e, Clock::time_point now);
  void NoteLocked(Entry& e, uint64_t n, std::span<const int64_t> values, Clock::time_point now);
  void ToldLocked(Entry& e, Clock::time_point now);
  void FlushLocked(bool all, std::vector<Line>& out);
  void Write(const std::vector<Line>& lines) const;

  const Logger log_;
  Options options_;
  BackOff key_back_off_;
  BackOff window_back_off_;  // in clock ticks

  mutable std::mutex mu_;
  std::unordered_map<int64_t, Entry> entries_;
  uint64_t noted_ = 0;      // counts taken into the book over its life
  uint64_t forgotten_ = 0;  // held by keys that had to leave the table, not told yet
  bool window_started_ = false;
  Clock::time_point window_start_{};
  Clock::duration window_len_{0};
  size_t window_lines_ = 0;
  bool window_summary_ = false;  // a line naming keys went out in this window
  bool window_overrun_ = false;  // the budget held something back in this window

  std::mutex task_mu_;
  std::condition_variable_any task_cv_;
  std::jthread task_;
  std::atomic<bool> closed_{false};
};

}  // namespace platform::zlog
