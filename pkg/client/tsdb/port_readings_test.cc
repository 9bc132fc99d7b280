#include "pkg/client/tsdb/port_readings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace client::tsdb {
namespace {

using Verdict = PortReadings::Verdict;
constexpr uint8_t kIn = 0, kOut = 1;  // ifHCInOctets, ifHCOutOctets

TEST(CounterIndexTest, NamesAndOthers) {
  EXPECT_EQ(CounterIndex("ifHCInOctets"), 0);
  EXPECT_EQ(CounterIndex("ifHCOutMulticastPkts"), 11);
  EXPECT_EQ(CounterIndex("ifInOctets"), kNoCounter);
}

// One batch of a port: its stamp, in- and out-octets (none: not in the batch), the local time it
// is taken at, and what is wanted of it.
struct Step {
  uint64_t stamp;
  std::optional<uint64_t> in, out;
  int64_t local;
  Verdict want;
  std::vector<uint64_t> deltas = {};  // of the readings taken, in order
  bool reset = false, back = false;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  uint64_t lost = 0;  // the port's host lost its readings after this stamp
  // Before this step (0: none) the port's readings are dropped: the next ones remember what
  // they saw, and their first batch is taken as after its host's were lost.
  size_t drop = 0;
};

// A port counting 1,000 in-octets and 500 out-octets a second since switch time `zero`, from
// `base` and base / 2, read at `stamp` and taken at local time `local`.
Step At(uint64_t stamp, uint64_t zero, uint64_t base, int64_t local, Verdict want,
        std::vector<uint64_t> deltas = {}, bool reset = false, bool back = false) {
  const uint64_t t = stamp >= zero ? stamp - zero : 0;
  return {stamp, base + 1000 * t, base / 2 + 500 * t, local, want, std::move(deltas), reset, back};
}

void Feed(PortReadings& p, const Case& c) {
  std::vector<PortReadings::Piece> remembered;
  for (size_t i = 0; i < c.steps.size(); ++i) {
    const Step& s = c.steps[i];
    SCOPED_TRACE(s.stamp);
    if (c.drop != 0 && i == c.drop) {
      remembered = p.SeenPieces();
      p = PortReadings();
    }
    std::vector<CounterReading> r;
    if (s.in) r.push_back({kIn, *s.in});
    if (s.out) r.push_back({kOut, *s.out});
    const bool first = !p.used();
    // With a drop, the readings lost are those before it.
    const uint64_t lost = c.drop == 0 || i >= c.drop ? c.lost : 0;
    PortReadings::Judgement j =
        first ? PortReadings::First(s.stamp, lost) : p.Judge(s.stamp, r, s.local);
    if (first && !remembered.empty() && j.verdict == Verdict::kUse) {
      PortReadings before;
      before.Remember(remembered, s.stamp, r, s.local);
      j = before.Judge(s.stamp, r, s.local);
    }
    ASSERT_EQ(j.verdict, s.want);
    EXPECT_EQ(j.reset, s.reset);
    EXPECT_EQ(j.back, s.back);
    std::vector<uint64_t> deltas;
    if (j.verdict == Verdict::kOlder || j.verdict == Verdict::kInInterval) {
      p.Seen(s.stamp, j, s.local, r);
    } else {
      if (first && !remembered.empty()) p.Remember(std::move(remembered), s.stamp, r, s.local);
      remembered.clear();
      p.Begin(s.stamp, j, s.local, first && lost != 0);
      for (const CounterReading& x : r) {
        if (j.verdict == Verdict::kSameRound && p.Taken(x.counter)) continue;
        deltas.push_back(p.Take(x.counter, x.value));
      }
      p.End();
    }
    EXPECT_EQ(deltas, s.deltas);
  }
}

void Play(const Case& c) {
  SCOPED_TRACE(c.name);
  PortReadings p;
  Feed(p, c);
}

constexpr uint64_t kUp = 1'000'000'000;  // the counters of a switch that has run a while
constexpr uint64_t kNearEnd = std::numeric_limits<uint64_t>::max() - 44'999;  // wraps 45 s on

// Batches every 30 s of a switch's clock and of local time, from `from` to `to`, all used; the
// first gives bases.
std::vector<Step> Live(uint64_t from, uint64_t to, uint64_t zero, uint64_t base) {
  std::vector<Step> out;
  for (uint64_t ts = from; ts <= to; ts += 30) {
    out.push_back(
        At(ts, zero, base, static_cast<int64_t>(ts), Verdict::kUse,
           ts == from ? std::vector<uint64_t>{0, 0} : std::vector<uint64_t>{30000, 15000}));
  }
  return out;
}

std::vector<Step> Join(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(PortReadingsTest, TheThirtySecondRuleAndRoundsInSeveralBatches) {
  Play({"rule",
        {
            At(1000, 1000, kUp, 1000, Verdict::kUse, {0, 0}),
            At(1029, 1000, kUp, 1029, Verdict::kInInterval),
            // A round in two batches of one stamp (or two connections): each counter once.
            {1030, kUp + 30000, std::nullopt, 1030, Verdict::kUse, {30000}},
            {1030, std::nullopt, kUp / 2 + 15000, 1030, Verdict::kSameRound, {15000}},
            // The round again: nothing left to take.
            At(1030, 1000, kUp, 1031, Verdict::kSameRound),
            At(1060, 1000, kUp, 1060, Verdict::kUse, {30000, 15000}),
            // A counter first sent in the later batch of a round is of its round too: its base,
            // then its deltas.
            {1090, kUp + 90000, std::nullopt, 1090, Verdict::kUse, {30000}},
            {1091, std::nullopt, kUp / 2 + 45000, 1091, Verdict::kSameRound, {15000}},
        }});
  Play({"a counter first sent later in a round",
        {
            {1000, kUp, std::nullopt, 1000, Verdict::kUse, {0}},
            {1001, std::nullopt, kUp / 2, 1001, Verdict::kSameRound, {0}},
            {1030, kUp + 30000, std::nullopt, 1030, Verdict::kUse, {30000}},
            {1031, std::nullopt, kUp / 2 + 15000, 1031, Verdict::kSameRound, {15000}},
        }});
}

// Readings older than those used: never used, however they come, and nothing is counted twice.
TEST(PortReadingsTest, OlderReadingsAreNeverUsed) {
  // Batches from `from` to `to`, 5 s of switch time apart, taken at local time `local` on (`pace`
  // seconds apart: 0 for at once), each with verdict `want`.
  auto run = [](uint64_t from, uint64_t to, uint64_t zero, uint64_t base, int64_t local,
                int64_t pace, Verdict want) {
    std::vector<Step> out;
    for (uint64_t ts = from; ts <= to; ts += 5, local += pace) {
      out.push_back(At(ts, zero, base, local, want));
    }
    return out;
  };
  const Case cases[] = {
      // A lagging connection lets 60 s of batches go at the switch's pace after its replacement
      // closed; its stamps then pass the last used one, and the port goes on from there exactly.
      {"the same counters, at the switch's pace",
       Join({Live(1000, 1150, 1000, kUp),
             run(1090, 1145, 1000, kUp, 1155, 5, Verdict::kOlder),
             {At(1150, 1000, kUp, 1215, Verdict::kSameRound)},
             run(1155, 1175, 1000, kUp, 1220, 5, Verdict::kInInterval),
             {At(1180, 1000, kUp, 1245, Verdict::kUse, {30000, 15000})}})},
      {"the same counters, at once",
       Join({Live(1000, 1150, 1000, kUp),
             run(1000, 1145, 1000, kUp, 1155, 0, Verdict::kOlder),
             {At(1180, 1000, kUp, 1180, Verdict::kUse, {30000, 15000})}})},
      // Counters cleared at 1100 (from zero): 1120 is the first batch an interval after the last
      // used one, and gives 0. Batches from before the clear, stamped before the last used one
      // before it and after it, come at once or at the switch's pace, before and after the next
      // used batch.
      {"a clear, then batches from before it",
       Join({Live(1000, 1090, 1000, kUp),
             {At(1120, 1100, 0, 1120, Verdict::kUse, {0, 0}, true)},
             run(1040, 1095, 1000, kUp, 1121, 0, Verdict::kOlder),
             run(1040, 1095, 1000, kUp, 1125, 5, Verdict::kOlder),
             {At(1150, 1100, 0, 1190, Verdict::kUse, {30000, 15000})},
             run(1060, 1095, 1000, kUp, 1195, 5, Verdict::kOlder),
             {At(1180, 1100, 0, 1240, Verdict::kUse, {30000, 15000})}})},
      // A switch that restarts at 1152 with its clock 60 s behind: its first batch back (1095)
      // reads below the point of 1060, so cannot be of the epoch before: a reset, used at once.
      // Batches from before the restart, stamped before its last used one, or after it up to the
      // restart, never pass, nor do they stop the new readings.
      {"a restart with the clock behind, then batches from before it",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1095, 1092, 0, 1155, Verdict::kUse, {0, 0}, true, true)},
             run(1060, 1150, 1000, kUp, 1156, 0, Verdict::kOlder),
             {At(1151, 1000, kUp, 1157, Verdict::kOlder)},
             {At(1100, 1092, 0, 1160, Verdict::kInInterval)},
             {At(1125, 1092, 0, 1185, Verdict::kUse, {30000, 15000})},
             run(1120, 1150, 1000, kUp, 1186, 5, Verdict::kOlder),
             {At(1155, 1092, 0, 1215, Verdict::kUse, {30000, 15000})}})},
      // A restart at 1152 (taken at 1180), then a clear at 1190 while an old connection holds
      // the batches of 1210-1235. The next batch an interval on reads more than 1180 did: used
      // (counting less than the switch did since the clear). The held ones, let go while the
      // clock still confirms 1240, read below the point of 1180: of the clear the rise hid, not
      // of a reset since. Skipped; 1270 goes on from 1240.
      {"a clear soon after a restart, then batches held over it",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1155, 1152, 0, 1155, Verdict::kInInterval),
              At(1180, 1152, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1240, 1190, 0, 1240, Verdict::kUse, {22000, 11000})},
             run(1210, 1235, 1190, 0, 1245, 0, Verdict::kOlder),
             {At(1270, 1190, 0, 1270, Verdict::kUse, {30000, 15000})}})},
      // A restart at 1152 (back at 1190), then another at 1232 with the clock 50 s behind: below
      // the point of 1190 while the clock still confirms the last used stamp, it may be a batch
      // of this epoch held over a reset the rise hid; taken once an interval passed without a
      // stamp at or after the last used one (1230's).
      {"a restart with the clock behind soon after a restart",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1190, 1152, 0, 1190, Verdict::kUse, {0, 0}, true),
              At(1220, 1152, 0, 1220, Verdict::kUse, {30000, 15000}),
              At(1225, 1152, 0, 1225, Verdict::kInInterval),
              At(1230, 1152, 0, 1230, Verdict::kInInterval)},
             run(1185, 1205, 1182, 0, 1235, 5, Verdict::kOlder),
             {At(1210, 1182, 0, 1260, Verdict::kUse, {0, 0}, true, true),
              At(1240, 1182, 0, 1290, Verdict::kUse, {30000, 15000})}})},
      // A switch first seen as it started (its counters near zero) restarts with its clock 50 s
      // behind: the points still tell the reset, since the one of 1060 reads more.
      {"a restart with the clock behind, counters first seen near zero",
       Join({Live(1000, 1150, 1000, 0),
             {At(1105, 1102, 0, 1155, Verdict::kUse, {0, 0}, true, true)},
             run(1000, 1150, 1000, 0, 1156, 0, Verdict::kOlder),
             {At(1135, 1102, 0, 1185, Verdict::kUse, {30000, 15000})}})},
  };
  for (const Case& c : cases) Play(c);
}

// A clock that steps back while the counters rise is followed at its first batch, every reading
// counted; batches from before the step never pass.
TEST(PortReadingsTest, AClockThatStepsBackIsFollowedAtOnce) {
  const Case cases[] = {
      // An hour back at 10065.
      {"an hour back",
       Join({Live(10000, 10060, 10000, kUp),
             {{6465, kUp + 65000, kUp / 2 + 32500, 10065, Verdict::kUse, {5000, 2500}, false, true},
              {6494, kUp + 94000, kUp / 2 + 47000, 10094, Verdict::kInInterval},
              {6495, kUp + 95000, kUp / 2 + 47500, 10095, Verdict::kUse, {30000, 15000}}},
             // From before the step, stamped after the last used: skipped.
             {At(10050, 10000, kUp, 10096, Verdict::kOlder),
              At(10060, 10000, kUp, 10097, Verdict::kOlder)},
             {{6525, kUp + 125000, kUp / 2 + 62500, 10125, Verdict::kUse, {30000, 15000}}}})},
      // One batch a year ahead, then right ones; older batches among them.
      {"a year ahead and back",
       Join({Live(1000, 1030, 1000, kUp),
             {{1035 + 31536000, kUp + 35000, kUp / 2 + 17500, 1035, Verdict::kUse, {5000, 2500}},
              At(1040, 1000, kUp, 1040, Verdict::kUse, {5000, 2500}, false, true),
              At(1005, 1000, kUp, 1041, Verdict::kOlder),
              At(1030, 1000, kUp, 1042, Verdict::kOlder),
              At(1035, 1000, kUp, 1043, Verdict::kOlder),
              At(1069, 1000, kUp, 1069, Verdict::kInInterval),
              At(1070, 1000, kUp, 1070, Verdict::kUse, {30000, 15000})}})},
      // A connection holds the batches of 1145-1195 while its replacement comes with the clock
      // 44 s behind for good at 1200, and lets them go at 1249: stamped as the present's are
      // (1156-1201), but below the first reading after the step and above the last before.
      {"44 s back for good, with held batches of the right clock",
       Join(
           {Live(1000, 1120, 1000, kUp),
            {At(1156, 956, kUp, 1200, Verdict::kUse, {80000, 40000}),
             At(1186, 956, kUp, 1230, Verdict::kUse, {30000, 15000}),
             At(1145, 1000, kUp, 1249, Verdict::kOlder), At(1160, 1000, kUp, 1249, Verdict::kOlder),
             At(1175, 1000, kUp, 1249, Verdict::kOlder), At(1190, 1000, kUp, 1249, Verdict::kOlder),
             At(1216, 956, kUp, 1260, Verdict::kUse, {30000, 15000})}})},
      // 90 s back for one batch at 1180, then 70 s back at 1270: stamped after the run before
      // the first step, within what it could have sent unseen, reading more than the batch after
      // it, 70 s late by its clock; but the run since the step was stamped there too. Followed.
      {"back for one batch, then back again into the stamps before the first",
       Join({Live(1000, 1150, 1000, kUp),
             {{1090,
               kUp + 180000,
               kUp / 2 + 90000,
               1180,
               Verdict::kUse,
               {30000, 15000},
               false,
               true},
              At(1210, 1000, kUp, 1210, Verdict::kUse, {30000, 15000}),
              At(1240, 1000, kUp, 1240, Verdict::kUse, {30000, 15000}),
              {1200,
               kUp + 270000,
               kUp / 2 + 135000,
               1270,
               Verdict::kUse,
               {30000, 15000},
               false,
               true},
              {1230, kUp + 300000, kUp / 2 + 150000, 1300, Verdict::kUse, {30000, 15000}}}})},
  };
  for (const Case& c : cases) Play(c);
}

