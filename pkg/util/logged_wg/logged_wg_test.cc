#include "pkg/util/logged_wg/logged_wg.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "platform/chan/chan.h"

namespace util::logged_wg {
namespace {

// Ticks when the test says so.
struct ManualTicks {
  platform::Chan<int> ticks{1};
  TickWait Wait() {
    return [this](std::stop_token stop) { return ticks.Receive(stop).has_value(); };
  }
};

void WaitForLines(const RecordingLog& log, size_t n) {
  while (log.Size() < n) std::this_thread::yield();
}

std::string Field(const RecordingLog::Line& l, std::string_view key) {
  for (const auto& f : l.fields) {
    if (f.key == key) return f.value;
  }
  return "<none>";
}

TEST(WaitGroupTest, NothingOutstandingEndsAtOnce) {
  RecordingLog log;
  ManualTicks ticks;
  WaitGroup wg("listenersDone", log, ticks.Wait());
  wg.Wait();
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0].message, "Waiting for tasks to complete");
  EXPECT_EQ(Field(log.lines[0], "count"), "0");
  EXPECT_EQ(Field(log.lines[0], "util_component"), "LoggedWaitGroup");
  EXPECT_EQ(Field(log.lines[0], "wait_group_name"), "listenersDone");
  EXPECT_EQ(log.lines[1].message, "All tasks completed");
  EXPECT_NE(Field(log.lines[1], "elapsed_ms"), "<none>");
}

TEST(WaitGroupTest, ReportsProgressWhileATaskRuns) {
  RecordingLog log;
  ManualTicks ticks;
  WaitGroup wg("sendWg", log, ticks.Wait());
  std::latch release(1);
  wg.Go([&release] { release.wait(); });
  EXPECT_EQ(wg.Count(), 1);
  std::jthread waiter([&wg] { wg.Wait(); });
  WaitForLines(log, 1);
  for (size_t i = 0; i < 2; ++i) {
    ticks.ticks.Send(1);
    WaitForLines(log, 2 + i);
  }
  release.count_down();
  waiter.join();
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines[1].message, "Still waiting for tasks to complete");
  EXPECT_EQ(Field(log.lines[1], "count"), "1");
  EXPECT_EQ(log.lines[2].message, "Still waiting for tasks to complete");
  EXPECT_EQ(log.lines[3].message, "All tasks completed");
  EXPECT_EQ(wg.Count(), 0);
}

TEST(WaitGroupTest, AddAndDoneFromOtherTasks) {
  RecordingLog log;
  WaitGroup wg("fwdWg", log);
  wg.Add(3);
  std::vector<std::jthread> workers;
  for (int i = 0; i < 3; ++i) workers.emplace_back([&wg] { wg.Done(); });
  wg.Wait();
  EXPECT_EQ(wg.Count(), 0);
  EXPECT_EQ(log.lines.back().message, "All tasks completed");
}

// A long-lived group keeps only its running tasks: finished ones are joined and forgotten.
TEST(WaitGroupTest, FinishedTasksAreReaped) {
  RecordingLog log;
  ManualTicks ticks;
  WaitGroup wg("fwdWg", log, ticks.Wait());
  for (int i = 0; i < 50; ++i) {
    wg.Go([] {});
    wg.Wait();
    EXPECT_EQ(wg.Held(), 0u) << i;
  }
  std::latch release(1);
  wg.Go([&release] { release.wait(); });
  wg.Go([] {});
  EXPECT_GE(wg.Held(), 1u);
  EXPECT_LE(wg.Held(), 2u);
  release.count_down();
  wg.Wait();
  EXPECT_EQ(wg.Held(), 0u);
}

}  // namespace
}  // namespace util::logged_wg
