/*
 * Tests Profiling with a fake CPU profiler, a fixed clock and a heap writer that writes four
 * bytes, so file names and contents are known in advance. The files are real and lie in a
 * temporary directory made for each fixture test. The tests cover a normal start and stop, names
 * that are already taken, the threaded switch, and the cleaning of ids.
 */
#include "pkg/common/prof/prof.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace common::prof {
namespace {

namespace fs = std::filesystem;

struct FakeCpu : CpuProfiler {
  void Start(const std::string& path) override {
    std::error_code ec;
    // The path given is a /proc/self/fd link, so reading it yields the file behind the descriptor.
    // On an error the string is empty.
    started_on = fs::read_symlink(path, ec).string();
  }
  // A plain int is enough, since Profiling makes these calls under its mutex.
  void Stop() override { ++stops; }
  std::string started_on;
  int stops = 0;
};

class ProfilingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zyprof.XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl then holds the real directory name.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }
  Profiling Make(FakeCpu*& cpu, int64_t secs) {
    auto owned = std::make_unique<FakeCpu>();
    // Profiling owns the fake; the raw pointer is valid only as long as that object lives.
    cpu = owned.get();
    Profiling::Options o;
    o.dir = dir_;
    o.now = [secs] { return std::chrono::system_clock::time_point(std::chrono::seconds(secs)); };
    o.write_heap = [](int fd) {
      EXPECT_EQ(write(fd, "heap", 4), 4);
      return platform::Ok();
    };
    // Profiling holds a mutex and cannot be moved, so it must be built directly in the return
    // statement.
    return Profiling(std::move(owned), std::move(o));
  }
  std::string dir_;
  util::RecordingLog log_;
};

TEST_F(ProfilingTest, StartAndStopLeaveOwnerOnlyFiles) {
  FakeCpu* cpu = nullptr;
  Profiling p = Make(cpu, 1700000000);
  ASSERT_TRUE(p.Start("100:edge/../x:110", log_));
  // Each slash in the id becomes '_' while dots and colons stay, so edge/../x turns into
  // edge_.._x.
  std::string cpu_file = dir_ + "/prof.100:edge_.._x:110.cpu.1700000000.pprof";
  EXPECT_EQ(cpu->started_on, cpu_file);
  ASSERT_TRUE(p.Stop("100:edge/../x:110", log_));
  EXPECT_EQ(cpu->stops, 1);
  std::string mem_file = dir_ + "/prof.100:edge_.._x:110.mem.1700000000.pprof";
  for (const std::string& f : {cpu_file, mem_file}) {
    struct stat st {};
    // lstat does not follow links, so the check below shows that the name itself is a regular
    // file.
    ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::ifstream mem(mem_file);
  std::string text((std::istreambuf_iterator<char>(mem)), {});
  EXPECT_EQ(text, "heap");
  ASSERT_EQ(log_.lines.size(), 2u);
  EXPECT_EQ(log_.lines[0].message, "Starting Profiling");
  EXPECT_EQ(log_.lines[1].message, "Ending Profiling");
}

TEST_F(ProfilingTest, NeverOpensAnExistingFileOrLink) {
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  std::string cpu_name = dir_ + "/prof.1_a_2.cpu.5.pprof";
  std::string mem_name = dir_ + "/prof.1_a_2.mem.5.pprof";
  // Covers both cases: the CPU name is a link to another file and the heap name is an ordinary
  // file.
  fs::create_symlink(victim, cpu_name);
  std::ofstream(mem_name) << "old";
  FakeCpu* cpu = nullptr;
  Profiling p = Make(cpu, 5);
  auto started = p.Start("1 a 2", log_);
  ASSERT_FALSE(started);
  EXPECT_EQ(cpu->started_on, "");  // nothing was started
  auto stopped = p.Stop("1 a 2", log_);
  ASSERT_FALSE(stopped);
  std::ifstream v(victim), m(mem_name);
  std::string vt((std::istreambuf_iterator<char>(v)), {}),
      mt((std::istreambuf_iterator<char>(m)), {});
  EXPECT_EQ(vt, "keep");
  EXPECT_EQ(mt, "old");
}

// Each toggle starts or stops on a task of its own; ended tasks are joined at the next toggle.
TEST_F(ProfilingTest, SwitchAlternatesAndLeavesNoThreadsBehind) {
  FakeCpu* cpu = nullptr;
  // The clock stands at 7, so from the second Start on the file name is taken and the call fails.
  // The switch flips all the same, and each call logs before it creates a file, so every toggle
  // still adds one line.
  Profiling p = Make(cpu, 7);
  {
    Switch sw(p, "1:a:2", log_);
    for (int i = 0; i < 40; ++i) {
      sw.Toggle();
      EXPECT_EQ(sw.On(), i % 2 == 0);
      // Wait (bounded) for this toggle's task to log, so that it has ended by the next toggle.
      for (int w = 0; w < 5000 && log_.Size() < static_cast<size_t>(i + 1); ++w) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(log_.Size(), static_cast<size_t>(i + 1));
    }
    // Normally this toggle's task and perhaps the one before; never one per toggle.
    EXPECT_LT(sw.Held(), 10u);
  }
  // Half of the 40 toggles are stops. Leaving the block has joined the remaining threads, so the
  // count is final.
  EXPECT_EQ(cpu->stops, 20);
  EXPECT_EQ(log_.lines.front().message, "Starting Profiling");
  EXPECT_EQ(log_.lines.back().message, "Ending Profiling");
}

TEST(SanitizeIdTest, KeepsOnlyNameCharacters) {
  EXPECT_EQ(SanitizeId("100:default:110"), "100:default:110");
  EXPECT_EQ(SanitizeId("a/b\\c d\n"), "a_b_c_d_");
  // Dots are kept but slashes are not, so the result is a single name and not a path.
  EXPECT_EQ(SanitizeId("../../etc"), ".._.._etc");
}

}  // namespace
}  // namespace common::prof
