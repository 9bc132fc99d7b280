#include "pkg/client/tsdb/port_readings.h"

#include <algorithm>
#include <string>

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

PortReadings::Judgement PortReadings::First(uint64_t stamp, uint64_t lost) {
  return {lost != 0 && stamp <= lost ? Verdict::kOlder : Verdict::kUse};
}

PortReadings::Judgement PortReadings::Judge(uint64_t stamp,
                                            std::span<const CounterReading> readings) const {
  if (!used_) return First(stamp, 0);
  // Possibly of the epoch before the last reset seen (whose stamps may meet this one's when the
  // clock went back with the reset).
  if (past_ && stamp <= past_->tail &&
      (past_->unknown || Consistent(past_->points, stamp, readings))) {
    return {Verdict::kOlder};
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
  if (stamp < last_) {
    // Rising counters: the clock went back.
    if (above && !below) return {Verdict::kUse, false, true};
    // Older readings of this epoch, unless they fall below a point of it stamped no later.
    if (Consistent(points_, stamp, readings)) return {Verdict::kOlder};
    return {Verdict::kUse, true, true};
  }
  // From before a clock step back that was followed.
  if (stamp <= high_ && !above) return {Verdict::kOlder};
  return {Verdict::kUse, below, false};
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
  if (!used_) {
    used_ = true;
    new_epoch_ = true;
    if (after_loss) {
      past_ = std::make_unique<Past>();
      past_->unknown = true;
      past_->tail = stamp == 0 ? 0 : stamp - 1;
    }
    last_ = high_ = stamp;
    used_at_ = now;
    taken_ = round_ = 0;
    return;
  }
  if (j.verdict == Verdict::kSameRound) {
    round_ = taken_;
    return;
  }
  const Point retired = Largest(last_);
  if (j.reset) {
    // This epoch is now the one before: a batch of it is stamped at most its highest used
    // stamp plus the time it ran on unseen, which the local time since its last use bounds.
    auto past = std::make_unique<Past>();
    past->tail =
        high_ + static_cast<uint64_t>(std::max<Seconds>(0, now - used_at_)) + tsdbPublishInterval;
    std::copy(points_.begin(), points_.end(), past->points.begin());
    past->points[4] = retired;
    past_ = std::move(past);
    points_ = Points{};
    new_epoch_ = true;
    high_ = stamp;
  } else {
    if (MovesOn(points_[2], points_[1], kToOldest)) points_[1] = points_[2];
    if (MovesOn(points_[3], points_[2], kToMiddle)) points_[2] = points_[3];
    points_[3] = retired;
    high_ = std::max(high_, stamp);
  }
  last_ = stamp;
  used_at_ = now;
  taken_ = round_ = 0;
}

uint64_t PortReadings::Take(uint8_t counter, uint64_t value) {
  taken_ |= static_cast<uint16_t>(1u << counter);
  return values_.SetValueAndReturnDelta(kCounterNames[counter], value);
}

void PortReadings::End() {
  if (!new_epoch_) return;
  new_epoch_ = false;
  points_[0] = Largest(last_);
}

size_t PortReadings::HeapBytes() const {
  // A Past, with its allocator's header.
  return values_.HeapBytes() + (past_ ? sizeof(Past) + 16 : 0);
}

}  // namespace client::tsdb