// A restart or a clear costs the interval it falls in, with the clock right or behind; beyond
// what the points tell, the new readings are followed once their stamps pass the last used.
TEST(PortReadingsTest, ARestartCostsTheIntervalItFallsIn) {
  // In-octets from zero at 1000, out-octets 60,000 short of their end at 1120; a restart at
  // 1125 with the clock 300 s ahead, counting 2,000 and 1,000 a second from zero.
  constexpr uint64_t kOutNearEnd = std::numeric_limits<uint64_t>::max() - 59'999 - 60'000;
  std::vector<Step> low_in;
  for (uint64_t ts = 1000; ts <= 1120; ts += 30) {
    low_in.push_back(
        {ts, 1000 * (ts - 1000), kOutNearEnd + 500 * (ts - 1000), static_cast<int64_t>(ts),
         Verdict::kUse,
         ts == 1000 ? std::vector<uint64_t>{0, 0} : std::vector<uint64_t>{30000, 15000}});
  }
  auto restarted = [](int64_t local, Verdict want, std::vector<uint64_t> deltas = {},
                      bool reset = false) {
    const uint64_t t = static_cast<uint64_t>(local - 1125);
    return Step{static_cast<uint64_t>(local) + 300, 2000 * t, 1000 * t, local, want, deltas, reset};
  };
  // A batch stamped by a clock 900 s behind.
  auto behind = [](Step s) {
    s.stamp -= 900;
    return s;
  };
  const Case cases[] = {
      // Stamped that far ahead, its first batches read below: skipped, as a round stamped
      // ahead that comes late would be. Once the in-octets pass their kept reading, the
      // out-octets read as a wrap would, and as a reset does: used, the out-octets counting
      // nothing (the in-octets count less than the switch did since the restart).
      {"a restart with the clock ahead, the in-octets past their kept reading",
       Join({low_in,
             {restarted(1155, Verdict::kOlder), restarted(1215, Verdict::kUse, {60000, 0}),
              restarted(1245, Verdict::kUse, {60000, 30000})}})},
      // Restart at 1152, back at 1155 with the clock right: 1155 is within the interval of 1150,
      // 1180 gives 0 (25 s of the new counters) and the rest goes on.
      {"the clock right", Join({Live(1000, 1150, 1000, kUp),
                                {At(1155, 1152, 0, 1155, Verdict::kInInterval),
                                 At(1180, 1152, 0, 1180, Verdict::kUse, {0, 0}, true),
                                 At(1210, 1152, 0, 1210, Verdict::kUse, {30000, 15000})}})},
      {"the clock 50 s behind", Join({Live(1000, 1150, 1000, kUp),
                                      {At(1105, 1102, 0, 1155, Verdict::kUse, {0, 0}, true, true),
                                       At(1135, 1102, 0, 1185, Verdict::kUse, {30000, 15000})}})},
      // 140 s behind, counters first seen at zero: no point stamped before the new readings reads
      // more than they do until the one of 1060 (the interval costs 53 s of counts); the next
      // batch might still be one from before the restart (it reads more than the point of 1060),
      // and the one after it is used with every reading since the reset.
      {"the clock 140 s behind, counters first seen at zero",
       Join({Live(1000, 1150, 1000, 0),
             {At(1015, 1012, 0, 1155, Verdict::kOlder), At(1045, 1012, 0, 1185, Verdict::kOlder),
              At(1065, 1012, 0, 1205, Verdict::kUse, {0, 0}, true, true),
              At(1095, 1012, 0, 1235, Verdict::kOlder),
              At(1125, 1012, 0, 1265, Verdict::kUse, {60000, 30000})}})},
      // Cleared at 1100 with the clock right, taken at 1120; restarted at 1195 with the clock
      // 900 s behind: its first batch (310) reads below both floors, stamped before both. The
      // epoch before the clear lies after its own floor, not after this one's: no clock went back
      // at a reset, and it is taken an interval after the last used stamp was confirmed.
      {"the clock 900 s behind, after a clear",
       Join({Live(1000, 1090, 1000, kUp),
             {At(1120, 1100, 0, 1120, Verdict::kUse, {0, 0}, true),
              At(1150, 1100, 0, 1150, Verdict::kUse, {30000, 15000}),
              At(1180, 1100, 0, 1180, Verdict::kUse, {30000, 15000}),
              behind(At(1210, 1195, 0, 1210, Verdict::kUse, {0, 0}, true, true)),
              behind(At(1240, 1195, 0, 1240, Verdict::kUse, {30000, 15000}))}})},
  };
  for (const Case& c : cases) Play(c);
}

// A port whose readings were dropped with its host's keeps the pieces they saw. Back with
// counters below them, it was reset while away: what its epoch before sent unseen until then,
// stamped after those pieces and relayed late, is skipped; back with counters that went on, its
// batches are used from its first.
TEST(PortReadingsTest, PiecesOfDroppedReadings) {
  PortReadings before;
  Feed(before, {"before", Live(1000, 1150, 1000, kUp)});
  // A batch under another stamp than its readings' (a clock that stepped).
  auto stamped = [](Step s, uint64_t stamp) {
    s.stamp = stamp;
    return s;
  };
  const std::vector<PortReadings::Piece> seen = before.SeenPieces();
  // Cleared at local 1300 while away, back at 1600 (the row's first), two rounds of the present,
  // then a relay's batch of 1250 that the epoch before sent unseen, coming at `relayed`; then
  // `rest`.
  auto cleared_then_relay = [](int64_t relayed, std::vector<Step> rest) {
    return Join({{At(1630, 1300, 0, 1630, Verdict::kUse, {30000, 15000}),
                  At(1660, 1300, 0, 1660, Verdict::kUse, {30000, 15000}),
                  At(1250, 1000, kUp, relayed, Verdict::kOlder)},
                 std::move(rest)});
  };
  struct Row {
    const char* name;
    Step first;               // back: its readings give bases
    std::vector<Step> after;  // then
  };
  const Row rows[] = {
      // Restarted at local 1300 with its clock 500 s behind, back at 1600; at 1610 a relay lets
      // go the batches of 1180-1300 it sent while unseen.
      {"a restart while away, the clock behind, then the batches sent unseen",
       At(1100, 800, 0, 1600, Verdict::kUse, {0, 0}),
       {At(1180, 1000, kUp, 1610, Verdict::kOlder), At(1300, 1000, kUp, 1611, Verdict::kOlder),
        At(1130, 800, 0, 1630, Verdict::kUse, {30000, 15000})}},
      {"counters that went on while away",
       At(1600, 1000, kUp, 1600, Verdict::kUse, {0, 0}),
       {At(1630, 1000, kUp, 1630, Verdict::kUse, {30000, 15000})}},
      // Counters that went on, the clock set 300 s back at local 1450 while away: back at 1600
      // stamped 1300. A relay then lets go the batches of 1340-1440 it sent unseen before the
      // step, stamped after the first back and reading less: of the run unseen, skipped.
      {"counters that went on while away, the clock set back, then the batches sent unseen",
       At(1300, 700, kUp, 1600, Verdict::kUse, {0, 0}),
       {At(1340, 1000, kUp, 1610, Verdict::kOlder), At(1400, 1000, kUp, 1611, Verdict::kOlder),
        At(1440, 1000, kUp, 1612, Verdict::kOlder),
        At(1330, 700, kUp, 1630, Verdict::kUse, {30000, 15000})}},
      // The same, then a round in two batches, its out-octets first: the present's, stamped
      // where the run unseen may have been, but after the first readings back: used whole.
      {"counters that went on while away, the clock set back, then a round in two batches",
       At(1300, 700, kUp, 1600, Verdict::kUse, {0, 0}),
       {At(1330, 700, kUp, 1630, Verdict::kUse, {30000, 15000}),
        {1360, std::nullopt, kUp / 2 + 330000, 1660, Verdict::kUse, {15000}},
        {1360, kUp + 660000, std::nullopt, 1660, Verdict::kSameRound, {30000}}}},
      // Cleared at local 1300 while away, back at 1600. A relay lets go a batch of 1250 the
      // epoch before sent unseen (within what its pieces may have sent), then its batch of 1260
      // stamped a step ahead once: stamped past the pieces, before the last used, reading more
      // than the present, as a clock gone back would (before, it was counted against the
      // present's readings). Skipped while the relay goes on; the present's next is used.
      {"a clear while away, then a relay of the epoch before, one batch a step ahead",
       At(1600, 1300, 0, 1600, Verdict::kUse, {0, 0}),
       cleared_then_relay(1670, {stamped(At(1260, 1000, kUp, 1671, Verdict::kOlder), 1640),
                                 At(1690, 1300, 0, 1690, Verdict::kUse, {30000, 15000})})},
      // The same, the relay once the switch went silent, its batch stamped before the first back.
      {"a clear while away, then a relay of the epoch before after a silence, one batch back",
       At(1600, 1300, 0, 1600, Verdict::kUse, {0, 0}),
       cleared_then_relay(1700, {stamped(At(1260, 1000, kUp, 1705, Verdict::kOlder), 900),
                                 At(1720, 1300, 0, 1720, Verdict::kUse, {60000, 30000})})},
      // The same, its batch stamped an hour ahead, as a clock stepped ahead would send.
      {"a clear while away, then a relay of the epoch before, one batch an hour ahead",
       At(1600, 1300, 0, 1600, Verdict::kUse, {0, 0}),
       cleared_then_relay(1670, {stamped(At(1260, 1000, kUp, 1671, Verdict::kOlder), 4860),
                                 At(1690, 1300, 0, 1690, Verdict::kUse, {30000, 15000})})},
      // The same, that batch a round in two: its in-octets, then its out-octets alone a second
      // on. Without the in-octets the pieces are of, the out-octets cannot be told from the
      // present's clock stepped ahead: skipped as well while the relay goes on (before, counted
      // against the present's out-octets).
      {"a clear while away, then a relay of the epoch before, one round in two an hour ahead",
       At(1600, 1300, 0, 1600, Verdict::kUse, {0, 0}),
       cleared_then_relay(1670, {{4860, kUp + 260000, std::nullopt, 1671, Verdict::kOlder},
                                 {4861, std::nullopt, kUp / 2 + 130000, 1671, Verdict::kOlder},
                                 At(1690, 1300, 0, 1690, Verdict::kUse, {30000, 15000})})},
      // The same relay, then the clock an hour ahead: the present's batch reads less than
      // anything of the epoch before did, so cannot be of it: followed at once.
      {"a clear while away, a relay of the epoch before, then the clock an hour ahead",
       At(1600, 1300, 0, 1600, Verdict::kUse, {0, 0}),
       cleared_then_relay(
           1670, {stamped(At(1690, 1300, 0, 1690, Verdict::kUse, {30000, 15000}), 5290),
                  stamped(At(1720, 1300, 0, 1720, Verdict::kUse, {30000, 15000}), 5320)})},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    PortReadings p;
    const std::vector<CounterReading> readings{{kIn, *r.first.in}, {kOut, *r.first.out}};
    p.Remember(seen, r.first.stamp, readings, r.first.local);
    Case c{r.name, {r.first}};
    c.steps.insert(c.steps.end(), r.after.begin(), r.after.end());
    Feed(p, c);
  }
}

// After its host's readings were lost, a port's first batch stamped at or before the last used
// one is skipped, the first after it gives bases, and anything stamped before that is skipped.
TEST(PortReadingsTest, AfterLostReadings) {
  Play({"lost",
        {At(1000, 1000, kUp, 1000, Verdict::kOlder),
         At(1010, 1000, kUp, 1001, Verdict::kUse, {0, 0}),
         At(1005, 1000, kUp, 1002, Verdict::kOlder), At(1009, 1000, kUp, 1003, Verdict::kOlder),
         At(1040, 1000, kUp, 1040, Verdict::kUse, {30000, 15000})},
        1000});
}

