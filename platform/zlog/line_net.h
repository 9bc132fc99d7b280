// A limit on the lines of each call site, under every logger. Whatever a call site was given
// (or not given) to keep its lines down, it writes at most a burst of kBurst lines and then one
// per interval (a token bucket per site); the lines past that are not written but counted, and
// the next line that goes out from that site carries the count as "suppressed_lines". Counts of
// sites that have gone quiet are written now and then, on the next line of any site, as one
// line "log lines suppressed" (see TakeHeld).
//
// A site backs off as the per-kind throttles do (BackOff): the interval is kIntervalMs at first;
// when a line of the site goes out and lines of it were held back since its previous one, it
// doubles (1 s, 2 s, 4 s, ... at most kMaxIntervalMs); once the site is quiet, none of its lines
// held back for kQuietMs, its next line sets it back to kIntervalMs. A fault that goes on so
// costs its site about 40 lines in its first hour and 12 an hour after that, not one a second.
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
  // Twenty lines at once let a site tell a whole short story (a start, a retry loop); after that
  // a line a second, and fewer as the fault goes on, still show it.
  static constexpr int64_t kBurst = 20;
  static constexpr int64_t kIntervalMs = 1000;
  static constexpr int64_t kMaxIntervalMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(kMaxBackOff).count();
  // A site none of whose lines was held back for the longest interval has stopped its fault,
  // even one that came back in bursts (a poll every minute that fails): it starts again from
  // kIntervalMs with a whole burst as its bucket fills.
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
  // A site's bucket in one word, so that one exchange moves all of it: the time its next line is
  // due (a line may go out while this is at most (kBurst - 1) * kIntervalMs ahead of now), in
  // ms since the net was made, in the high bits; the interval in force (ms) in the next
  // kIntervalBits; and in the lowest bit whether lines were held back since its last line went
  // out.
  static constexpr int kIntervalBits = 20;
  static constexpr int kDueShift = kIntervalBits + 1;
  static_assert(kMaxIntervalMs < (int64_t{1} << kIntervalBits));
  // Times before any: a due time, or the last line held back, of a site that has had none.
  static constexpr int64_t kNever = -(int64_t{1} << (62 - kDueShift));
  static constexpr int64_t Bucket(int64_t due, int64_t interval, bool held) {
    return static_cast<int64_t>(static_cast<uint64_t>(due) << kDueShift) | (interval << 1) |
           static_cast<int64_t>(held);
  }
  static constexpr int64_t DueOf(int64_t bucket) { return bucket >> kDueShift; }
  static constexpr int64_t IntervalOf(int64_t bucket) {
    return (bucket >> 1) & ((int64_t{1} << kIntervalBits) - 1);
  }
  static constexpr bool HeldOf(int64_t bucket) { return (bucket & 1) != 0; }

  struct Slot {
    std::atomic<uint64_t> key{0};  // 0: free
    std::atomic<const char*> file{nullptr};
    std::atomic<uint32_t> line{0};
    std::atomic<int64_t> bucket{Bucket(kNever, kIntervalMs, false)};
    std::atomic<int64_t> last_held{kNever};  // when a line of the site was last held back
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
