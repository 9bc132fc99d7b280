/*
 * Checks that wrapped errors join their texts outermost first, and that a kind is still found
 * beneath one or two layers of wrapping.
 */
#include "platform/result/result.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

constexpr ErrorKind kEof{"EOF"};
// Never put into an error here, so that Is has a kind it must not find.
constexpr ErrorKind kOther{"other"};

Result<int> Parse(bool ok) {
  if (!ok) return Wrap("parse header", Error(kEof));
  return 7;
}

TEST(ResultTest, ValueAndWrappedChain) {
  EXPECT_EQ(*Parse(true), 7);
  auto r = Parse(false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "parse header: EOF");
  EXPECT_EQ(r.error().Message(), "parse header");
  EXPECT_TRUE(r.error().Is(kEof));
  EXPECT_FALSE(r.error().Is(kOther));
  Error outer = Error::Wrap("read packet", r.error());
  EXPECT_EQ(outer.What(), "read packet: parse header: EOF");
  EXPECT_TRUE(outer.Is(kEof));
}

TEST(ResultTest, EmptyContextJoinsWithoutSeparator) {
  EXPECT_EQ(Error::Wrap("", Error("inner")).What(), "inner");
  Status s = Ok();
  EXPECT_TRUE(s);
}

}  // namespace
}  // namespace platform