// One port of a switch through whole runs of events, each beside what the switch counted: what is
// uploaded never exceeds it, and an event costs what the rule says, whatever the clock did.
namespace runs {

using Fn = std::function<uint64_t(int64_t)>;
constexpr uint64_t kS0 = 1'700'000'000;  // the switch's clock at true time 0
constexpr int64_t kEnd = 600;            // a batch every 5 s of true time, 0 to kEnd
constexpr int64_t kSettle = 540;         // the counters are still from then on

// Clocks: the stamp of a batch made at true time t (the local time it is made at).
Fn Right() {
  return [](int64_t t) { return kS0 + static_cast<uint64_t>(t); };
}
Fn AheadOnce(int64_t at, uint64_t by) {
  return [=](int64_t t) { return kS0 + static_cast<uint64_t>(t) + (t == at ? by : 0); };
}
Fn BehindFrom(int64_t at, uint64_t by) {
  return [=](int64_t t) { return kS0 + static_cast<uint64_t>(t) - (t >= at ? by : 0); };
}
// Counters: 1,000 in-octets a second from `from`, from zero again at `reset` (if any); `rate` 0
// for a port without traffic.
Fn Octets(int64_t reset = -1, uint64_t rate = 1000, uint64_t from = kUp) {
  return [=](int64_t t) {
    const int64_t c = std::min(t, kSettle);
    if (reset >= 0 && t >= reset)
      return rate * static_cast<uint64_t>(std::max<int64_t>(0, c - reset));
    return from + rate * static_cast<uint64_t>(c);
  };
}

struct Switch {
  Fn clock, in;
};
// A batch as the listener takes it: made at true time `made`, taken at local time `local`.
struct Delivery {
  int64_t local, made;
  uint64_t stamp, in, out;
  bool with_in = true, with_out = true;
};
// The batches made from `from` to `to` (true time), each taken `lag` seconds after it was made
// or, with `at` set, all at once then.
std::vector<Delivery> Made(const Switch& s, int64_t from, int64_t to, int64_t lag = 0,
                           int64_t at = -1) {
  std::vector<Delivery> out;
  for (int64_t t = from; t <= to; t += 5) {
    const uint64_t in = s.in(t);
    out.push_back({at >= 0 ? at : t + lag, t, s.clock(t), in, in / 2});
  }
  return out;
}
// Each batch in two, one counter each (two connections, one stamp).
std::vector<Delivery> Split(std::vector<Delivery> d) {
  std::vector<Delivery> out;
  for (Delivery x : d) {
    x.with_out = false;
    out.push_back(x);
    x.with_in = false;
    x.with_out = true;
    out.push_back(x);
  }
  return out;
}
std::vector<Delivery> Merge(std::initializer_list<std::vector<Delivery>> parts) {
  std::vector<Delivery> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  std::stable_sort(out.begin(), out.end(),
                   [](const Delivery& a, const Delivery& b) { return a.local < b.local; });
  return out;
}

struct Row {
  const char* name;
  std::vector<Delivery> batches;
  uint64_t counted, uploaded;
  int records;       // batches used that make a record
  int control = -1;  // the row of the same event on a right clock
  // The port's host loses its readings at local time `lost_at` (its bound `bound`).
  int64_t lost_at = -1;
  uint64_t bound = 0;
};

struct Result {
  uint64_t uploaded = 0;
  int records = 0;
};

Result Run(const Row& row) {
  PortReadings p;
  Result r;
  bool lost = false, after_loss = false;
  int64_t back_at = -1;  // when its host got its tables again
  for (const Delivery& d : row.batches) {
    if (row.lost_at >= 0 && !lost && d.local >= row.lost_at) {
      p = PortReadings();
      lost = true;
    }
    if (lost && back_at < 0) back_at = d.local;
    const bool rebase = lost && d.local - back_at < PortReadings::kMemory;
    std::vector<CounterReading> readings;
    if (d.with_in) readings.push_back({kIn, d.in});
    if (d.with_out) readings.push_back({kOut, d.out});
    const bool first = !p.used();
    const PortReadings::Judgement j = first ? PortReadings::First(d.stamp, rebase ? row.bound : 0)
                                            : p.Judge(d.stamp, readings, d.local);
    if (j.verdict == Verdict::kOlder || j.verdict == Verdict::kInInterval) {
      p.Seen(d.stamp, j, d.local, readings);
      continue;
    }
    after_loss = first && rebase;
    p.Begin(d.stamp, j, d.local, after_loss);
    bool took = false;
    for (const CounterReading& x : readings) {
      if (j.verdict == Verdict::kSameRound && p.Taken(x.counter)) continue;
      const uint64_t delta = p.Take(x.counter, x.value);
      took = true;
      if (x.counter == kIn) r.uploaded += delta;
    }
    p.End();
    if (!after_loss && (j.verdict != Verdict::kSameRound || took)) ++r.records;
  }
  return r;
}

}  // namespace runs

