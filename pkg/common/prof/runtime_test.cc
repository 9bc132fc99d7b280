/*
 * Checks the profilers' output formats and the rule of one CPU profile and one trace at a time.
 * Parsing and thread listing run on fixed strings and on a temporary directory laid out like
 * /proc/self/task, which makes ids and ticks exact. The tests of ProcessRuntime use the live
 * process instead, so they depend on its real threads, on gperftools and on a google-pprof command
 * that can be run.
 */
#include "pkg/common/prof/runtime.h"

#include <gmock/gmock.h>
#include <gperftools/profiler.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

namespace common::prof {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A real line of /proc/self/task/<tid>/stat with utime 14 and stime 15 set apart.
constexpr char kStat[] =
    "4242 (worker) S 1 4242 4242 0 -1 4194368 120 0 0 0 77 33 0 0 20 0 9 0 1234 "
    "23456789 1234 18446744073709551615 1 1 0 0 0 0 0 4096 0 0 0 0 17 3 0 0 0 0 0\n";

TEST(ParseTaskStat, Lines) {
  // The defaults let a rejected line give just its name, its text and false; the loop leaves such
  // a case before it compares the fields.
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    int64_t tid = 0;
    std::string thread = "";
    char state = 0;
    uint64_t utime = 0, stime = 0;
  };
  // "too few fields" ends at field 14, one short of stime. The number in the last case is 2 to the
  // power 64, the first value that a uint64_t cannot hold.
  const Case cases[] = {
      {"plain", kStat, true, 4242, "worker", 'S', 77, 33},
      {"name with spaces and parentheses", "17 (a) b (c)) R 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15",
       true, 17, "a) b (c)", 'R', 11, 12},
      {"empty name", "5 () Z 1 2 3 4 5 6 7 8 9 10 0 0", true, 5, "", 'Z', 0, 0},
      {"empty", "", false},
      {"no name", "17 R 1 2 3 4 5 6 7 8 9 10 11 12", false},
      {"name not closed", "17 (worker R 1 2 3 4 5 6 7 8 9 10 11 12", false},
      {"tid not a number", "x7 (w) R 1 2 3 4 5 6 7 8 9 10 11 12", false},
      {"negative tid", "-7 (w) R 1 2 3 4 5 6 7 8 9 10 11 12", false},
      {"too few fields", "17 (w) R 1 2 3 4 5 6 7 8 9 10 11", false},
      {"state of two letters", "17 (w) RS 1 2 3 4 5 6 7 8 9 10 11 12", false},
      {"utime not a number", "17 (w) R 1 2 3 4 5 6 7 8 9 10 1x 12", false},
      {"stime negative", "17 (w) R 1 2 3 4 5 6 7 8 9 10 11 -12", false},
      {"utime beyond 64 bits", "17 (w) R 1 2 3 4 5 6 7 8 9 10 18446744073709551616 12", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseTaskStat(c.line);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got->tid, c.tid);
    EXPECT_EQ(got->name, c.thread);
    EXPECT_EQ(got->state, c.state);
    EXPECT_EQ(got->utime, c.utime);
    EXPECT_EQ(got->stime, c.stime);
  }
}

// Gives each test an empty directory of its own in the place of /proc/self/task; Task adds a
// thread to it by writing <tid>/stat.
class TaskDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zytask.XXXXXX").string();
    // mkdtemp writes the final name over the X's in `tmpl`, so dir_ is set only afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Task(const std::string& tid, const std::string& stat) {
    fs::create_directories(dir_ + "/" + tid);
    // The unnamed stream is destroyed at the end of the statement, which flushes the file before
    // ReadTasks opens it.
    std::ofstream(dir_ + "/" + tid + "/stat") << stat;
  }
  std::string dir_;
};

TEST_F(TaskDir, ReadsThreadsByIdSkippingOnesThatEnded) {
  // Made with 12 before 7, so that the order expected below has to come from the numeric sort; as
  // text "12" would come first.
  Task("12", "12 (b) R 1 2 3 4 5 6 7 8 9 10 5 6 0\n");
  Task("7", "7 (a b) S 1 2 3 4 5 6 7 8 9 10 1 2 0\n");
  fs::create_directories(dir_ + "/99");  // ended: no stat any more
  // Not a number, so it is not taken for a thread.
  fs::create_directories(dir_ + "/self");
  auto tasks = ReadTasks(dir_);
  ASSERT_TRUE(tasks) << tasks.error().What();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].tid, 7);
  EXPECT_EQ((*tasks)[0].name, "a b");
  EXPECT_EQ((*tasks)[1].tid, 12);
  EXPECT_EQ((*tasks)[1].utime, 5u);

  auto threads0 = WriteThreads(dir_, 0);
  ASSERT_TRUE(threads0);
  EXPECT_EQ(*threads0, "threads: 2\n7 a b\n12 b\n");
  auto threads1 = WriteThreads(dir_, 1);
  ASSERT_TRUE(threads1);
  EXPECT_THAT(*threads1, StartsWith("threads: 2\n# tid state utime stime name"));
  // The pairs 1 2 and 5 6 are fields 14 and 15 of the lines written above; the 0 after them is not
  // read.
  EXPECT_THAT(*threads1, HasSubstr("\n7 S 1 2 a b\n12 R 5 6 b\n"));
}

