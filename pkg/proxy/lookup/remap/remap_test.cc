/*
 * Tests the remap file parser with a table of inputs, and the reload behaviour with a real file
 * and a fake clock. The watch test runs Watch on a second thread and moves it on one check at a
 * time: change the file, advance the clock by the interval, wait until the watcher sleeps again,
 * then look at the result. That order keeps the test free of real waiting and of races with the
 * check.
 */
#include "pkg/proxy/lookup/remap/remap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace proxy::lookup::remap {
namespace {

using kit::legacy::tick::FakeClock;

TEST(ParseRemapFileTest, Table) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
    Table want;
  };
  // Covers duplicates (the later row wins), ignored extra keys, missing keys and nulls, wrong
  // types at every level, and text that is cut off or empty.
  const Case cases[] = {
      {R"({"devices":[{"old":"10.0.0.1","new":"a"},{"old":"10.0.0.1","new":"b"}]})",
       "",
       {{"10.0.0.1", "b"}}},
      {R"({"devices":[{"old":"1","new":"2","x":3}],"other":true})", "", {{"1", "2"}}},
      {R"({"devices":[{"old":"1"}]})", "", {{"1", ""}}},
      {R"({})", "", {}},
      {R"(null)", "", {}},
      {R"({"devices":null})", "", {}},
      {R"({"devices":[{"old":1,"new":"2"}]})", "a row is not", {}},
      {R"({"devices":{"old":"1"}})", "\"devices\" is not a list", {}},
      {R"({"devices":["x"]})", "a row is not", {}},
      {R"([1,2])", "not an object", {}},
      {R"({"devices":[{"old":"1","new":"2"})", "invalid JSON", {}},
      {"", "invalid JSON", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseRemapFile(c.text, "/etc/remap.json");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      // rfind with position 0 can match only at the start, so this checks the prefix; the specific
      // reason is looked for separately below.
      EXPECT_EQ(
          got.error().What().rfind("could not parse remap file from JSON /etc/remap.json: ", 0), 0u)
          << got.error().What();
      EXPECT_NE(got.error().What().find(c.error), std::string::npos) << got.error().What();
    }
  }
}

class RemapWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the directories of concurrent runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("remap_test." + std::to_string(::getpid()) + "." +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "remap.json").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  // Sets the modification time explicitly, so the test decides whether a rewrite is visible by
  // time, by size or not at all.
  void Write(const std::string& text, std::filesystem::file_time_type mtime) {
    std::ofstream(path_, std::ios::trunc) << text;
    std::filesystem::last_write_time(path_, mtime);
  }
  bool Logged(std::string_view msg) {
    for (const auto& l : log_.lines)
      if (l.message == msg) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::string path_;
  util::RecordingLog log_;
};

TEST_F(RemapWatchTest, ReloadsOnChangeAndKeepsWatchingThroughAMissingFile) {
  const auto t0 = std::filesystem::file_time_type::clock::now() - std::chrono::hours(1);
  Write("not json", t0);
  Remapper r(log_);
  r.Load(path_);
  EXPECT_TRUE(Logged("Error updating remap values"));
  // The failed load left the table empty, so the value comes back unchanged.
  EXPECT_EQ(r.GetNewVal("10.0.0.1"), "10.0.0.1");

  FakeClock clock;
  // Declared after r and clock, which it uses by reference, so it is destroyed, and thereby
  // joined, before them.
  std::jthread task(
      [&](std::stop_token stop) { r.Watch(stop, path_, std::chrono::seconds(60), clock); });
  // Without this wait the rewrite below could come before the first check, which would then record
  // the new state and see no change later.
  clock.AwaitSleeper();  // first check: state recorded only

  // Fixed, with another size: loaded at the next check.
  Write(R"({"devices":[{"old":"10.0.0.1","new":"192.0.2.7"}]})", t0);
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  EXPECT_EQ(r.GetNewVal("10.0.0.1"), "192.0.2.7");

  // Same size and modification time: not noticed.
  Write(R"({"devices":[{"old":"10.0.0.1","new":"192.0.2.8"}]})", t0);
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  EXPECT_EQ(r.GetNewVal("10.0.0.1"), "192.0.2.7");

  // Removed during a rewrite: logged, the table kept, and the file read again once back.
  std::filesystem::remove(path_);
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  EXPECT_TRUE(Logged("Could not stat " + path_));
  EXPECT_EQ(r.GetNewVal("10.0.0.1"), "192.0.2.7");
  // Size and time equal those seen before the removal, so this loads only because the watcher does
  // not compare with the state from before the file went missing.
  Write(R"({"devices":[{"old":"10.0.0.1","new":"192.0.2.9"}]})", t0);
  clock.Advance(std::chrono::seconds(60));
  clock.AwaitSleeper();
  EXPECT_EQ(r.GetNewVal("10.0.0.1"), "192.0.2.9");
  EXPECT_EQ(r.GetNewVal("10.0.0.2"), "10.0.0.2");

  task.request_stop();
  // Watch logs its last line after the watch loop ends, so the thread must be finished before the
  // log is searched.
  task.join();
  EXPECT_TRUE(Logged("Stopping remap file watcher for " + path_));
}

}  // namespace
}  // namespace proxy::lookup::remap
