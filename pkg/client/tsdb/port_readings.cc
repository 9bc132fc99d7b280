#include "pkg/client/tsdb/port_readings.h"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <string>
#include <utility>

namespace client::tsdb {

namespace {

// Whether a 64-bit counter's reading is above `than` (far above: an older reading of one that
// wrapped since).
bool Above(uint64_t value, uint64_t than) {
  return value > than && value - than < uint64_t{1} << 63;
}

// A point moves on to the next older place once it is this far ahead of the point there, so
// that the places hold points about 30 s, 1-1.5 min and 1.5-6 min older than the last used one at
// one batch used an interval.
constexpr uint64_t kToMiddle = 2 * tsdbPublishInterval;
constexpr uint64_t kToOldest = 10 * tsdbPublishInterval;
// The seconds a round's stamps may spread over.
constexpr uint64_t kRoundSpread = 2;
// How many times faster than its counter was ever seen to rise a port may count between two
// used batches (over the local time between them, and an interval), by readings stamped by the
// clock of the last used, and by readings stamped off it.
constexpr double kRiseSlack = 4;
constexpr double kOffClockSlack = 1.5;
// Stamps that move on by more than this from one used batch to the next begin a piece.
constexpr uint64_t kPieceGap = 4 * tsdbPublishInterval;

// Whether `to` should take the point `from`: it has none, or `from` is `gap` or more ahead of it
// (or behind it: a clock that went back).
bool MovesOn(const auto& from, const auto& to, uint64_t gap) {
  return from.counter != kNoCounter &&
         (to.counter == kNoCounter || from.stamp < to.stamp || from.stamp - to.stamp >= gap);
}

// Skipped, within readings seen before or as good as: renews no memory (`past`: possibly of the
// epoch before the last reset).
PortReadings::Judgement SkippedRenewingNothing(bool past = false) {
  PortReadings::Judgement j{PortReadings::Verdict::kOlder, false, false, past};
  j.seen = true;
  return j;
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

const CounterReading* PortReadings::ReadingOf(std::span<const CounterReading> r, uint8_t counter) {
  if (counter == kNoCounter) return nullptr;
  const auto found = std::find_if(r.begin(), r.end(),
                                  [&](const CounterReading& c) { return c.counter == counter; });
  return found == r.end() ? nullptr : &*found;
}

template <typename P>
bool PortReadings::Consistent(const P& points, uint64_t stamp, std::span<const CounterReading> r) {
  for (const Point& p : points) {
    if (p.stamp > stamp) continue;
    if (const CounterReading* c = ReadingOf(r, p.counter); c && c->value < p.value) return false;
  }
  return true;
}

bool PortReadings::AboveLater(const Past& past, uint64_t stamp, std::span<const CounterReading> r) {
  // Within its last piece its stamps rose with its counters: a reading of it stamped no later
  // than one of its points reads no more (unless its clock went back after that point, unseen).
  for (const Point& p : past.points) {
    if (p.counter == kNoCounter || Narrow(p.counter) || p.stamp < stamp || p.stamp < past.slo ||
        p.stamp > past.shi) {
      continue;
    }
    if (const CounterReading* c = ReadingOf(r, p.counter); c && Above(c->value, p.value)) {
      return true;
    }
  }
  return false;
}

bool PortReadings::Of(const Past& past, std::span<const CounterReading> r) {
  // Its floor's counter, not below it, and no 64-bit counter above its last used reading.
  const Point& floor = past.points[0];
  const CounterReading* f = ReadingOf(r, floor.counter);
  if (f == nullptr || f->value < floor.value) return false;
  return std::none_of(r.begin(), r.end(), [&](const CounterReading& c) {
    return ((past.kept >> c.counter) & 1u) != 0 && !Narrow(c.counter) &&
           c.value > past.values[c.counter];
  });
}

bool PortReadings::OlderOf(const Past& past) const {
  // Stamped before its last used readings, it may be any older reading of it. Stamped after,
  // it reads no more than those (but for a 32-bit counter, and one far above: a counter that
  // wrapped between them), and none below its floor.
  if (points_[0].stamp < past.last) return true;
  const bool after = points_[0].stamp > past.last;
  for (const auto& [name, value] : values_.Values) {
    const uint8_t c = CounterIndex(name);
    if (c == kNoCounter || ((epoch_ >> c) & 1u) == 0) continue;
    if (after && past.points[0].counter == c && value < past.points[0].value) return false;
    if (Narrow(c) || ((past.kept >> c) & 1u) == 0) continue;
    if (Above(value, past.values[c])) return false;
  }
  return true;
}

bool PortReadings::Lacks(std::span<const CounterReading> r, uint8_t counter) {
  return counter != kNoCounter && ReadingOf(r, counter) == nullptr;
}

bool PortReadings::Below(const Point& p, std::span<const CounterReading> r) {
  const CounterReading* c = ReadingOf(r, p.counter);
  return c != nullptr && c->value < p.value;
}

template <typename K>
PortReadings::Rise PortReadings::Against(std::span<const CounterReading> readings, K kept_of) {
  // A counter below its kept reading by more than half its range wrapped (a 32-bit one, or a
  // 64-bit one near its end), while a 64-bit one rises and none reads lower otherwise; else it
  // is below.
  Rise out;
  bool wide_above = false;
  uint16_t wrapped = 0;
  for (const CounterReading& r : readings) {
    const std::optional<uint64_t> kept = kept_of(r.counter);
    if (!kept) continue;
    const uint64_t half = Narrow(r.counter) ? uint64_t{1} << 31 : uint64_t{1} << 63;
    if (r.value > *kept && Narrow(r.counter) && r.value - *kept >= half) {
      // More than half its range above: an older reading of one that wrapped since.
      out.below = true;
    } else if (r.value > *kept) {
      out.above = true;
      wide_above |= !Narrow(r.counter);
    } else if (r.value < *kept) {
      const uint64_t ahead = Narrow(r.counter)
                                 ? (r.value + (uint64_t{1} << 32) - *kept) & 0xffffffffu
                                 : r.value - *kept;
      if (ahead < half) {
        wrapped |= static_cast<uint16_t>(1u << r.counter);
      } else {
        out.below = true;
      }
    }
  }
  if (wrapped != 0) {
    if (wide_above && !out.below) {
      out.wraps = wrapped;
      out.above = true;
    } else {
      out.below = true;
    }
  }
  return out;
}

PortReadings::Local PortReadings::ToLocal(Seconds s) {
  return static_cast<Local>(std::clamp<Seconds>(s, 0, std::numeric_limits<Local>::max()));
}

bool PortReadings::Ahead(uint64_t stamp, Seconds now) const {
  return stamp > last_ &&
         stamp - last_ >
             static_cast<uint64_t>(std::max<Seconds>(0, now - used_at_)) + tsdbPublishInterval;
}

bool PortReadings::KeptClock(const Past& past) const {
  return std::abs(Clock() - past.offset) <= static_cast<int64_t>(tsdbPublishInterval);
}

int64_t PortReadings::Clock() const { return static_cast<int64_t>(last_) - used_at_; }

std::optional<uint64_t> PortReadings::ReadsOf(uint8_t counter) const {
  if (counter == kNoCounter || ((epoch_ >> counter) & 1u) == 0) return std::nullopt;
  return Kept(counter);
}

bool PortReadings::Confirmed(Seconds now) const {
  return now - seen_at_ < static_cast<Seconds>(tsdbPublishInterval);
}

uint64_t PortReadings::HighAt(Seconds now) const {
  return now - high_at_ < kMemory ? high_ : last_;
}

const PortReadings::Past* PortReadings::PastAt(Seconds now) const {
  return past() != nullptr && now < past()->until ? past() : nullptr;
}

PortReadings::Judgement PortReadings::First(uint64_t stamp, uint64_t lost) {
  return {lost != 0 && stamp <= lost ? Verdict::kOlder : Verdict::kUse};
}

PortReadings::Judgement PortReadings::Judge(uint64_t stamp,
                                            std::span<const CounterReading> readings,
                                            Seconds now) const {
  if (!used_) {
    // A port back after its readings were dropped: within the pieces they left, or without the
    // counter of one stamped where it was (which alone tells a batch of it), seen before or older.
    if (std::optional<Judgement> seen = Seen(stamp, readings, now)) return *seen;
    if (pieces_ && std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
          return Lacks(readings, q.counter) && q.slo <= stamp && stamp <= q.tail;
        })) {
      return {Verdict::kOlder};
    }
    if (WithoutSkipped(stamp, readings, now)) return {Verdict::kOlder};
    if (BeforeEpochBack(stamp, readings) || BetweenLeft(stamp, readings)) return {Verdict::kOlder};
    return First(stamp, 0);
  }
  // Possibly of the epoch before the last reset seen (whose stamps may meet this one's when the
  // clock went back with the reset): not below its floor, nor below a point stamped earlier.
  // Unless the clock stepped at the reset and this batch keeps the present epoch's clock.
  const Past* past = PastAt(now);
  // The present epoch's clock: its last used stamp less the local time it was used at.
  const int64_t present = Clock();
  const int64_t interval = static_cast<int64_t>(tsdbPublishInterval);
  if (past != nullptr && !past->unknown) {
    const int64_t offset = static_cast<int64_t>(stamp) - now;
    if (std::abs(present - past->offset) > 2 * interval && std::abs(offset - present) <= interval) {
      past = nullptr;
    }
  }
  // While this epoch has used nothing since its first batch, stamped before the last used of
  // the epoch before (it may be an older batch of that epoch: a reset it only looked like), that
  // epoch may go on: for kMemory after that batch, its batches are stamped up to what its clock
  // says now, and an interval (once one is used, its tail runs on from it).
  uint64_t tail = past != nullptr ? past->tail : 0;
  if (past != nullptr && !past->unknown && last_ == points_[0].stamp &&
      points_[0].stamp < past->last && now - used_at_ < kMemory) {
    tail = std::max<uint64_t>(
        tail, static_cast<uint64_t>(std::max<int64_t>(0, now + past->offset + interval)));
  }
  if (past != nullptr && stamp <= tail) {
    if (past->unknown) {
      Judgement j{Verdict::kOlder, false, false, true};
      j.old = ReadsMore(readings);
      return j;
    }
    if (!Below(past->points[0], readings) && Consistent(past->points, stamp, readings)) {
      const Rise rise = Against(readings, [&](uint8_t c) -> std::optional<uint64_t> {
        if (((past->kept >> c) & 1u) == 0) return std::nullopt;
        return past->values[c];
      });
      const bool above = rise.above, below = rise.below;
      // Readings of it an interval after its last used, from before the present epoch began:
      // what the switch counted before its reset, not counted yet. Or from after, while the
      // present epoch has used nothing since its first readings: the epoch before goes on, so
      // the reset was a batch that only looked like one (stamped ahead, and held).
      // (When the clock kept its time at the reset, that batch must read as an older one of
      // the epoch before would: a reset on a right clock otherwise.)
      const bool kept_time = KeptClock(*past);
      const bool untouched = last_ == points_[0].stamp && (!kept_time || OlderOf(*past));
      // Flat, on the clock of the epoch before while the present's is another: that epoch goes
      // on with nothing counted (a switch still sending it, the present's readings relayed).
      const int64_t offset = static_cast<int64_t>(stamp) - now;
      const bool own_clock = std::abs(offset - past->offset) <= interval &&
                             std::abs(present - past->offset) > 2 * interval;
      const bool newer = (above || untouched || own_clock) && !below &&
                         stamp >= past->last + tsdbPublishInterval &&
                         points_[0].counter != kNoCounter &&
                         (stamp < points_[0].stamp || (untouched && stamp > last_));
      // (Not one within a closed piece other than its last, of an epoch before it or another run
      // of it: a batch seen before, replayed, whose stamps that epoch's clock, gone back, came to
      // meet. Skipped, renewing nothing.)
      // (Nor one without the counter of that epoch's floor, which alone tells it from one seen,
      // but as the rest of a round whose batch with it was taken as that epoch's, a second or two
      // before: the rest of a round skipped as seen is skipped too.)
      const bool told = !Lacks(readings, past->points[0].counter) ||
                        (stamp >= past->last && stamp - past->last <= kRoundSpread);
      if (newer) {
        if (told && !WithinOther(*past, stamp, readings) && !RisesPast(*past, stamp, readings)) {
          return {Verdict::kPast, false, false, true};
        }
        return SkippedRenewingNothing();
      }
      // Skipped. While no batch confirms the last used stamp, or reading more than it did at a
      // later stamp (of it only if its clock went back unseen: held batches), it is more
      // likely the present on a clock gone back: it renews nothing, the epoch before is
      // forgotten in its time, and the present's stamps tell.
      Judgement j{Verdict::kOlder, false, false, true};
      j.seen = !Confirmed(now) || AboveLater(*past, stamp, readings);
      return j;
    }
  }
  // Stamped past its tail, and further on than the local time since the last used allows,
  // while the present epoch keeps the clock of the one before: a round stamped ahead that comes
  // late. Reading as that epoch did (none below its floor nor above its last used readings), it
  // is an older round of it: skipped, as the present's are (6). It renews nothing: should it be
  // the present's, the epoch before is forgotten in its time. (Where this epoch still reads
  // below that floor, such a round is skipped stamped within the tail too: 6.)
  if (past != nullptr && !past->unknown && stamp > past->tail && KeptClock(*past) &&
      Ahead(stamp, now) && Of(*past, readings)) {
    return SkippedRenewingNothing(true);
  }
  if (stamp == last_) return {Verdict::kSameRound};
  if (std::optional<Judgement> seen = Seen(stamp, readings, now)) return *seen;
  if (stamp > last_ && stamp - last_ < tsdbPublishInterval) {
    // A round stamped over a second or two, half of its counters a second later: the counters
    // not taken at the last used stamp, a second or two on, are of its round; and a batch of
    // them a second or two short of the interval is let in, so that the rounds are used whole
    // rather than in halves for ever.
    bool untaken = false;
    for (const CounterReading& r : readings) {
      const uint16_t bit = static_cast<uint16_t>(1u << r.counter);
      untaken |= (taken_ & bit) == 0;
    }
    if (untaken && stamp - last_ <= kRoundSpread) return {Verdict::kSameRound};
    if (!untaken || stamp - last_ < tsdbPublishInterval - kRoundSpread) {
      return {Verdict::kInInterval};
    }
  }
  // Without the counter its pieces are of, a batch cannot be told from one seen before: stamped
  // before the last used, or where a piece was, it is used only with the rest of its round. So
  // too without the counter of a closed piece (one of another counter than the current's: a port
  // whose first readings back after a loss lacked the one its pieces left were of), stamped
  // where that piece was.
  {
    const Piece current = Current();
    const bool lacks_current = Lacks(readings, current.counter);
    bool where_seen = lacks_current && stamp < last_;
    if (pieces_) {
      for (const Piece& q : pieces_->closed) {
        if (!lacks_current && !Lacks(readings, q.counter)) continue;
        // (Not the run a port back after a loss may have sent unseen, where the stamps reach the
        // first readings back: those of the present, should its clock have gone back while away;
        // unless the present reads below it, its counter reset while away, or has not read that
        // counter yet: nothing tells.)
        if (q.old && !from_reset_ && points_[0].counter != kNoCounter &&
            stamp >= points_[0].stamp) {
          const std::optional<uint64_t> reads = ReadsOf(q.counter);
          if (reads && *reads >= q.vlo) continue;
        }
        where_seen |= q.slo <= stamp && stamp <= q.tail;
      }
    }
    if (where_seen || WithoutSkipped(stamp, readings, now)) return {Verdict::kOlder};
  }
  // Against the readings of this epoch.
  Rise rise = Against(readings, [this](uint8_t c) { return ReadsOf(c); });
  if (!rise.below && seen_after_ != 0 && stamp >= last_ + tsdbPublishInterval) {
    const CounterReading* r = ReadingOf(readings, PieceStart().counter);
    rise.below |= r != nullptr && Above(seen_value_, r->value);
  }
  const bool above = rise.above, below = rise.below;
  const uint16_t wraps = rise.wraps;
  Judgement j = JudgeAgainst(stamp, readings, now, above, below, wraps != 0);
  // Taken for a reset, yet reading more than the port could have counted from zero since L was
  // used: no reset, but an older reading (a round held, stamped ahead). Skipped, renewing nothing.
  if (j.verdict == Verdict::kUse && j.reset && Unfresh(readings, now)) {
    return SkippedRenewingNothing();
  }
  if (j.verdict == Verdict::kUse && !j.reset) {
    j.wraps = wraps;
    // A wrap while the current piece's counter, rising, reads no more than a reset since the last
    // used readings could have counted at one and a half times the port's fastest rise (a port
    // reset lately, or slow): as well a reset whose 64-bit counters passed those kept. It counts
    // nothing.
    if (wraps != 0) {
      const std::optional<PieceReading> p = ReadingOfPiece(readings);
      if (p && ((wraps >> p->counter) & 1u) == 0 && Above(p->value, p->kept)) {
        const double fastest = FastestRise(p->counter);
        const double since = static_cast<double>(std::max<Seconds>(0, now - used_at_));
        if (fastest > 0 && static_cast<double>(p->value) <= kOffClockSlack * fastest * since) {
          j.uncounted |= wraps;
        }
      }
    }
    j.recount = Recounts(stamp, readings, now);
  }
  return j;
}

double PortReadings::FastestRise(uint8_t counter) const {
  // A piece's stamps rose without a jump: its rise per second of them is the counter's.
  auto rate = [&](const Piece& q) {
    return q.counter == counter && !q.bound && q.shi > q.slo && q.vhi >= q.vlo
               ? static_cast<double>(q.vhi - q.vlo) / static_cast<double>(q.shi - q.slo)
               : 0.0;
  };
  double fastest = rate(Current());
  if (pieces_) {
    for (const Piece& q : pieces_->closed) fastest = std::max(fastest, rate(q));
  }
  return fastest;
}

bool PortReadings::FasterOver(uint8_t counter, uint64_t rise, double span, double slack) const {
  const double fastest = FastestRise(counter);
  return fastest > 0 && static_cast<double>(rise) > slack * fastest * span;
}

bool PortReadings::Faster(uint8_t counter, uint64_t rise, Seconds now, double slack) const {
  const double span = static_cast<double>(std::max<Seconds>(0, now - used_at_) +
                                          static_cast<Seconds>(tsdbPublishInterval));
  return FasterOver(counter, rise, span, slack);
}

bool PortReadings::RisesPast(const Past& past, uint64_t stamp,
                             std::span<const CounterReading> readings) const {
  // Within one epoch its counters rise over its stamps no faster than the port counts.
  const double span = static_cast<double>(stamp - past.last + kRoundSpread);
  return std::any_of(readings.begin(), readings.end(), [&](const CounterReading& r) {
    const uint64_t kept = past.values[r.counter];
    return ((past.kept >> r.counter) & 1u) != 0 && Above(r.value, kept) &&
           FasterOver(r.counter, r.value - kept, span, kOffClockSlack);
  });
}

bool PortReadings::Unfresh(std::span<const CounterReading> readings, Seconds now) const {
  // (Only for kMemory after L was used: a reset of a port counting faster than ever is taken then.)
  if (now - used_at_ >= kMemory) return false;
  const std::optional<PieceReading> p = ReadingOfPiece(readings);
  return p && p->value < p->kept && Faster(p->counter, p->value, now, kRiseSlack);
}

bool PortReadings::Recounts(uint64_t stamp, std::span<const CounterReading> readings,
                            Seconds now) const {
  if (!pieces_) return false;
  const bool own_clock = stamp >= last_ && !Ahead(stamp, now);
  // Off the clock of L in an epoch begun at a reset (seen, or while away): an epoch between may
  // have run unseen, its readings above this one's.
  if (!own_clock && from_reset_) {
    const std::optional<PieceReading> p = ReadingOfPiece(readings);
    if (p && Above(p->value, p->kept) &&
        Faster(p->counter, p->value - p->kept, now, kOffClockSlack)) {
      return true;
    }
  }
  return std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
    const CounterReading* c = ReadingOf(readings, q.counter);
    if (c == nullptr || c->value <= q.vlo) return false;
    const std::optional<uint64_t> kept = ReadsOf(q.counter);
    if (!kept || *kept >= q.vlo || !Above(c->value, *kept)) return false;
    return Faster(q.counter, c->value - *kept, now, own_clock ? kRiseSlack : kOffClockSlack);
  });
}

