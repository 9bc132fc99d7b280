/*
 * Checks the exact line that a wrapped zlog logger writes, including its two caller fields, and
 * that a panic ends the process after its line is out.
 */
#include "kit/legacy/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kit::legacy::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

int64_t FixedClock() { return 42; }

TEST(WrapTest, PrefixFieldAndTwoCallers) {
  // A fixed clock makes the "t" field predictable. The setting is global, so it is undone once the
  // lines are written.
  platform::zlog::SetTimeFunc(&FixedClock);
  platform::zlog::SetCallerBaseName(true);
  auto out = std::make_shared<platform::zlog::StringWriter>();
  platform::zlog::Logger base = platform::zlog::Logger(out, platform::zlog::Level::kInfo)
                                    .AddHook(platform::zlog::TimeHook())
                                    .AddHook(platform::zlog::CallerHook(0));
  std::shared_ptr<Logger> log = Wrap(base);
  // The Infof call must stay on the line directly below, because its number is compared with the
  // second caller field.
  const int line = __LINE__ + 1;
  log->Infof("[influx metrics]", "sent {} lines to {:?}", 3, "http://h/x");
  // The base logger is at kInfo, so this adds nothing and two lines are expected.
  log->Debugf("[x]", "not written {}", 1);
  log->Errorf("[y]", "failed: {}", platform::Error("timeout").What());
  platform::zlog::SetTimeFunc(nullptr);
  auto lines = out->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0],
              MatchesRegex(R"(\{"l":"info","prefix":"\[influx metrics\]","t":42,)"
                           R"("caller":"logging\.cc:[0-9]+",)"
                           R"("caller":"logging_test\.cc:)" +
                           std::to_string(line) + R"(","m":"sent 3 lines to \\"http://h/x\\""\})"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("l":"error","prefix":"[y]")"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr(R"("m":"failed: timeout")"));
}

TEST(WrapTest, PanicfWritesThenAborts) {
  std::shared_ptr<Logger> log = Wrap(platform::zlog::Logger(platform::zlog::Stderr()));
  // The statement runs in a child process whose stderr is matched, which is why the logger writes
  // there.
  EXPECT_DEATH(log->Panicf("[p]", "bad {}", 7), R"("l":"panic","prefix":"\[p\]",.*"m":"bad 7")");
}

}  // namespace
}  // namespace kit::legacy::logging
