#include "pkg/zyproxy/sender/restarts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zyproxy::sender {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The table keeps at most its bound of devices: a new one makes room by taking out the device
// whose pause ends first, and what is left of each pause shrinks as the clock moves.
TEST(RestartBackoffTest, BoundedTableAndWhatIsLeftOfEachPause) {
  struct Step {
    nanoseconds advance;  // the clock moves on first
    int64_t device;       // then a client of it ends, having served `served`
    nanoseconds served;
    std::vector<std::pair<int64_t, nanoseconds>> want_left;  // Remaining afterwards
    size_t want_size;
  };
  struct Case {
    std::string name;
    size_t bound;
    std::vector<Step> steps;
  } cases[] = {
      {"a pause is left until it has passed",
       4,
       {{0s, 1, 0s, {{1, 1s}, {2, 0s}}, 1},
        {1s, 1, 0s, {{1, 2s}}, 1},
        {1500ms, 2, 0s, {{1, 500ms}, {2, 1s}}, 2},
        {3s, 2, 10min, {{1, 0s}, {2, 1s}}, 2}}},
      {"the device whose pause ends first makes room",
       2,
       // Device 1 ends three times (its pause 4 s), device 2 once (1 s): device 3 takes the
       // place of device 2.
       {{0s, 1, 0s, {}, 1},
        {1s, 1, 0s, {}, 1},
        {2s, 1, 0s, {{1, 4s}}, 1},
        {0s, 2, 0s, {{2, 1s}}, 2},
        {0s, 3, 0s, {{1, 4s}, {2, 0s}, {3, 1s}}, 2},
        // Device 2 comes back with its ladder from the start.
        {1s, 2, 0s, {{2, 1s}}, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RestartBackoff::Clock::time_point now{};
    RestartPolicy policy;
    policy.maxDevices = c.bound;
    RestartBackoff table(policy, [&] { return now; });
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      now += s.advance;
      table.Ended(s.device, now - s.served);
      for (const auto& [device, left] : s.want_left) {
        EXPECT_EQ(table.Remaining(device), left) << "step " << i << " device " << device;
      }
      EXPECT_EQ(table.Size(), s.want_size) << "step " << i;
    }
  }
}

}  // namespace
}  // namespace zyproxy::sender