PortReadings::Judgement PortReadings::JudgeAgainst(uint64_t stamp,
                                                   std::span<const CounterReading> readings,
                                                   Seconds now, bool above, bool below,
                                                   bool wrapped) const {
  const bool confirmed = Confirmed(now);
  // No reading of this epoch taken after its first used batch is below that batch's.
  const bool under_floor = Below(points_[0], readings);
  // Whether it is stamped between the epoch before the one `floor` is of and `floor` (the first
  // used readings of an epoch begun at a reset): when reading below it, possibly a batch of that
  // epoch from before those (one held, or skipped and replayed). With `back`: where the epochs
  // before ran on past the floor's stamp and none is stamped before it (the clock went back at
  // the reset), anywhere before it, a batch relayed from before it reading below it too (`own`:
  // the epoch the floor is of, when not the present, whose piece is no epoch before it). With
  // `window` (the present epoch's floor): where the clock went back at the reset this epoch began
  // at (the epoch before is stamped past this floor), stamped before the floor by no more than the
  // local time from the last use of the epoch before to the floor (and an interval): what this
  // epoch sent before its floor, by its own clock.
  auto before = [&](const Point& floor, bool back = false, bool window = false,
                    const Past* own = nullptr) {
    if (!pieces_ || floor.counter == kNoCounter || stamp >= floor.stamp) return false;
    uint64_t began = 0;
    bool after = false;
    for (const Piece& q : pieces_->closed) {
      // (After the readings seen of the epochs before: the run a port back after a loss may have
      // sent unseen tells no stamp its reset came after.)
      if (q.old && !q.bound && q.shi < floor.stamp) began = std::max(began, q.shi);
      after |= q.old && q.shi > floor.stamp &&
               (own == nullptr || q.slo != own->slo || q.shi != own->shi);
    }
    if (began != 0 && stamp > began) return true;
    if (back && began == 0 && after) return true;
    const Piece* q = window ? PieceBefore() : nullptr;
    return q != nullptr && q->shi >= floor.stamp && floor.stamp - stamp <= q->tail - q->shi;
  };
  const Past* past = PastAt(now);
  // The readings lost before this epoch's first (its host's were dropped), while remembered.
  const bool lost = past != nullptr && past->unknown;
  if (lost) past = nullptr;
  if (stamp < last_) {
    if (!below) {
      if (above) {
        // Rising counters: the clock went back. Unless stamped before this epoch began at a reset
        // while the clock still confirms the last used stamp, or within kMemory of such a batch
        // that came while it did, or going on from the last batch stamped before it that was
        // skipped (RunBeforeFloor: the same run): possibly of the epoch before, or of one between
        // (a relay, or a held connection, that goes on sending them after the switch went
        // silent).
        if (from_reset_ && points_[0].counter != kNoCounter && stamp < points_[0].stamp) {
          const bool run = RunBeforeFloor(stamp, readings, now);
          if (confirmed || (pieces_ && now < pieces_->before_until) || run) {
            Judgement j{Verdict::kOlder};
            j.before = confirmed;
            j.run = run;
            return j;
          }
        }
        // Nor, stamped anywhere before the last used, while a relay of an epoch before goes on
        // (one of its batches that read more than this epoch came lately): another of them
        // stamped a step ahead of its own (once) reads as a clock gone back would. Stamped before
        // this epoch began at a reset, the run goes on from it (RunBeforeFloor).
        if (Relayed(now)) {
          Judgement j{Verdict::kOlder};
          j.run = from_reset_ && stamp < points_[0].stamp;
          return j;
        }
        // Nor when reading more than the last of a piece of an epoch before a reset, that this
        // epoch reads below (it began at a reset after it), stamped after that piece by no more
        // than the local time from its close to this epoch's floor and an interval: a batch that
        // epoch may have sent unseen before its reset (one of an absence whose first readings
        // back lacked its counter, which left its tail short), relayed late.
        if (RanOn(stamp, readings)) return {Verdict::kOlder};
        // Nor when stamped between two pieces of an epoch before a reset, one closed where its
        // stamps jumped ahead to the other (its values reaching that one's first), reading between
        // them: a batch of that epoch's run between them, sent on late (a relay whose batches
        // come out of order split them).
        if (BetweenPieces(stamp, readings, now)) return {Verdict::kOlder};
        // Nor when stamped after a piece of this epoch closed at a jump of the stamps, within
        // what its run may have sent unseen (stamps the pieces after it all began past), by its
        // clock more than an interval late, reading more than the piece after it began with: a
        // held batch of its run, the jump having hidden a reset. (A clock that went back there
        // at once would stamp about the local time by that clock.)
        if (pieces_) {
          const std::vector<Piece>& closed = pieces_->closed;
          uint64_t after = Current().slo;  // the lowest stamp of the pieces after the one seen
          for (size_t i = closed.size(); i-- > 0;) {
            const Piece& q = closed[i];
            const uint64_t later = after;
            after = std::min(after, q.slo);
            if (q.old || q.counter == kNoCounter || stamp <= q.shi || stamp > q.tail ||
                q.tail >= later || q.vtop <= q.vhi) {
              continue;
            }
            // Its clock: the stamp of its last used readings less the local time they were used
            // at, which its tail and the time it was closed at give.
            const int64_t offset = ClockOf(q);
            if (now + offset - static_cast<int64_t>(stamp) <=
                static_cast<int64_t>(tsdbPublishInterval)) {
              continue;
            }
            if (const CounterReading* c = ReadingOf(readings, q.counter);
                c && Above(c->value, q.vtop)) {
              return {Verdict::kOlder};
            }
          }
        }
        // A counter that wrapped on a clock gone back: as well a restart with the clock behind,
        // once another counter passed its kept reading. Its wrap counts nothing.
        Judgement j{Verdict::kUse, false, true};
        j.uncounted = wrapped ? kAllWraps : 0;
        return j;
      }
      // Flat: nothing to count. The present once the last used stamp is no longer confirmed.
      if (confirmed) return {Verdict::kOlder};
      return {Verdict::kUse, false, true};
    }
    // Older readings of this epoch, unless they fall below a point of it stamped no later, or
    // below its floor once the clock no longer confirms the last used stamp: a reset since (a
    // restart with the clock behind).
    // Of an epoch begun at a reset seen, only once the clock no longer confirms the last used
    // stamp: its first readings came soon after that reset, and a clear soon after them that the
    // readings used since hid (by rising past their kept ones) reads below them as well, its
    // batches held meanwhile coming late. Skipped, a reset since is taken an interval on.
    if (!Consistent(PiecePoints(), stamp, readings) && (!confirmed || !AfterReset())) {
      return {Verdict::kUse, true, true};
    }
    if (!confirmed && under_floor) {
      // Unless stamped between the epoch before and the first used readings of this one, begun
      // at a reset: a batch of this epoch from before those (one held, or skipped and replayed).
      // So is one below the floor of the epoch before the last reset, while remembered (it may
      // be the one going on), stamped between the epoch before that one and its floor. Where the
      // clock went back at the reset (the epochs before it all stamped after its floor), anywhere
      // before the floor. A reset since with its clock set back that far is taken once its stamps
      // pass the floor.
      const bool before_floor = (from_reset_ && before(points_[0], true, true)) ||
                                (past != nullptr && Below(past->points[0], readings) &&
                                 before(past->points[0], true, false, past));
      if (!before_floor) return {Verdict::kUse, true, true};
    }
    // Below the floor and stamped before it, of an epoch begun at a reset: a batch from before
    // its first readings, sent on late (a relay, a held connection), however the clock stands.
    // More may follow, of the epoch before too: for kMemory, one stamped before the floor is not
    // taken for a clock gone back. One above the floor going on from the last batch stamped before
    // it that was skipped (RunBeforeFloor) renews nothing, but the run goes on from it: a relay of
    // an epoch between passes the floor, then K.
    Judgement j{Verdict::kOlder};
    j.before = from_reset_ && under_floor && stamp < points_[0].stamp;
    j.run = j.before ||
            (from_reset_ && stamp < points_[0].stamp && RunBeforeFloor(stamp, readings, now));
    return j;
  }
  // Stamped further on than the local time since the last used (and an interval of lag) allows:
  // not by the clock that stamped the last used readings.
  const bool ahead = Ahead(stamp, now);
  // Below the floor and stamped before it, after the last used: the clock went back past the
  // floor since, the epoch going on. Stamped between the epoch before and the floor, it is as
  // well a batch of this epoch from before its floor (skipped then, replayed now) as a reset on
  // the present clock: skipped, renewing nothing, whatever the highest stamp used. Such a reset is
  // taken once its readings or its stamps pass the floor. (Not below a floor whose counter wrapped
  // since, which no longer tells.)
  if (below && under_floor && !floor_wrapped_ && from_reset_ && before(points_[0])) {
    return SkippedRenewingNothing();
  }
  // Stamped after the last used, but no later than the highest stamp used (while the clock
  // confirms it) with no reading above: possibly from before a clock step back that was
  // followed. Flat readings count nothing either way; a reading below the floor is a reset,
  // unless stamped that far on between the epoch before and the floor, by the clock before the
  // step (which stamped the floor): a batch of this epoch from before its floor.
  if (stamp <= HighAt(now) && !above) {
    if (!below) return {Verdict::kUse};
    const bool held = ahead && from_reset_ && before(points_[0], false, true);
    if (under_floor && !held) return {Verdict::kUse, true, false};
    Judgement j{Verdict::kOlder};
    j.seen = under_floor;
    return j;
  }
  // A reading below, not below the floor (or below a floor whose counter wrapped since, which
  // no longer tells), stamped that far on: a round stamped ahead that comes late (held, or
  // replayed), not a reset on a clock that runs right.
  if (below && (!under_floor || floor_wrapped_) && ahead) return {Verdict::kOlder};
  // A reading below, not below the floor, while K was given by the epoch before going on (from
  // readings stamped after L, Take): stamped more than an interval late by the present clock, it
  // is as well a batch of that run (replayed, or held) as a reset, its stamps being no later than
  // those K was taken at. Skipped, renewing nothing: a reset is followed once its stamps come by
  // the clock, or its readings pass K.
  if (below && !under_floor && given_ &&
      static_cast<int64_t>(stamp) + static_cast<int64_t>(tsdbPublishInterval) < now + Clock()) {
    return SkippedRenewingNothing();
  }
  // Stamped that far on, none below, at the very local second the first readings of an epoch begun
  // at a reset (seen, or while away: reading below the pieces left) were used, it having used
  // nothing since: two batches at once whose stamps are an interval or more apart (a relay out of
  // order, or held ones let go with the present), as well one of the epoch before that reset, its
  // clock ahead of this one's (a restart with the clock set back), as a clock stepped ahead.
  // Skipped, renewing nothing: the next batch counts it all.
  if (!below && ahead && ToLocal(now) == used_at_ && last_ == points_[0].stamp && from_reset_) {
    return SkippedRenewingNothing();
  }
  // Stamped that far on, none below, within the stamps of the run a port back after a loss left
  // (up to its tail: what the clock of the epoch before had come to when the port came back)
  // and reading above it: as well a batch of that epoch sent on late (a relay of what it sent
  // unseen, a reset having hidden between its last readings seen and those back) as a clock
  // stepped ahead. Skipped, renewing nothing: a clock stepped ahead is followed once its stamps
  // pass that tail.
  if (!below && ahead && AboveRun(stamp, readings)) return SkippedRenewingNothing();
  // Stamped that far on and none below: a clock stepped ahead, or a round of the epoch before
  // the last reset, held and let go under a stamp a step ahead. While that epoch is remembered,
  // the clock kept its time at the reset and this epoch still reads below that one's floor (no
  // later reading of it is lower), a batch with none below that floor is of the epoch before:
  // skipped, as one stamped within its tail would be. It renews nothing: a clock stepped ahead
  // for good is followed once that epoch is forgotten.
  if (!below && ahead && past != nullptr && KeptClock(*past)) {
    const Point& floor = past->points[0];
    const std::optional<uint64_t> reads = ReadsOf(floor.counter);
    if (reads && *reads < floor.value && !Below(floor, readings)) {
      return SkippedRenewingNothing(true);
    }
  }
  // Stamped that far on, none below, while a relay of an epoch before goes on, reading as a
  // batch of it may (not below the first reading of one of its pieces that this epoch reads
  // below the last of; or without that piece's counter, which alone tells: the rest of a round
  // whose batch with it was skipped): as well one of its batches stamped a step ahead (once) as
  // a clock stepped ahead. Skipped, renewing nothing: a clock stepped ahead for good is followed
  // once the relay ends.
  if (!below && ahead && Relayed(now) &&
      std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
        const std::optional<uint64_t> reads = ReadsOf(q.counter);
        const CounterReading* c = ReadingOf(readings, q.counter);
        return q.old && reads && *reads < q.vhi && (c == nullptr || c->value >= q.vlo);
      })) {
    return SkippedRenewingNothing();
  }
  // Stamped that far on, none below, reading more than the last of a piece of an epoch before a
  // reset that this epoch reads below, stamped after it within what that epoch may have sent
  // unseen (RanOn), while the stamps ran on without a jump since this epoch's floor (by whose
  // clock RanOn tells when it came): as well a batch of it from before its reset, stamped by its
  // clock and relayed late, as a clock stepped ahead. Skipped, renewing nothing: a clock stepped
  // ahead is followed once its stamps pass what that epoch may have sent.
  if (!below && ahead && pieces_ && pieces_->start.counter == kNoCounter &&
      RanOn(stamp, readings)) {
    return SkippedRenewingNothing();
  }
  // Stamped that far on, none below, while the clock that stamped the last used readings still
  // confirms them, in an epoch whose first readings back after a loss were stamped before the
  // pieces left and read above them: as well a batch of the epoch those are of, sent on late (a
  // relay, a held connection) by its own clock, the first readings back being of a reset while
  // away with the clock set back, as a clock stepped ahead. Skipped, renewing nothing: a clock
  // stepped ahead is followed once the one before no longer confirms the last used stamp.
  // (So too once that clock no longer confirms them, where by the clock of a piece left the batch
  // comes more than an interval late: sent on late, not the present's own on a clock set right.)
  if (!below && ahead && RanBack() && (confirmed || LateByPiecesLeft(stamp, now))) {
    return SkippedRenewingNothing();
  }
  // Below the floor too, when the clock stepped back at or since the reset this epoch began at
  // and the epoch went on from its first readings (they were no batch that only looked like a
  // reset): stamped after the last used readings of the epoch before, and no later than the
  // latest it could carry, by the clock before the step, it is a batch of this epoch from before
  // its floor (the reset came before the step). It tells nothing of the clock now. Once the epoch
  // before is forgotten, its piece closed at that reset tells the same.
  if (below && under_floor && ahead && last_ != points_[0].stamp) {
    const int64_t interval = static_cast<int64_t>(tsdbPublishInterval);
    const Piece* q = past == nullptr ? PieceBefore() : nullptr;
    const bool held = past != nullptr ? past->offset - Clock() > 2 * interval &&
                                            past->last < stamp && stamp <= past->tail
                                      : q != nullptr && ClockOf(*q) - Clock() > 2 * interval &&
                                            q->shi < stamp && stamp <= q->tail;
    if (held) return SkippedRenewingNothing();
  }
  // Below the floor too, while the epoch of the readings lost before this epoch's first is
  // remembered, where those first readings read below the last of a piece left whose 64-bit
  // counter was near its end (past half its range): taken for a reset while away, they may as
  // well be of a wrap, that epoch going on. Then a batch of it from while they were lost (stamped
  // by a clock stepped ahead then, relayed late) reads past the end and below the floor, as a
  // reset with the clock stepped ahead would. Skipped, renewing nothing: such a reset is taken
  // once that epoch is forgotten.
  if (below && under_floor && ahead && lost && !Narrow(points_[0].counter) &&
      std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
        return q.old && q.counter == points_[0].counter && q.vhi >= uint64_t{1} << 63 &&
               points_[0].value < q.vhi;
      })) {
    return SkippedRenewingNothing();
  }
  Judgement j{Verdict::kUse, below, false};
  // A counter that wrapped, stamped that far on: as well a reset on a clock stepped ahead, once
  // another counter passed its kept reading. Its wrap counts nothing.
  j.uncounted = wrapped && ahead ? kAllWraps : 0;
  return j;
}

