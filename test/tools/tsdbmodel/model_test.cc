#include "test/tools/tsdbmodel/model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace test::tools::tsdbmodel {
namespace {

// Histories of 8-12 minutes (the sanitizers make a history cost some 150 ms here), 100 seeds a
// shard; bench/tsdb/model.py plays as many as asked of the release build.
constexpr uint64_t kSeedsPerShard = 100;

std::string Report(const History& h, const Result& r) {
  std::string out = Describe(h);
  for (size_t i = 0; i < r.violations.size() && i < 3; ++i) out += "  " + r.violations[i] + "\n";
  return out;
}

class ModelShard : public ::testing::TestWithParam<uint64_t> {};

// Whatever befalls the switch (clears, restarts, clock steps once or for good, rounds split over
// batches and connections, held connections let go at once or paced, absences inside and past
// the grace, relays of what was never seen, replays of what was, a second switch writing its
// host tag), no record counts a tick twice or one the switch did not count, and a history whose
// first switch's ports rise uploads something.
TEST_P(ModelShard, NoRecordCountsATickTwiceOrOneNotCounted) {
  GenOptions o;
  o.brief = true;
  int uploading = 0;
  for (uint64_t seed = GetParam() * kSeedsPerShard; seed < (GetParam() + 1) * kSeedsPerShard;
       ++seed) {
    const History h = Generate(seed, o);
    const Result r = Play(h);
    EXPECT_TRUE(r.violations.empty()) << "seed " << seed << ": " << Report(h, r);
    EXPECT_GT(r.lines, 0) << "seed " << seed;
    uploading += r.uploaded() > 0;
  }
  // Nearly every history has a port that counts: the records are there to check.
  EXPECT_GT(uploading, static_cast<int>(kSeedsPerShard) * 3 / 4);
}

INSTANTIATE_TEST_SUITE_P(Seeds, ModelShard, ::testing::Range<uint64_t>(0, 10));

// One event a history: what it costs a port stays within its allowance (the interval it falls
// in, a round each side, and the time away for a restart or an absence).
TEST(ModelCost, OneEventCostsTheIntervalItFallsIn) {
  GenOptions o;
  o.brief = true;
  o.max_events = 1;
  o.two_sources = false;
  for (uint64_t seed = 100'000; seed < 100'150; ++seed) {
    const History h = Generate(seed, o);
    const double allowed = Allowance(h);
    if (allowed < 0) continue;  // a relay comes with its absence: two events
    const Result r = Play(h);
    EXPECT_TRUE(r.violations.empty()) << "seed " << seed << ": " << Report(h, r);
    EXPECT_LE(r.LostSeconds(h), allowed) << "seed " << seed << ": " << Report(h, r);
  }
}

// Histories an earlier rule counted twice in, found by bench/tsdb/model.py: held, relayed or
// replayed batches across wraps, clears, restarts, absences past the grace and clock steps.
TEST(ModelRegressions, HistoriesOnceCountedTwice) {
  struct Seed {
    uint64_t seed;
    bool brief;
  };
  const Seed seeds[] = {
      {20237, true},    {10345, true},    {8646, true},     {12860, true},    {9453, true},
      {19723, true},    {6785, true},     {3292, true},     {15509, false},   {17461, false},
      {6534, false},    {11684, false},   {12024, false},   {15976, false},   {19895, false},
      {30087, false},   {11192, true},    {141676, false},  {91396, false},   {68592, false},
      {8029, true},     {96123, true},    {78056, true},    {70466, false},   {72729, false},
      {98321, false},   {21400, false},   {25834, false},   {55999, false},   {42012, false},
      {87967, false},   {23360, true},    {54553, true},    {88794, true},    {34817, true},
      {24671, false},   {33794, false},   {49545, false},   {39718, true},    {42031, true},
      {78882, true},    {36700, true},    {65976, true},    {90621, true},    {35869, false},
      {51289, false},   {198608, false},  {105231, false},  {73139, true},    {47548, false},
      {91237, false},   {104776, false},  {209311, false},  {212589, false},  {257815, false},
      {278657, false},  {260691, false},  {87193, false},   {144426, false},  {54399, false},
      {161015, false},  {237899, false},  {32331, false},   {86330, false},   {115296, false},
      {119618, false},  {123429, false},  {189539, false},  {244889, false},  {257296, false},
      {84373, false},   {156983, false},  {94678, true},    {225288, false},  {259496, false},
      {242995, false},  {51289, true},    {356846, false},  {353137, false},  {387930, false},
      {259070, false},  {119339, false},  {564080, false},  {362749, false},  {390937, false},
      {390221, false},  {409296, false},  {418979, false},  {626139, false},  {740577, false},
      {616790, false},  {443587, false},  {631655, false},  {747299, false},  {753529, false},
      {838141, false},  {892954, false},  {1097525, false}, {1114521, false}, {1186166, false},
      {1189437, false}, {1201888, false}, {1207497, false}, {1233487, false}, {1160296, false},
      {1088458, false}, {1323049, false}, {1285028, false}, {1303184, false}, {1568860, false},
      {1617762, false}, {1609141, false}, {1532361, false}, {1014977, false}, {1429721, false},
      {1183487, false}, {518031, false},  {974843, false},  {1523121, false}, {594719, false},
      {1676932, false}, {1796154, false}, {1855104, false}, {2073220, false}, {1815074, false},
      {2086849, false}, {1788986, false}, {887696, false},  {1899924, false}, {2118529, false},
      {2238936, false}, {928379, false},  {936028, false},  {1930606, false}, {1755577, false},
      {1834409, false}};
  for (const Seed& s : seeds) {
    GenOptions o;
    o.brief = s.brief;
    const History h = Generate(s.seed, o);
    const Result r = Play(h);
    EXPECT_TRUE(r.violations.empty()) << "seed " << s.seed << ": " << Report(h, r);
  }
}

// Without an event, what the switch counted is uploaded to the octet.
TEST(ModelCost, AQuietHistoryUploadsExactlyWhatWasCounted) {
  GenOptions o;
  o.brief = true;
  History h = Generate(7, o);
  for (SwitchSpec& s : h.switches) s.events.clear();
  h.switches.resize(1);
  const Result r = Play(h);
  EXPECT_TRUE(r.violations.empty()) << Report(h, r);
  EXPECT_GT(r.counted(), 0u);
  EXPECT_EQ(r.uploaded(), r.counted());
}

}  // namespace
}  // namespace test::tools::tsdbmodel
