/*
 * Runs the process collector against a made-up process table in a temporary directory, so the
 * expected figures are exact. One test supplies every source and compares the complete result; the
 * other damages one source at a time and checks which names remain.
 */
#include "platform/prometheus/process_collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace platform::prometheus {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root for a process 42, named after the test process and the test so that
// parallel runs do not share files. The fd directory exists from the start and is empty.
class ProcFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("proc-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "42" / "fd");
    fs::create_directories(root_ / "42" / "net");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& rel, const std::string& text) {
    std::ofstream(root_ / rel) << text;
  }

  // Fixes 100 ticks per second and pages of 4096 bytes, so results do not depend on the machine.
  // The map orders figures by name, whatever order the collector produced them in.
  std::map<std::string, double> Collect() {
    ProcessCollector c({42, root_.string(), "", 100, 4096});
    std::map<std::string, double> out;
    for (const auto& f : c.Collect()) {
      out[f.name] = f.type == ::prometheus::MetricType::Counter ? f.metric.at(0).counter.value
                                                                : f.metric.at(0).gauge.value;
    }
    return out;
  }

  fs::path root_;
};

// The command name holds blanks and closing parentheses, so fields come out right only if counted
// from the last parenthesis.
constexpr const char* kStat =
    "42 (a) odd) name) S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 5000 "
    "123456789 300 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 0 0 0 0 0 0\n";
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max address space         unlimited            unlimited            bytes     \n"
    "Max open files            1024                 524288               files     \n";
// The totals take in the loopback interface: 1000 + 2500 received and 1000 + 700 sent.
constexpr const char* kNetDev =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs "
    "drop fifo colls carrier compressed\n"
    "    lo:    1000      10    0    0    0     0          0         0     1000      10    0 "
    "   0    0     0       0          0\n"
    "  eth0:    2500      20    0    0    0     0          0         0      700      12    0 "
    "   0    0     0       0          0\n";

TEST_F(ProcFixture, ReadsEveryFigure) {
  Write("42/stat", kStat);
  Write("stat", "cpu  1 2 3\nbtime 1700000000\n");
  Write("42/limits", kLimits);
  Write("42/net/dev", kNetDev);
  // All three entries count, because the collector subtracts its own descriptor only when it reads
  // the process it runs in.
  for (int i = 0; i < 3; ++i) std::ofstream(root_ / "42" / "fd" / std::to_string(i));
  std::map<std::string, double> want = {
      {"process_cpu_seconds_total", 4.0},  // (250 + 150) / 100
      {"process_virtual_memory_bytes", 123456789},
      {"process_resident_memory_bytes", 300.0 * 4096},
      {"process_start_time_seconds", 1700000050},  // btime + 5000 / 100
      {"process_open_fds", 3},
      {"process_max_fds", 1024},
      {"process_virtual_memory_max_bytes", 18446744073709551615.0},
      {"process_network_receive_bytes_total", 3500},
      {"process_network_transmit_bytes_total", 1700},
  };
  // Comparing whole maps also catches a figure that should not be there.
  EXPECT_EQ(Collect(), want);
}

TEST_F(ProcFixture, UnreadableFiguresAreLeftOut) {
  struct Case {
    const char* what;
    const char* stat;
    const char* net_dev;
    std::vector<std::string> present;
  };
  // The open descriptor count remains in each case, since SetUp makes the fd directory. The
  // "numbers that are not" line has exactly the 22 fields needed, so it gets past the length check
  // and fails in the number parsing: x, -5 and 3z.
  const Case cases[] = {
      {"no files", nullptr, nullptr, {"process_open_fds"}},
      {"stat cut short", "42 (a) S 1 2 3\n", nullptr, {"process_open_fds"}},
      {"stat without parenthesis",
       "42 a S 1 42 42 0 -1 4194560 100 0 0 0 250 150 0 0 20 0 3 0 "
       "5000 123 300\n",
       nullptr,
       {"process_open_fds"}},
      {"numbers that are not",
       "42 (a) S 1 42 42 0 -1 4194560 100 0 0 0 x 150 0 0 20 0 3 0 5000 -5 3z\n",
       nullptr,
       {"process_open_fds"}},
      {"net dev line short", nullptr, "h1\nh2\n  eth0: 1 2 3\n", {"process_open_fds"}},
      {"net dev number bad",
       nullptr,
       "h1\nh2\n  eth0: 1 2 3 4 5 6 7 8 9x 10 11 12 13 14 15 16\n",
       {"process_open_fds"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cases share one root, so files from the case before must go first.
    fs::remove(root_ / "42" / "stat");
    fs::remove(root_ / "42" / "net" / "dev");
    if (c.stat) Write("42/stat", c.stat);
    if (c.net_dev) Write("42/net/dev", c.net_dev);
    std::vector<std::string> got;
    for (const auto& [name, v] : Collect()) got.push_back(name);
    EXPECT_EQ(got, c.present);
  }
}

}  // namespace
}  // namespace platform::prometheus