void PortReadings::Seen(uint64_t stamp, const Judgement& j, Seconds now,
                        std::span<const CounterReading> readings) {
  if (!used_) return;
  const Local at = ToLocal(now);
  if (j.verdict == Verdict::kInInterval && stamp > last_ && stamp - last_ < tsdbPublishInterval) {
    const std::optional<PieceReading> p = ReadingOfPiece(readings);
    if (p && Above(p->value, p->kept) && (seen_after_ == 0 || p->value > seen_value_)) {
      seen_value_ = p->value;
      seen_after_ = static_cast<uint8_t>(stamp - last_);
    }
  }
  if (j.before && pieces_) pieces_->before_until = static_cast<Local>(at + kMemory);
  if (j.run && pieces_) {
    if (const CounterReading* c = ReadingOf(readings, points_[0].counter)) {
      pieces_->before_stamp = stamp;
      pieces_->before_value = c->value;
      pieces_->run_until = static_cast<Local>(at + kMemory);
    }
  }
  if (j.old && pieces_) pieces_->relay_until = static_cast<Local>(at + kMemory);
  if (j.next) seen_at_ = at;
  if (j.seen) return;
  if (past() != nullptr && now >= past()->until) pastSlot().reset();
  if (j.past) {
    if (past() != nullptr) past()->until = static_cast<Local>(at + kMemory);
    return;
  }
  if (stamp >= last_) seen_at_ = at;
  if (stamp >= high_) high_at_ = at;
}