TEST(PortReadingsTest, RunsOfEventsCountNothingTwiceAndCostWhatTheyShould) {
  using namespace runs;
  constexpr uint64_t kHour = 3600, kDay = 86400;
  const Switch right{Right(), Octets()};
  const Switch flat{Right(), Octets(-1, 0)};
  const Switch clear{Right(), Octets(332)};
  const Switch behind{BehindFrom(332, kHour), Octets(332)};
  auto ahead = [](uint64_t by, Fn in) { return Switch{AheadOnce(150, by), std::move(in)}; };
  const Switch hour_flat = ahead(kHour, Octets(-1, 0));
  const Switch hour = ahead(kHour, Octets()), day = ahead(kDay, Octets());
  const Switch hour_clear = ahead(kHour, Octets(332)), day_clear = ahead(kDay, Octets(332));
  const Switch soon_clear = ahead(kHour, Octets(212));
  const Switch early_clear{Right(), Octets(212)};
  // First seen near zero: a clear does not read below the floor.
  const Switch low_clear{Right(), Octets(332, 1000, 0)};
  const Switch hour_low_clear = ahead(kHour, Octets(332, 1000, 0));
  const Switch hour_behind{[](int64_t t) {
                             return kS0 + static_cast<uint64_t>(t) + (t == 150 ? kHour : 0) -
                                    (t >= 332 ? kHour : 0);
                           },
                           Octets(332)};
  // 66 s ahead for the batch of 135, then an hour ahead from 285, or an hour behind from 335.
  auto once_then = [](int64_t from, int64_t by) {
    return [=](int64_t t) {
      return kS0 + static_cast<uint64_t>(t + (t == 135 ? 66 : 0) + (t >= from ? by : 0));
    };
  };
  const Switch step_ahead{once_then(285, 3600), Octets()};
  const Switch step_behind{once_then(335, -3600), Octets()};
  const Switch held_clear{AheadOnce(255, kHour), Octets(317)};
  const Row rows[] = {
      // 0. A record every 30 s (the first of bases), exact.
      {"on time", Made(right, 0, kEnd), 540000, 540000, 21},
      // 1-2. Stamped ahead for one batch at 150: that batch is used (an interval on), the next
      // one too (the clock went back while the counters rose), and the rest follow from it.
      {"an hour ahead for one batch", Made(hour, 0, kEnd), 540000, 540000, 21, 0},
      {"a day ahead for one batch", Made(day, 0, kEnd), 540000, 540000, 21, 0},
      // 3-4. Flat: the batch after the wrong one is skipped while the wrong stamp is the last
      // confirmed, then followed an interval on: a record every 30 s all the same.
      {"no traffic", Made(flat, 0, kEnd), 0, 0, 21},
      {"no traffic, an hour ahead for one batch", Made(hour_flat, 0, kEnd), 0, 0, 21, 3},
      // 5-9. Cleared at 332: the interval it falls in is lost (330, the last used, to 360, the
      // first an interval on), whatever the clock did before.
      {"a clear", Made(clear, 0, kEnd), 540000, 510000, 21},
      {"a clear, an hour ahead for one batch before", Made(hour_clear, 0, kEnd), 540000, 510000, 21,
       5},
      {"a clear, a day ahead for one batch before", Made(day_clear, 0, kEnd), 540000, 510000, 21,
       5},
      // While the wrong stamp is still remembered, the clear reads below the floor: a reset.
      {"a clear 60 s after a batch an hour ahead", Made(soon_clear, 0, kEnd), 540000, 510000, 21,
       9},
      {"a clear at 212", Made(early_clear, 0, kEnd), 540000, 510000, 21},
      // 10-11. The same, counters first seen near zero: taken by its stamp, the wrong one long
      // forgotten.
      {"a clear, counters from zero", Made(low_clear, 0, kEnd), 540000, 510000, 21},
      {"a clear, counters from zero, an hour ahead for one batch before",
       Made(hour_low_clear, 0, kEnd), 540000, 510000, 21, 10},
      // 12-14. A restart at 332 (its counters from zero, batches again from 335) with the clock
      // right, an hour behind (a reset once an interval passed without a stamp at or after the
      // last used one: 360), and an hour behind after a batch an hour ahead (the rounds then fall
      // at 305 and 335, so 305-360 is lost).
      {"a restart", Merge({Made(clear, 0, 330), Made(clear, 335, kEnd)}), 540000, 510000, 21},
      {"a restart with the clock an hour behind",
       Merge({Made(behind, 0, 330), Made(behind, 335, kEnd)}), 540000, 510000, 21, 12},
      {"a restart an hour behind, after a batch an hour ahead",
       Merge({Made(hour_behind, 0, 330), Made(hour_behind, 335, kEnd)}), 540000, 485000, 21, 12},
      // 15. The switch's one connection closes at 300; an old one that lags 60 s goes on: exact.
      {"a lagging old connection", Merge({Made(right, 0, 300), Made(right, 240, kEnd, 60)}), 540000,
       540000, 21},
      // 16. Batches of the 90 s before a clear, again at 400: skipped.
      {"a replay after a clear", Merge({Made(clear, 0, kEnd), Made(clear, 240, 330, 0, 400)}),
       540000, 510000, 21, 5},
      // 17. An old connection holds the 60 s before a restart and lets them go at 380: they
      // count what the switch counted before it, so only the 5 s around the restart are lost.
      {"a restart while an old connection holds 60 s",
       Merge({Made(clear, 0, 270), Made(clear, 275, 330, 0, 380), Made(clear, 335, kEnd)}), 540000,
       535000, 21, 12},
      // 18-19. Away 300-460, its host's readings lost at 420 (past its grace): its first batch back
      // gives a base and no record, and the batches of 240-300 sent again after it are skipped.
      // After a batch an hour ahead the rounds fall at 275, not 300.
      {"away past its grace, then older batches",
       Merge({Made(right, 0, 300), Made(right, 460, kEnd), Made(right, 240, 300, 0, 470)}), 540000,
       380000, 15, -1, 420, kS0 + 300},
      {"an hour ahead for one batch, then away past its grace",
       Merge({Made(hour, 0, 300), Made(hour, 460, kEnd), Made(hour, 240, 300, 0, 470)}), 540000,
       355000, 15, 18, 420, kS0 + 300},
      // 20. Dropped for the budget at 300 while connected, tables again at 330, and a lagging
      // connection's batches of 250-300 after that: skipped, nothing counted twice.
      {"dropped for room, then a lagging connection's older batches",
       Merge({Made(right, 0, 300), Made(right, 330, kEnd), Made(right, 250, 300, 90)}), 540000,
       510000, 20, -1, 301, kS0 + 300},
      // 21. Each round in two batches of one stamp: each counter once (a record each), exact.
      {"rounds over two connections", Split(Made(right, 0, kEnd)), 540000, 540000, 42},
      // 22-23. An old connection holds 135-150 (135 stamped 66 s ahead) and lets them go from
      // 182, after its replacement's first batch (155): 135 reads below it, as a reset would, but
      // more than a reset could have counted since: an older round, skipped. Then the clock
      // steps for good, an hour ahead at 285 or back at 335: exact either way, never counted
      // again from 135.
      {"a held batch 66 s ahead, the replacement's, then the clock an hour ahead for good",
       Merge(
           {Made(step_ahead, 0, 130), Made(step_ahead, 135, 150, 47), Made(step_ahead, 155, kEnd)}),
       540000, 540000, 21},
      {"a held batch 66 s ahead, the replacement's, then the clock an hour behind for good",
       Merge({Made(step_behind, 0, 130), Made(step_behind, 135, 150, 47),
              Made(step_behind, 155, kEnd)}),
       540000, 540000, 20},
      // 24. An old connection holds 240-295 (255 stamped an hour ahead) and lets them go from
      // 315, its replacement sending from 300; a clear at 317, taken at 330: 255 reads as an
      // older batch of the epoch before, not as a clock stepped ahead. The clear costs its
      // interval, and the held rounds (240, 270) make no record.
      {"a clear while an old connection holds 60 s, one batch of them an hour ahead",
       Merge(
           {Made(held_clear, 0, 235), Made(held_clear, 300, kEnd), Made(held_clear, 240, 295, 75)}),
       540000, 510000, 19, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result r = runs::Run(row);
    EXPECT_EQ(r.uploaded, row.uploaded);
    EXPECT_LE(r.uploaded, row.counted) << "counted twice";
    EXPECT_EQ(r.records, row.records);
    if (row.control >= 0) {
      // At most an interval (30,000 octets) more than the same event on a right clock.
      const Row& c = rows[row.control];
      EXPECT_LE(row.counted - r.uploaded, c.counted - c.uploaded + 30000) << c.name;
    }
  }
}

// Batches that come after every brief memory that could tell them: what was seen is kept, and a
// late batch is not taken for new however late it comes.
TEST(PortReadingsTest, LateBatchesAfterEveryBriefMemoryAreSkipped) {
  // A switch counting from zero since `zero`, used every 30 s from `from` to `to`
  // (`behind`: the switch's clock behind local time.)
  auto after = [](uint64_t from, uint64_t to, uint64_t zero, int64_t behind = 0) {
    std::vector<Step> out;
    for (uint64_t ts = from; ts <= to; ts += 30) {
      out.push_back(
          At(ts, zero, 0, static_cast<int64_t>(ts) + behind, Verdict::kUse, {30000, 15000}));
    }
    return out;
  };
  std::vector<Step> replay;
  for (uint64_t ts = 1090; ts <= 1145; ts += 5) {
    replay.push_back(At(ts, 1000, kUp, 1495, Verdict::kOlder));
  }
  // A batch under another stamp than its readings' (a clock that stepped).
  auto stamped = [](Step s, uint64_t stamp) {
    s.stamp = stamp;
    return s;
  };
  // Batches stamped `by` seconds ahead of their readings (a clock stepped ahead).
  auto ahead = [](std::vector<Step> steps, uint64_t by) {
    for (Step& s : steps) s.stamp += by;
    return steps;
  };
  // In-octets that wrap at 1045 and out-octets 500,000 short of their end, read at `ts`.
  auto near_end = [](uint64_t ts, int64_t local, Verdict want, std::vector<uint64_t> deltas = {}) {
    return Step{ts,
                kNearEnd + 1000 * (ts - 1000),
                std::numeric_limits<uint64_t>::max() - 499'999 + 500 * (ts - 1000),
                local,
                want,
                deltas};
  };
  // The readings of 1210 (kUp + 210,000 in-octets) again: the port idle since, read at `ts`.
  auto idle = [](uint64_t ts, int64_t local, Verdict want, std::vector<uint64_t> deltas = {}) {
    return Step{ts, kUp + 210'000, kUp / 2 + 105'000, local, want, std::move(deltas)};
  };
  // In-octets 200,000 short of their end and out-octets from kUp / 2, read at 1000 and 1150; the
  // readings lost after 1150, back at 1400 (the in-octets wrapped at 1200), then 1430.
  const std::vector<Step> near_wrap = {
      {1000, kNearEnd - 155'000, kUp / 2, 1000, Verdict::kUse, {0, 0}},
      {1150, kNearEnd - 5'000, kUp / 2 + 75'000, 1150, Verdict::kUse, {150000, 75000}},
      {1400, 200'000, kUp / 2 + 200'000, 1400, Verdict::kUse, {0, 0}},
      {1430, 230'000, kUp / 2 + 215'000, 1430, Verdict::kUse, {30000, 15000}}};
  // Read by `step` every 30 s from 1000 to `to`, all used; the first gives bases.
  auto used = [](uint64_t to, auto step) {
    std::vector<Step> out;
    for (uint64_t ts = 1000; ts <= to; ts += 30) {
      out.push_back(
          step(ts, static_cast<int64_t>(ts), Verdict::kUse,
               ts == 1000 ? std::vector<uint64_t>{0, 0} : std::vector<uint64_t>{30000, 15000}));
    }
    return out;
  };
  const std::vector<Step> both_near_end = used(1120, near_end);
  // In-octets from kUp and out-octets 85,000 short of their end (they wrap at 1170), read at
  // `ts`.
  constexpr uint64_t kOutNearEnd = std::numeric_limits<uint64_t>::max() - 84'999;
  auto wrapping = [](uint64_t ts, int64_t local, Verdict want, std::vector<uint64_t> deltas = {},
                     bool reset = false, bool back = false) {
    return Step{
        ts,  kUp + 1000 * (ts - 1000), kOutNearEnd + 500 * (ts - 1000), local, want, deltas, reset,
        back};
  };
  const std::vector<Step> out_wraps =
      used(1150, [&](uint64_t ts, int64_t local, Verdict want, std::vector<uint64_t> deltas) {
        return wrapping(ts, local, want, std::move(deltas));
      });
  const Case cases[] = {
      // A restart at 1155, the clock right; at 1495, long after the epoch before it was
      // forgotten, a relay replays the batches of 1090-1145 at once: before, each rising reading
      // stamped before the last used one was taken for a clock that went back, and counted.
      {"batches from before a restart, replayed minutes later",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1185, 1175, 0, 1185, Verdict::kUse, {0, 0}, true)},
             after(1215, 1485, 1175),
             replay,
             after(1515, 1515, 1175)})},
      // The round of 1155 stamped an hour ahead is held by an old connection and let go at 1200,
      // after the rounds of the right clock moved on: before, it read lower than the last used
      // one an interval on, and was taken for a reset.
      {"a round stamped ahead that comes late",
       Join({Live(1000, 1180, 1000, kUp),
             {{4755, kUp + 155000, kUp / 2 + 77500, 1200, Verdict::kOlder},
              At(1210, 1000, kUp, 1210, Verdict::kUse, {30000, 15000}),
              At(1240, 1000, kUp, 1240, Verdict::kUse, {30000, 15000})}})},
      // Cleared at 1152; the round of 1145 stamped an hour ahead comes late, after the first
      // used batches of the epoch since: above what they read, but reading as the epoch before
      // did (not below its floor, nor above its last used): one of its rounds, skipped.
      {"a round stamped ahead that comes late after a clear",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1155, 1152, 0, 1155, Verdict::kInInterval),
              At(1180, 1152, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1152, 0, 1210, Verdict::kUse, {30000, 15000}),
              stamped(At(1145, 1000, kUp, 1215, Verdict::kOlder), 4745),
              At(1240, 1152, 0, 1240, Verdict::kUse, {30000, 15000})}})},
      // The round of 1117 stamped 23 s ahead, held, reads below the point of 1120; counters from
      // zero, it may be a reset since 1150 and so begins an epoch. The rounds after go on from
      // those before it: counted against their own, and still so after the interval the epoch
      // before would otherwise be remembered for.
      {"a round stamped ahead and held, taken for a reset",
       Join({Live(1000, 1150, 1000, 0),
             {{1140, 117000, 58500, 1155, Verdict::kUse, {0, 0}, true, true},
              At(1180, 1000, 0, 1180, Verdict::kPast, {30000, 15000}),
              At(1210, 1000, 0, 1210, Verdict::kPast, {30000, 15000}),
              At(1240, 1000, 0, 1240, Verdict::kPast, {30000, 15000})}})},
      // The same, counters from an hour of uptime: reading more than a reset since 1150 could
      // have counted from zero at four times the port's rate, it is no reset but an older round:
      // skipped.
      {"a round stamped ahead and held, reading more than a reset could",
       Join({Live(1000, 1150, 1000, kUp),
             {{1140, kUp + 117000, kUp / 2 + 58500, 1155, Verdict::kOlder},
              At(1180, 1000, kUp, 1180, Verdict::kUse, {30000, 15000}),
              At(1210, 1000, kUp, 1210, Verdict::kUse, {30000, 15000})}})},
      // A restart at 1152 with the clock 100 s behind; long after the epoch before it was
      // forgotten, a batch of it with the out-octets alone is replayed: rising, and stamped
      // before the last used, as a clock that went back would send, but without the in-octets
      // that would tell whether it was seen. Skipped.
      {"a replayed batch without the counter that tells what was seen",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1060, 1052, 0, 1160, Verdict::kUse, {0, 0}, true, true)},
             after(1090, 1210, 1052, 100),
             {{1140, std::nullopt, kUp / 2 + 70000, 1315, Verdict::kOlder},
              At(1240, 1052, 0, 1340, Verdict::kUse, {30000, 15000})}})},
      // The in-octets wrap at 1045, the switch restarts at 1152; a batch from before the restart
      // comes late, once no batch confirms the clock: below the first readings of its epoch,
      // which its counter has passed by its wrap since.
      {"a late batch of an epoch whose counters wrapped in it",
       Join({Live(1000, 1150, 1000, kNearEnd),
             {At(1180, 1152, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1120, 1000, kNearEnd, 1212, Verdict::kOlder),
              At(1210, 1152, 0, 1213, Verdict::kUse, {30000, 15000})}})},
      // Cleared at 1155: 1180 begins an epoch. The batch of 1170, of that epoch but held, comes
      // once no batch confirms the clock: below the floor, as a restart with the clock behind
      // would read, but stamped between the epoch before and the floor. Skipped.
      {"a batch of an epoch from before its first used, held",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1155, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1170, 1155, 0, 1215, Verdict::kOlder),
              At(1240, 1155, 0, 1240, Verdict::kUse, {60000, 30000})}})},
      // The same, the out-octets wrapping at 1170: the held round is skipped, and the wrap counts
      // the way past the end (taken for a reset, the held round left the wrap against the epoch
      // before, where it might as well be a reset since, and cost its interval of out-octets).
      {"a round stamped ahead and held, then a wrap of the counters",
       Join({out_wraps,
             {stamped(wrapping(1117, 1155, Verdict::kOlder), 1140),
              wrapping(1180, 1180, Verdict::kUse, {30000, 15000}),
              wrapping(1210, 1210, Verdict::kUse, {30000, 15000}),
              wrapping(1240, 1240, Verdict::kUse, {30000, 15000})}})},
      // In-octets 45,000 short of their end wrap at 1045; the round of 1065 stamped 500 s ahead
      // and held comes at 1125. It reads below the first readings, which no longer bound the
      // in-octets once they wrapped: an older round, skipped.
      // The floor is of the out-octets, far from their end; with both near it, of the in-octets.
      {"a round stamped ahead and held, after a wrap of the counters",
       Join({Live(1000, 1120, 1000, kNearEnd),
             {stamped(At(1065, 1000, kNearEnd, 1125, Verdict::kOlder), 1565),
              At(1150, 1000, kNearEnd, 1150, Verdict::kUse, {30000, 15000})}})},
      {"a round stamped ahead and held, after a wrap of the counters, all near their end",
       Join({both_near_end,
             {stamped(near_end(1065, 1125, Verdict::kOlder), 1565),
              near_end(1150, 1150, Verdict::kUse, {30000, 15000})}})},
      // The host's readings are lost after 1060 while it is away; its first batch back, at 1200,
      // gives bases. The round of 1100, never seen, stamped 1,000 s ahead, comes at 1235: below
      // the readings of 1200, not below those seen before the loss: an older round, skipped.
      {"a round stamped ahead from before its host's readings were lost",
       Join({Live(1000, 1060, 1000, kUp),
             {At(1200, 1000, kUp, 1200, Verdict::kUse, {0, 0}),
              At(1230, 1000, kUp, 1230, Verdict::kUse, {30000, 15000}),
              stamped(At(1100, 1000, kUp, 1235, Verdict::kOlder), 2100),
              At(1260, 1000, kUp, 1260, Verdict::kUse, {30000, 15000})}}),
       1060, 3},
      // The same, cleared at 1300 while away: back at 1400 below what was seen. A relay lets go
      // a batch of the present stamped before its first back, then one of the epoch before the
      // clear (both skipped: stamped before the first back), then that epoch's batch of 1210
      // stamped an hour ahead once: above the present's readings, as a clock stepped ahead would
      // read (before, it was counted against them). Skipped while the relay goes on.
      {"a clear while its host's readings were lost, then a relay, one batch an hour ahead",
       Join({Live(1000, 1060, 1000, kUp),
             {At(1400, 1300, 0, 1400, Verdict::kUse, {0, 0}),
              At(1430, 1300, 0, 1430, Verdict::kUse, {30000, 15000}),
              At(1380, 1300, 0, 1440, Verdict::kOlder), At(1200, 1000, kUp, 1445, Verdict::kOlder),
              stamped(At(1210, 1000, kUp, 1450, Verdict::kOlder), 4810),
              At(1460, 1300, 0, 1460, Verdict::kUse, {30000, 15000})}}),
       1060, 3},
      // The clock steps 60 s back at 1100 while an old connection holds the rounds made from
      // then on the clock before, and nothing else is seen: the round stamped 1120 is used at
      // 1180, 90 s after the last used for 30 s of stamps. The held rounds come at 1215, stamped
      // among the rounds used since: of the run before the step, skipped.
      {"rounds held over a step back of the clock that no batch showed",
       Join(
           {Live(1000, 1090, 1000, kUp),
            {stamped(At(1180, 1000, kUp, 1180, Verdict::kUse, {90000, 45000}), 1120),
             stamped(At(1210, 1000, kUp, 1210, Verdict::kUse, {30000, 15000}), 1150),
             At(1130, 1000, kUp, 1215, Verdict::kOlder), At(1160, 1000, kUp, 1216, Verdict::kOlder),
             stamped(At(1240, 1000, kUp, 1240, Verdict::kUse, {30000, 15000}), 1180)}})},
      // Cleared at 1155 and again at 1190: the epoch between has one batch used. The one after
      // the second soon reads more than it: of the present epoch, on a clock that kept its time,
      // whose first batch read below that epoch's floor (before, it was counted against that
      // epoch, as if the second clear had been a batch held and stamped ahead).
      {"two clears within a minute",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1155, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1190, 0, 1210, Verdict::kUse, {0, 0}, true),
              At(1240, 1190, 0, 1240, Verdict::kOlder),
              At(1270, 1190, 0, 1270, Verdict::kUse, {60000, 30000})}})},
      // A restart at 1155, its counters soon past those of the epoch before (which began from
      // zero); at 1260 the clock steps 400 s back for good. Its batches are stamped where the
      // epoch before was, but read more than it did at those stamps, and no batch confirms the
      // last used stamp: skipped, but they keep that epoch remembered no longer. The present is
      // followed once it is forgotten, and nothing is counted twice when the stamps pass the
      // epoch before's (before, each batch kept that epoch remembered, and at 1590 the present
      // was counted against it).
      {"a restart, then the clock back for good into the epoch before's stamps",
       Join({Live(1000, 1150, 1000, 0),
             {At(1185, 1175, 0, 1185, Verdict::kUse, {0, 0}, true)},
             after(1215, 1245, 1175),
             {stamped(At(1260, 1175, 0, 1260, Verdict::kOlder), 860),
              stamped(At(1290, 1175, 0, 1290, Verdict::kOlder), 890),
              stamped(At(1320, 1175, 0, 1320, Verdict::kUse, {75000, 37500}, false, true), 920)},
             // (Local 1350-1530, counting since 1175: stamps 950-1130.)
             after(950, 1130, 775, 400),
             // Stamped where that epoch could have run on unseen, reading more: skipped, and
             // counted with the next.
             {stamped(At(1560, 1175, 0, 1560, Verdict::kOlder), 1160),
              stamped(At(1590, 1175, 0, 1590, Verdict::kOlder), 1190),
              stamped(At(1620, 1175, 0, 1620, Verdict::kUse, {90000, 45000}), 1220)}})},
      // In-octets 45,000 short of their end wrap at 1045 while the batches of 1035-1085 are held;
      // one of them comes after the first used after the wrap: seen, below its floor or not.
      {"a batch held over a wrap of the counters",
       Join({Live(1000, 1030, 1000, kNearEnd),
             {At(1090, 1000, kNearEnd, 1090, Verdict::kUse, {60000, 30000}),
              At(1065, 1000, kNearEnd, 1125, Verdict::kOlder),
              At(1120, 1000, kNearEnd, 1126, Verdict::kUse, {30000, 15000})}})},
      // A reset at 1160; a relay sends batches of the epoch before from before its first seen
      // (below its floor, above the present's readings), first while the switch still sends,
      // then on after it went silent at 1270: the clock no longer confirms the last used stamp,
      // but they are not taken for a clock gone back within kMemory of the last that came while
      // it did (1275). Then the clock back for good, after that: followed.
      {"a relay of the epoch before a reset that goes on after the switch went silent",
       Join({Live(1000, 1150, 900, kUp),
             {At(1180, 1160, 0, 1180, Verdict::kUse, {0, 0}, true)},
             after(1210, 1240, 1160),
             {At(940, 900, kUp, 1245, Verdict::kOlder),
              At(1270, 1160, 0, 1270, Verdict::kUse, {30000, 15000}),
              At(970, 900, kUp, 1275, Verdict::kOlder), At(985, 900, kUp, 1305, Verdict::kOlder),
              At(990, 900, kUp, 1335, Verdict::kOlder),
              stamped(At(1400, 1160, 0, 1400, Verdict::kUse, {130000, 65000}, false, true),
                      1000)}})},
      // A restart at 1125 with the clock 1000 s behind, while the switch is away (1090-1230):
      // its first batch reads more than the last used, so it is taken for a clock gone back. A
      // relay then brings a batch of the epoch before, from before the restart, stamped after
      // the last used before the step and reading more than the first after it: what that epoch
      // sent unseen after the step is not bounded by the readings after it: skipped.
      {"a restart with the clock behind taken for a clock gone back, then the epoch before",
       {At(1000, 1000, 0, 1000, Verdict::kUse, {0, 0}),
        At(1030, 1000, 0, 1030, Verdict::kUse, {30000, 15000}),
        At(1060, 1000, 0, 1060, Verdict::kUse, {30000, 15000}),
        At(1090, 1000, 0, 1090, Verdict::kUse, {30000, 15000}),
        {230, 92000, 46000, 1230, Verdict::kUse, {2000, 1000}, false, true},
        At(1120, 1000, 0, 1235, Verdict::kOlder),
        {260, 122000, 61000, 1260, Verdict::kUse, {30000, 15000}}}},
      // A reset at 1120, then a gap in the batches (a piece of the present epoch between those
      // of the epochs before), then a reset a minute for four minutes: more pieces than are kept.
      // Two of the epochs before become one, and the first epoch's piece is kept: a replay of
      // it after every brief memory ended is skipped (before, the oldest piece went, and the
      // replay was taken for a clock gone back).
      // Silent from 1090, then the clock 600 s ahead for three batches from 1240, then right
      // again: the stamps go back to the clock of the run before the step (which ran on unseen
      // until 1240), so the run stamped ahead was of this epoch, and what it may have sent
      // unseen reads less than the readings after the step. Those stamped where it was, and
      // after it up to its tail, are used.
      {"a clock ahead for a minute after a silence, then right, its stamps reached again",
       Join({Live(1000, 1090, 1000, 0),
             {stamped(At(1240, 1000, 0, 1240, Verdict::kUse, {150000, 75000}), 1840),
              stamped(At(1270, 1000, 0, 1270, Verdict::kUse, {30000, 15000}), 1870),
              stamped(At(1300, 1000, 0, 1300, Verdict::kUse, {30000, 15000}), 1900),
              At(1330, 1000, 0, 1330, Verdict::kUse, {30000, 15000}, false, true)},
             after(1360, 1960, 1000)})},
      {"more pieces than are kept, one of the present epoch among those of the epochs before",
       Join({Live(1000, 1090, 1000, kUp),
             {At(1120, 1100, 0, 1120, Verdict::kUse, {0, 0}, true),
              At(1150, 1100, 0, 1150, Verdict::kUse, {30000, 15000}),
              At(1300, 1100, 0, 1300, Verdict::kUse, {150000, 75000}),
              At(1360, 1360, 50000, 1360, Verdict::kUse, {0, 0}, true),
              At(1420, 1420, 40000, 1420, Verdict::kUse, {0, 0}, true),
              At(1480, 1480, 30000, 1480, Verdict::kUse, {0, 0}, true),
              At(1540, 1540, 20000, 1540, Verdict::kUse, {0, 0}, true),
              At(1600, 1600, 10000, 1600, Verdict::kUse, {0, 0}, true),
              At(1060, 1000, kUp, 1750, Verdict::kOlder)}})},
      // Cleared at 1155: 1180 begins an epoch; at 1250 the clock steps 600 s back for good,
      // followed at once. The batch of 1170, of the epoch but held, comes at 1290 by the clock
      // before the step, within the stamps used before it: below the floor, and stamped as far
      // on as no batch of the present clock could be, between the epoch before and the floor.
      // Skipped (before, it was taken for a reset, and the rounds after counted from it).
      {"a batch of an epoch from before its first used, held over a step back of the clock",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1155, 0, 1180, Verdict::kUse, {0, 0}, true)},
             after(1210, 1240, 1155),
             {stamped(At(1270, 1155, 0, 1270, Verdict::kUse, {30000, 15000}, false, true), 670),
              At(1170, 1155, 0, 1290, Verdict::kOlder),
              stamped(At(1300, 1155, 0, 1300, Verdict::kUse, {30000, 15000}), 700)}})},
      // Cleared at 1155, the clock 300 s back from 1178: the reset is seen at 1180, by the stamps
      // of the clock since. The batch of 1170 by the clock before, held, comes at 1220: below
      // the floor, and stamped after the last used of the epoch before but no later than it
      // could run on to; the present epoch has gone on from its first readings. Skipped.
      {"a batch of an epoch from before its first used, held, the clock stepped back at it",
       Join({Live(1000, 1150, 1000, kUp),
             {stamped(At(1180, 1155, 0, 1180, Verdict::kUse, {0, 0}, true, true), 880),
              stamped(At(1210, 1155, 0, 1210, Verdict::kUse, {30000, 15000}), 910),
              At(1170, 1155, 0, 1220, Verdict::kOlder),
              stamped(At(1240, 1155, 0, 1240, Verdict::kUse, {30000, 15000}), 940)}})},
      // Cleared at 1155 and at 1195: the second epoch's first batch, at 1240, may be an older
      // one of the epoch between, which the rounds after go on from. The batch of 1170, held,
      // comes at 1290, while no batch of the second epoch confirms its stamp: below both floors,
      // stamped between the first epoch and the floor of the one between. Skipped (before, it
      // was taken for a restart with the clock behind, and 1240-1270 was counted again).
      {"a batch from before the floor of the epoch going on before the last reset, held",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1155, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1155, 0, 1210, Verdict::kUse, {30000, 15000}),
              At(1240, 1195, 0, 1240, Verdict::kUse, {0, 0}, true),
              At(1270, 1195, 0, 1270, Verdict::kPast, {20000, 10000}),
              At(1170, 1155, 0, 1290, Verdict::kOlder),
              At(1300, 1195, 0, 1300, Verdict::kPast, {30000, 15000})}})},
      // First seen from zero; a restart at 1178 steps the clock a day ahead. Its readings, below
      // the last used ones but not below the floor, are skipped until they pass them at 1330:
      // taken for a clock that stepped ahead. The batch of 1170 from before the restart, held,
      // comes at 1340: stamped after the last used readings before the jump, within what their
      // run could have sent, by their clock but 170 s late, reading more than the first after
      // the jump. Skipped (before, it was taken for a clock gone back, and counted).
      {"a held batch reading more than the first after a jump of the stamps",
       Join({Live(1000, 1150, 1000, 0),
             {stamped(At(1210, 1178, 0, 1210, Verdict::kOlder), 87610),
              stamped(At(1330, 1178, 0, 1330, Verdict::kUse, {2000, 1000}), 87730),
              At(1170, 1000, 0, 1340, Verdict::kOlder),
              stamped(At(1360, 1178, 0, 1360, Verdict::kUse, {30000, 15000}), 87760)}})},
      // A restart at 1160 with the clock 500 s behind: its first batch (670) comes while the
      // clock still confirms the last used stamp, skipped; the next is taken for the reset. The
      // switch goes silent after 745; at 1400 a replay brings the batch of 670, below the floor
      // and stamped before it, once nothing confirms the last used stamp: a batch of this epoch
      // from before its floor, the epoch before being stamped past it. Skipped (before, it was
      // taken for a restart with the clock behind, and what came after it counted again).
      {"a batch from before the floor of an epoch begun with the clock set back, replayed",
       Join({Live(1000, 1150, 1000, kUp),
             {At(670, 660, 0, 1170, Verdict::kOlder),
              At(685, 660, 0, 1185, Verdict::kUse, {0, 0}, true, true),
              At(715, 660, 0, 1215, Verdict::kUse, {30000, 15000}),
              At(745, 660, 0, 1245, Verdict::kUse, {30000, 15000}),
              At(670, 660, 0, 1400, Verdict::kOlder), At(715, 660, 0, 1405, Verdict::kOlder)}})},
      // A clear at 1160, the clock right: the batch of 1170 falls in the interval, 1180 is taken
      // for the reset. The clock steps 500 s back at 1220, followed. At 1500, the epoch before
      // long forgotten, a replay brings the batch of 1170: below the floor, stamped after the
      // last used of the epoch before and within what it could carry (its piece closed at the
      // clear tells), by the clock before the step. Skipped (before, taken for a reset).
      {"a batch from before the floor, replayed after a clock step back and the epoch before",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1170, 1160, 0, 1170, Verdict::kInInterval),
              At(1180, 1160, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1160, 0, 1210, Verdict::kUse, {30000, 15000}),
              At(745, 660, 0, 1245, Verdict::kUse, {35000, 17500}, false, true),
              At(775, 660, 0, 1275, Verdict::kUse, {30000, 15000}),
              At(1170, 1160, 0, 1500, Verdict::kOlder)}})},
      // The readings dropped after 1150; the switch restarted while away with its clock 500 s
      // behind. Its first batch back (900) holds its out-octets alone, so the epoch's pieces are
      // of them, those left of the in-octets; its in-octets, from the next round, read below
      // those left. A replay then brings out-octets alone, stamped where the pieces left were:
      // nothing tells them from those seen. Skipped (before, counted: 1000 s past the last used
      // stamp, they were taken for a clock stepped ahead).
      {"after a drop, out-octets alone stamped where the pieces left were, the in-octets reset",
       Join({Live(1000, 1150, 1000, kUp),
             {{900, std::nullopt, 120000, 1400, Verdict::kUse, {0}},
              {930, 270000, std::nullopt, 1430, Verdict::kUse, {0}},
              {930, std::nullopt, 135000, 1430, Verdict::kSameRound, {15000}},
              {1100, std::nullopt, kUp / 2 + 50000, 1440, Verdict::kOlder}}}),
       0, 6},
      // The same, the replay coming before any in-octets of the present were read: nothing tells
      // it from those seen, nor that the present's in-octets reset. Skipped (before, counted
      // against the present's out-octets).
      {"after a drop, out-octets alone stamped where the pieces left were, no in-octets read yet",
       Join({Live(1000, 1150, 1000, kUp),
             {{900, std::nullopt, 120000, 1400, Verdict::kUse, {0}},
              {1100, std::nullopt, kUp / 2 + 50000, 1405, Verdict::kOlder}}}),
       0, 6},
      // The readings dropped after 1150; the switch restarted while away with its clock 7000 s
      // ahead, and was cleared at 1300. Back at 1400, then silent after 1430. A relay then lets go
      // what it held, latest first: a batch of this epoch from before its floor (below it), then
      // one of the epoch before the clear, never seen, reading above the present's. Skipped
      // (before, the second was taken for a clock gone back once 1430 was no longer confirmed).
      {"after a drop, a relay after the switch went silent, of this epoch then of the one before",
       Join({Live(1000, 1150, 1000, kUp),
             {At(8400, 8300, 0, 1400, Verdict::kUse, {0, 0}),
              At(8430, 8300, 0, 1430, Verdict::kUse, {30000, 15000}),
              At(8390, 8300, 0, 1600, Verdict::kOlder), At(8295, 8160, 0, 1605, Verdict::kOlder)}}),
       0, 6},
      // A clear at 1160, taken at 1180. A relay then lets go a batch stamped far ahead, rising
      // from those used at 1210 seven times as fast as the port was seen to count: as well of an
      // epoch never seen between the clear and now (a restart with its clock ahead, cleared
      // since) as of a clock stepped ahead. Used, counting nothing (before, counted: 250,000);
      // the clock ahead then goes on from it, and a batch by the clock before is skipped.
      {"after a clear, a batch stamped far ahead rising faster than the port counts",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1160, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1160, 0, 1210, Verdict::kUse, {30000, 15000}),
              stamped(At(1410, 1110, 0, 1215, Verdict::kUse, {0, 0}), 5000),
              At(1240, 1160, 0, 1240, Verdict::kOlder),
              stamped(At(1445, 1110, 0, 1250, Verdict::kUse, {35000, 17500}), 5035)}})},
      // The readings dropped after 1150; the switch restarted while away at 1160 with its clock
      // 500 s behind, and again at 1300. Its first readings back read between the first and the
      // last of the piece left: below where that one ended, so it reset while away. A relay then
      // lets go a batch of the epoch between the restarts, never seen, reading above the
      // present's, while the clock confirms them. Skipped (before, the present was taken for the
      // piece's epoch going on, and the batch for a clock gone back).
      {"after a drop, back reading within the piece left, then a relayed batch of an epoch between",
       Join({Live(1000, 1150, 1000, 0),
             {At(900, 800, 0, 1400, Verdict::kUse, {0, 0}),
              At(930, 800, 0, 1430, Verdict::kUse, {30000, 15000}),
              At(795, 660, 0, 1435, Verdict::kOlder),
              At(960, 800, 0, 1460, Verdict::kUse, {30000, 15000})}}),
       0, 6},
      // The readings dropped after 1150; the switch restarted while away at local 1300, its clock
      // 150 s behind. Back at 1400 reading below the piece left (a reset while away), the present's
      // stamps then lie within what that piece's epoch may have sent unseen, and once its readings
      // pass that piece's last, its batches read as that epoch's: skipped, they still confirm the
      // last used stamp. A relay then lets go a batch of that epoch stamped by a clock once far
      // behind, reading above the present's: skipped (before, taken for a clock gone back, the
      // last used stamp being no longer confirmed). The present is used again past that tail.
      {"after a drop, the present skipped within the piece left's tail, then a relayed batch",
       Join({Live(1000, 1150, 1000, 0),
             {At(1250, 1150, 0, 1400, Verdict::kUse, {0, 0}),
              At(1280, 1150, 0, 1430, Verdict::kUse, {30000, 15000}),
              At(1310, 1150, 0, 1460, Verdict::kOlder), At(1340, 1150, 0, 1490, Verdict::kOlder),
              stamped(At(1175, 1000, 0, 1495, Verdict::kOlder), 399),
              At(1430, 1150, 0, 1580, Verdict::kUse, {150000, 75000})}}),
       0, 6},
      // A round in two batches a second apart: at 1029 the in-octets fall in the interval, at
      // 1030 the out-octets are used. A replay then brings the round of 1005/1006: its in-octets
      // rise, a clock gone back, and the out-octets of its second batch are of its round, yet
      // read below those kept of 1030. They count nothing and stay as kept: the next round counts
      // its out-octets from 1030 (before, from 1006: 1006-1030 twice).
      {"a replayed round whose second batch reads below the kept readings of another round",
       {At(1000, 1000, kUp, 1000, Verdict::kUse, {0, 0}),
        {1029, kUp + 29000, std::nullopt, 1029, Verdict::kInInterval},
        {1030, std::nullopt, kUp / 2 + 15000, 1030, Verdict::kUse, {15000}},
        {1005, kUp + 5000, std::nullopt, 1040, Verdict::kUse, {5000}, false, true},
        {1006, std::nullopt, kUp / 2 + 3000, 1040, Verdict::kSameRound, {0}},
        At(1060, 1000, kUp, 1060, Verdict::kUse, {55000, 15000})}},
      // The readings dropped after 1150; back at 1400, a replay first brings out-octets alone,
      // stamped where the pieces left were: skipped, as the in-octets of those rounds are (before,
      // the first gave bases and the second counted them again). Then the present.
      {"after a drop, replayed out-octets alone before the present",
       Join({Live(1000, 1150, 1000, kUp),
             {{1060, std::nullopt, kUp / 2 + 30000, 1400, Verdict::kOlder},
              {1120, std::nullopt, kUp / 2 + 60000, 1405, Verdict::kOlder},
              At(1090, 1000, kUp, 1406, Verdict::kOlder),
              At(1410, 1000, kUp, 1410, Verdict::kUse, {0, 0}),
              At(1440, 1000, kUp, 1440, Verdict::kUse, {30000, 15000})}}),
       0, 6},
      // A clear at 1160, taken at 1180 (1170 fell in the interval); the readings dropped after
      // 1210. Back at 1400, its host's bound long gone, a replay first brings the batch of 1170:
      // stamped between the pieces left of the epoch before and of this one, below this one's
      // first. Skipped, and the present gives bases (before, 1170 gave them, and the present
      // counted 1180-1210 again).
      {"after a drop, a replayed batch from before the first readings of the epoch left",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1170, 1160, 0, 1170, Verdict::kInInterval),
              At(1180, 1160, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1160, 0, 1210, Verdict::kUse, {30000, 15000}),
              At(1170, 1160, 0, 1400, Verdict::kOlder),
              At(1410, 1160, 0, 1410, Verdict::kUse, {0, 0}),
              At(1440, 1160, 0, 1440, Verdict::kUse, {30000, 15000})}}),
       0, 9},
      // The readings dropped after 1150; the switch restarted while away with its clock 1000 s
      // behind, its counters soon past those left: its first batch back (400) reads above them,
      // stamped before them. A relay then brings a batch the epoch before made before the
      // restart (1180), by its clock: above the present too, while the present's clock confirms
      // its last used stamp. Skipped (before, it counted against readings made after it). A
      // clock stepped ahead for good after that is followed once the clock before no longer
      // confirms the last used stamp, counting all.
      {"after a drop, a relayed batch of the epoch left beside a restart with the clock behind",
       Join({Live(1000, 1150, 1000, kUp),
             {{400, kUp + 160000, kUp / 2 + 80000, 1400, Verdict::kUse, {0, 0}},
              At(1180, 1000, kUp, 1410, Verdict::kOlder),
              {430, kUp + 190000, kUp / 2 + 95000, 1430, Verdict::kUse, {30000, 15000}},
              {1440, kUp + 200000, kUp / 2 + 100000, 1440, Verdict::kOlder},
              {1460, kUp + 220000, kUp / 2 + 110000, 1460, Verdict::kUse, {30000, 15000}}}}),
       0, 6},
      // Restarted at 1100 with the clock 600 s behind, taken at 1120: the epoch before is stamped
      // after this one's floor (520). Away from 1180, the switch's batches of 1110 and 1140 come
      // relayed at 1215, the clock no longer confirming the last used stamp: 1110 reads below
      // the floor, stamped before it, an older batch of this epoch, not another restart with the
      // clock further behind. Skipped (before, it was taken for a reset, and 1140 counted 1120-1140
      // again).
      {"a relayed batch from before the floor of an epoch begun with the clock gone back",
       Join({Live(1000, 1090, 1000, kUp),
             {stamped(At(1120, 1100, 0, 1120, Verdict::kUse, {0, 0}, true, true), 520),
              stamped(At(1150, 1100, 0, 1150, Verdict::kUse, {30000, 15000}), 550),
              stamped(At(1180, 1100, 0, 1180, Verdict::kUse, {30000, 15000}), 580),
              stamped(At(1110, 1100, 0, 1215, Verdict::kOlder), 510),
              stamped(At(1140, 1100, 0, 1216, Verdict::kOlder), 540),
              stamped(At(1240, 1100, 0, 1240, Verdict::kUse, {60000, 30000}), 640)}})},
      // The clock steps 600 s back for good at 1120, followed. A batch from before the port was
      // first seen (900, below the floor), relayed at 1190, is stamped ahead of the new clock,
      // and 930 relayed after it: reading more than a reset could have counted since, both are
      // skipped. The switch goes on by its clock: its rounds are used (610), and while the port
      // is idle (640-730) too, with nothing to count (before, 900 was taken for a reset, and at
      // 1330 the round of 730 for the present's clock gone back, counted from 930).
      {"an idle epoch going on after relayed batches from before it was first seen",
       Join({Live(1000, 1090, 1000, kUp),
             {stamped(At(1120, 1000, kUp, 1120, Verdict::kUse, {30000, 15000}, false, true), 520),
              stamped(At(1150, 1000, kUp, 1150, Verdict::kUse, {30000, 15000}), 550),
              stamped(At(1180, 1000, kUp, 1180, Verdict::kUse, {30000, 15000}), 580),
              At(900, 800, kUp - 200000, 1190, Verdict::kOlder),
              At(930, 800, kUp - 200000, 1190, Verdict::kOlder),
              stamped(At(1210, 1000, kUp, 1210, Verdict::kUse, {30000, 15000}), 610),
              idle(640, 1240, Verdict::kUse, {0, 0}), idle(670, 1270, Verdict::kUse, {0, 0}),
              idle(700, 1300, Verdict::kUse, {0, 0}), idle(730, 1330, Verdict::kUse, {0, 0}),
              stamped(At(1390, 1150, kUp, 1390, Verdict::kUse, {30000, 15000}), 790)}})},
      // The clock 3000 s ahead from before 1000 to local 1400; the readings dropped after 1150,
      // cleared at local 1300 while away. The first batch back (1600) holds its out-octets alone,
      // so nothing tells the pieces left (stamped 4000-4150) how far their epoch ran on unseen.
      // Once the switch is silent, a relay lets go, latest first, the present's batches of
      // local 1350 and 1340, stamped ahead and below the floor: the first taken for a reset with
      // the clock ahead. Then, the clock no longer confirming it, the epoch before's batches of
      // local 1255 and 1250, stamped past those pieces and before the last used, reading more
      // than the present and than the pieces did, as a clock gone back would. Within what that
      // epoch may have sent before the clear: skipped (before, counted against the present's).
      {"after a drop, a clear while away, out-octets first back, then a relay of the epoch before",
       Join({ahead(Live(1000, 1150, 1000, kUp), 3000),
             {{1600, std::nullopt, 150000, 1600, Verdict::kUse, {0}},
              At(1630, 1300, 0, 1630, Verdict::kUse, {0, 15000}),
              At(1660, 1300, 0, 1660, Verdict::kUse, {30000, 15000}),
              stamped(At(1350, 1300, 0, 1670, Verdict::kUse, {0, 0}, true), 4350),
              stamped(At(1340, 1300, 0, 1690, Verdict::kOlder), 4340),
              stamped(At(1255, 1000, kUp, 1705, Verdict::kOlder), 4255),
              stamped(At(1250, 1000, kUp, 1710, Verdict::kOlder), 4250)}}),
       0, 6},
      // The readings lost after 1150; restarted at local 1500 while away, back at 1600 with the
      // clock stepped 28 s back: its first batch (1572) reads below the last of the pieces left,
      // above their first. A relay then lets go its batch of 1580, by the clock before the step:
      // below the floor stamped before it, as a restart with the clock behind would read, but
      // while the clock confirms the last used stamp, in an epoch begun at a reset while away.
      // Skipped (before, taken for a reset, and the next round counted 1572-1602 again).
      {"after a loss, a restart while away, then a relayed batch from before a short step back",
       Join({Live(1000, 1150, 1000, 30000),
             {stamped(At(1600, 1500, 0, 1600, Verdict::kUse, {0, 0}), 1572),
              stamped(At(1630, 1500, 0, 1630, Verdict::kUse, {30000, 15000}), 1602),
              At(1580, 1500, 0, 1640, Verdict::kOlder),
              stamped(At(1660, 1500, 0, 1660, Verdict::kUse, {30000, 15000}), 1632)}}),
       1150, 6},
      // Restarted at 1155 with the clock 200 s behind (taken at 970, below the floor stamped
      // before it), then cleared at 1215: the batch of 1040 reads more than the epoch before did,
      // the clear's first batch no more than it: that epoch goes on, the clear only looking like
      // one, and it may carry stamps up to 1160. A replay then brings the round of 1120 from
      // before the restart, stamped there and reading more than it: but within the piece of the
      // first epoch, seen. Skipped (before, used against the epoch before and counted from 1040).
      {"a replay of an epoch before last, within the tail of the epoch before going on",
       Join({Live(800, 1150, 800, kUp),
             {At(970, 955, 0, 1170, Verdict::kUse, {0, 0}, true, true),
              At(1000, 955, 0, 1200, Verdict::kUse, {30000, 15000}),
              At(1030, 1015, 0, 1230, Verdict::kUse, {0, 0}, true),
              {1040, 50000, 25000, 1240, Verdict::kPast, {5000, 2500}},
              At(1120, 800, kUp, 1250, Verdict::kOlder)}})},
      // The readings dropped after 1150; the switch ran on unseen, and restarted at 1350 with the
      // clock 1000 s behind. A relay brings first its round of 1240, used as the epoch gone on,
      // then a batch of the epoch since (380), taken for the reset, then its round of 1330,
      // stamped far ahead of the present's clock, within what the epoch before may have sent
      // unseen (up to the local time it was back at), reading above it: of that epoch, sent on
      // late. Skipped (before, taken for a clock stepped ahead, and counted from 380).
      {"after a drop, a relayed batch of the epoch before stamped ahead after a reset",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1240, 1000, kUp, 1500, Verdict::kUse, {0, 0}),
              At(380, 350, 0, 1531, Verdict::kUse, {0, 0}, true, true),
              At(1330, 1000, kUp, 1536, Verdict::kOlder),
              At(410, 350, 0, 1561, Verdict::kUse, {30000, 15000})}}),
       0, 6},
      // The readings dropped after 1150; the switch ran on, its clock right. A relay brings its
      // round of 1300 first, then that of 1400, stamped ahead of the present's clock within what
      // the epoch may have sent unseen, reading above it: but the present began at no reset and
      // reads no lower than that run, which it may be going on. Used, as a later one of it.
      {"after a drop, a relayed later round of the epoch going on, stamped ahead",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1300, 1000, kUp, 1500, Verdict::kUse, {0, 0}),
              At(1400, 1000, kUp, 1510, Verdict::kUse, {100000, 50000}),
              At(1330, 1000, kUp, 1515, Verdict::kOlder),
              At(1430, 1000, kUp, 1530, Verdict::kUse, {30000, 15000})}}),
       0, 6},
      // The in-octets wrap at 1045 (the piece closes at 1060, as the one begun there is last
      // used); the readings dropped after 1060. The switch restarted while away with the clock
      // 1000 s behind, and its counters passed those of 1060: its first batch back (300) reads
      // above the last piece left, as the epoch going on unseen would. A relayed round of the
      // epoch before, from before the restart (1150), comes stamped far ahead of the present's
      // clock, within what that epoch may have sent unseen, reading above it. Skipped (before,
      // the piece closed at the wrap was taken for the last left, and the round for a clock
      // stepped ahead, counted from 300).
      {"after a drop, a relayed batch of the epoch before a wrap and a reset stamped ahead",
       Join({used(1060, near_end),
             {{300, 100000, 20000, 1400, Verdict::kUse, {0, 0}},
              {330, 100000, 20000, 1430, Verdict::kUse, {0, 0}},
              near_end(1150, 1435, Verdict::kOlder),
              {360, 100000, 20000, 1460, Verdict::kUse, {0, 0}}}}),
       0, 3},
      // The readings dropped after 1150, the host's bound long gone; a replay, latest first, ends
      // with the port's first round, its lines split over two stamps and now sent in one batch
      // under the earlier (999): the first reading of the piece left, a second before it. Seen,
      // skipped (before, used as the bases the present's readings were counted from).
      {"after a drop, the first round replayed under the earlier stamp of its split lines",
       Join({Live(1000, 1150, 1000, kUp),
             {{999, kUp, kUp / 2, 1400, Verdict::kOlder},
              At(1400, 1000, kUp, 1410, Verdict::kUse, {0, 0}),
              At(1430, 1000, kUp, 1440, Verdict::kUse, {30000, 15000})}}),
       0, 6},
      // The clock steps 15 s back at 1160, unseen (the stamps moved on 50 s in 65 of local time).
      // The old connection, held, lets go the round of 1200 by the clock before at 1248: below
      // the point of 1200 (read at 1215), as a restart with the clock behind would read, but more
      // than a reset since 1245 could have counted: skipped. The switch goes on by its clock
      // (before, the held round was taken for a reset, and at first counted from, counting
      // 1200-1245 twice).
      // Counters from zero; the batch of 1170 is skipped in the interval, then the port is cleared
      // at 1171 and silent until 1330 (its batches held), when it reads above the last used
      // (1150) but below what 1170 read: a reset, not a rise. An old connection then lets go the
      // round of 1165: of the epoch before, skipped (before, 1330 was counted from 1150 and the
      // round of 1165 against it, a delta of two epochs).
      {"a clear hidden by a rise past the last used, below a batch skipped in the interval",
       Join({Live(1000, 1150, 1000, 0),
             {At(1170, 1000, 0, 1170, Verdict::kInInterval),
              At(1330, 1171, 0, 1330, Verdict::kUse, {0, 0}, true),
              At(1165, 1000, 0, 1335, Verdict::kOlder),
              At(1360, 1171, 0, 1360, Verdict::kOlder),
              At(1390, 1171, 0, 1390, Verdict::kUse, {60000, 30000}),
              At(1420, 1171, 0, 1420, Verdict::kUse, {30000, 15000})}})},
      // A restart at 1152 with the clock 800 s behind, taken at 1185. A relay then sends a round of
      // the epoch before, never seen, stamped by a clock a step ahead: it reads more than the
      // present, past the first reading of the piece of that epoch, and far more than the port
      // could have counted since 1245. Used, it counts nothing (before, it counted the old
      // counter less the new one); the present, now read below, is skipped until its stamps pass
      // that round's (the cost of not knowing which epoch the round was of).
      {"a relayed round of the epoch before a restart, stamped ahead",
       Join({Live(1000, 1150, 1000, kUp),
             {At(385, 352, 0, 1185, Verdict::kUse, {0, 0}, true, true),
              At(415, 352, 0, 1215, Verdict::kUse, {30000, 15000}),
              At(445, 352, 0, 1245, Verdict::kUse, {30000, 15000}),
              stamped(At(1145, 1000, kUp, 1250, Verdict::kUse, {0, 0}), 1745),
              At(475, 352, 0, 1275, Verdict::kOlder)}})},
      // The same round in two batches of its stamp: its second half counts nothing either.
      {"a relayed round of the epoch before a restart, stamped ahead, in two batches",
       Join({Live(1000, 1150, 1000, kUp),
             {At(385, 352, 0, 1185, Verdict::kUse, {0, 0}, true, true),
              At(415, 352, 0, 1215, Verdict::kUse, {30000, 15000}),
              At(445, 352, 0, 1245, Verdict::kUse, {30000, 15000}),
              {1745, kUp + 145000, std::nullopt, 1250, Verdict::kUse, {0}},
              {1745, std::nullopt, kUp / 2 + 72500, 1250, Verdict::kSameRound, {0}}}})},
      // Cleared at 1151, the port then counts ten times as fast as it ever did: its readings read
      // more than a reset could have counted at four times the speed seen, and are skipped as
      // held rounds would be, but only for 120 s after the last used: then a reset.
      {"a clear, then ten times the traffic ever seen",
       Join({Live(1000, 1150, 1000, kUp),
             {{1180, 290000, 145000, 1180, Verdict::kOlder},
              {1210, 590000, 295000, 1210, Verdict::kOlder},
              {1240, 890000, 445000, 1240, Verdict::kOlder},
              {1270, 1190000, 595000, 1270, Verdict::kUse, {0, 0}, true},
              {1300, 1490000, 745000, 1300, Verdict::kUse, {300000, 150000}}}})},
      {"a round held over a clock step back that was not seen",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1200, 985, kUp, 1215, Verdict::kUse, {65000, 32500}),
              At(1230, 985, kUp, 1245, Verdict::kUse, {30000, 15000}),
              At(1200, 1000, kUp, 1248, Verdict::kOlder),
              At(1235, 985, kUp, 1250, Verdict::kInInterval),
              At(1275, 985, kUp, 1290, Verdict::kUse, {45000, 22500}),
              At(1305, 985, kUp, 1320, Verdict::kUse, {30000, 15000})}})},
      // A relay sends a port's batches long after, out of order: 1000, 1030, then 1200, taken for
      // a clock stepped ahead (a piece begins). The switch, restarted with its clock 500 s ahead,
      // comes back at 2012 and goes silent after 2072. At 2300, once the epoch before is
      // forgotten and no batch confirms the clock, the relay sends the round of 1100: rising, and
      // stamped before the last used, as a clock gone back would send; but stamped between the
      // two pieces of the epoch before and reading between them: a batch of its run between
      // them, skipped (before, it was counted from the present's readings).
      {"a relayed batch between two pieces of the epoch before a restart",
       Join({{At(1000, 1000, kUp, 2000, Verdict::kUse, {0, 0}),
              At(1030, 1000, kUp, 2005, Verdict::kUse, {30000, 15000}),
              At(1200, 1000, kUp, 2010, Verdict::kUse, {170000, 85000}),
              At(2512, 2490, 0, 2012, Verdict::kUse, {0, 0}, true),
              At(2542, 2490, 0, 2042, Verdict::kUse, {30000, 15000}),
              At(2572, 2490, 0, 2072, Verdict::kUse, {30000, 15000}),
              At(1100, 1000, kUp, 2300, Verdict::kOlder),
              At(2812, 2490, 0, 2312, Verdict::kUse, {240000, 120000})}})},
      // Restarts at 1152 and 1215, the clock right. The first used batch after the second (1245)
      // reads below the last used of the epoch before and not below its floor, as an older batch
      // of it would: the batches after, reading more, are taken for that epoch going on, and give
      // K. Once it is forgotten, the batch of 1290 replayed at 1500 reads below K, stamped after
      // the last used of the present (1245): skipped (before, taken for a reset, and the batches
      // after counted again from it).
      {"a replayed batch of a run that went on as the epoch before, once that is forgotten",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1152, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1152, 0, 1210, Verdict::kUse, {30000, 15000}),
              At(1245, 1215, 0, 1245, Verdict::kUse, {0, 0}, true),
              At(1275, 1215, 0, 1275, Verdict::kPast, {2000, 1000}),
              At(1305, 1215, 0, 1305, Verdict::kPast, {30000, 15000}),
              At(1335, 1215, 0, 1335, Verdict::kPast, {30000, 15000}),
              At(1290, 1215, 0, 1500, Verdict::kOlder),
              At(1515, 1215, 0, 1515, Verdict::kUse, {180000, 90000})}})},
      // A port's readings are dropped after 1150; its switch restarts while away with its clock
      // set back, and its first readings back (stamped 1200, below the pieces left: a reset while
      // away) are used at 2000. At that very second a relay sends a batch of the epoch before,
      // stamped 900 s on by its own clock and reading more: as well a clock stepped ahead, but at
      // once. Skipped (before, counted against the present's readings); the next batch counts.
      {"a relayed batch of the epoch before, at the second of the first readings after a reset",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1200, 900, 0, 2000, Verdict::kUse, {0, 0}),
              At(2100, 1000, kUp, 2000, Verdict::kOlder),
              At(1230, 900, 0, 2030, Verdict::kUse, {30000, 15000})}}),
       0,
       6},
      // A port first seen near zero: its switch is away from 1150 to 1500 and comes back with its
      // clock 10,000 s ahead (a piece begins), restarts at 1540 and steps its clock back for good
      // at 1610. Its batches stamped between the two pieces of the epoch before read between them
      // too, but on the clock of the first, on time: the present, taken for a clock gone back
      // once the epoch before is forgotten and no batch confirms the last used stamp.
      {"a clock stepped back for good between two pieces of the epoch before a restart",
       Join({Live(1000, 1150, 1000, 0),
             {At(11500, 11000, 0, 1500, Verdict::kUse, {350000, 175000}),
              At(11530, 11000, 0, 1530, Verdict::kUse, {30000, 15000}),
              At(11570, 11540, 0, 1570, Verdict::kUse, {0, 0}, true),
              At(11600, 11540, 0, 1600, Verdict::kUse, {30000, 15000}),
              At(1620, 1540, 0, 1620, Verdict::kOlder), At(1650, 1540, 0, 1650, Verdict::kOlder),
              At(1680, 1540, 0, 1680, Verdict::kOlder), At(1710, 1540, 0, 1710, Verdict::kOlder),
              At(1740, 1540, 0, 1740, Verdict::kUse, {140000, 70000}, false, true),
              At(1770, 1540, 0, 1770, Verdict::kUse, {30000, 15000})}})},
      // The clock 3000 s ahead from local 1120 to 1200; the readings dropped after 1150, their
      // host's bound long gone at the return. Restarted at local 1300 while away with the clock
      // 500 s behind, back at 1600. A relay then lets go the epoch before's batch of 1250, by its
      // clock once the step ended: stamped after its piece of 1000-1090 within what it may have
      // sent unseen, reading more than it, and further on than the present's next would be, as
      // a clock stepped ahead would send. Skipped (before, counted against the present's).
      {"after a drop, a restart while away, then a relayed batch from after a step ahead ended",
       Join({Live(1000, 1090, 1000, kUp),
             {stamped(At(1120, 1000, kUp, 1120, Verdict::kUse, {30000, 15000}), 4120),
              stamped(At(1150, 1000, kUp, 1150, Verdict::kUse, {30000, 15000}), 4150),
              At(1100, 800, 0, 1600, Verdict::kUse, {0, 0}),
              At(1130, 800, 0, 1630, Verdict::kUse, {30000, 15000}),
              At(1250, 1000, kUp, 1640, Verdict::kOlder),
              At(1160, 800, 0, 1660, Verdict::kUse, {30000, 15000})}}),
       0, 6},
      // In-octets 200,000 short of their end, wrapping at 1200 while the readings lost after
      // 1150 are away: back at 1400 below the pieces left, as after a reset. A relay then lets go
      // the batch of 1300 stamped a step ahead: past the end and below the floor, as a reset with
      // the clock stepped ahead would read, while the epoch of the readings lost is remembered.
      // Skipped (before, taken for a reset, and what was counted since the floor counted again
      // later).
      {"after a loss, a wrap while away, then a relayed batch stamped a step ahead",
       Join({near_wrap,
             {{4300, 100'000, kUp / 2 + 150'000, 1440, Verdict::kOlder},
              {1460, 260'000, kUp / 2 + 230'000, 1460, Verdict::kUse, {30000, 15000}}}}),
       1150, 2},
      // The same, then restarted at local 1440 with the clock 3000 s ahead: skipped until the
      // epoch of the readings lost is forgotten (1520), then taken for a reset.
      {"after a loss, a wrap while away, then a restart with the clock stepped ahead",
       Join({near_wrap,
             {stamped(At(1470, 1440, 0, 1470, Verdict::kOlder), 4470),
              stamped(At(1500, 1440, 0, 1500, Verdict::kOlder), 4500),
              stamped(At(1530, 1440, 0, 1530, Verdict::kUse, {0, 0}, true), 4530),
              stamped(At(1560, 1440, 0, 1560, Verdict::kUse, {30000, 15000}), 4560)}}),
       1150, 2},
      // Back with counters that went on, far from their end: a restart with the clock stepped
      // ahead soon after the return is taken at once.
      {"after a loss, a restart with the clock stepped ahead soon after the return",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1400, 1000, kUp, 1400, Verdict::kUse, {0, 0}),
              At(1430, 1000, kUp, 1430, Verdict::kUse, {30000, 15000}),
              stamped(At(1470, 1440, 0, 1470, Verdict::kUse, {0, 0}, true), 4470),
              stamped(At(1500, 1440, 0, 1500, Verdict::kUse, {30000, 15000}), 4500)}}),
       1150, 6},
      // A restart at 1230 ends an epoch young enough for the next to read past it; at 1310 the
      // clock goes back 255 s for good. Its batches, stamped between the epoch before's last used
      // readings and the present's floor, read above that epoch's: as that epoch going on they
      // would rise faster than the port ever counted. Skipped, renewing nothing.
      {"a clock gone back after a restart, reading past a young epoch before",
       Join({Live(1000, 1150, 1000, 0),
             {At(1240, 1230, 0, 1240, Verdict::kUse, {0, 0}, true),
              At(1270, 1230, 0, 1270, Verdict::kUse, {30000, 15000}),
              At(1300, 1230, 0, 1300, Verdict::kUse, {30000, 15000}),
              stamped(At(1320, 1230, 0, 1320, Verdict::kOlder), 1065),
              stamped(At(1380, 1230, 0, 1380, Verdict::kOlder), 1125),
              stamped(At(1435, 1230, 0, 1435, Verdict::kOlder), 1180)}})},
      // The readings dropped after 1150; restarted while away at 1300 with the clock 1000 s
      // behind, counting twice as fast: back at 1400 reading above the pieces left (taken for
      // the epoch going on), silent after 1430. A relay then lets go a batch of the epoch before,
      // stamped by its clock five minutes late, reading above the present's: as well that epoch
      // going on unseen as a clock set right. Skipped (before, counted once the present's clock
      // no longer confirmed its last used stamp).
      {"after a drop, back on a clock far behind, then a late batch by the clock before",
       Join({Live(1000, 1150, 1000, 0),
             {{400, 200000, 100000, 1400, Verdict::kUse, {0, 0}},
              {430, 260000, 130000, 1430, Verdict::kUse, {60000, 30000}},
              At(1290, 1000, 0, 1600, Verdict::kOlder)}}),
       0, 6},
      // The same, the clock before the loss 40 s ahead; the clock is then set right: once the
      // clock of the first readings back no longer confirms them, its batches stamp past what the
      // epoch before may have sent, and are followed.
      {"after a drop, back on a clock far behind, then its clock set right",
       Join({ahead(Live(1000, 1150, 1000, 0), 40),
             {{400, 200000, 100000, 1400, Verdict::kUse, {0, 0}},
              {430, 260000, 130000, 1430, Verdict::kUse, {60000, 30000}},
              {1460, 320000, 160000, 1460, Verdict::kOlder},
              {1490, 380000, 190000, 1490, Verdict::kUse, {120000, 60000}}}}),
       0, 6},
      // The readings dropped after 1150; restarted while away at 1200 and at 1485, back at 1500,
      // silent after 1530. A relay then lets go, a batch a half minute, what the first epoch sent
      // unseen (a relay of it goes on), then what the second did: past the present's floor at
      // once, then past its kept readings, until two minutes after the last of the first. Skipped,
      // as the run of those before it (before, taken for a clock gone back).
      {"after a drop, a relay of the epoch before, then of one between, reading past the present",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1500, 1485, 0, 1500, Verdict::kUse, {0, 0}),
              At(1530, 1485, 0, 1530, Verdict::kUse, {30000, 15000}),
              At(1160, 1000, kUp, 1700, Verdict::kOlder),
              At(1190, 1000, kUp, 1730, Verdict::kOlder),
              At(1240, 1200, 0, 1760, Verdict::kOlder), At(1270, 1200, 0, 1790, Verdict::kOlder),
              At(1300, 1200, 0, 1850, Verdict::kOlder)}}),
       0, 6},
      // The readings dropped after 1150; cleared while away at 1200 and at 1330, back at 1400,
      // silent after 1430. A relay then lets go, a batch a minute, what the epoch between the
      // clears sent: below the present's floor, then past it, then past its kept readings two
      // minutes after the last below the floor. Skipped, as the run of those before it (before,
      // taken for a clock gone back).
      {"after a drop, a paced relay of an epoch between two clears, reading past the present",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1400, 1330, 0, 1400, Verdict::kUse, {0, 0}),
              At(1430, 1330, 0, 1430, Verdict::kUse, {30000, 15000}),
              At(1230, 1200, 0, 1600, Verdict::kOlder), At(1260, 1200, 0, 1660, Verdict::kOlder),
              At(1290, 1200, 0, 1720, Verdict::kOlder), At(1320, 1200, 0, 1780, Verdict::kOlder)}}),
       0, 6},
      // Cleared at 1160 (taken at 1180); at 1270 the clock goes back 220 s for good, the counters
      // rising on, so that the present's stamps pass back under its floor. A relay then lets go a
      // batch of 1175, from before the floor: below it, stamped between the epoch before and it,
      // on the present clock's next stamp. Skipped (before, taken for a reset, and the present's
      // next batch counted from it what was counted already).
      {"a clock gone back past the floor, then a batch of the epoch from before its floor",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1160, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1160, 0, 1210, Verdict::kUse, {30000, 15000}),
              At(1240, 1160, 0, 1240, Verdict::kUse, {30000, 15000}),
              stamped(At(1270, 1160, 0, 1270, Verdict::kUse, {30000, 15000}, false, true), 1050),
              stamped(At(1300, 1160, 0, 1300, Verdict::kUse, {30000, 15000}), 1080),
              stamped(At(1330, 1160, 0, 1330, Verdict::kUse, {30000, 15000}), 1110),
              stamped(At(1360, 1160, 0, 1360, Verdict::kUse, {30000, 15000}), 1140),
              At(1175, 1160, 0, 1370, Verdict::kOlder),
              stamped(At(1390, 1160, 0, 1390, Verdict::kUse, {30000, 15000}), 1170),
              stamped(At(1420, 1160, 0, 1420, Verdict::kUse, {30000, 15000}), 1200)}})},
      // The same, the clock gone back 130 s, the batch of 1175 let go 5 s after, while the highest
      // stamp used (1240) is remembered: skipped all the same (before, taken for a reset).
      {"a clock gone back past the floor, then at once a batch of the epoch from before its floor",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1160, 0, 1180, Verdict::kUse, {0, 0}, true),
              At(1210, 1160, 0, 1210, Verdict::kUse, {30000, 15000}),
              At(1240, 1160, 0, 1240, Verdict::kUse, {30000, 15000}),
              stamped(At(1270, 1160, 0, 1270, Verdict::kUse, {30000, 15000}, false, true), 1140),
              At(1175, 1160, 0, 1275, Verdict::kOlder),
              stamped(At(1300, 1160, 0, 1300, Verdict::kUse, {30000, 15000}), 1170),
              stamped(At(1330, 1160, 0, 1330, Verdict::kUse, {30000, 15000}), 1200)}})},
      // The readings dropped after 1150; back at local 1300 by a relay of what was sent while
      // away (1180 on: the epoch may have run on unseen up to 1329), cleared at 1250, the switch
      // itself back at 1400. A relay then lets go a batch of 1300, from before the floor: below
      // it, stamped after the epoch before's last batch (1240) but within what it may have run on
      // to. Skipped (before, taken for a restart with the clock behind, and the next batch
      // counted from it what was counted already).
      {"after a drop, a relay, a clear, then a batch of the epoch from before its floor",
       Join({Live(1000, 1150, 1000, kUp),
             {At(1180, 1000, kUp, 1300, Verdict::kUse, {0, 0}),
              At(1210, 1000, kUp, 1330, Verdict::kUse, {30000, 15000}),
              At(1240, 1000, kUp, 1360, Verdict::kUse, {30000, 15000}),
              At(1400, 1250, 0, 1400, Verdict::kUse, {0, 0}, true),
              At(1430, 1250, 0, 1430, Verdict::kUse, {30000, 15000}),
              At(1300, 1250, 0, 1500, Verdict::kOlder),
              At(1460, 1250, 0, 1520, Verdict::kUse, {30000, 15000})}}),
       1150, 6},
  };
  for (const Case& c : cases) Play(c);
}