TEST_F(TaskDir, AStatThatDoesNotParseIsAnErrorNamingTheFile) {
  // A stat file that is there but does not parse fails the whole read, unlike the missing one of
  // an ended thread, which is skipped.
  Task("3", "garbage\n");
  auto tasks = ReadTasks(dir_);
  ASSERT_FALSE(tasks);
  EXPECT_EQ(tasks.error().What(), "parse " + dir_ + "/3/stat: not a stat line");
  // A missing task directory is an error too, not an empty list.
  EXPECT_FALSE(ReadTasks(dir_ + "/missing"));
}

TEST_F(TaskDir, OneTraceAtATimeWithItsHeaderAndSamples) {
  Task("7", "7 (a) S 1 2 3 4 5 6 7 8 9 10 1 2 0\n");
  auto first = StartTaskTrace(1 << 20, std::chrono::milliseconds(1), dir_);
  ASSERT_TRUE(first) << first.error().What();
  // The refused start must leave the flag and the first trace as they were, which the Finish below
  // relies on.
  auto second = StartTaskTrace(1 << 20, std::chrono::milliseconds(1), dir_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "tracing is already enabled");
  auto data = (*first)->Finish();
  ASSERT_TRUE(data) << data.error().What();
  EXPECT_THAT(*data, StartsWith(std::string("zyproxy trace v1 pid=") + std::to_string(getpid()) +
                                " ticks_per_second="));
  // The first sample at the start and the last at the stop, at least.
  size_t samples = 0;
  // Each sample adds one line for thread 7. The pattern begins at the space after the time, so it
  // matches whatever the time is.
  for (size_t at = data->find(" 7 S 1 2 a\n"); at != std::string::npos;
       at = data->find(" 7 S 1 2 a\n", at + 1)) {
    ++samples;
  }
  EXPECT_GE(samples, 2u) << *data;
  // The first call joined the worker and gave the text away, so there is nothing left to hand out.
  EXPECT_FALSE((*first)->Finish());

  // Finished, or only dropped: the next trace starts.
  auto third = StartTaskTrace(1 << 20, std::chrono::milliseconds(1), dir_);
  ASSERT_TRUE(third);
  // Destroying the recording joins its worker and clears the flag, although Finish was not called
  // from here.
  third->reset();
  auto fourth = StartTaskTrace(1 << 20, std::chrono::milliseconds(1), dir_);
  EXPECT_TRUE(fourth);
}

TEST(StartTaskTrace, RoomThatCannotBeReservedLeavesNoTraceRunning) {
  // One more than max_size makes reserve throw at once, without an attempt to allocate.
  auto huge =
      StartTaskTrace(std::string().max_size() + 1, std::chrono::milliseconds(1), "/proc/self/task");
  ASSERT_FALSE(huge);
  EXPECT_THAT(huge.error().What(), StartsWith("reserve "));
  // Starts only if the failed call gave the flag back. Reserving 0 bytes is valid, since the
  // buffer grows as lines are added.
  auto next = StartTaskTrace(0, std::chrono::milliseconds(1), "/proc/self/task");
  ASSERT_TRUE(next) << next.error().What();
  auto data = (*next)->Finish();
  ASSERT_TRUE(data);
  EXPECT_THAT(*data, StartsWith("zyproxy trace v1 "));
}

// Spins until the running CPU profile holds `samples` samples (bounded).
__attribute__((noinline)) void BurnCpuForProfile(int samples) {
  // volatile keeps the compiler from folding the loop away, and noinline keeps this function as a
  // frame of its own that google-pprof can name.
  volatile uint64_t x = 0;
  // Without this bound the loop would not end if the profiler gathered no samples.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  ProfilerState state{};
  do {
    for (int i = 0; i < 1000000; ++i) x = x + static_cast<uint64_t>(i);
    ProfilerGetCurrentState(&state);
  } while (state.samples_gathered < samples && std::chrono::steady_clock::now() < end);
}

// The output of a command, or none when it could not run or failed.
std::optional<std::string> Output(const std::string& cmd) {
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // A status other than 0 covers a command that the shell did not find as well as one that failed.
  if (::pclose(p) != 0) return std::nullopt;
  return out;
}

