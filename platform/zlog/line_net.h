// A limit on the lines of each call site, under every logger. Whatever a call site was given
// (or not given) to keep its lines down, it writes at most a burst of kBurst lines and then one
// per kInterval (a token bucket per site); the lines past that are not written but counted, and
// the next line that goes out from that site carries the count as "suppressed_lines". Counts of
// sites that have gone quiet are written now and then, on the next line of any site, as one
// line "log lines suppressed" (see TakeHeld).
//
// Sites are source positions (file and line). They are kept in a fixed table of kSlots slots
// (open addressing over kProbes slots); a site that finds no slot shares one more bucket with
// every other such site. Admit takes no lock: a few atomic operations on the site's slot.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/zlog/source_location.h"

namespace platform::zlog {

class LineNet {
 public:
  // Monotonic time in milliseconds.
  using NowFunc = std::function<int64_t()>;

  // Call sites are code positions: a program has a few thousand, of which far fewer write under
  // load. Each slot takes 40 bytes.
  static constexpr size_t kSlots = 2048;
  static constexpr size_t kProbes = 16;
  // Twenty lines at once let a site tell a whole short story (a start, a retry loop); after that
  // a line a second still shows a fault as it goes on.
  static constexpr int64_t kBurst = 20;
  static constexpr int64_t kIntervalMs = 1000;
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
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::min();
  struct Slot {
    std::atomic<uint64_t> key{0};  // 0: free
    std::atomic<const char*> file{nullptr};
    std::atomic<uint32_t> line{0};
    // The bucket as the time its next line is due (a line may go out while this is at most
    // (kBurst - 1) * kIntervalMs ahead of now).
    std::atomic<int64_t> due{kNever};
    std::atomic<uint64_t> held{0};
  };
  Slot& SlotFor(const SourceLocation& site);

  NowFunc now_;
  Slot slots_[kSlots];
  Slot shared_;
  std::atomic<int64_t> next_sweep_;
  std::atomic<uint64_t> held_total_{0};
};

}  // namespace platform::zlog
