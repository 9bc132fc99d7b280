#include "pkg/client/tsdb/port_readings.h"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>

namespace client::tsdb {

namespace {

// A point moves on to the next older place once it is this far ahead of the point there, so
// that the places hold points about 30 s, 1-1.5 min and 1.5-6 min older than the last used one at
// one batch used an interval.
constexpr uint64_t kToMiddle = 2 * tsdbPublishInterval;
constexpr uint64_t kToOldest = 10 * tsdbPublishInterval;

// Whether `to` should take the point `from`: it has none, or `from` is `gap` or more ahead of it
// (or behind it: a clock that went back).
bool MovesOn(const auto& from, const auto& to, uint64_t gap) {
  return from.counter != kNoCounter &&
         (to.counter == kNoCounter || from.stamp < to.stamp || from.stamp - to.stamp >= gap);
}

}  // namespace

uint8_t CounterIndex(std::string_view name) {
  for (size_t i = 0; i < kCounterNames.size(); ++i) {
    if (kCounterNames[i] == name) return static_cast<uint8_t>(i);
  }
  return kNoCounter;
}

std::optional<uint64_t> PortReadings::Kept(uint8_t counter) const {
  return values_.GetCur(kCounterNames[counter]);
}

template <typename P>
bool PortReadings::Consistent(const P& points, uint64_t stamp, std::span<const CounterReading> r) {
  for (const Point& p : points) {
    if (p.counter == kNoCounter || p.stamp > stamp) continue;
    for (const CounterReading& c : r) {
      if (c.counter == p.counter && c.value < p.value) return false;
    }
  }
  return true;
}

bool PortReadings::Below(const Point& p, std::span<const CounterReading> r) {
  if (p.counter == kNoCounter) return false;
  for (const CounterReading& c : r) {
    if (c.counter == p.counter && c.value < p.value) return true;
  }
  return false;
}

PortReadings::Local PortReadings::ToLocal(Seconds s) {
  return static_cast<Local>(std::clamp<Seconds>(s, 0, std::numeric_limits<Local>::max()));
}

uint64_t PortReadings::HighAt(Seconds now) const {
  return now - high_at_ < kMemory ? high_ : last_;
}

const PortReadings::Past* PortReadings::PastAt(Seconds now) const {
  return past_ && now < past_->until ? past_.get() : nullptr;
}

PortReadings::Judgement PortReadings::First(uint64_t stamp, uint64_t lost) {
  return {lost != 0 && stamp <= lost ? Verdict::kOlder : Verdict::kUse};
}

PortReadings::Judgement PortReadings::Judge(uint64_t stamp,
                                            std::span<const CounterReading> readings,
                                            Seconds now) const {
  if (!used_) return First(stamp, 0);
  // Possibly of the epoch before the last reset seen (whose stamps may meet this one's when the
  // clock went back with the reset): not below its floor, nor below a point stamped earlier.
  if (const Past* past = PastAt(now); past != nullptr && stamp <= past->tail) {
    if (past->unknown) return {Verdict::kOlder, false, false, true};
    if (!Below(past->points[0], readings) && Consistent(past->points, stamp, readings)) {
      bool above = false, below = false;
      for (const CounterReading& r : readings) {
        if (((past->kept >> r.counter) & 1u) == 0) continue;
        above |= r.value > past->values[r.counter];
        below |= r.value < past->values[r.counter];
      }
      // Readings of it an interval after its last used, from before the present epoch began:
      // what the switch counted before its reset, not counted yet.
      const bool newer = above && !below && stamp >= past->last + tsdbPublishInterval &&
                         points_[0].counter != kNoCounter && stamp < points_[0].stamp;
      return {newer ? Verdict::kPast : Verdict::kOlder, false, false, true};
    }
  }
  if (stamp == last_) return {Verdict::kSameRound};
  if (stamp > last_ && stamp - last_ < tsdbPublishInterval) return {Verdict::kInInterval};
  bool above = false, below = false;
  for (const CounterReading& r : readings) {
    const std::optional<uint64_t> kept = Kept(r.counter);
    if (!kept) continue;
    above |= r.value > *kept;
    below |= r.value < *kept;
  }
  // The switch still sends stamps at or after the last used: its clock is not behind them.
  const bool confirmed = now - seen_at_ < static_cast<Seconds>(tsdbPublishInterval);
  // No reading of this epoch taken after its first used batch is below that batch's.
  const bool under_floor = Below(points_[0], readings);
  if (stamp < last_) {
    if (!below) {
      if (above) {
        // Rising counters: the clock went back. Unless stamped before this epoch began at a
        // reset while the clock still confirms the last used stamp: possibly of the epoch before.
        if (from_reset_ && points_[0].counter != kNoCounter && stamp < points_[0].stamp &&
            confirmed) {
          return {Verdict::kOlder};
        }
        return {Verdict::kUse, false, true};
      }
      // Flat: nothing to count. The present once the last used stamp is no longer confirmed.
      if (confirmed) return {Verdict::kOlder};
      return {Verdict::kUse, false, true};
    }
    // Older readings of this epoch, unless they fall below a point of it stamped no later, or
    // below its floor once the clock no longer confirms the last used stamp: a reset since (a
    // restart with the clock behind).
    if (!Consistent(points_, stamp, readings) || (!confirmed && under_floor)) {
      return {Verdict::kUse, true, true};
    }
    return {Verdict::kOlder};
  }
  // Stamped after the last used, but no later than the highest stamp used (while the clock
  // confirms it) with no reading above: possibly from before a clock step back that was
  // followed. Flat readings count nothing either way; a reading below the floor is a reset.
  if (stamp <= HighAt(now) && !above) {
    if (!below) return {Verdict::kUse};
    if (under_floor) return {Verdict::kUse, true, false};
    return {Verdict::kOlder};
  }
  return {Verdict::kUse, below, false};
}

void PortReadings::Seen(uint64_t stamp, const Judgement& j, Seconds now) {
  if (!used_) return;
  const Local at = ToLocal(now);
  if (past_ && now >= past_->until) past_.reset();
  if (j.past) {
    if (past_) past_->until = static_cast<Local>(at + kMemory);
    return;
  }
  if (stamp >= last_) seen_at_ = at;
  if (stamp >= high_) high_at_ = at;
}

PortReadings::Point PortReadings::Largest(uint64_t stamp) const {
  Point p;
  for (const auto& [name, value] : values_.Values) {
    const uint8_t c = CounterIndex(name);
    if (c != kNoCounter && (p.counter == kNoCounter || value > p.value)) p = {stamp, value, c};
  }
  return p;
}

void PortReadings::Begin(uint64_t stamp, const Judgement& j, Seconds now, bool after_loss) {
  const Local at = ToLocal(now);
  past_round_ = false;
  if (past_ && now >= past_->until) past_.reset();
  if (j.verdict == Verdict::kPast) {
    if (!past_) return;  // forgotten since it was judged: Take stores nothing
    past_round_ = true;
    past_->last = stamp;
    past_->until = static_cast<Local>(at + kMemory);
    return;
  }
  if (!used_) {
    used_ = true;
    new_epoch_ = true;
    from_reset_ = false;
    if (after_loss) {
      past_ = std::make_unique<Past>();
      past_->unknown = true;
      past_->tail = stamp == 0 ? 0 : stamp - 1;
      past_->until = static_cast<Local>(at + kMemory);
    }
    last_ = high_ = stamp;
    used_at_ = seen_at_ = high_at_ = at;
    taken_ = round_ = 0;
    return;
  }
  if (j.verdict == Verdict::kSameRound) {
    round_ = taken_;
    seen_at_ = at;
    if (stamp >= high_) high_at_ = at;
    return;
  }
  const Point retired = Largest(last_);
  if (j.reset) {
    // This epoch is now the one before: a batch of it is stamped at most its highest used
    // stamp plus the time it ran on unseen, which the local time since its last use bounds.
    auto past = std::make_unique<Past>();
    past->tail = HighAt(now) + static_cast<uint64_t>(std::max<Seconds>(0, now - used_at_)) +
                 tsdbPublishInterval;
    past->last = last_;
    std::copy(points_.begin(), points_.end(), past->points.begin());
    past->points[4] = retired;
    for (const auto& [name, value] : values_.Values) {
      const uint8_t c = CounterIndex(name);
      if (c == kNoCounter) continue;
      past->values[c] = value;
      past->kept |= static_cast<uint16_t>(1u << c);
    }
    past->until = static_cast<Local>(at + kMemory);
    past_ = std::move(past);
    points_ = Points{};
    new_epoch_ = true;
    from_reset_ = true;
    high_ = stamp;
    high_at_ = at;
  } else {
    if (MovesOn(points_[2], points_[1], kToOldest)) points_[1] = points_[2];
    if (MovesOn(points_[3], points_[2], kToMiddle)) points_[2] = points_[3];
    points_[3] = retired;
    const uint64_t high = HighAt(now);
    if (stamp >= high) {
      high_ = stamp;
      high_at_ = at;
    } else {
      high_ = high;
    }
  }
  last_ = stamp;
  used_at_ = seen_at_ = at;
  taken_ = round_ = 0;
}

uint64_t PortReadings::Take(uint8_t counter, uint64_t value) {
  if (past_round_) {
    if (!past_ || ((past_->kept >> counter) & 1u) == 0) return 0;
    uint64_t& kept = past_->values[counter];
    const uint64_t delta = value >= kept ? value - kept : 0;
    kept = value;
    return delta;
  }
  taken_ |= static_cast<uint16_t>(1u << counter);
  return values_.SetValueAndReturnDelta(kCounterNames[counter], value);
}

void PortReadings::End() {
  if (std::exchange(past_round_, false)) return;
  if (!new_epoch_) return;
  new_epoch_ = false;
  points_[0] = Largest(last_);
}

size_t PortReadings::HeapBytes() const {
  // A Past, with its allocator's header.
  return values_.HeapBytes() + (past_ ? sizeof(Past) + 16 : 0);
}

}  // namespace client::tsdb