// gperftools' CPU profile: a header of five words (0, 3, 0, the sampling period in µs, 0), the
// samples, a trailer (0, 1, 0) and the text of /proc/self/maps. google-pprof reads it and finds
// the function that burnt the CPU.
TEST(ProcessRuntime, CpuProfileOneAtATimeInGperftoolsFormat) {
  auto rt = ProcessRuntime();
  auto first = rt->StartCpuProfile();
  ASSERT_TRUE(first) << first.error().What();
  ProfilerState state{};
  // Asks gperftools directly, so the check does not rest on what the recording says of itself.
  ProfilerGetCurrentState(&state);
  EXPECT_TRUE(state.enabled);
  auto second = rt->StartCpuProfile();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().What(), "cpu profiling already in use");
  BurnCpuForProfile(20);
  auto data = (*first)->Finish();
  ASSERT_TRUE(data) << data.error().What();
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
  // Guards the copy below, which would read past the end of a shorter profile. Five words are 40
  // bytes where a pointer has 8.
  ASSERT_GE(data->size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  std::memcpy(words, data->data(), sizeof words);
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_EQ(words[3], 10000u);  // 100 samples a second
  EXPECT_EQ(words[4], 0u);
  // The permissions of an executable mapping show that the text of the memory map is part of the
  // data.
  EXPECT_THAT(*data, HasSubstr("r-xp"));

  // The pid in the name keeps test processes that run at the same time from sharing the file.
  const std::string file =
      (fs::temp_directory_path() / ("runtime_test." + std::to_string(getpid()) + ".prof")).string();
  std::ofstream(file, std::ios::binary) << *data;
  // The command runs in another process, where /proc/self would mean that process; the pid leads
  // to this test's binary.
  auto raw = Output("google-pprof --raw /proc/" + std::to_string(getpid()) + "/exe " + file +
                    " 2>/dev/null");
  fs::remove(file);
  ASSERT_TRUE(raw) << "google-pprof failed";
  EXPECT_THAT(*raw, StartsWith("--- symbol\nbinary="));
  EXPECT_THAT(*raw, HasSubstr(" common::prof::(anonymous namespace)::BurnCpuForProfile(int)"));
  EXPECT_THAT(*raw, HasSubstr("\n--- profile\n"));
  // No file is left behind in the temporary directory.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_THAT(e.path().filename().string(), ::testing::Not(StartsWith("zyproxy-cpu.")));
  }
  auto again = rt->StartCpuProfile();
  ASSERT_TRUE(again) << again.error().What();
  again->reset();  // dropped unfinished: stopped
  ProfilerGetCurrentState(&state);
  EXPECT_FALSE(state.enabled);
}

TEST(ProcessRuntime, NamedProfiles) {
  auto rt = ProcessRuntime();
  // Two threads of a known name besides the test's own.
  std::latch named(2), done(1);
  // Each thread reports in only after it has named itself, then stays alive until `done`, so the
  // names and the number of threads can be checked while both wait.
  auto body = [&] {
    pthread_setname_np(pthread_self(), "zyprof-probe");
    named.count_down();
    done.wait();
  };
  std::jthread a(body), b(body);
  named.wait();
  size_t threads = 0;
  // Counted after both threads have reported in, to give the number that the profiles must show.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++threads;

  auto list = rt->Profiles();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "heap");
  EXPECT_GE(list[0].count, 1);
  EXPECT_EQ(list[1].name, "threads");
  EXPECT_EQ(list[1].count, static_cast<int32_t>(threads));

  // -1 has to give the same form as 0, and 2 the same as 1.
  for (int debug : {-1, 0, 1, 2}) {
    SCOPED_TRACE(debug);
    auto heap = rt->WriteProfile("heap", debug);
    ASSERT_TRUE(heap) << heap.error().What();
    if (debug <= 0) {
      EXPECT_THAT(*heap, StartsWith("<malloc version="));
    } else {
      EXPECT_THAT(*heap, StartsWith("mallinfo2: arena="));
      EXPECT_THAT(*heap, HasSubstr("\n<malloc version="));
    }
    auto th = rt->WriteProfile("threads", debug);
    ASSERT_TRUE(th) << th.error().What();
    EXPECT_THAT(*th, StartsWith("threads: " + std::to_string(threads) + "\n"));
    EXPECT_THAT(*th, HasSubstr(" zyprof-probe\n"));
  }
  // Lets both threads return, so that the jthread destructors can join them.
  done.count_down();

  struct Case {
    std::string name;
    bool known;
  };
  // Names are compared exactly, so "Heap" is unknown. "cpu" is unknown too, because a CPU profile
  // is recorded over time and not written on demand. HasProfile and WriteProfile have to agree on
  // each name.
  for (const Case& c : {Case{"heap", true}, Case{"threads", true}, Case{"Heap", false},
                        Case{"nope", false}, Case{"", false}, Case{"cpu", false}}) {
    EXPECT_EQ(rt->HasProfile(c.name), c.known) << c.name;
    EXPECT_EQ(static_cast<bool>(rt->WriteProfile(c.name, 0)), c.known) << c.name;
  }
  // This only has to return; its effect on memory is not checked.
  rt->CollectGarbage();
}

}  // namespace
}  // namespace common::prof
