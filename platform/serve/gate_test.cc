#include "platform/serve/gate.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace platform::serve {
namespace {

using Phase = Gate::Phase;

// Admits connections in turn; each step names its source and the phase its connection is set
// to, and the expectation: admitted or refused, and which earlier connection (if any) the gate
// ended to make room. A step with `touch` set admits nothing: it marks activity on the
// connection of that earlier step.
struct Step {
  std::string source;
  Phase phase;
  bool admitted;
  int ended;       // index of the step whose connection was ended, -1 for none
  int touch = -1;  // index of the step whose connection receives data
};

Step Touch(int step) { return Step{"", Phase::kEstablished, false, -1, step}; }

struct Case {
  const char* name;
  size_t cap;
  size_t per_source;
  std::vector<Step> steps;
};

TEST(GateTest, AdmitsRefusesAndMakesRoom) {
  const std::vector<Case> cases = {
      {"under the cap",
       3,
       0,
       {{"a", Phase::kWaiting, true, -1},
        {"a", Phase::kWaiting, true, -1},
        {"b", Phase::kWaiting, true, -1}}},
      {"oldest waiting ends first",
       2,
       0,
       {{"a", Phase::kEstablished, true, -1},
        {"b", Phase::kWaiting, true, -1},
        {"c", Phase::kWaiting, true, 1},
        {"d", Phase::kWaiting, true, 2}}},
      {"waiting before reading, whatever the age",
       2,
       0,
       {{"a", Phase::kReading, true, -1},
        {"b", Phase::kWaiting, true, -1},
        {"c", Phase::kReading, true, 1},
        {"d", Phase::kReading, true, 0}}},
      {"established never ends for a source that would hold as many",
       2,
       0,
       {{"a", Phase::kEstablished, true, -1},
        {"b", Phase::kEstablished, true, -1},
        {"c", Phase::kWaiting, false, -1}}},
      {"a source's share",
       10,
       2,
       {{"a", Phase::kWaiting, true, -1},
        {"a", Phase::kWaiting, true, -1},
        {"a", Phase::kWaiting, false, -1},
        {"b", Phase::kWaiting, true, -1}}},
      {"an ended connection frees its source's share",
       2,
       1,
       {{"a", Phase::kWaiting, true, -1},
        {"b", Phase::kWaiting, true, -1},
        {"c", Phase::kWaiting, true, 0},
        {"a", Phase::kWaiting, true, 1}}},
      {"one source holding the cap loses its established one silent the longest",
       3,
       0,
       {{"a", Phase::kEstablished, true, -1},
        {"a", Phase::kEstablished, true, -1},
        {"a", Phase::kEstablished, true, -1},
        Touch(0),
        Touch(1),
        {"b", Phase::kEstablished, true, 2},
        Touch(1),
        {"c", Phase::kEstablished, true, 0},
        // Every source holds one now: nothing established may end for another.
        {"d", Phase::kWaiting, false, -1}}},
      {"the heavy source loses its waiting, then reading, then established ones",
       4,
       0,
       {{"a", Phase::kEstablished, true, -1},
        {"a", Phase::kReading, true, -1},
        {"a", Phase::kWaiting, true, -1},
        {"a", Phase::kEstablished, true, -1},
        {"b", Phase::kEstablished, true, 2},
        {"c", Phase::kEstablished, true, 1},
        {"d", Phase::kEstablished, true, 0},
        {"e", Phase::kEstablished, false, -1}}},
      {"equal shares: established never ends for a newcomer of one of them",
       4,
       0,
       {{"a", Phase::kEstablished, true, -1},
        {"a", Phase::kEstablished, true, -1},
        {"b", Phase::kEstablished, true, -1},
        {"b", Phase::kEstablished, true, -1},
        {"a", Phase::kEstablished, false, -1},
        {"b", Phase::kEstablished, false, -1},
        Touch(0),
        {"c", Phase::kEstablished, true, 1}}},
      {"a heavier source's newcomer takes no waiting connection of a lighter one",
       3,
       0,
       {{"a", Phase::kEstablished, true, -1},
        {"a", Phase::kEstablished, true, -1},
        {"b", Phase::kWaiting, true, -1},
        {"a", Phase::kWaiting, false, -1},
        {"c", Phase::kWaiting, true, 0}}},
      {"a source may replace its own waiting connection",
       3,
       0,
       {{"a", Phase::kWaiting, true, -1},
        {"a", Phase::kEstablished, true, -1},
        {"b", Phase::kEstablished, true, -1},
        {"a", Phase::kWaiting, true, 0}}},
      {"an IPv6 host is counted by its /64",
       10,
       2,
       {{"2001:db8:1:2::1", Phase::kWaiting, true, -1},
        {"2001:db8:1:2:ffff:ffff:ffff:fffe", Phase::kWaiting, true, -1},
        {"2001:db8:1:2::3", Phase::kWaiting, false, -1},
        {"2001:db8:1:3::1", Phase::kWaiting, true, -1}}},
      {"an IPv4-mapped address is counted as its IPv4 address",
       10,
       2,
       {{"192.0.2.7", Phase::kWaiting, true, -1},
        {"::ffff:192.0.2.7", Phase::kWaiting, true, -1},
        {"::ffff:192.0.2.7", Phase::kWaiting, false, -1},
        {"::ffff:192.0.2.8", Phase::kWaiting, true, -1}}},
      {"a /64 holding the cap makes room for another host",
       2,
       0,
       {{"2001:db8::1", Phase::kEstablished, true, -1},
        {"2001:db8::2", Phase::kEstablished, true, -1},
        {"2001:db8:0:1::1", Phase::kEstablished, true, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(Limits{.max_connections = c.cap, .per_source = c.per_source});
    std::vector<int> ended_by_gate(c.steps.size(), 0);
    std::vector<std::optional<Gate::Slot>> slots;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.touch >= 0) {
        slots[s.touch]->Touch();
        slots.emplace_back();
        continue;
      }
      std::vector<int> before = ended_by_gate;
      slots.push_back(gate.Admit(s.source, [&ended_by_gate, i] { ++ended_by_gate[i]; }));
      ASSERT_EQ(slots.back().has_value(), s.admitted) << "step " << i;
      if (slots.back()) slots.back()->Set(s.phase);
      for (size_t j = 0; j < c.steps.size(); ++j) {
        const int want = before[j] + (static_cast<int>(j) == s.ended ? 1 : 0);
        EXPECT_EQ(ended_by_gate[j], want) << "step " << i << ", connection " << j;
      }
      if (s.ended >= 0) EXPECT_TRUE(slots[s.ended]->Ending());
    }
  }
}

// A newcomer that would be refused, or would end another's connection, first takes the place of
// its own source's connection whose peer has closed: that one is not ended and finishes
// uncounted, up to max_closing of them at once.
TEST(GateTest, APeerClosedConnectionGivesItsPlaceToItsSourcesNewcomer) {
  struct Step {
    std::string source;
    bool admitted;
    int ended = -1;     // index of the step whose connection was ended, -1 for none
    int released = -1;  // index of the step whose connection gave its place, -1 for none
    int leave = -1;     // index of the step whose connection leaves before this one comes
    Phase phase = Phase::kEstablished;
  };
  struct Case {
    const char* name;
    size_t cap, per_source, max_closing;
    std::vector<Step> steps;
    std::vector<int> closed;  // steps whose peer has closed
  };
  const std::vector<Case> cases = {
      {"at the cap", 2, 0, 4, {{"a", true}, {"b", true}, {"a", true, -1, 0}}, {0}},
      {"at the source's share", 10, 1, 4, {{"a", true}, {"a", true, -1, 0}}, {0}},
      {"not allowed", 2, 0, 0, {{"a", true}, {"b", true}, {"a", false}}, {0}},
      {"another source's closed connection is no place of the newcomer's",
       2,
       0,
       4,
       {{"a", true}, {"b", true}, {"c", false}},
       {0}},
      {"an open connection keeps its place", 2, 0, 4, {{"a", true}, {"b", true}, {"a", false}}, {}},
      {"at most max_closing at once, and one that leaves makes room",
       1,
       0,
       1,
       {{"a", true}, {"a", true, -1, 0}, {"a", false}, {"a", true, -1, 1, 0}},
       {0, 1, 2}},
      {"a finishing connection is counted by no one, and ended for no one",
       2,
       0,
       4,
       {{"a", true, -1, -1, -1, Phase::kWaiting},
        {"b", true, -1, -1, -1, Phase::kWaiting},
        {"a", true, -1, 0},
        {"c", true, 1}},
       {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(
        Limits{.max_connections = c.cap, .per_source = c.per_source, .max_closing = c.max_closing});
    std::vector<int> ended(c.steps.size(), 0);
    std::vector<bool> closed(c.steps.size(), false);
    for (int i : c.closed) closed[i] = true;
    std::vector<std::optional<Gate::Slot>> slots;
    uint64_t released = 0;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.leave >= 0) slots[s.leave].reset();
      slots.push_back(gate.Admit(
          s.source, [&ended, i] { ++ended[i]; }, [&closed, i] { return bool(closed[i]); }));
      ASSERT_EQ(slots.back().has_value(), s.admitted) << "step " << i;
      if (slots.back()) slots.back()->Set(s.phase);
      for (size_t j = 0; j <= i; ++j) {
        EXPECT_EQ(ended[j], static_cast<int>(j) == s.ended ? 1 : 0)
            << "step " << i << ", connection " << j;
        ended[j] = 0;
      }
      if (s.released >= 0) {
        ++released;
        EXPECT_FALSE(slots[s.released]->Ending());
      }
      EXPECT_EQ(gate.GetStats().released, released) << "step " << i;
    }
    // Close ends the finishing ones too, and each leaves.
    gate.Close();
    for (size_t j = 0; j < slots.size(); ++j) {
      if (slots[j]) EXPECT_TRUE(slots[j]->Ending()) << j;
    }
    slots.clear();
    EXPECT_EQ(gate.GetStats().open, 0u);
    EXPECT_EQ(gate.GetStats().closing, 0u);
  }
}

TEST(GateTest, SourceKeys) {
  const struct {
    const char* address;
    const char* key;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1"},
      {"::ffff:192.0.2.1", "192.0.2.1"},
      {"::FFFF:c000:0201", "192.0.2.1"},
      {"2001:db8:a:b:c:d:e:f", "2001:db8:a:b::/64"},
      {"2001:DB8:A:B::", "2001:db8:a:b::/64"},
      // Link-local: every link's /64 is fe80::/64, so each address stands alone, on its link.
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"fe80::1%eth1", "fe80::1%eth1"},
      {"FE80::0:2%3", "fe80::2%3"},
      {"fe80::a:b:c:d", "fe80::a:b:c:d"},
      {"fe80::1%", "fe80::1"},
      {"febf:1:2:3::4%2", "febf:1:2:3::4%2"},  // past fe80::/64, within fe80::/10
      {"fec0::1%2", "fec0::/64"},              // past link-local: the zone is not kept
      {"2001:db8::1%eth0", "2001:db8::/64"},
      // The rest of ::/64: IPv4 hosts in IPv6 forms as their IPv4 address, others whole.
      {"::1", "::1"},
      {"::", "::"},
      {"::2", "::2"},
      {"::0.255.0.1", "::0.255.0.1"},  // in 0.0.0.0/8: no IPv4 host
      {"::192.0.2.1", "192.0.2.1"},
      {"::c000:202", "192.0.2.2"},
      {"::ffff:0:192.0.2.1", "::ffff:0:c000:201"},
      {"::1:0:0:1", "::1:0:0:1"},
      // NAT64's well-known prefix carries IPv4 hosts; other prefixes are ordinary /64s.
      {"64:ff9b::192.0.2.1", "192.0.2.1"},
      {"64:FF9B::C633:6407", "198.51.100.7"},
      {"64:ff9b:1::192.0.2.1", "64:ff9b:1::/64"},
      {"64:ff9b::1:192.0.2.1", "64:ff9b::/64"},
      // 6to4 and Teredo: ordinary /64s.
      {"2002:c000:201::1", "2002:c000:201::/64"},
      {"2001:0:4136:e378:8000:63bf:3fff:fdd2", "2001:0:4136:e378::/64"},
      {"", ""},
      {"unknown", "unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Gate::SourceKey(c.address), c.key) << c.address;
  }
}

TEST(GateTest, LeavingFreesThePlaceAndCloseEndsEveryone) {
  Gate gate(Limits{.max_connections = 1});
  int ended = 0;
  auto a = gate.Admit("a", [&] { ++ended; });
  ASSERT_TRUE(a);
  a->Set(Phase::kEstablished);
  EXPECT_FALSE(gate.Admit("b", [] {}));
  a.reset();
  auto b = gate.Admit("b", [&] { ++ended; });
  ASSERT_TRUE(b);
  EXPECT_EQ(gate.GetStats().open, 1u);
  EXPECT_EQ(gate.GetStats().refused, 1u);

  gate.Close();
  EXPECT_EQ(ended, 1);
  EXPECT_TRUE(b->Ending());
  EXPECT_FALSE(gate.Admit("c", [] {}));
  b.reset();
  EXPECT_EQ(gate.GetStats().open, 0u);
}

}  // namespace
}  // namespace platform::serve
