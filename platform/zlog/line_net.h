// A limit on the lines of each call site, under every logger. Whatever a call site was given
// (or not given) to keep its lines down, it writes a burst of kBurst lines, and past that a line
// only once an interval has gone by since its previous one; the lines past that are not written
// but counted, and the next line that goes out from that site carries the count as
// "suppressed_lines". Counts of sites that have gone quiet are written now and then, on the next
// line of any site, as one line "log lines suppressed" (see TakeHeld).
//
// A site that keeps writing backs off (BackOff): each line it writes past its burst doubles the
// interval (1 s, 2 s, 4 s, ... at most kMaxIntervalMs), held back or not, so a fault backs off at
// whatever steady rate it writes, one line a minute as well as ten a second. A site is quiet once
// no line of it has been attempted for kQuietMs; its next line starts it afresh, with a whole
// burst and an interval of kIntervalMs. A fault that goes on so costs its site at most 39 lines in
// its first hour (the burst, nine lines 1 s to 256 s apart and then one every five minutes) and at
// most 12 an hour after that (14 in the second hour when its burst takes most of the first, at a
// line every two to four minutes); a short story (a start, a few retries) goes out whole.
//
// Sites are source positions (file and line). They are kept in a fixed table of kSlots slots
// (open addressing over kProbes slots); a site that finds no slot shares one more bucket with
// every other such site. Admit takes no lock: a few atomic operations on the site's slot.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/zlog/back_off.h"
#include "platform/zlog/source_location.h"

namespace platform::zlog {

class LineNet {
 public:
  // Monotonic time in milliseconds.
  using NowFunc = std::function<int64_t()>;

  // Call sites are code positions: a program has a few thousand, of which far fewer write under
  // load. Each slot takes 48 bytes.
  static constexpr size_t kSlots = 2048;
  static constexpr size_t kProbes = 16;
  // Twenty lines let a site tell a whole short story (a start, a retry loop); after that a line
  // a second, and fewer as the fault goes on, still show it.
  static constexpr int64_t kBurst = 20;
  static constexpr int64_t kIntervalMs = 1000;
  static constexpr int64_t kMaxIntervalMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackOff).count();
  // A site with no line attempted for the longest interval has stopped its fault: its next line
  // starts it again from kIntervalMs with a whole burst. A fault that comes back more often
  // than that (a poll every minute that fails) goes on backing off.
  static constexpr int64_t kQuietMs = kMaxIntervalMs;
  // How often the counts of sites gone quiet are looked for, and how many sites such a line
  // names (it gives the total of all).
  static constexpr int64_t kSweepMs = 60'000;
  static constexpr size_t kSweepSites = 32;

  // `now` reads the time (the steady clock when empty).
  explicit LineNet(NowFunc now = {});
  LineNet(const LineNet&) = delete;
  LineNet& operator=(const LineNet&) = delete;

  struct Verdict {
    bool pass = false;
    uint64_t held = 0;   // when it passes: lines held back at the site since its previous one
    bool sweep = false;  // time to look for the counts of quiet sites (true for one caller)
  };
  // Whether a line from `site` may go out now; a line that may not is counted at its site.
  Verdict Admit(const SourceLocation& site);

  struct Held {
    const char* file = nullptr;  // null: the shared bucket of sites without a slot
    uint32_t line = 0;
    uint64_t lines = 0;
  };
  // Takes the counts that no line of their site has carried yet: of the sites that have been
  // quiet long enough for their next line to go out at once, or of every site when `all`. Each
  // count is reported once, either here or on the site's next line.
  std::vector<Held> TakeHeld(bool all);

  // Lines held back over the net's life.
  uint64_t HeldTotal() const { return held_total_.load(std::memory_order_relaxed); }
  // Sites that were given a slot.
  size_t SitesKept() const;

  // The net of the process, which loggers use unless given another.
  static const std::shared_ptr<LineNet>& Default();

 private:
  // What a site has written since it last started afresh, in one word, so that one exchange
  // moves all of it: the time its last line went out, in ms since the net was made, in the high
  // bits; the interval in force (ms) in the next kIntervalBits; and in the lowest kCountBits the
  // lines it has written, up to kBurst.
  static constexpr int kCountBits = 5;
  static constexpr int kIntervalBits = 20;
  static constexpr int kOutShift = kIntervalBits + kCountBits;
  static_assert(kBurst < (int64_t{1} << kCountBits));
  static_assert(kMaxIntervalMs < (int64_t{1} << kIntervalBits));
  // A time before any: the last line out, or the last line attempted, of a site that has had
  // none. The last line out takes the 63 - kOutShift bits left, so that a net's times run for
  // years.
  static constexpr int64_t kNever = -(int64_t{1} << (61 - kOutShift));
  static constexpr int64_t Bucket(int64_t out, int64_t interval, int64_t count) {
    return static_cast<int64_t>(static_cast<uint64_t>(out) << kOutShift) |
           (interval << kCountBits) | count;
  }
  static constexpr int64_t OutOf(int64_t bucket) { return bucket >> kOutShift; }
  static constexpr int64_t IntervalOf(int64_t bucket) {
    return (bucket >> kCountBits) & ((int64_t{1} << kIntervalBits) - 1);
  }
  static constexpr int64_t CountOf(int64_t bucket) {
    return bucket & ((int64_t{1} << kCountBits) - 1);
  }
  // Whether a line attempted at `t` goes out: it ends a quiet spell (`quiet`), its burst is not
  // spent, or its interval has gone by since the site's last line.
  static constexpr bool Passes(int64_t bucket, int64_t t, bool quiet) {
    return quiet || CountOf(bucket) < kBurst || t - OutOf(bucket) >= IntervalOf(bucket);
  }

  struct Slot {
    std::atomic<uint64_t> key{0};  // 0: free
    std::atomic<const char*> file{nullptr};
    std::atomic<uint32_t> line{0};
    std::atomic<int64_t> bucket{Bucket(kNever, kIntervalMs, 0)};
    std::atomic<int64_t> last_try{kNever};  // when a line of the site was last attempted
    std::atomic<uint64_t> held{0};
  };
  Slot& SlotFor(const SourceLocation& site);
  // Now, in ms since the net was made.
  int64_t Now() const { return now_() - epoch_; }

  NowFunc now_;
  int64_t epoch_ = 0;
  Slot slots_[kSlots];
  Slot shared_;
  std::atomic<int64_t> next_sweep_;
  std::atomic<uint64_t> held_total_{0};
};

}  // namespace platform::zlog
