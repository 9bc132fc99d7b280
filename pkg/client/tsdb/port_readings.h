// The counter readings the OpenTSDB listener keeps of one port of a switch, and the rule that
// says whether the readings of a batch are newer than those kept: those that may be older are
// never used, so that no reading is counted twice nor taken for a base below the present one.
//
// A port's counters only rise, except at a reset (the switch restarted, or its counters were
// cleared), where they start again from about zero; its stamps (the switch's clock) only rise,
// except at a clock step. The readings between two resets are an epoch: within one, a later
// reading is never below an earlier one, whatever the stamps say. A batch may come late (a
// connection that lags its replacement, lines held and let go, a replay), at once or at any
// pace, on any connection.
//
// What it keeps, besides the last used readings (K, stamped L):
//   - pieces of what it saw, kept for kSeenMemory (24 h), at most kMaxPieces: a piece is a run of
//     used readings of one epoch whose stamps rose without a jump (of more than 2 min, or back,
//     or by less than local time by more than an interval: the clock may have gone back unseen),
//     as the range of their stamps and the range of one counter's values over them (the
//     in-octets where sent). A piece also holds what came after its last used readings and before
//     the next piece or reset was seen: stamps up to its `tail` (the local time it ran on for,
//     and an interval), values from its last up to the next piece's first (past the end and on
//     to it, where the counter wrapped between them; of an epoch before a reset, or of a piece
//     closed where the stamps went back to before its first but not to the clock of the piece
//     before it, which may have been a restart with the clock behind: any). A port
//     whose host's tables are dropped leaves its pieces for its return, as of an epoch before
//     (their tail up to its first batch back; where that batch reads below them, a reset while
//     away, the last one's up to the local time since it was used on and an interval, and its
//     epoch begun at a reset after them; where it reads above them, its epoch may have run on
//     unseen from the last one: a piece of that run, stamped from that batch to the local time
//     since and an interval, its values between theirs and that batch's, which tells the run's
//     batches from the present's should the clock have gone back while away; the last one is the
//     last closed of those last used, as the one begun where its counter wrapped). Beyond
//     kMaxPieces, two of the present epoch one after the other become one, else two of the
//     epochs before one after the other (but for the piece of the epoch before the last reset
//     and the one just closed), else the oldest goes (as of those a port leaves when more than
//     kMaxPieces). The current piece is the run since the last jump, from its first reading to
//     K. A port back after its host's readings were lost keeps apart the runs of the batches its
//     host's bound skipped (below: at most kMaxSkipped, each for kSeenMemory after it began);
//   - some points of the epoch: the largest reading of its first used batch (its floor: no
//     reading of the epoch taken after it is lower; of a counter far from its end where there is
//     one, and no higher than the pieces it was given from before), and of three used batches
//     since, about 30 s, 1-1.5 min and 1.5-6 min older than L (cleared at a jump of the stamps:
//     stamps tell the order of readings only within a piece). Any of them, (S, counter, v),
//     bounds the piece: a batch of it stamped S or later reads v or more of that counter;
//   - H, the highest stamp used (above L only after the clock went back);
//   - the highest reading of the current piece's counter in a batch skipped in the interval after
//     L, with its stamp: a batch stamped an interval or more after L that reads below it reads
//     below K (6: a reset hidden by the counters passing K while the switch was unseen);
//   - once a reset was seen, the epoch before it: its points (but those its counter wrapped past
//     since: they bound none of its later readings), its last used readings and stamp,
//     its clock (L less the local time it was used at), and `tail`, the latest stamp a batch of it
//     can carry (its H, plus the local time from its last use until the reset was seen, plus an
//     interval).
// Every memory that only a stamp of the switch's can renew ends within kMemory of local time
// once the switch no longer renews it, so one odd stamp never decides for long:
//   - L is confirmed by each batch stamped L or later; unconfirmed for an interval, the clock is
//     taken to have gone back for good, and batches stamped before L may be the present;
//   - H is confirmed by each batch stamped H or later; unconfirmed for kMemory, it is L again;
//   - the epoch before a reset is forgotten kMemory after the last batch of it was seen while L was
//     confirmed (or the reset, if none was); batches stamped before the present epoch began at a
//     reset are taken for a clock gone back no sooner than kMemory after the last of them seen
//     while L was confirmed, or reading below its floor however the clock stood (a batch of it from
//     before its first readings, sent on late: more may follow), nor one that goes on from the run
//     of those skipped so or while a relay went on (below): stamped within an interval of the last
//     of it, reading no less after it (a relay of an epoch between the pieces and the floor, or
//     before them, passes the floor and K in its time), and no batch is taken for a clock step
//     (back or ahead) with its counters rising within kMemory of one, of an epoch before a reset
//     (within a piece of it and not stamped as the present's next would be, or stamped before the
//     first readings back after a loss), that read more than the present epoch (by its 64-bit
//     counters: a 32-bit one of that epoch near its end reads as one that wrapped) while this reads
//     below what a piece of an epoch before last read (it began at a reset after that piece): a
//     relay of that epoch goes on.
// The pieces are not renewed by anything and never darken the present: a live batch of the
// present is stamped past them, or reads more than they hold.
// Readings are judged in this order (an interval is 30 s):
//   0. within a piece, or a run of batches skipped after a loss (stamped within it and its reading
//      of the piece's counter within its values, or its first reading of a rising counter stamped
//      up to the spread of a round (2 s) before it: a round split over two stamps replayed in one
//      batch; of the current piece, also below no point stamped no later): seen before, or older:
//      skipped, whatever the stamp says (a replay, a relay, a held batch); one stamped where the
//      present's next batch would be (L or later, not further on than local time allows) confirms L
//      all the same: the present's readings may read as those of an epoch before;
//   1. stamped at most `tail` of the epoch before the last reset (or, for kMemory after the present
//      epoch's first batch while it has used nothing since and that batch is stamped before the
//      last used of the epoch before, so that it may be an older batch of it, up to what that
//      epoch's clock says now and an interval: that epoch may go on), none below its floor, and
//      consistent with its points stamped no later: possibly of that epoch (unless the clock
//      stepped at the reset, by more than two intervals, and this batch keeps the present epoch's
//      clock). Those an interval after its last used, stamped before the present epoch began, with
//      none below its last used readings and one above (or flat, stamped by that epoch's clock
//      while the present's is another: the port idle, that epoch going on), are newer readings of
//      that epoch: used against those, unless one rises from them faster than the port counts
//      (below; they count what the reset would otherwise cost; flat, nothing, and it is not
//      forgotten meanwhile; a lower reading counts nothing and leaves its kept one; without the
//      counter of its floor, which alone tells, only as the rest of a round
//      whose batch with it was so used a second or two before). So are those stamped after it began
//      while the present epoch has used nothing since its first batch, and that batch may be an
//      older one of the epoch before (stamped before its last used, or under another clock, or
//      reading no more than its last used and none below its floor): the epoch before goes on, and
//      the reset was a batch that only looked like one (a round stamped ahead and held); each such
//      use lets it carry stamps up to kMemory past it and, where that first batch reads none below
//      its floor, gives K as well (what this epoch counts later, once the epoch before is forgotten
//      or its tail passed, counts on from there). But for those within a closed piece other than
//      its last (of an epoch before it, or another run of it: seen before, its clock having gone
//      back to their stamps), skipped, renewing nothing. The others are skipped; those that read
//      more than a point of that epoch stamped no later (a clock gone back), or come while L is
//      unconfirmed, renew nothing;
//   2. stamped L, or a second or two after it with counters not taken at L: the same round (a
//      round may come in several batches, or connections, or under stamps a second apart): the
//      counters not taken at L are used, the others skipped;
//   3. stamped within an interval after L: skipped (the 30-s rule), but for counters not taken
//      at L a second or two short of it (so a round stamped over two seconds is used whole);
//   4. without the counter the pieces are of (which alone tells a batch seen before), stamped
//      before L or within a piece's stamps up to its tail, or without a closed piece's counter
//      (of another than the current one's: the first readings back after a loss lacked the one
//      of the pieces left) within its stamps up to its tail (of those a port left at a loss, but
//      for stamps at or after its first readings back while this epoch reads their counter no
//      lower than they did), or without the counter of a run of batches skipped after a loss
//      within its stamps: skipped (the rest of its round is used with its first batch, 2);
//   5. stamped before L: when none is below K and one is above, the clock went back while the
//      counters rose: used at once, exact (unless stamped before the epoch began at a reset while
//      L is confirmed, or within kMemory of one such that came while it was, or going on from
//      the last such (the same run, above): possibly of the epoch before, or of one between,
//      sent on by a relay or a held connection after the switch went silent; or
//      stamped anywhere before L while a relay of an epoch before goes on (a batch of it that
//      read more than the present came within kMemory): one of its batches stamped a step ahead
//      once reads so; or
//      reading more than the last reading of a piece of an epoch before a reset that the present
//      reads below, stamped after it by no more than the local time from its close to the floor
//      (by the present clock) and an interval: what that epoch may have sent unseen before its
//      reset, relayed late (where the first readings back after a loss lacked the pieces'
//      counter, their tails tell nothing of it); or
//      stamped between two pieces of an epoch before a reset, the first closed where its stamps
//      jumped ahead to the second (its values reaching that one's first), by the clock of the first
//      more than an interval late, and reading between them: a batch of that epoch's run between
//      them, split by a relay's stamps out of order; or
//      stamped after a piece closed at a jump of the stamps, up to its tail (which the pieces
//      after it all began past), by its clock more than an interval late, reading more than the
//      piece after it began with: a held batch of its run, the jump having hidden a reset); a
//      wrap then counts nothing (as well a restart with the clock behind, once another counter
//      passed K). When none is above or below (flat), used once L is unconfirmed, else skipped.
//      When one is below: a reset (used at once) when it is below a point of the current piece
//      stamped no later, or below the floor once L is unconfirmed (a restart with the clock
//      behind; but of an epoch begun at a reset, seen or while away, one stamped between the
//      epoch before (its last readings seen: what a port back after a loss may have sent unseen may
//      hide its reset anywhere) and the floor is of this epoch, held or replayed (where the clock
//      went back at that reset, the epoch before stamped past the floor: stamped before the floor
//      by no more than the local time from the last use of the epoch before to the floor and an
//      interval; and where none of the epochs before is stamped before the floor and one after it,
//      stamped anywhere before the floor); so is one below the floor of the epoch before the last
//      reset, stamped between the epoch before that one and that floor (or, where none of the
//      epochs before that one is stamped before that floor and one after it, anywhere before it),
//      of that epoch; and of an epoch begun at a reset, seen or while away (after a loss, its floor
//      below the last reading of a piece left), one below a point only once L is unconfirmed: while
//      the clock confirms L it may be a batch held over a clear soon after that reset, which the
//      readings used since hid by rising past K, or one of a relay from before a short clock step
//      back, stamped after the floor); otherwise skipped (older readings);
//   6. stamped an interval or more after L: one below the floor and stamped before it, of an epoch
//      begun at a reset, between the epoch before and the floor (the clock gone back past the floor
//      since, the epoch going on: a batch of it from before its floor, skipped then and replayed,
//      as well as a reset on the present clock), is skipped, renewing nothing, but where the
//      floor's counter wrapped since. Otherwise, when stamped at most H with none above K (from
//      before a clock step back that was followed, or the present after one), used when flat, used
//      as a reset when one is below the floor (unless, of an epoch begun at a reset, stamped
//      between the epoch before and the floor and further on than the local time since L was used
//      and an interval allow: of this epoch, held over the step, renewing nothing), else skipped. A
//      reading below K, not below the floor (or below a floor whose counter wrapped since), stamped
//      that far on, is a round stamped ahead that comes late: skipped; so is one not that far on
//      but more than an interval late by the present clock, while K was given by the epoch before
//      going on (1: from readings stamped after L), a batch of that run replayed or held once that
//      epoch is forgotten (a reset is followed once its stamps come by the clock, or its readings
//      pass K), renewing nothing; so is one that far on with none below K at the very local second
//      this epoch's first readings were used (two batches at once, a relay out of order: as well
//      one of an epoch before a restart with the clock set back, unseen, as a clock stepped ahead;
//      the next batch counts it all), one that far on with none below K nor below the floor of the
//      epoch before the last reset, while that epoch is remembered, the clock kept its time at the
//      reset and K is below that floor (a round of that epoch held and let go a step ahead), one
//      with none below K while a relay of an epoch before goes on (5), reading no less than the
//      first reading of a piece of it that K is below the last of, or without that piece's counter
//      (one of its batches stamped a step ahead once), one with none below K reading more than the
//      last reading of a piece of an epoch before a reset that K is below, stamped after it within
//      what that epoch may have sent unseen (5), while the stamps ran on without a jump since the
//      floor (one of its batches from before its reset, by its clock, relayed late while the
//      present's clock is behind it), one with none below K while L is confirmed, of an epoch begun
//      at the first readings back after a loss that were stamped before all the pieces left and
//      read above them, and above their run still (as well a batch of the epoch those are of,
//      relayed or held, those readings being of a restart while away with the clock set back, as a
//      clock stepped ahead: followed once L is no longer confirmed, but where it comes more than an
//      interval late by the clock of a piece left, stamped no later than what that piece's epoch
//      may have sent before the first readings back: sent on late, not the present's own on a clock
//      set right), one with none below K stamped within the run a port back after a loss left (up
//      to its tail) and reading above it, unless this epoch began within it reading above it, or
//      began at no reset and may be that run going on (4) (a batch of that run sent on late, a
//      reset having hidden between it and the readings back; a clock stepped ahead there is
//      followed once its stamps pass that tail), and one below the floor, when the clock stepped
//      back at or since the reset the epoch began at and the epoch went on from its first batch,
//      stamped after the last used of the epoch before and up to its `tail` (once it is forgotten,
//      by its piece closed at the reset: its last stamp, tail and clock) (a batch of this epoch
//      from before its floor, by the clock before the step), and one below the floor while the
//      epoch of the readings lost before this epoch's first is remembered, where those first
//      readings read below the last of a piece left whose 64-bit counter was past half its range
//      (of a wrap while away as well as of a reset: a batch of that epoch from while they were
//      lost, stamped a step ahead); these renew nothing. Otherwise used, and a reading below K (or
//      below a batch skipped in the interval after L) is a reset (with the clock right); a wrap
//      stamped that far on may be a reset as well, and counts nothing. Stamped that far on and
//      after `tail` of the epoch before the last reset, while the present epoch keeps that epoch's
//      clock, and reading as it did (none below its floor, no 64-bit one above its last used): a
//      round of it stamped ahead that comes late, skipped, renewing nothing (judged before 2).
// The speed a port was seen to count at bounds what the present can read (its fastest rise over a
// piece, per second of its stamps, over the local time since L was used and an interval):
//   - readings taken for a reset (5, 6) within kMemory of L's use whose current piece's counter
//     reads more than four times that could have counted from zero are no reset, but an older
//     reading (a round held, stamped ahead, and let go): skipped, renewing nothing;
//   - used readings that rise from K past the first reading of a closed piece (K below it) by
//     more than four times that, or, stamped off the clock of L (before it, or further on than
//     the local time since allows), by more than one and a half times that, may be of that
//     piece's epoch (relayed, held): their delta against K would count two epochs at once, or
//     again what the piece counted; so may those stamped off the clock of L that rise by more
//     than one and a half times that in an epoch begun at a reset (seen, or while away): an epoch
//     may have run unseen between. They are used, counting nothing (told as skipped);
//   - readings of the epoch before the last reset going on (1) that rise from its last used by
//     more than one and a half times that over the stamps since (and a round's spread) are not
//     of it (the present, its clock gone back into that epoch's stamps): skipped, renewing
//     nothing.
// A counter below K by more than half its range (a 32-bit one: ifInErrors, ifOutErrors,
// ifInDiscards, ifOutDiscards; or a 64-bit one near its end) wrapped when a 64-bit counter of the
// batch rises and none is below otherwise: its delta is the way past the end (against the epoch
// before a reset: nothing; nor in the counter's first reading since the stamps jumped, the batch
// that jumped lacking it: a reset may hide behind a jump, the other counters passing those kept
// meanwhile; nor while the current piece's counter reads no more than a reset since L was used
// could have counted at one and a half times the port's fastest rise; nor, as the listener judges
// it, in the first readings used after a new connection of the switch started: a switch restarts
// on a new connection, and its 64-bit counters may pass those kept in its silence). Otherwise it
// is below. A 32-bit counter above K by more than half its range is an older reading of one that
// wrapped since: below.
// Used readings give K - previous for each counter (0 where a reading went down, is new, or is
// the first of its counter since a reset; one that went down, but for a wrap, leaves K as it was:
// the rest of a round whose first half was taken for a clock gone back may read below what another
// round gave), and a reading below K begins an epoch. So, provided
// counters rise within an epoch:
//   - a batch seen before is never used again, however late it comes: it lies within its piece
//     (one seen and skipped, within its piece's tail, or of an epoch from before its floor, told
//     by the floor and the piece of the epoch before); one never seen that is older than those
//     used lies within a piece too when it comes from its run, or is told by the points, the
//     floor and the epoch before a reset while they hold;
//   - a clock that steps back with its counters rising is followed at its first batch (5), one
//     that steps ahead at its first batch an interval on (6), each with every reading counted;
//   - a restart or a clear with the clock right is taken at the port's first batch an interval
//     after L (6), with the clock behind at its first batch below a point stamped before it, or
//     below the floor an interval after L was last confirmed (5; in an epoch begun at a reset,
//     seen or while away, an interval after L was last confirmed in either case): it costs the
//     interval it falls in, and an old connection's batches of the epoch before it are counted
//     still (1).
// What it cannot tell apart it skips, at a cost rather than a count twice: a restart with the clock
// behind whose readings are not below the floor (a port first seen near zero) is followed once its
// stamps pass L by an interval; a reset with the clock stepped ahead at once, whose readings are
// not below the floor, once its readings pass K (below it, soon after first readings back after a
// loss that read below pieces left near their counter's end, once the epoch of the readings lost is
// forgotten); a clock stepped ahead whose readings pass the last of a piece of an epoch before a
// reset, stamped within what that epoch may have sent unseen, once its stamps pass that; a second
// restart with the clock behind, before the floor of an epoch begun at one, once its stamps pass
// that floor (so does a clock stepped back to just after the last batch of a run sent on from
// before that floor, reading past it, or there while a relay of an epoch before goes on); a reset
// stamped more than an interval late by the present clock while K was given by the epoch before
// going on, once its stamps come by that clock or its readings pass K; a reset on a clock gone back
// past the floor, stamped between the epoch before and the floor, once its readings or its stamps
// pass the floor; a clock stepped back soon
// after a reset, its readings past the last of a piece of the epoch before and stamped within what
// that epoch may have sent unseen, once its stamps pass L; a clock stepped ahead into the stamps a
// port's epoch may have sent unseen while its readings were lost, once its stamps pass them (the
// local time it came back at, and an interval) (so is a clock set right after first readings back
// stamped before the pieces left); a reset whose first readings read more than four times the
// port's fastest speed could have counted since L was used, once its readings pass K or kMemory has
// passed since; a rise past the first reading of a closed piece faster than the port was seen to
// count (traffic surging as the counters of an epoch since a reset reach those of one before) costs
// the interval it falls in.
// A reset before the port was first seen is not assumed: readings stamped earlier than its first
// and higher are taken for a clock that went back. After its host's readings were lost, a port's
// first readings are used only when stamped after its host's bound (First) and outside the pieces
// it left (without the counter of one, stamped outside its stamps up to its tail; nor, stamped
// after the last of one and before the first of the next, which began below where that one ended (a
// reset between them), reading below that first: a batch of the later one's epoch from before its
// first used readings, replayed or held; a reset while away whose clock, set back, stamps its
// readings there is taken once its stamps pass that first; nor, stamped between two it left, one
// seen after the other, the later reading no less than the earlier ended at, reading between them:
// a batch of that run, sent on late), and anything stamped before them is skipped for kMemory
// after. Those skipped by the host's bound make runs of their own (Skipped: readings seen, of
// whatever epoch, nothing past them; each of batches an interval or less apart, stamps and the
// pieces' counter rising together, in whatever order they came; at most kMaxSkipped, a run of a
// single batch giving way), so that, replayed once the port's readings are used again (a second
// restart, its clock further behind), they are not taken for new. Until 2 * kMemory after its
// host's return (the listener's part), they are used only with the counter of a piece it left,
// which alone tells them from those seen and whether it reset while away: a batch without it (the
// other half of a split round) waits for one with it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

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
    kPast,        // newer readings of the epoch before the last reset: used against its own
  };
  struct Judgement {
    Verdict verdict = Verdict::kUse;
    bool reset = false;      // used readings that begin an epoch
    bool back = false;       // used readings stamped before the last used
    bool past = false;       // possibly of the epoch before the last reset
    bool seen = false;       // within readings seen before: renews no memory
    uint16_t wraps = 0;      // used 32-bit counters that wrapped, a bit each
    uint16_t uncounted = 0;  // of the wraps, those that give no delta (they may be a reset)
    // Stamped before the epoch began at a reset, while L is confirmed or reading below its floor.
    bool before = false;
    // Of an epoch before a reset (within a piece of it, stamped before L or further on than
    // the local time since allows; or stamped before the first readings back after a loss) and
    // reading more than this epoch, begun at a reset after such a piece (it reads below that
    // piece's last used): more of it may be sent on.
    bool old = false;
    // Used, counting nothing: its delta might be of two epochs, or count again what a piece
    // counted (Recounts).
    bool recount = false;
    // Within a piece, yet stamped where the present's next batch would be: skipped, it confirms L
    // as the present's would (a batch of the present may read as one of an epoch before).
    bool next = false;
    // Stamped before the epoch began at a reset, skipped below its floor, or while a relay of an
    // epoch before went on, or going on from the last batch so (RunBeforeFloor): the run goes on
    // from it.
    bool run = false;
  };
  // ifInErrors, ifOutErrors, ifInDiscards and ifOutDiscards count in 32 bits: their bits.
  static constexpr uint16_t kNarrowCounters = 0xf0;
  // Every counter's bit.
  static constexpr uint16_t kAllWraps = 0xffff;
  // Local time, in seconds.
  using Seconds = int64_t;
  // How long a memory that only the switch's stamps renew outlives its last renewal.
  static constexpr Seconds kMemory = 4 * static_cast<Seconds>(tsdbPublishInterval);
  // How long the pieces of readings seen (Piece) are kept, and how many of them at most.
  static constexpr Seconds kSeenMemory = 24 * 3600;
  static constexpr size_t kMaxPieces = 6;

  // A run of used readings of one epoch whose stamps rose without a jump: its stamps, and the
  // values of one counter over it. Readings stamped within a piece whose reading of that counter
  // lies within its values are readings seen before, or older ones: never taken for new.
  struct Piece {
    uint64_t slo = 0, shi = 0, vlo = 0, vhi = 0;
    // Readings stamped after it, up to `tail`, with values up to `vtop`, are of it too: those it
    // skipped in the interval after its last used, or (of an epoch before a reset) any it may
    // have sent that were not seen.
    uint64_t tail = 0, vtop = 0;
    int32_t at = 0;  // when it was closed, in local seconds since the listener started
    uint8_t counter = kNoCounter;
    bool old = false;  // of an epoch before a reset
    // Of readings that may have been, not of readings seen (the run a port's epoch may have had
    // while its readings were lost): its values over its stamps are no speed the port counted at.
    bool bound = false;
    // Of a run of batches skipped while the port's host's readings were lost (Skipped): readings
    // seen, of any epoch, its stamps and values holding nothing past them.
    bool skipped = false;
  };

  PortReadings() = default;
  PortReadings(PortReadings&&) noexcept = default;
  PortReadings& operator=(PortReadings&&) noexcept = default;

  // For a port without readings kept: its first are used, unless stamped at or before `lost`
  // (its host's bound on the stamps of readings from before they were lost; 0: none lost).
  static Judgement First(uint64_t stamp, uint64_t lost);
  // How readings stamped `stamp` are used at local time `now` (`readings` in any order, each
  // counter once: the first of the batch).
  Judgement Judge(uint64_t stamp, std::span<const CounterReading> readings, Seconds now) const;
  // A batch judged `j` that is not used (kOlder, kInInterval, or kSameRound with nothing left to
  // take) still tells what the switch's clock says: the memories it renews are renewed. One
  // skipped in the interval after L bounds the later ones by its readings.
  void Seen(uint64_t stamp, const Judgement& j, Seconds now,
            std::span<const CounterReading> readings);

  // What it saw, as of an epoch before a reset: pieces that a port whose readings are dropped
  // gives to its next PortReadings (Remember), so that a replay of them is not taken for new.
  std::vector<Piece> SeenPieces() const;
  // For a port without readings kept: the pieces its readings before held, their epoch having
  // run on unseen until `back` (the stamp of its `readings` now; 0: unknown), or, where those
  // read below them, until a reset at most local time `now`.
  void Remember(std::vector<Piece> pieces, uint64_t back, std::span<const CounterReading> readings,
                Seconds now);
  // For a port without readings kept, its host's lost: a batch stamped `stamp` skipped as possibly
  // from before the loss joins the pieces its readings left (`pieces`), so that, replayed once the
  // port's readings are used again, it is not taken for new. Such batches make runs of their own
  // (`skipped`), by the counter of the pieces left: one that no piece holds grows a run it goes on
  // from or that goes on from it (an interval or less apart, stamps and that counter rising
  // together; two that come to meet become one), or begins one; past kMaxSkipped runs, one of a
  // single batch gives way (the one begun earliest), or else the new one; a run goes kSeenMemory
  // after it began. Returns whether `pieces` changed.
  static bool Skipped(std::vector<Piece>& pieces, uint64_t stamp,
                      std::span<const CounterReading> readings, Seconds now);
  static constexpr size_t kMaxSkipped = 4;

  // Takes readings of a batch stamped `stamp` judged `j` (kUse, kSameRound or kPast) at local
  // time `now`: Begin, then Take for the batch's readings in order, then End. `after_loss`: these
  // are the port's first readings after its host's were lost.
  void Begin(uint64_t stamp, const Judgement& j, Seconds now, bool after_loss = false);
  // Whether the counter was taken at the same stamp before this batch (for kSameRound).
  bool Taken(uint8_t counter) const { return !past_round_ && ((round_ >> counter) & 1u); }
  // Stores the value and returns its delta: value - kept, or 0 when lower or not kept. For
  // kPast, against the epoch before the last reset (0, and nothing stored, for a counter it
  // did not keep).
  uint64_t Take(uint8_t counter, uint64_t value);
  void End();

  const counters::CounterSet& values() const { return values_; }
  std::optional<uint64_t> Kept(uint8_t counter) const;
  bool used() const { return used_; }
  uint64_t last() const { return last_; }
  uint64_t high() const { return high_; }
  // The local time the readings stamped last() were used at.
  Seconds usedAt() const { return used_at_; }
  // The heap bytes it holds beyond its own size, as a table bounded in bytes counts them.
  size_t HeapBytes() const;
  // What one reading of a counter not kept yet adds to HeapBytes.
  static size_t CounterBytes(uint8_t counter) {
    return counters::CounterSet::CounterBytes(kCounterNames[counter]);
  }

 private:
  // Local times are kept as seconds since the listener started.
  using Local = int32_t;
  struct Point {
    uint64_t stamp = 0;
    uint64_t value = 0;
    uint8_t counter = kNoCounter;  // none: no point
  };
  // Points of an epoch: its first (its floor), then the three kept since (oldest to newest of
  // them: 1.5-6 min, 1-1.5 min and about 30 s before the last used).
  using Points = std::array<Point, 4>;
  // The epoch before the last reset seen.
  struct Past {
    uint64_t tail = 0;
    uint64_t last = 0;          // the stamp of its last used readings
    uint64_t slo = 0, shi = 0;  // the stamps of its last piece
    int64_t offset = 0;  // its clock: the stamp of its last used readings less their local time
    std::array<Point, 5> points;                          // its own, and its last used reading
    std::array<uint64_t, kCounterNames.size()> values{};  // its last used readings
    uint16_t kept = 0;                                    // the counters of `values`
    Local until = 0;                                      // forgotten from then on
    bool unknown = false;  // lost readings: anything up to `tail` may be of it
  };
  // How readings stand against kept ones (`kept_of(counter)`: none for a counter not kept).
  struct Rise {
    bool above = false, below = false;
    uint16_t wraps = 0;  // counters that wrapped, taken as above
  };
  template <typename K>
  static Rise Against(std::span<const CounterReading> readings, K kept_of);
  Judgement JudgeAgainst(uint64_t stamp, std::span<const CounterReading> readings, Seconds now,
                         bool above, bool below, bool wrapped) const;
  // Whether readings stamped `stamp` are consistent with every point stamped no later.
  template <typename P>
  static bool Consistent(const P& points, uint64_t stamp, std::span<const CounterReading> r);
  // Whether the readings lack the counter (kNoCounter: none lacked).
  static bool Lacks(std::span<const CounterReading> r, uint8_t counter);
  // The reading of a counter in readings (each counter once); none for kNoCounter.
  static const CounterReading* ReadingOf(std::span<const CounterReading> r, uint8_t counter);
  // Whether a reading is below the point, whatever its stamp.
  static bool Below(const Point& p, std::span<const CounterReading> r);
  // Whether readings stamped `stamp` read more than a point of the epoch before the last reset
  // stamped no earlier, within its last piece: not of that epoch.
  static bool AboveLater(const Past& past, uint64_t stamp, std::span<const CounterReading> r);
  // Whether readings read as those of the epoch before the last reset: none below its floor (whose
  // counter they hold), no 64-bit one above its last used.
  static bool Of(const Past& past, std::span<const CounterReading> r);
  // Whether the readings of this epoch's first used batch may be older readings of the epoch
  // before the last reset (a batch that only looked like a reset).
  bool OlderOf(const Past& past) const;
  // The largest reading kept, stamped `stamp` (`floor`: for the floor of an epoch).
  Point Largest(uint64_t stamp, bool floor = false) const;
  // Whether `stamp` is further on from L than the local time since L was used and an interval
  // allow: not by the clock that stamped L.
  bool Ahead(uint64_t stamp, Seconds now) const;
  // Whether this epoch keeps the clock of the epoch before the last reset (within an interval).
  bool KeptClock(const Past& past) const;
  // This epoch's kept reading of the counter, where taken in this epoch.
  std::optional<uint64_t> ReadsOf(uint8_t counter) const;
  // This epoch's clock: L less the local time it was used at.
  int64_t Clock() const;
  // Whether the switch still sends stamps at or after L (one seen within an interval): its
  // clock is not behind them.
  bool Confirmed(Seconds now) const;
  // H, or L once no batch stamped H or later was seen for kMemory.
  uint64_t HighAt(Seconds now) const;
  const Past* PastAt(Seconds now) const;
  static Local ToLocal(Seconds s);
  // The pieces closed: of this epoch before a jump of the stamps, and of the epochs before.
  struct Pieces {
    std::vector<Piece> closed;
    Point start;  // the first reading of the current piece, when not the epoch's first (its floor)
    // Until then, readings stamped before the epoch began at a reset are not taken for a clock
    // gone back: some came while the last used stamp was confirmed (a relay, a held connection).
    Local before_until = 0;
    // Until then, readings that rise are not taken for a clock step: a relay of an epoch before
    // goes on (Relayed).
    Local relay_until = 0;
    // The stamp of the last batch of the run stamped before the floor (skipped below the floor,
    // or while a relay went on (Relayed), or going on from the last), and its reading of the
    // floor's counter: until `run_until` (kMemory after it came), one stamped within an interval
    // of it (reading no less, when stamped after it) is of that run (a relay of an epoch between,
    // or of one before), above the floor and K too.
    Local run_until = 0;
    uint64_t before_stamp = 0, before_value = 0;
  };
  // The points of the current piece.
  std::span<const Point> PiecePoints() const;
  // The first reading of the current piece (the floor, when it is the epoch's first piece).
  const Point& PieceStart() const;
  // The current piece's counter, its reading in a batch and the one kept: none unless both are.
  struct PieceReading {
    uint8_t counter;
    uint64_t value, kept;
  };
  std::optional<PieceReading> ReadingOfPiece(std::span<const CounterReading> readings) const;
  // Of pieces (some, with `skip_bound`, not of the run a port back after a loss left), the index
  // of the last closed: of those closed at the same second, the later in order (they are kept in
  // the order closed). pieces.size() when none.
  static size_t LastClosed(std::span<const Piece> pieces, bool skip_bound);
  // The piece now being added to: from its first reading to the last used.
  Piece Current() const;
  // Whether readings stamped `stamp` are within the piece (up to its tail).
  static bool Within(const Piece& p, uint64_t stamp, std::span<const CounterReading> r);
  // Whether readings are within a closed piece other than the last one of the epoch before the
  // last reset: seen before, or older, whatever that epoch's own memory says.
  bool WithinOther(const Past& past, uint64_t stamp, std::span<const CounterReading> r) const;
  // Whether readings stamped `stamp` are within the stamps of the run a port back after a loss
  // left (Remember; up to its tail) and read its counter above its values, this epoch being no
  // run of it (begun within it reading above it, or at no reset reading no lower than it).
  bool AboveRun(uint64_t stamp, std::span<const CounterReading> r) const;
  // Whether readings are within a piece (`old`, where given: within one of an epoch before a
  // reset, not of this epoch's).
  bool Inside(uint64_t stamp, std::span<const CounterReading> r, Seconds now,
              bool* old = nullptr) const;
  // Whether readings stamped `stamp` lack the counter of a run of batches skipped while the host's
  // readings were lost, stamped within it (at `now`, kSeenMemory after it began, none is).
  bool WithoutSkipped(uint64_t stamp, std::span<const CounterReading> r, Seconds now) const;
  // Whether batches of an epoch before the reset this one began at may still be sent on (a
  // relay, a held connection): one that read more than this epoch came within kMemory
  // (Judgement::old).
  bool Relayed(Seconds now) const;
  // Whether readings stamped `stamp` go on from the last batch of the run stamped before this
  // epoch's floor (Pieces::before_stamp, within kMemory of it: within an interval of its stamp,
  // reading no less of the floor's counter when stamped after it, anything when before): of the
  // same run.
  bool RunBeforeFloor(uint64_t stamp, std::span<const CounterReading> readings, Seconds now) const;
  // Whether this epoch may have begun at a reset: one seen, or while away (begun after a loss, its
  // floor, no higher than the pieces its port left, reads below the last reading of one).
  bool AfterReset() const;
  // Whether readings stamped `stamp` read more than the last reading of a piece of an epoch before
  // a reset that this epoch reads below, stamped after it within what that epoch may have sent
  // unseen: up to the local time from the piece's close to this epoch's floor (by the present
  // clock), and an interval.
  bool RanOn(uint64_t stamp, std::span<const CounterReading> readings) const;
  // The latest stamp the epoch of a piece of an epoch before a reset may have sent: its last, the
  // local time from its close to this epoch's floor (by the present clock), and an interval.
  uint64_t RanTo(const Piece& q) const;
  // Whether readings stamped `stamp` lie between two pieces of an epoch before a reset, the
  // first closed where its stamps jumped ahead to the second, more than an interval late by the
  // first's clock, reading between them.
  bool BetweenPieces(uint64_t stamp, std::span<const CounterReading> readings, Seconds now) const;
  // Whether this epoch began at the first readings back after a loss, stamped before all the
  // pieces left and reading above them (their run, Remember), and reads above that run still.
  bool RanBack() const;
  // Whether readings stamped `stamp`, after a piece a loss left (not the run of RanBack) and no
  // later than what its epoch may have sent before the first readings back (RanTo), come more
  // than an interval late by that piece's clock.
  bool LateByPiecesLeft(uint64_t stamp, Seconds now) const;
  // For a port back after its readings were dropped: whether readings stamped `stamp` lie
  // between two pieces it left with a reset between them, below the later's first reading.
  bool BeforeEpochBack(uint64_t stamp, std::span<const CounterReading> r) const;
  // For a port back after its readings were dropped: whether readings stamped `stamp` lie between
  // two pieces it left, one seen after the other (the later reading no less than the earlier ended
  // at), reading between them.
  bool BetweenLeft(uint64_t stamp, std::span<const CounterReading> r) const;
  // Whether readings read more than this epoch's kept ones, and none less (by the 64-bit counters),
  // while this epoch reads below the last used reading of a piece of an epoch before a reset (it
  // began after).
  bool ReadsMore(std::span<const CounterReading> readings) const;
  // Whether the counter rising by `rise` since the last used readings is more than `slack` times
  // as fast as it was ever seen to rise (in a piece) allows, over the local time since and an
  // interval; not when never seen rising.
  bool Faster(uint8_t counter, uint64_t rise, Seconds now, double slack) const;
  // The same over `span` seconds.
  bool FasterOver(uint8_t counter, uint64_t rise, double span, double slack) const;
  // The counter's fastest rise over a piece, per second of its stamps; 0 when never seen rising.
  double FastestRise(uint8_t counter) const;
  // Whether readings stamped `stamp`, after the last used of the epoch before, rise from that
  // epoch's readings more than kOffClockSlack times as fast as a counter was ever seen to rise
  // (in a piece), over the stamps since: not of that epoch going on.
  bool RisesPast(const Past& past, uint64_t stamp, std::span<const CounterReading> readings) const;
  // Whether readings below K read more of the current piece's counter than a reset since the last
  // used readings could have counted from zero (Faster, kRiseSlack), within kMemory of their use.
  bool Unfresh(std::span<const CounterReading> readings, Seconds now) const;
  // Whether readings stamped `stamp` that rise from K past the first reading of a closed piece
  // (K below it) rise Faster than the present could: more than kRiseSlack times its fastest
  // rise, or, stamped off the present clock (before L, or Ahead), more than kOffClockSlack times
  // it. They may be of that piece's epoch: their delta against K would count two epochs at once,
  // or again what that piece counted. So may readings stamped off the present clock, in an epoch
  // begun at a reset, whose current piece's counter rises from K that fast: of an epoch between.
  bool Recounts(uint64_t stamp, std::span<const CounterReading> readings, Seconds now) const;
  // kOlder for readings Inside.
  std::optional<Judgement> Seen(uint64_t stamp, std::span<const CounterReading> readings,
                                Seconds now) const;
  // Whether the last used stamp, beginning a piece where the stamps went back, is on the clock
  // of the piece before the one it closed (a clock step ahead that ended).
  bool ClockOfPieceBefore() const;
  // The clock a piece of this epoch ran on when it was closed at a jump of the stamps: its last
  // used stamp less the local time it was used at.
  static int64_t ClockOf(const Piece& p);
  // Of an epoch begun at a reset (seen, or while away), the piece of the epoch before it: the one
  // closed at that reset, or the last one a port whose readings were dropped left.
  const Piece* PieceBefore() const;
  // Closes the current piece (at a jump of the stamps, or a reset).
  void Close(Seconds now, bool reset = false, uint64_t tail = 0);
  static bool Narrow(uint8_t counter) { return ((kNarrowCounters >> counter) & 1u) != 0; }

  struct Memory : Pieces {
    std::unique_ptr<Past> past;
    // The runs of batches skipped while the host's readings were lost (Skipped), apart from the
    // pieces: they tell only what was seen (0 and 4), of whatever epoch.
    std::vector<Piece> skipped;
  };
  Past* past() const { return pieces_ ? pieces_->past.get() : nullptr; }
  std::unique_ptr<Past>& pastSlot() {
    if (!pieces_) pieces_ = std::make_unique<Memory>();
    return pieces_->past;
  }

  counters::CounterSet values_;
  // The pieces closed and the epoch before the last reset, made when first needed.
  std::unique_ptr<Memory> pieces_;
  uint64_t last_ = 0, high_ = 0;
  Points points_;
  Local used_at_ = 0;   // when the readings stamped last_ were used
  Local seen_at_ = 0;   // when a batch stamped last_ or later was last seen
  Local high_at_ = 0;   // when a batch stamped high_ or later was last seen
  uint16_t taken_ = 0;  // counters taken at last_
  uint16_t round_ = 0;  // of them, those taken before the batch now being taken
  uint16_t epoch_ = 0;  // counters taken since the epoch began
  uint16_t wraps_ = 0;  // 32-bit counters of the batch being taken that wrapped
  // The highest reading of the current piece's counter in a batch skipped in the interval after
  // L, stamped `seen_after_` seconds after it (0: none): a batch stamped no earlier reads no less.
  uint64_t seen_value_ = 0;
  uint8_t seen_after_ = 0;
  uint16_t wrapped_ = 0;  // counters of the batch being taken that wrapped, counted or not
  uint16_t since_jump_ = 0;  // counters taken since the stamps last jumped (or the epoch began)
  // Flags, in a byte: a port's memory stays within the bytes its table is budgeted for.
  bool used_ : 1 = false;
  bool new_epoch_ : 1 = false;      // its first point is set at End
  bool from_reset_ : 1 = false;     // the epoch began at a reset seen
  bool past_round_ : 1 = false;     // the batch being taken is of the epoch before the last reset
  bool new_piece_ : 1 = false;      // the batch being taken begins a piece: its start is set at End
  bool floor_wrapped_ : 1 = false;  // the floor's counter wrapped since the epoch began
  bool given_ : 1 = false;  // K was given by the epoch before going on, stamped after L (Take)
  bool uncounted_ : 1 = false;  // the batch being taken counts nothing
};

}  // namespace client::tsdb