PortReadings::Point PortReadings::Largest(uint64_t stamp, bool floor) const {
  // Of the counters taken in this epoch: the in-octets, else the out-octets (those that rise
  // fastest), else the largest 64-bit one, else the largest. For a floor, a 64-bit one past half
  // its range (near its end: it may wrap within the epoch) only when there is no other.
  Point p;
  auto rank = [&](uint8_t c, uint64_t value) {
    if (floor && !Narrow(c) && value >= uint64_t{1} << 63) return -2;
    return c <= 1 ? 2 - c : Narrow(c) ? -1 : 0;
  };
  for (const auto& [name, value] : values_.Values) {
    const uint8_t c = CounterIndex(name);
    if (c == kNoCounter || ((epoch_ >> c) & 1u) == 0) continue;
    const int r = rank(c, value);
    const int best = p.counter == kNoCounter ? 0 : rank(p.counter, p.value);
    const bool better = p.counter == kNoCounter || r > best || (r == best && value > p.value);
    if (better) p = {stamp, value, c};
  }
  return p;
}

std::span<const PortReadings::Point> PortReadings::PiecePoints() const {
  // Stamps tell the order of readings only within a piece: the floor is of the epoch's first.
  const std::span<const Point> points(points_);
  return !pieces_ || pieces_->start.counter == kNoCounter ? points : points.subspan(1);
}

