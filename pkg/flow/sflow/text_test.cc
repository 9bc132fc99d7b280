#include <gtest/gtest.h>

#include "pkg/flow/sflow/sflow.h"

namespace flow::sflow {
namespace {

TEST(PrintHex, Layout) {
  const uint8_t bytes[] = {0x00, 0x1A, 0xff, 0x10, 0x20};
  struct Case {
    int count, marker, per_line;
    size_t buffer;
    const char* want;
  };
  const Case cases[] = {
      {5, 0, 32, 6000, "00-1A-FF-10-20"},
      {5, 2, 32, 6000, "00-1A-<*>-FF-10-20"},
      {5, 0, 2, 6000, "00-1A-FF\n10-20\n"},  // indices 2 and 4 end lines, the last one too
      {0, 0, 32, 6000, ""},
      {-3, 0, 32, 6000, ""},
      {5, 9, 32, 6000, "00-1A-FF-10-20"},  // a marker past the end shows nothing
      {5, 0, 32, 15, "00-1A-"},            // stops once 6 characters are written
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printHex(bytes, c.count, c.buffer, c.marker, c.per_line), c.want);
  }
  // A 6,000-byte buffer shows at most 1,997 bytes.
  std::vector<uint8_t> many(3000, 0xAB);
  std::string dump = printHex(many.data(), 3000, kDumpBufferSize, 0, 3000);
  EXPECT_EQ(dump.size(), 1997u * 3);
}

TEST(FormatMessage, VerbsAndArguments) {
  EXPECT_EQ(FormatMessage(kMsgLengthError, {"flow_sample", uint64_t{4294967295u}, int64_t{-1}}),
            "flow_sample length error (expected 4294967295, found -1)");
  EXPECT_EQ(FormatMessage("%x|%u|100%%|%d", {uint64_t{255}, uint64_t{7}}),
            "ff|7|100%|%!d(MISSING)");
  EXPECT_EQ(printTag(9 << 12 | 2207), "9:2207");
}

}  // namespace
}  // namespace flow::sflow
