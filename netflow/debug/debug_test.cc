/*
 * Checks the line writer against temporary files, with a clock fixed at one local time of day so
 * that whole lines can be compared byte for byte. The environment switch is exercised in child
 * processes, which report it through their exit code. The concurrent case gives its lines equal
 * length, so that a torn one shows up at a known offset.
 */
#include "netflow/debug/debug.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace netflow::debug {
namespace {

// Local time of 12:34:56.000789 on some day, whatever the zone: built from a local broken-down
// time.
std::chrono::system_clock::time_point FixedLocalTime() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 5;
  tm.tm_hour = 12;
  tm.tm_min = 34;
  tm.tm_sec = 56;
  // A value of -1 lets mktime work out whether daylight saving applies on that day, so the
  // writer's localtime_r gives back 12:34:56 in the machine's own zone.
  tm.tm_isdst = -1;
  auto t = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  return t + std::chrono::microseconds(789);
}

std::string ReadAll(std::FILE* f) {
  // The writer leaves the stream positioned after its last line. Rewinding starts the read at the
  // first byte and is also what permits reading after writing on the same stream.
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(DebugTest, SwitchIsOnForAnyNonEmptyValue) {
  EXPECT_FALSE(SwitchFromValue(nullptr));
  EXPECT_FALSE(SwitchFromValue(""));
  EXPECT_TRUE(SwitchFromValue("0"));
  EXPECT_TRUE(SwitchFromValue("1"));
  EXPECT_TRUE(SwitchFromValue(" "));
}

// The process's switch is read once, so each case runs in a child process of its own.
TEST(DebugTest, ProcessSwitchFollowsNetflowDebug) {
  const struct {
    const char* value;  // null: unset
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", true}, {"yes", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
    // The child exits with 3 for on and 4 for off, so an ordinary exit with 0 or 1 matches neither
    // case. The environment change and the cached switch stay in the child.
    EXPECT_EXIT(
        {
          if (c.value == nullptr) {
            unsetenv("NETFLOWDEBUG");
          } else {
            setenv("NETFLOWDEBUG", c.value, 1);
          }
          LineWriter w("ipfix: ");
          std::_Exit(w.Enabled() ? 3 : 4);
        },
        testing::ExitedWithCode(c.on ? 3 : 4), "");
  }
}

TEST(DebugTest, LinesCarryPrefixAndMicrosecondTimeOfDay) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  LineWriter w("ipfix: ", true, out, FixedLocalTime);
  w.Line("received set of 12 bytes");
  w.Printf("set header: id={} length={}", 2, 40);
  w.Line("ends in newline\n");
  EXPECT_EQ(ReadAll(out),
            "ipfix: 12:34:56.000789 received set of 12 bytes\n"
            "ipfix: 12:34:56.000789 set header: id=2 length=40\n"
            "ipfix: 12:34:56.000789 ends in newline\n");
  std::fclose(out);
}

TEST(DebugTest, SwitchedOffWritesOnlyAlwaysLines) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  LineWriter w("netflow9: ", false, out, FixedLocalTime);
  w.Line("not written");
  int formatted = 0;
  auto counted = [&formatted] {
    ++formatted;
    return 1;
  };
  w.Printf("not written {}", counted());
  w.Always("always written");
  EXPECT_EQ(ReadAll(out), "netflow9: 12:34:56.000789 always written\n");
  std::fclose(out);
}

TEST(DebugTest, ConcurrentLinesStayWhole) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  LineWriter w("p: ", true, out, FixedLocalTime);
  const std::string body(300, 'x');
  {
    // Leaving this block destroys the vector, which joins the threads, so the file is read only
    // after all 4 * 50 = 200 lines are written.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 4; ++t) {
      tasks.emplace_back([&] {
        for (int i = 0; i < 50; ++i) w.Line(body);
      });
    }
  }
  std::string all = ReadAll(out);
  // One line is 3 + 15 + 1 + 300 + 1 = 320 bytes, so the file must hold 64000 bytes and a line
  // must start at each multiple of 320.
  const std::string line = "p: 12:34:56.000789 " + body + "\n";
  ASSERT_EQ(all.size(), 200 * line.size());
  for (size_t pos = 0; pos < all.size(); pos += line.size()) {
    ASSERT_EQ(all.compare(pos, line.size(), line), 0) << "torn line at " << pos;
  }
  std::fclose(out);
}

}  // namespace
}  // namespace netflow::debug