const PortReadings::Point& PortReadings::PieceStart() const {
  return pieces_ && pieces_->start.counter != kNoCounter ? pieces_->start : points_[0];
}

std::optional<PortReadings::PieceReading> PortReadings::ReadingOfPiece(
    std::span<const CounterReading> readings) const {
  const uint8_t counter = PieceStart().counter;
  const CounterReading* r = ReadingOf(readings, counter);
  if (r == nullptr) return std::nullopt;
  const std::optional<uint64_t> kept = ReadsOf(counter);
  if (!kept) return std::nullopt;
  return PieceReading{counter, r->value, *kept};
}

size_t PortReadings::LastClosed(std::span<const Piece> pieces, bool skip_bound) {
  size_t last = pieces.size();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if ((skip_bound && pieces[i].bound) || pieces[i].skipped) continue;
    if (last == pieces.size() || pieces[i].at >= pieces[last].at) last = i;
  }
  return last;
}

PortReadings::Piece PortReadings::Current() const {
  const Point& start = PieceStart();
  Piece p;
  if (start.counter == kNoCounter) return p;
  p.counter = start.counter;
  p.slo = start.stamp;
  p.shi = last_;
  p.vlo = start.value;
  p.vhi = Kept(start.counter).value_or(start.value);
  return p;
}

std::optional<PortReadings::Judgement> PortReadings::Seen(uint64_t stamp,
                                                          std::span<const CounterReading> readings,
                                                          Seconds now) const {
  // Readings seen before (a replay), or older ones of what was seen, whatever their stamp says.
  bool old = false;
  if (!Inside(stamp, readings, now, &old)) return std::nullopt;
  Judgement j{Verdict::kOlder};
  j.seen = true;
  // (Not where the present's next batch would be stamped: it may be the present. Such a batch
  // confirms L all the same, as the present's would.)
  const bool next = stamp >= last_ && !Ahead(stamp, now);
  j.old = old && !next && ReadsMore(readings);
  j.next = next;
  return j;
}

bool PortReadings::ReadsMore(std::span<const CounterReading> readings) const {
  // This epoch began at a reset after a piece of an epoch before: it reads below that piece's
  // last used reading.
  if (!pieces_) return false;
  const bool after_reset =
      std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
        const std::optional<uint64_t> reads = ReadsOf(q.counter);
        return q.old && reads && *reads < q.vhi;
      });
  if (!after_reset) return false;
  // (By its 64-bit counters: a 32-bit one of that epoch near its end reads as one that wrapped.)
  const Rise rise = Against(readings, [this](uint8_t c) -> std::optional<uint64_t> {
    if (Narrow(c)) return std::nullopt;
    return ReadsOf(c);
  });
  return rise.above && !rise.below;
}

bool PortReadings::RunBeforeFloor(uint64_t stamp, std::span<const CounterReading> readings,
                                  Seconds now) const {
  // (Stamped before it, whatever it reads: the run, sent latest first, may go back past a reset.)
  if (!pieces_ || pieces_->before_stamp == 0 || now >= pieces_->run_until) return false;
  const CounterReading* c = ReadingOf(readings, points_[0].counter);
  if (c == nullptr) return false;
  const uint64_t last = pieces_->before_stamp;
  return stamp >= last ? stamp - last <= tsdbPublishInterval && c->value >= pieces_->before_value
                       : last - stamp <= tsdbPublishInterval;
}

bool PortReadings::Relayed(Seconds now) const { return pieces_ && now < pieces_->relay_until; }

bool PortReadings::AfterReset() const {
  // Seen; or while away: begun after a loss, its floor (its first readings, no higher than the
  // pieces its port left) reads below the last reading of one.
  if (from_reset_) return true;
  if (!pieces_ || points_[0].counter == kNoCounter) return false;
  return std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
    return q.old && q.counter == points_[0].counter && points_[0].value < q.vhi;
  });
}

uint64_t PortReadings::RanTo(const Piece& q) const {
  // That epoch's reset came before this epoch's floor: by the present clock, the local time the
  // floor was used at bounds how long it ran on.
  const int64_t began = static_cast<int64_t>(points_[0].stamp) - Clock();
  return q.shi + static_cast<uint64_t>(std::max<int64_t>(0, began - q.at)) + tsdbPublishInterval;
}

bool PortReadings::RanOn(uint64_t stamp, std::span<const CounterReading> readings) const {
  if (!pieces_ || points_[0].counter == kNoCounter) return false;
  return std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
    if (!q.old || stamp <= q.shi) return false;
    const std::optional<uint64_t> reads = ReadsOf(q.counter);
    const CounterReading* c = ReadingOf(readings, q.counter);
    return stamp <= RanTo(q) && reads && *reads < q.vhi && c != nullptr && Above(c->value, q.vhi);
  });
}

bool PortReadings::BetweenPieces(uint64_t stamp, std::span<const CounterReading> readings,
                                 Seconds now) const {
  if (!pieces_) return false;
  const std::vector<Piece>& closed = pieces_->closed;
  for (size_t i = 0; i + 1 < closed.size(); ++i) {
    const Piece& a = closed[i];
    const Piece& b = closed[i + 1];
    if (!b.old || a.counter != b.counter || a.counter == kNoCounter || a.vtop != b.vlo ||
        stamp <= a.tail || stamp >= b.slo) {
      continue;
    }
    // (By the clock of the first, more than an interval late: the switch's own next batch on
    // that clock, stepped back to it for good, is the present.)
    if (now + ClockOf(a) - static_cast<int64_t>(stamp) <=
        static_cast<int64_t>(tsdbPublishInterval)) {
      continue;
    }
    if (const CounterReading* c = ReadingOf(readings, a.counter);
        c && a.vhi <= c->value && c->value <= b.vlo) {
      return true;
    }
  }
  return false;
}

