#include "pkg/client/tsdb/port_readings.h"

#include <gtest/gtest.h>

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
};

// A port counting 1,000 in-octets and 500 out-octets a second since switch time `zero`, from
// `base` and base / 2, read at `stamp` and taken at local time `local`.
Step At(uint64_t stamp, uint64_t zero, uint64_t base, int64_t local, Verdict want,
        std::vector<uint64_t> deltas = {}, bool reset = false, bool back = false) {
  const uint64_t t = stamp >= zero ? stamp - zero : 0;
  return {stamp, base + 1000 * t, base / 2 + 500 * t, local, want, std::move(deltas), reset, back};
}

void Play(const Case& c) {
  SCOPED_TRACE(c.name);
  PortReadings p;
  for (const Step& s : c.steps) {
    SCOPED_TRACE(s.stamp);
    std::vector<CounterReading> r;
    if (s.in) r.push_back({kIn, *s.in});
    if (s.out) r.push_back({kOut, *s.out});
    const bool first = !p.used();
    const PortReadings::Judgement j =
        first ? PortReadings::First(s.stamp, c.lost) : p.Judge(s.stamp, r, s.local);
    ASSERT_EQ(j.verdict, s.want);
    EXPECT_EQ(j.reset, s.reset);
    EXPECT_EQ(j.back, s.back);
    std::vector<uint64_t> deltas;
    if (j.verdict == Verdict::kOlder || j.verdict == Verdict::kInInterval) {
      p.Seen(s.stamp, j, s.local);
    } else {
      p.Begin(s.stamp, j, s.local, first && c.lost != 0);
      for (const CounterReading& x : r) {
        if (j.verdict == Verdict::kSameRound && p.Taken(x.counter)) continue;
        deltas.push_back(p.Take(x.counter, x.value));
      }
      p.End();
    }
    EXPECT_EQ(deltas, s.deltas);
  }
}

constexpr uint64_t kUp = 1'000'000'000;  // the counters of a switch that has run a while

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
  };
  for (const Case& c : cases) Play(c);
}

// A restart or a clear costs the interval it falls in, with the clock right or behind; beyond
// what the points tell, the new readings are followed once their stamps pass the last used.
TEST(PortReadingsTest, ARestartCostsTheIntervalItFallsIn) {
  const Case cases[] = {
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
  };
  for (const Case& c : cases) Play(c);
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

}  // namespace
}  // namespace client::tsdb
