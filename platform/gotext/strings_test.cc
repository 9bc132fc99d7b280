/*
 * Runs Split with a comma over a table of texts, including an empty one and one with leading,
 * doubled and trailing separators.
 */
#include "platform/gotext/strings.h"

#include <gtest/gtest.h>

namespace platform::gotext {
namespace {

TEST(SplitTest, KeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.in, ','), c.want) << c.in;
}

}  // namespace
}  // namespace platform::gotext