bool PortReadings::RanBack() const {
  // The run a port back after a loss may have sent unseen (Remember) begins at its first readings
  // back, which read above it; the other pieces it left all begin after.
  if (from_reset_ || !pieces_ || points_[0].counter == kNoCounter) return false;
  const uint64_t back = points_[0].stamp;
  bool run = false;
  for (const Piece& q : pieces_->closed) {
    if (!q.old) continue;
    if (q.slo == back) {
      const std::optional<uint64_t> reads = ReadsOf(q.counter);
      run |= reads && *reads > q.vhi;
    } else if (q.slo < back) {
      return false;
    }
  }
  return run;
}

bool PortReadings::LateByPiecesLeft(uint64_t stamp, Seconds now) const {
  // Up to what the piece's epoch may have sent before the first readings back: the present on a
  // clock set right to the piece's soon stamps past it.
  if (!pieces_ || points_[0].counter == kNoCounter) return false;
  const int64_t interval = static_cast<int64_t>(tsdbPublishInterval);
  return std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
    return q.old && !q.bound && stamp > q.shi && stamp <= RanTo(q) &&
           now + ClockOf(q) - static_cast<int64_t>(stamp) > interval;
  });
}

bool PortReadings::BeforeEpochBack(uint64_t stamp, std::span<const CounterReading> r) const {
  // Two pieces a port left one after the other, the later beginning below what the earlier
  // ended at (a reset between them): a reading below the later's first, stamped between them,
  // is of the later's epoch from before its first used readings (skipped then, or held), as
  // well as a reset while away whose clock, set back, stamps it there; its stamps soon pass the
  // later's first.
  if (!pieces_) return false;
  const std::vector<Piece>& closed = pieces_->closed;
  for (size_t k = 0; k + 1 < closed.size(); ++k) {
    const Piece& a = closed[k];
    const Piece& b = closed[k + 1];
    if (!a.old || !b.old || a.counter == kNoCounter || a.counter != b.counter || b.vlo >= a.vhi ||
        stamp <= a.shi || stamp >= b.slo) {
      continue;
    }
    if (const CounterReading* c = ReadingOf(r, b.counter); c && c->value < b.vlo) return true;
  }
  return false;
}

bool PortReadings::BetweenLeft(uint64_t stamp, std::span<const CounterReading> r) const {
  // Two pieces a port left, one seen after the other (closed no sooner, stamped after it), the
  // later reading no less than the earlier ended at: a reading stamped between them and reading
  // between them is of that run (counted, where the readings went on from one to the other), sent
  // on late by a relay; a reset while away whose clock, set back, stamps its readings there is
  // taken once its stamps or its readings pass the later one.
  if (!pieces_) return false;
  const std::vector<Piece>& closed = pieces_->closed;
  return std::any_of(closed.begin(), closed.end(), [&](const Piece& a) {
    return std::any_of(closed.begin(), closed.end(), [&](const Piece& b) {
      if (a.counter == kNoCounter || a.counter != b.counter || a.bound || b.bound || b.at < a.at ||
          stamp <= a.shi || stamp >= b.slo || b.vlo < a.vhi) {
        return false;
      }
      const CounterReading* c = ReadingOf(r, a.counter);
      return c != nullptr && a.vhi <= c->value && c->value <= b.vlo;
    });
  });
}

bool PortReadings::Within(const Piece& p, uint64_t stamp, std::span<const CounterReading> r) {
  // A closed piece also holds the readings stamped after its last used ones, up to its tail,
  // that read as much or more, up to the first reading of the piece after it (of an epoch
  // before a reset: any): the batches stamped then were skipped, or not seen. Its first reading
  // of a rising counter comes again under an earlier stamp when its round, split over two
  // stamps, is replayed in one batch: stamped up to the spread of a round before, it is the same
  // reading.
  if (p.counter == kNoCounter) return false;
  const CounterReading* c = ReadingOf(r, p.counter);
  if (stamp < p.slo) {
    return c != nullptr && p.vlo < p.vhi && c->value == p.vlo && stamp + kRoundSpread >= p.slo;
  }
  const bool after = stamp > p.shi;
  if (after && stamp > p.tail) return false;
  if (c == nullptr) return false;
  if (!after) return p.vlo <= c->value && c->value <= p.vhi;
  // A piece closed at a wrap of its counter: up from its last used past the end, or up to the
  // first reading after the wrap.
  return p.vtop >= p.vhi ? p.vhi <= c->value && c->value <= p.vtop
                         : p.vhi <= c->value || c->value <= p.vtop;
}

bool PortReadings::WithinOther(const Past& past, uint64_t stamp,
                               std::span<const CounterReading> r) const {
  if (!pieces_) return false;
  return std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& p) {
    return (p.slo != past.slo || p.shi != past.shi) && Within(p, stamp, r);
  });
}

bool PortReadings::AboveRun(uint64_t stamp, std::span<const CounterReading> r) const {
  // The run is the piece of an epoch before that holds nothing past its values (the others of
  // an epoch before hold anything stamped after them up to their tail). Where this epoch began
  // within it, after the readings back that it ends at, reading above it, this epoch may be of
  // that run itself (a batch of it taken for a reset): it tells nothing.
  if (!pieces_) return false;
  const Point& floor = points_[0];
  return std::any_of(pieces_->closed.begin(), pieces_->closed.end(), [&](const Piece& q) {
    if (!q.old || q.vtop != q.vhi || stamp < q.slo || stamp > q.tail) return false;
    // (Nor where this epoch, begun at no reset, may be that run going on: stamped at or after its
    // first readings, while it reads no lower than the run, as 4 takes it.)
    if (!from_reset_ && floor.counter != kNoCounter && stamp >= floor.stamp) {
      const std::optional<uint64_t> reads = ReadsOf(q.counter);
      if (!reads || *reads >= q.vlo) return false;
    }
    const bool began_within = floor.counter == q.counter && q.slo < floor.stamp &&
                              floor.stamp <= q.tail && Above(floor.value, q.vhi);
    const CounterReading* c = ReadingOf(r, q.counter);
    return !began_within && c != nullptr && Above(c->value, q.vhi);
  });
}

bool PortReadings::Inside(uint64_t stamp, std::span<const CounterReading> r, Seconds now,
                          bool* old) const {
  auto inside = [&](const Piece& p) { return Within(p, stamp, r); };
  // Of the current piece, whose stamps rose with its counters, a reading below a point stamped
  // no later is not one seen (a reset since).
  Piece current = Current();
  current.vtop = current.vhi;
  if (inside(current) && Consistent(PiecePoints(), stamp, r)) return true;
  if (!pieces_) return false;
  // Of the epoch before the last reset, while its points are kept, the same.
  const Past* past = PastAt(now);
  bool found = false;
  for (const Piece& p : pieces_->closed) {
    if (!inside(p)) continue;
    const bool of_past = past != nullptr && p.old && p.slo == past->slo && p.shi == past->shi;
    if (of_past && !Consistent(past->points, stamp, r)) continue;
    if (old == nullptr) return true;
    // (Looking on for one of an epoch before a reset, where asked.)
    found = true;
    if (p.old) {
      *old = true;
      break;
    }
  }
  // Of the batches skipped while the host's readings were lost: seen, of whatever epoch.
  return found ||
         std::any_of(pieces_->skipped.begin(), pieces_->skipped.end(), [&](const Piece& p) {
           return ToLocal(now) - p.at < kSeenMemory && inside(p);
         });
}

bool PortReadings::WithoutSkipped(uint64_t stamp, std::span<const CounterReading> r,
                                  Seconds now) const {
  if (!pieces_) return false;
  return std::any_of(pieces_->skipped.begin(), pieces_->skipped.end(), [&](const Piece& p) {
    // (Its rounds' other halves may be stamped up to the spread of a round from it.)
    return ToLocal(now) - p.at < kSeenMemory && Lacks(r, p.counter) &&
           p.slo <= stamp + kRoundSpread && stamp <= p.shi + kRoundSpread;
  });
}

std::vector<PortReadings::Piece> PortReadings::SeenPieces() const {
  std::vector<Piece> out;
  if (pieces_) out = pieces_->closed;
  if (Piece p = Current(); p.counter != kNoCounter) {
    p.at = used_at_;
    out.push_back(p);
  }
  for (Piece& p : out) {
    p.old = true;
    p.vtop = std::numeric_limits<uint64_t>::max();
    p.tail = std::max(p.tail, p.shi + tsdbPublishInterval - 1);
  }
  if (pieces_) out.insert(out.end(), pieces_->skipped.begin(), pieces_->skipped.end());
  return out;
}

