// The counter readings the OpenTSDB listener keeps of one port of a switch, and the rule that
// says whether the readings of a batch are newer than those kept: those that may be older are
// never used, so that no reading is counted twice nor taken for a base below the present one.
//
// A port's counters only rise, except at a reset (the switch restarted, or its counters were
// cleared), where they start again from about zero; its stamps (the switch's clock) only rise,
// except at a clock step. The readings between two resets are an epoch. A batch may come late
// (a connection that lags its replacement, lines held and let go, a replay), at once or at any
// pace, on any connection. For each batch the rule asks whether its readings can be older than
// those kept, given the resets and clock steps the port has shown, and uses them only when they
// cannot. What it keeps, besides the last used readings (K, stamped L):
//   - H, the highest stamp used in the epoch (above L only after the clock went back);
//   - some points of the epoch: the largest reading of its first used batch, and of three used
//     batches since, about 30 s, 1-1.5 min and 1.5-6 min older than L (at a batch used every
//     interval). Any of them, (S, counter, v), bounds the epoch: a batch of it stamped S or later
//     reads v or more of that counter;
//   - once a reset was seen, the same of the epoch before it (its points and its last used
//     reading), with `tail`, the latest stamp a batch of that epoch can carry: its H, plus the
//     local time from its last use until the reset was seen, plus an interval.
// Readings are judged in this order (an interval is 30 s):
//   1. stamped at most `tail` and consistent with every point of the epoch before the last reset
//      that is stamped no later: possibly of that epoch, skipped (readings from before a reset);
//   2. stamped L: the same round (a switch's round may come in several batches, or connections,
//      of one stamp): the counters not taken at L are used, the others skipped;
//   3. stamped within an interval after L: skipped (the 30-s rule);
//   4. stamped before L: when no reading is below K and one is above, the clock went back while
//      the counters rose: used at once, exact. Otherwise (none above: older readings of the same
//      counters, or a restart with the clock behind) skipped when consistent with every point of
//      the epoch stamped no later; a reading below such a point cannot be of this epoch, so the
//      counters were reset since (a restart with the clock behind): used at once as a reset;
//   5. stamped an interval or more after L: skipped when stamped at most H with no reading above
//      K (readings from before a clock step back that was followed); otherwise used, and a
//      reading below K is a reset (with the clock right).
// Used readings give K - previous for each counter (0 where a reading went down or is new), and
// a reading below K begins an epoch. So, provided counters rise within an epoch and the clock is
// right across a reset (or at most `tail` behind it):
//   - a batch older than those used (of the same counters, or from before a reset seen) is
//     never used, whenever and however it comes: rules 1 and 4 skip it, and 5 skips one from
//     before a step back;
//   - a clock that steps back with its counters rising is followed at its first batch (4), and
//     one that steps ahead at its first batch an interval on (5), each with every reading
//     counted;
//   - a restart or a clear with the clock right is taken at the port's first batch an interval
//     after L (5), with the clock behind at its first batch below a point stamped before it (4):
//     it costs the interval it falls in.
// What it cannot tell apart it skips, at a cost rather than a count twice: a restart with the
// clock behind further than the points reach (or a port first seen right after its switch
// started, whose points are too low) is followed once its stamps pass L by an interval; so are a
// clock step back to before the last reset seen (unless its readings fall below that epoch's
// points) and a reset within a step back that was followed (once the stamps pass H). A reset
// before the port was first seen is not assumed: readings stamped earlier than its first and
// higher are taken for a clock that went back. After its readings were lost (its host dropped
// to keep a bound), anything stamped before its first batch back is skipped.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "pkg/util/counters/counters.h"

