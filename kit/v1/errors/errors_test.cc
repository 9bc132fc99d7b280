/*
 * Checks how prefixes join in the error text and that wrapping a kit error keeps the stack of the
 * place where it was first made.
 */
#include "kit/v1/errors/errors.h"

#include <gtest/gtest.h>

namespace kit::v1::errors {
namespace {

// Must not be inlined: the test below needs this function to have its own frame and address.
[[gnu::noinline]] Error MakeHere() { return Errorf("bad status {}", 500); }

TEST(ErrorsTest, TextsJoinPrefixes) {
  struct Case {
    Error err;
    std::string want;
  };
  const Case cases[] = {
      {New("plain"), "plain"},
      {New(42), "42"},
      {New(platform::Error::Wrap("open", platform::Error("denied"))), "open: denied"},
      {Errorf("code {} from {:?}", 7, "h"), "code 7 from \"h\""},
      {Wrapf(platform::Error("eof"), "read {}", "x"), "read x: eof"},
      {Wrapf(Wrapf(New("inner"), "mid"), "outer {}", 1), "outer 1: mid: inner"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.err.What(), c.want);
}

TEST(ErrorsTest, WrapfKeepsTheStackOfAKitError) {
  Error e = MakeHere();
  ASSERT_FALSE(e.Callers().empty());
  EXPECT_LE(e.Callers().size(), 50u);
  Error w = Wrapf(e, "post {}", "u");
  EXPECT_EQ(w.Callers(), e.Callers());
  EXPECT_EQ(w.Prefix(), "post u");
  EXPECT_EQ(w.ToPlatform().What(), "post u: bad status 500");
  // The first frame is the function that called Errorf.
  const auto fn = reinterpret_cast<uintptr_t>(&MakeHere);
  // A return address lies after the call instruction, so it is strictly above the function's
  // entry. The upper limit assumes that MakeHere takes less than 4096 bytes.
  EXPECT_GT(e.Callers().front(), fn);
  EXPECT_LT(e.Callers().front(), fn + 4096);
  EXPECT_EQ(e.StackFrames().size(), e.Callers().size());
  EXPECT_TRUE(w.ErrorStack().starts_with("platform::Error post u: bad status 500\n"));
  Error same = New(w);
  EXPECT_EQ(same.Callers(), w.Callers());
}

}  // namespace
}  // namespace kit::v1::errors