void PortReadings::Remember(std::vector<Piece> pieces, uint64_t back,
                            std::span<const CounterReading> readings, Seconds now) {
  std::vector<Piece> skipped;
  for (const Piece& p : pieces) {
    if (p.skipped) skipped.push_back(p);
  }
  std::erase_if(pieces, [](const Piece& p) { return p.skipped; });
  if (pieces.empty()) return;
  if (back > 0) {
    for (Piece& p : pieces) p.tail = std::max(p.tail, back - 1);
  }
  // Readings now below the last of them: it was reset while unseen, its epoch having run on
  // until then, stamped up to the local time since (whatever the clock sends now: a restart
  // may have set it back). (Of pieces closed at the same second, as one closed where its counter
  // wrapped and the one begun there, the later closed.)
  Piece& last = pieces[LastClosed(pieces, false)];
  const uint64_t ran =
      last.shi + static_cast<uint64_t>(std::max<Seconds>(0, now - static_cast<Seconds>(last.at))) +
      tsdbPublishInterval - 1;
  const CounterReading* on = ReadingOf(readings, last.counter);
  if (on != nullptr && on->value < last.vhi) {
    last.tail = std::max(last.tail, ran);
  } else if (on != nullptr && on->value > last.vhi && back > 0 && ran >= back) {
    // Above them: its epoch may have run on unseen from its last to those, its batches of then
    // reading between them, stamped up to the local time since as well: its clock may have
    // stepped back while unseen, and those stamps meet the present's (which read more).
    Piece run = last;
    run.slo = back;
    run.shi = run.tail = ran;
    run.vlo = last.vhi;
    run.vhi = run.vtop = on->value - 1;
    run.bound = true;
    pieces.push_back(run);
  }
  if (!pieces_) pieces_ = std::make_unique<Memory>();
  pieces_->closed = std::move(pieces);
  pieces_->skipped = std::move(skipped);
  while (pieces_->closed.size() > kMaxPieces) pieces_->closed.erase(pieces_->closed.begin());
}

bool PortReadings::Skipped(std::vector<Piece>& pieces, uint64_t stamp,
                           std::span<const CounterReading> readings, Seconds now) {
  const Local at = ToLocal(now);
  bool changed = std::erase_if(pieces, [&](const Piece& p) {
                   return p.skipped && at - p.at >= kSeenMemory;
                 }) != 0;
  // By the counter of the pieces left (of the last closed), which alone tells; not one they hold.
  const size_t last = LastClosed(pieces, false);
  if (last == pieces.size()) return changed;
  const uint8_t counter = pieces[last].counter;
  const CounterReading* c = ReadingOf(readings, counter);
  if (c == nullptr || std::any_of(pieces.begin(), pieces.end(),
                                  [&](const Piece& p) { return Within(p, stamp, readings); })) {
    return changed;
  }
  const uint64_t interval = tsdbPublishInterval;
  // Whether run `a` goes on to `b`: stamped an interval or less before it, reading no more.
  auto meets = [&](const Piece& a, const Piece& b) {
    return a.shi < b.slo && b.slo - a.shi <= interval && a.vhi <= b.vlo;
  };
  Piece one;
  one.slo = one.shi = one.tail = stamp;
  one.vlo = one.vhi = one.vtop = c->value;
  one.counter = counter;
  one.skipped = true;
  one.at = at;
  // Run `p` grown by `q`, a run it meets: begun when the earlier of them began.
  auto absorb = [](Piece& p, const Piece& q) {
    p.slo = std::min(p.slo, q.slo);
    p.shi = p.tail = std::max(p.shi, q.shi);
    p.vlo = std::min(p.vlo, q.vlo);
    p.vhi = p.vtop = std::max(p.vhi, q.vhi);
    p.at = std::min(p.at, q.at);
  };
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& p = pieces[i];
    if (!p.skipped || p.counter != counter || (!meets(p, one) && !meets(one, p))) continue;
    absorb(p, one);
    for (size_t k = 0; k < pieces.size(); ++k) {
      const Piece& q = pieces[k];
      if (k == i || !q.skipped || q.counter != counter || (!meets(p, q) && !meets(q, p))) continue;
      absorb(p, q);
      pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(k));  // (p is not used after)
      break;
    }
    return true;
  }
  // Past kMaxSkipped runs, the narrowest gives way (of those as narrow, the one begun earliest), or
  // this one: a stray batch does not push out a run of many.
  if (std::count_if(pieces.begin(), pieces.end(), [](const Piece& p) { return p.skipped; }) >=
      static_cast<std::ptrdiff_t>(kMaxSkipped)) {
    auto narrowest = pieces.end();
    for (auto it = pieces.begin(); it != pieces.end(); ++it) {
      if (!it->skipped) continue;
      if (narrowest == pieces.end() || it->shi - it->slo < narrowest->shi - narrowest->slo ||
          (it->shi - it->slo == narrowest->shi - narrowest->slo && it->at < narrowest->at)) {
        narrowest = it;
      }
    }
    if (narrowest->shi != narrowest->slo) return changed;
    pieces.erase(narrowest);
  }
  pieces.push_back(one);
  return true;
}