namespace client::tsdb {

inline constexpr uint64_t tsdbPublishInterval = 30;  // seconds of the switch's clock

// The counters a port keeps, by index.
inline constexpr std::array<std::string_view, 12> kCounterNames{
    "ifHCInOctets",        "ifHCOutOctets",        "ifHCInUcastPkts",     "ifHCOutUcastPkts",
    "ifInErrors",          "ifOutErrors",          "ifInDiscards",        "ifOutDiscards",
    "ifHCInBroadcastPkts", "ifHCOutBroadcastPkts", "ifHCInMulticastPkts", "ifHCOutMulticastPkts"};
inline constexpr uint8_t kNoCounter = 0xff;
// The index of a counter name; kNoCounter for another name.
uint8_t CounterIndex(std::string_view name);

// One reading of a port in a batch: a counter (an index of kCounterNames) and its value.
struct CounterReading {
  uint8_t counter;
  uint64_t value;
};

class PortReadings {
 public:
  enum class Verdict : uint8_t {
    kUse,         // newer than those kept
    kSameRound,   // stamped as the last used: the counters not taken then
    kInInterval,  // less than an interval after the last used
    kOlder,       // may be older than those kept
  };
  struct Judgement {
    Verdict verdict = Verdict::kUse;
    bool reset = false;  // used readings that begin an epoch
    bool back = false;   // used readings stamped before the last used
  };
  // Local time, in seconds.
  using Seconds = int64_t;

  PortReadings() = default;
  PortReadings(PortReadings&&) noexcept = default;
  PortReadings& operator=(PortReadings&&) noexcept = default;

  // For a port without readings kept: its first are used, unless stamped at or before `lost`
  // (its host's highest used stamp before its readings were lost; 0: none lost).
  static Judgement First(uint64_t stamp, uint64_t lost);
  // How readings stamped `stamp` are used (`readings` in any order, each counter once: the first
  // of the batch).
  Judgement Judge(uint64_t stamp, std::span<const CounterReading> readings) const;

  // Takes readings of a batch stamped `stamp` judged `j` (kUse or kSameRound) at local time
  // `now`: Begin, then Take for the batch's readings in order, then End. `after_loss`: these are
  // the port's first readings after its host's were lost.
  void Begin(uint64_t stamp, const Judgement& j, Seconds now, bool after_loss = false);
  // Whether the counter was taken at the same stamp before this batch (for kSameRound).
  bool Taken(uint8_t counter) const { return (round_ >> counter) & 1u; }
  // Stores the value and returns its delta: value - kept, or 0 when lower or not kept.
  uint64_t Take(uint8_t counter, uint64_t value);
  void End();

  const counters::CounterSet& values() const { return values_; }
  std::optional<uint64_t> Kept(uint8_t counter) const;
  bool used() const { return used_; }
  uint64_t last() const { return last_; }
  uint64_t high() const { return high_; }
  // The heap bytes it holds beyond its own size, as a table bounded in bytes counts them.
  size_t HeapBytes() const;
  // What one reading of a counter not kept yet adds to HeapBytes.
  static size_t CounterBytes(uint8_t counter) {
    return counters::CounterSet::CounterBytes(kCounterNames[counter]);
  }

 private:
  struct Point {
    uint64_t stamp = 0;
    uint64_t value = 0;
    uint8_t counter = kNoCounter;  // none: no point
  };
  // Points of an epoch: its first, then the three kept since (oldest to newest of them: 1.5-6
  // min, 1-1.5 min and about 30 s before the last used).
  using Points = std::array<Point, 4>;
  // The epoch before the last reset seen.
  struct Past {
    uint64_t tail = 0;
    std::array<Point, 5> points;  // its own, and its last used reading
    bool unknown = false;         // lost readings: anything up to `tail` may be of it
  };
  // Whether readings stamped `stamp` are consistent with every point stamped no later.
  template <typename P>
  static bool Consistent(const P& points, uint64_t stamp, std::span<const CounterReading> r);
  // The largest reading kept, stamped `stamp`.
  Point Largest(uint64_t stamp) const;

  counters::CounterSet values_;
  std::unique_ptr<Past> past_;
  uint64_t last_ = 0, high_ = 0;
  Seconds used_at_ = 0;  // when the readings stamped last_ were used
  Points points_;
  uint16_t taken_ = 0;  // counters taken at last_
  uint16_t round_ = 0;  // of them, those taken before the batch now being taken
  bool used_ = false;
  bool new_epoch_ = false;  // its first point is set at End
};

}  // namespace client::tsdb
