#include "pkg/common/util/port_tracker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace common::util {
namespace {

// A step of a script: take a port (expecting `want`, or none when 0) or free `port`.
struct Step {
  enum Kind { kGet, kFree } kind;
  uint32_t port;
};
Step Get(uint32_t want) { return {Step::kGet, want}; }
Step Free(uint32_t port) { return {Step::kFree, port}; }

TEST(PortTrackerTest, Scripts) {
  struct Case {
    std::string name;
    uint16_t base;
    std::vector<Step> steps;
  } cases[] = {
      {"a released port waits for the cursor",
       40010,
       {Get(40010), Get(40012), Free(40010), Get(40014)}},
      {"wraps to the base below the top",
       65528,
       {Get(65528), Get(65530), Get(65532), Get(65534), Free(65530), Get(65530)}},
      {"never hands out 65535", 65531, {Get(65531), Get(65533), Get(0), Free(65531), Get(65531)}},
      {"the highest base has one port", 65534, {Get(65534), Get(0), Free(65534), Get(65534)}},
      {"frees outside the range change nothing",
       65534,
       {Get(65534), Free(131070), Free(65535), Free(65532), Get(0)}},
      {"a full cycle refuses",
       65530,
       {Get(65530), Get(65532), Get(65534), Get(0), Free(65532), Get(65532), Get(0)}},
  };
  for (const auto& c : cases) {
    PortTracker t(c.base, 2);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      if (s.kind == Step::kFree) {
        t.FreePort(s.port);
        continue;
      }
      const std::optional<uint16_t> got = t.GetPort();
      if (s.port == 0) {
        EXPECT_FALSE(got.has_value()) << c.name << " step " << i << " gave " << *got;
      } else {
        ASSERT_TRUE(got.has_value()) << c.name << " step " << i;
        EXPECT_EQ(*got, s.port) << c.name << " step " << i;
      }
    }
  }
}

}  // namespace
}  // namespace common::util