void PortReadings::Close(Seconds now, bool reset, uint64_t tail) {
  Piece p = Current();
  p.old = reset;
  p.vtop = reset ? std::numeric_limits<uint64_t>::max() : p.vhi;
  p.tail = std::max(p.shi + tsdbPublishInterval - 1, tail);
  if (!pieces_) pieces_ = std::make_unique<Memory>();
  pieces_->start = Point{};
  if (p.counter == kNoCounter) return;
  const Local at = ToLocal(now);
  p.at = at;
  std::vector<Piece>& closed = pieces_->closed;
  std::erase_if(closed, [&](const Piece& q) { return at - q.at >= kSeenMemory; });
  closed.push_back(p);
  if (closed.size() > kMaxPieces) {
    // Two pieces one after the other of this epoch become one that holds both (its later
    // readings read more than both: none is taken for seen); else two of the epochs before one
    // after the other (which may take more for seen, never less), but for the piece of the
    // epoch before the last reset (its points bound it by its stamps) and the one just closed
    // (it may become that piece); else the oldest goes. Those of the epochs before keep what
    // they may have sent unseen.
    size_t i = 0;
    const Past* before = past();
    auto kept_whole = [&](size_t k) {
      return k + 1 == closed.size() ||
             (before != nullptr && closed[k].slo == before->slo && closed[k].shi == before->shi);
    };
    auto pair = [&](bool old) {
      for (size_t k = 0; k + 1 < closed.size(); ++k) {
        if (closed[k].old == old && closed[k + 1].old == old &&
            closed[k].counter == closed[k + 1].counter &&
            (!old || (!kept_whole(k) && !kept_whole(k + 1)))) {
          i = k;
          return true;
        }
      }
      return false;
    };
    if (pair(false) || pair(true)) {
      Piece& a = closed[i];
      const Piece& b = closed[i + 1];
      a.slo = std::min(a.slo, b.slo);
      a.shi = std::max(a.shi, b.shi);
      a.vlo = std::min(a.vlo, b.vlo);
      a.vhi = std::max(a.vhi, b.vhi);
      a.vtop = std::max(a.vtop, b.vtop);
      a.tail = std::max(a.tail, b.tail);
      a.at = std::max(a.at, b.at);
      a.bound = a.bound || b.bound;
      closed.erase(closed.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    } else {
      closed.erase(closed.begin());
    }
  }
}

void PortReadings::Begin(uint64_t stamp, const Judgement& j, Seconds now, bool after_loss) {
  const Local at = ToLocal(now);
  past_round_ = false;
  wraps_ = j.verdict == Verdict::kUse ? j.wraps & ~j.uncounted : 0;
  wrapped_ = j.wraps;
  // (The rest of a round that counts nothing counts nothing either.)
  uncounted_ = (j.verdict == Verdict::kUse && j.recount) ||
               (j.verdict == Verdict::kSameRound && uncounted_);
  if (past() != nullptr && now >= past()->until) pastSlot().reset();
  if (j.verdict == Verdict::kPast) {
    if (past() == nullptr) return;  // forgotten since it was judged: Take stores nothing
    past_round_ = true;
    past()->last = stamp;
    // Going on, it may send batches stamped on from this one while it is remembered.
    past()->tail = std::max(past()->tail, stamp + static_cast<uint64_t>(kMemory));
    past()->until = static_cast<Local>(at + kMemory);
    return;
  }
  if (!used_) {
    used_ = true;
    new_epoch_ = true;
    from_reset_ = false;
    floor_wrapped_ = false;
    if (after_loss) {
      pastSlot() = std::make_unique<Past>();
      past()->unknown = true;
      past()->tail = stamp == 0 ? 0 : stamp - 1;
      past()->until = static_cast<Local>(at + kMemory);
    }
    given_ = false;
    last_ = high_ = stamp;
    used_at_ = seen_at_ = high_at_ = at;
    taken_ = round_ = epoch_ = since_jump_ = 0;
    seen_after_ = 0;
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
    // What this epoch's readings were, and could have been, is kept: neither a replay of them
    // nor a late batch of it is taken for new.
    const Piece closing = Current();
    past->slo = closing.slo;
    past->shi = closing.shi;
    Close(now, true, past->tail);
    past->last = last_;
    std::copy(points_.begin(), points_.end(), past->points.begin());
    past->points[4] = retired;
    // A point above what its counter now reads was passed by a wrap of it: it bounds none of
    // the epoch's readings after the wrap.
    for (Point& q : past->points) {
      if (q.counter == kNoCounter) continue;
      const std::optional<uint64_t> now_reads = Kept(q.counter);
      if (now_reads && *now_reads < q.value) q = Point{};
    }
    for (const auto& [name, value] : values_.Values) {
      const uint8_t c = CounterIndex(name);
      if (c == kNoCounter) continue;
      past->values[c] = value;
      past->kept |= static_cast<uint16_t>(1u << c);
    }
    past->until = static_cast<Local>(at + kMemory);
    past->offset = Clock();
    pastSlot() = std::move(past);
    points_ = Points{};
    epoch_ = since_jump_ = 0;
    new_epoch_ = true;
    from_reset_ = true;
    pieces_->before_until = pieces_->relay_until = 0;
    pieces_->before_stamp = pieces_->before_value = 0;
    pieces_->run_until = 0;
    floor_wrapped_ = false;
    high_ = stamp;
    high_at_ = at;
  } else {
    // Stamps that go back, or jump ahead, begin a piece; so do stamps that moved on less than
    // local time by more than an interval (the clock may have gone back unseen: the stamps of
    // readings before and after it do not tell their order).
    const Piece current = Current();
    const bool piece_wrapped =
        current.counter != kNoCounter && ((j.wraps >> current.counter) & 1u) != 0;
    const uint64_t elapsed = static_cast<uint64_t>(std::max<Seconds>(0, now - used_at_));
    floor_wrapped_ |=
        points_[0].counter != kNoCounter && ((j.wraps >> points_[0].counter) & 1u) != 0;
    const bool jumped = stamp < last_ || stamp - last_ > kPieceGap ||
                        elapsed > stamp - last_ + tsdbPublishInterval;
    if (jumped) since_jump_ = 0;
    if (jumped || piece_wrapped) {
      // Its batches not seen since its last used were stamped up to the time it ran on since.
      Close(now, false, last_ + elapsed + tsdbPublishInterval - 1);
      new_piece_ = true;
      points_[1] = points_[2] = points_[3] = Point{};
    } else {
      if (MovesOn(points_[2], points_[1], kToOldest)) points_[1] = points_[2];
      if (MovesOn(points_[3], points_[2], kToMiddle)) points_[2] = points_[3];
      points_[3] = retired;
    }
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
  given_ = false;
  seen_after_ = 0;
}

uint64_t PortReadings::Take(uint8_t counter, uint64_t value) {
  if (past_round_) {
    if (past() == nullptr || ((past()->kept >> counter) & 1u) == 0) return 0;
    uint64_t& kept = past()->values[counter];
    // (A lower reading is an older one of that epoch: it counts nothing, and K stays.)
    if (value < kept) return 0;
    const uint64_t delta = value - kept;
    kept = value;
    // Stamped after this epoch's only used readings, when those read none below the floor of
    // the epoch before, that epoch goes on: they were a batch that only looked like a reset, an
    // older one of it. What this epoch counts from now on (once the epoch before is forgotten,
    // or its stamps pass its tail at a clock step) counts from here, not again from them.
    const Point& floor = past()->points[0];
    const std::optional<uint64_t> reads = ReadsOf(floor.counter);
    if (past()->last > last_ && ((epoch_ >> counter) & 1u) != 0 &&
        (!reads || *reads >= floor.value)) {
      values_.Values[std::string(kCounterNames[counter])] = value;
      given_ = true;
    }
    return delta;
  }
  const uint16_t bit = static_cast<uint16_t>(1u << counter);
  taken_ |= bit;
  const bool in_epoch = (epoch_ & bit) != 0;
  epoch_ |= bit;
  const bool since_jump = (since_jump_ & bit) != 0;
  since_jump_ |= bit;
  if (!in_epoch || uncounted_ || (wraps_ & bit) != 0) {
    // A reading kept from before the epoch began gives no delta; a wrap its count past the end,
    // but for the counter's first reading since the stamps jumped (a reset may hide behind a
    // jump, the other counters passing those kept meanwhile: the batch that jumped may not have
    // held this counter, the rest of its round coming later).
    uint64_t& kept = values_.Values[std::string(kCounterNames[counter])];
    uint64_t delta = 0;
    if (in_epoch && since_jump && !uncounted_ && value < kept) {
      delta = Narrow(counter) ? value + (uint64_t{1} << 32) - kept : value - kept;
    }
    kept = value;
    return delta;
  }
  // Within an epoch a later reading is never below an earlier one: a lower reading that did not
  // wrap is an older one, taken with the newer readings of its batch (the rest of a round whose
  // first half went back), and K stays; what the counter reads next counts from K, not again
  // from below it.
  uint64_t& kept = values_.Values[std::string(kCounterNames[counter])];
  if (value < kept) {
    if ((wrapped_ & bit) != 0) kept = value;
    return 0;
  }
  const uint64_t delta = value - kept;
  kept = value;
  return delta;
}

const PortReadings::Piece* PortReadings::PieceBefore() const {
  // Pieces closed in this epoch are not of an epoch before; of those that are, the last closed.
  if (!from_reset_ || !pieces_) return nullptr;
  const Piece* last = nullptr;
  for (const Piece& q : pieces_->closed) {
    if (q.old && q.counter != kNoCounter && (last == nullptr || q.at >= last->at)) last = &q;
  }
  return last;
}

int64_t PortReadings::ClockOf(const Piece& p) {
  // Closed at p.at, the local time since its last use and an interval on from its last stamp.
  return static_cast<int64_t>(p.tail + 1 - tsdbPublishInterval) - p.at;
}

bool PortReadings::ClockOfPieceBefore() const {
  // The piece closed at this one's start, and the one before it: the stamps came back to the
  // clock that one ran on (its last stamp less the local time it was closed at, which is its
  // last use or up to an interval or two after).
  const std::vector<Piece>& closed = pieces_->closed;
  if (closed.size() < 2) return false;
  const Piece& prior = closed[closed.size() - 2];
  if (prior.old || prior.counter != closed.back().counter) return false;
  const int64_t drift = Clock() - ClockOf(prior);
  return std::abs(drift) <= 2 * static_cast<int64_t>(tsdbPublishInterval);
}

void PortReadings::End() {
  if (past_round_) {
    past_round_ = false;
    return;
  }
  wraps_ = 0;
  const bool new_piece = new_piece_;
  new_piece_ = false;
  if (new_piece && pieces_) {
    pieces_->start = Largest(last_);
    // What the piece before saw after its last used is below this piece's first reading
    // (below its last used only where the counter wrapped between them). But where the stamps
    // went back to before its first, and not to the clock of the piece before it (a step ahead
    // that ended), the step may have been a restart with the clock behind whose counters soon
    // read more: what it sent unseen after its last used may read anything.
    if (!pieces_->closed.empty()) {
      Piece& before = pieces_->closed.back();
      if (!before.old && before.counter == pieces_->start.counter) {
        const bool behind = last_ < before.slo && !ClockOfPieceBefore();
        before.vtop = behind ? std::numeric_limits<uint64_t>::max() : pieces_->start.value;
      }
    }
  }
  if (!new_epoch_) return;
  new_epoch_ = false;
  points_[0] = Largest(last_, true);
  // A floor of another counter than the pieces': the first piece starts here all the same.
  if (const Point start = Largest(last_); start.counter != points_[0].counter) {
    if (!pieces_) pieces_ = std::make_unique<Memory>();
    pieces_->start = start;
  }
  // Pieces kept from before the first readings (its host's were dropped), not from before a
  // reset seen: the epoch may have gone on from them, and its floor reads no more than they do.
  // Where they read more than its first readings, it began at a reset while unseen, after them:
  // one of them all read more, or the last closed read more at its last (as Remember takes it).
  if (!from_reset_ && pieces_) {
    bool reset = false;
    for (const Piece& p : pieces_->closed) {
      const std::optional<uint64_t> now_reads = ReadsOf(p.counter);
      reset |= now_reads && *now_reads < p.vlo;
      if (p.counter == points_[0].counter) points_[0].value = std::min(points_[0].value, p.vlo);
    }
    if (const size_t i = LastClosed(pieces_->closed, true); i < pieces_->closed.size()) {
      const Piece& last = pieces_->closed[i];
      const std::optional<uint64_t> now_reads = ReadsOf(last.counter);
      reset |= now_reads && *now_reads < last.vhi;
    }
    from_reset_ = reset;
  }
}

size_t PortReadings::HeapBytes() const {
  // A Past, with its allocator's header.
  return values_.HeapBytes() + (past() != nullptr ? sizeof(Past) + 16 : 0) +
         (pieces_ ? sizeof(Memory) + 16 + pieces_->closed.capacity() * sizeof(Piece) + 16 : 0) +
         (pieces_ && pieces_->skipped.capacity() != 0
              ? pieces_->skipped.capacity() * sizeof(Piece) + 16
              : 0);
}

}  // namespace client::tsdb
