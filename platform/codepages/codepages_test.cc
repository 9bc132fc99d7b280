/*
 * Feeds hand-made smaps text to DroppableCode, then drops the test process's own code pages.
 * Mapping builds one entry, so a case states only the header and the sizes that decide it. The
 * parser tests check entries alone and joined together, the resident threshold and malformed text.
 * The last test reads the process's file-backed resident size before and after a real drop and
 * calls a function in between.
 */
#include "platform/codepages/codepages.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace platform::codepages {
namespace {

// The Size and VmFlags lines are there to be skipped; the verdict may rest only on the header, Rss
// and Anonymous.
std::string Mapping(const std::string& header, int anonymous_kb, int rss_kb = 32) {
  return header + "\nSize:                 64 kB\nRss:            " + std::to_string(rss_kb) +
         " kB\nAnonymous:      " + std::to_string(anonymous_kb) + " kB\nVmFlags: rd ex mr mw me\n";
}

TEST(DroppableCodeTest, OnlyCleanExecutableFileMappings) {
  struct Case {
    const char* what;
    std::string header;
    int anonymous_kb;
    bool dropped;
  };
  const Case cases[] = {
      {"program text", "55d0c0a00000-55d0c1e00000 r-xp 00200000 fd:01 1234 /usr/bin/prog", 0, true},
      {"library text, path with spaces",
       "7f0000000000-7f0000010000 r-xp 00001000 fd:01 99 /opt/my lib/libx.so", 0, true},
      {"text with a copied page", "7f0000010000-7f0000020000 r-xp 00000000 fd:01 98 /lib/liby.so",
       4, false},
      {"read-only data (relocated data is read-only too)",
       "7f0000020000-7f0000030000 r--p 00000000 fd:01 97 /lib/liby.so", 0, false},
      {"writable data", "7f0000030000-7f0000040000 rw-p 00010000 fd:01 97 /lib/liby.so", 0, false},
      {"anonymous executable memory", "7f0000040000-7f0000050000 r-xp 00000000 00:00 0 ", 0, false},
      {"vdso", "7ffd00000000-7ffd00002000 r-xp 00000000 00:00 0                  [vdso]", 0, false},
      {"shared executable mapping", "7f0000050000-7f0000060000 r-xs 00000000 fd:01 96 /dev/shm/x",
       0, false},
  };
  for (const Case& c : cases) {
    const auto got = DroppableCode(Mapping(c.header, c.anonymous_kb));
    EXPECT_EQ(got.size(), c.dropped ? 1u : 0u) << c.what;
  }
  // Several mappings in one text: each judged on its own lines, the last one included.
  std::string all;
  // Joined, the entries show whether state leaks: the copied page of the third must not carry over
  // to its neighbours, and each header must close the entry before it.
  for (const Case& c : cases) all += Mapping(c.header, c.anonymous_kb);
  const auto got = DroppableCode(all);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].begin, 0x55d0c0a00000u);
  EXPECT_EQ(got[0].end, 0x55d0c1e00000u);
  EXPECT_EQ(got[1].begin, 0x7f0000000000u);
  EXPECT_EQ(got[1].end, 0x7f0000010000u);
}

// Only mappings with enough of them in memory are worth a drop; the resident size is read off
// each mapping's own lines.
TEST(DroppableCodeTest, MappingsWithLittleInMemoryAreLeft) {
  const std::string header = "55d0c0a00000-55d0c1e00000 r-xp 00200000 fd:01 1234 /usr/bin/prog";
  struct Case {
    int rss_kb;
    size_t min_resident;
    bool dropped;
  };
  // The bound is inclusive: 256 << 10 is 262144 bytes, which 256 kB meets exactly and 255 kB
  // (261120) misses.
  const Case cases[] = {
      {32, 0, true},           {0, 0, true},  {255, 256 << 10, false}, {256, 256 << 10, true},
      {6532, 256 << 10, true}, {0, 1, false},
  };
  for (const Case& c : cases) {
    const auto got = DroppableCode(Mapping(header, 0, c.rss_kb), c.min_resident);
    ASSERT_EQ(got.size(), c.dropped ? 1u : 0u) << c.rss_kb << " kB, at least " << c.min_resident;
    if (c.dropped) {
      EXPECT_EQ(got[0].resident, static_cast<size_t>(c.rss_kb) << 10);
    }
  }
  // A small mapping between two large ones.
  const std::string text = Mapping(header, 0, 4000) +
                           Mapping("7f0000000000-7f0000010000 r-xp 0 fd:01 9 /lib/a.so", 0, 8) +
                           Mapping("7f0000100000-7f0000200000 r-xp 0 fd:01 8 /lib/b.so", 0, 900);
  // 4000 kB and 900 kB pass the 256 kB bound and 8 kB does not; the 900 must not be credited to
  // the small mapping before it.
  const auto got = DroppableCode(text, kMinDropResident);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].begin, 0x55d0c0a00000u);
  EXPECT_EQ(got[1].begin, 0x7f0000100000u);
}

TEST(DroppableCodeTest, MalformedTextGivesNothing) {
  // In turn: no text, blank lines, a start that is not hex, an end below its begin, no dash before
  // the first space, no space at all, and a detail line with no mapping above it.
  for (const char* text : {"", "\n\n", "zzzz-1000 r-xp 0 0 0 /x\n", "2000-1000 r-xp 0 0 0 /x\n",
                           "1000 r-xp 0 0 0 /x\n", "1000-2000\n", "Anonymous: 0 kB\n"}) {
    EXPECT_TRUE(DroppableCode(text).empty()) << text;
  }
}

long StatusKb(const std::string& key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

[[gnu::noinline]] int Twice(int x) { return 2 * x; }

TEST(DropCodePagesTest, ProcessKeepsRunningWithItsCodeMappedLess) {
  const long before = StatusKb("RssFile");
  // StatusKb gives -1 for a missing key, and the comparison at the end would then mean nothing.
  ASSERT_GT(before, 0);
  EXPECT_GT(DropCodePages(0), 0u);
  // The code runs on, faulting back in what it needs.
  EXPECT_EQ(Twice(21), 42);
  EXPECT_LT(StatusKb("RssFile"), before);
}

}  // namespace
}  // namespace platform::codepages
