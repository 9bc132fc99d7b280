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
// ended to make room.
struct Step {
  std::string source;
  Phase phase;
  bool admitted;
  int ended;  // index of the step whose connection was ended, -1 for none
};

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
      {"established never ends for another",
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(Limits{.max_connections = c.cap, .per_source = c.per_source});
    std::vector<int> ended_by_gate(c.steps.size(), 0);
    std::vector<std::optional<Gate::Slot>> slots;
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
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