// A 32-bit counter that reads lower while the octets rise wrapped: its delta counts the way past
// 2^32. One that reads lower with the octets has reset, as has one whose octets fall.
TEST(PortReadingsTest, ThirtyTwoBitCountersWrap) {
  constexpr uint8_t kErrors = 4;  // ifInErrors
  struct Row {
    uint64_t stamp, in, errors;
    bool reset;
    std::vector<uint64_t> deltas;
  };
  const Row rows[] = {
      {1000, kUp, (uint64_t{1} << 32) - 10, false, {0, 0}},
      {1030, kUp + 30000, 5, false, {30000, 15}},  // wrapped: 10 + 5
      {1060, kUp + 60000, 4, true, {0, 0}},        // lower by 1, not a wrap: a reset
      // (the interval after it may still bring the epoch before: skipped, so this one is later)
      {1120, kUp + 120000, 9, false, {60000, 5}},
      // more than half its range above, as an older reading of it before it wrapped would be: no
      // rise a 32-bit counter can be read by, so the readings begin an epoch
      {1150, kUp + 150000, (uint64_t{1} << 32) - 1, true, {0, 0}},
      {1180, 100, 2, true, {0, 0}},  // the octets fall: a reset
  };
  PortReadings p;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.stamp);
    const std::vector<CounterReading> readings{{kIn, r.in}, {kErrors, r.errors}};
    const PortReadings::Judgement j =
        p.used() ? p.Judge(r.stamp, readings, r.stamp) : PortReadings::First(r.stamp, 0);
    ASSERT_EQ(j.verdict, Verdict::kUse);
    EXPECT_EQ(j.reset, r.reset);
    p.Begin(r.stamp, j, static_cast<int64_t>(r.stamp));
    std::vector<uint64_t> deltas;
    for (const CounterReading& c : readings) deltas.push_back(p.Take(c.counter, c.value));
    p.End();
    EXPECT_EQ(deltas, r.deltas);
  }
  // The 32-bit counter alone, in a batch held from before it wrapped and let go after: it reads
  // above the kept one, as a clock gone back would, but by more than half its range. Skipped.
  PortReadings q;
  for (const Row& r : {rows[0], rows[1]}) {
    const std::vector<CounterReading> readings{{kIn, r.in}, {kErrors, r.errors}};
    const PortReadings::Judgement j =
        q.used() ? q.Judge(r.stamp, readings, r.stamp) : PortReadings::First(r.stamp, 0);
    q.Begin(r.stamp, j, static_cast<int64_t>(r.stamp));
    for (const CounterReading& c : readings) q.Take(c.counter, c.value);
    q.End();
  }
  const std::vector<CounterReading> held{{kErrors, (uint64_t{1} << 32) - 12}};
  EXPECT_EQ(q.Judge(1025, held, 1040).verdict, Verdict::kOlder);
  // A wrap on a batch stamped before the last used, the octets rising: the clock went back, or
  // the switch restarted with it behind once the octets passed their kept reading. The octets
  // are counted, the wrap is not.
  PortReadings w;
  w.Begin(1000, PortReadings::First(1000, 0), 1000);
  w.Take(kIn, kUp);
  w.Take(kErrors, (uint64_t{1} << 32) - 10);
  w.End();
  const std::vector<CounterReading> back{{kIn, kUp + 20000}, {kErrors, 5}};
  const PortReadings::Judgement j = w.Judge(990, back, 1030);
  ASSERT_EQ(j.verdict, Verdict::kUse);
  EXPECT_TRUE(j.back);
  w.Begin(990, j, 1030);
  EXPECT_EQ(w.Take(kIn, kUp + 20000), 20000u);
  EXPECT_EQ(w.Take(kErrors, 5), 0u);
  w.End();
  // Batches of one port, each used: its stamp and local time, its readings and their deltas.
  struct Batch {
    uint64_t stamp;
    int64_t local;
    std::vector<CounterReading> readings;
    std::vector<uint64_t> deltas;
  };
  auto play = [](std::initializer_list<Batch> batches) {
    PortReadings s;
    for (const Batch& b : batches) {
      SCOPED_TRACE(b.stamp);
      const PortReadings::Judgement j =
          s.used() ? s.Judge(b.stamp, b.readings, b.local) : PortReadings::First(b.stamp, 0);
      ASSERT_EQ(j.verdict, Verdict::kUse);
      EXPECT_FALSE(j.reset);
      s.Begin(b.stamp, j, b.local);
      std::vector<uint64_t> deltas;
      for (const CounterReading& c : b.readings) deltas.push_back(s.Take(c.counter, c.value));
      s.End();
      EXPECT_EQ(deltas, b.deltas);
    }
  };
  // A wrap in a counter's first reading since the stamps jumped (a clock stepped ahead, taken at a
  // batch without that counter: the rest of its round comes later) may as well be a reset hidden
  // by the octets passing their kept reading: it counts nothing; the next one counts.
  play({
      {1000, 1000, {{kIn, kUp}, {kErrors, (uint64_t{1} << 32) - 10}}, {0, 0}},
      {4060, 1060, {{kIn, kUp + 60000}}, {60000}},
      {4090, 1090, {{kIn, kUp + 90000}, {kErrors, 5}}, {30000, 0}},
      {4120, 1120, {{kIn, kUp + 120000}, {kErrors, 8}}, {30000, 3}},
  });
  // So may one while the octets read no more than a reset since the last used could have
  // counted at one and a half times the port's fastest rise (a port counting from zero lately,
  // cleared after 1030): it counts nothing, and the next batch counts from it.
  play({
      {1000, 1000, {{kIn, 0}, {kErrors, (uint64_t{1} << 32) - 10}}, {0, 0}},
      {1030, 1030, {{kIn, 30000}, {kErrors, (uint64_t{1} << 32) - 5}}, {30000, 5}},
      {1075, 1075, {{kIn, 44000}, {kErrors, 7}}, {14000, 0}},
      {1105, 1105, {{kIn, 74000}, {kErrors, 9}}, {30000, 2}},
  });
}

}  // namespace
}  // namespace client::tsdb
