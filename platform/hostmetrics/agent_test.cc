/*
 * Tests the line format, the CPU and memory gatherers, and the agent's schedule. The fixture
 * writes small stat and meminfo files into a temporary directory that stands in for /proc, so the
 * counters are under the test's control. The agent is driven through Start and Step with made-up
 * times and a poster that records bodies, so no test waits or opens a connection.
 */
#include "platform/hostmetrics/agent.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace platform::hostmetrics {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using ::testing::HasSubstr;
using Clock = Agent::Clock;

// Blanks, commas and equals signs are escaped with a backslash in names, tag keys and tag values.
// Integers carry an "i" suffix and floating-point numbers do not.
TEST(InfluxLine, EscapesAndKinds) {
  const struct {
    Metric m;
    const char* want;
  } cases[] = {
      {{"cpu", {{"cpu", "cpu0"}, {"host", "h"}}, {{"usage_idle", 99.5}}, 7},
       "cpu,cpu=cpu0,host=h usage_idle=99.5 7\n"},
      {{"m e,a", {{"t=k", "v a,l=ue"}}, {{"f k", int64_t{-3}}, {"g", 0.1}}, 1700000000000000000},
       "m\\ e\\,a,t\\=k=v\\ a\\,l\\=ue f\\ k=-3i,g=0.1 1700000000000000000\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(InfluxLine(c.m), c.want);
}

class ProcDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs and tests that overlap from sharing a directory.
    root_ = fs::temp_directory_path() /
            ("hostmetrics-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id may have left.
    fs::remove_all(root_);
    fs::create_directories(root_);
    Meminfo(
        "MemTotal: 1000 kB\nMemFree: 100 kB\nMemAvailable: 250 kB\nBuffers: 10 kB\n"
        "Cached: 20 kB\nHugePages_Total: 4\nHugepagesize: 2048 kB\n");
  }
  void TearDown() override { fs::remove_all(root_); }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next gather reads it.
  void Stat(const std::string& text) { std::ofstream(root_ / "stat") << text; }
  void Meminfo(const std::string& text) { std::ofstream(root_ / "meminfo") << text; }

  fs::path root_;
};

TEST_F(ProcDir, CpuUseBetweenTwoGathers) {
  CpuGatherer g(CpuInput{}, root_.string(), "h");
  //     user nice system idle iowait irq softirq steal guest guest_nice
  Stat(
      "cpu  1000 100 500 8000 0 0 0 0 100 50\n"
      "cpu0 500 50 250 4000 0 0 0 0 50 25\n"
      "intr 1 2 3\n");
  auto first = g.Gather(1);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->empty());  // the first gather only records
  // Whole host: user +140 of which guest +40, nice +10 all guest nice, system +50, idle +800,
  // iowait +10, idle +840: 1000 ticks of which user 100, nice 0. cpu0 did not move.
  Stat(
      "cpu  1140 110 550 8840 10 0 0 0 140 60\n"
      "cpu0 500 50 250 4000 0 0 0 0 50 25\n");
  auto second = g.Gather(2);
  ASSERT_TRUE(second);
  // Only the whole-host line comes out: the cpu0 counters are equal in both texts, and a CPU
  // without elapsed ticks gives no metric.
  ASSERT_EQ(second->size(), 1u);
  EXPECT_EQ(InfluxLine((*second)[0]),
            "cpu,cpu=cpu-total,host=h usage_user=10,usage_system=5,usage_idle=84,usage_nice=0,"
            "usage_iowait=1,usage_irq=0,usage_softirq=0,usage_steal=0,usage_guest=4,"
            "usage_guest_nice=1 2\n");

  // Too few columns, then a column that is not a number; both must fail the gather.
  for (const char* bad : {"cpu  1 2 3\n", "cpu  1 2 x 4 5\n"}) {
    Stat(bad);
    EXPECT_FALSE(g.Gather(3)) << bad;
  }
}

// The file counts in kB and the metric in bytes: 1000 kB gives 1024000. Used is total less
// available, 1000 - 250 = 750 kB, or 75 percent. Fields absent from the file, such as active, are
// reported as 0.
TEST_F(ProcDir, MemoryFigures) {
  auto m = GatherMem(root_.string(), "h", 5);
  ASSERT_TRUE(m) << m.error().What();
  std::string line = InfluxLine(*m);
  EXPECT_THAT(
      line, ::testing::StartsWith("mem,host=h total=1024000i,available=256000i,used=768000i,"
                                  "used_percent=75,available_percent=25,active=0i,buffered=10240i,"
                                  "cached=20480i,"));
  EXPECT_THAT(line, HasSubstr(",huge_pages_free=0i,huge_page_size=2097152i,huge_pages_total=4i,"));
  EXPECT_THAT(line, ::testing::EndsWith(",write_back_tmp=0i,write_back=0i 5\n"));

  // Without the total the gather must fail instead of reporting zeros.
  Meminfo("MemFree: 100 kB\n");
  EXPECT_FALSE(GatherMem(root_.string(), "h", 5));
}

// Walks one agent through five steps a minute apart, with batches of two and room for four
// metrics. round_interval is off because the start time is not a whole minute, and rounding would
// move the first gather 40 s on.
TEST_F(ProcDir, ScheduleBatchesAndFailedPosts) {
  Stat("cpu  100 0 0 100 0 0 0 0 0 0\n");
  Config cfg;
  ASSERT_TRUE(
      cfg.LoadText("[agent]\ninterval = \"60s\"\nround_interval = false\n"
                   "flush_interval = \"60s\"\nmetric_batch_size = 2\n"
                   "metric_buffer_limit = 4\n[[outputs.http]]\nurl = \"u\"\n"
                   "[[inputs.cpu]]\npercpu = false\n[[inputs.mem]]\n"));
  std::vector<std::string> posts;
  bool fail = false;
  std::vector<std::string> logs;
  auto agent = Agent::New(
      cfg, AgentLog{false, [&](std::string_view l) { logs.emplace_back(l); }},
      {root_.string(), "h", [&](const HttpOutput& out, const std::string& body, std::stop_token) {
         if (fail) return Status(Fail("refused"));
         posts.push_back(body);
         return Ok();
       }});
  ASSERT_TRUE(agent) << agent.error().What();
  Agent& a = **agent;
  const Clock::time_point t0 = Clock::time_point(seconds(1700000000));
  // The measurement name of each line, which ends at the first comma or blank. Each line must end
  // in a newline for the loop to advance.
  auto lines = [](const std::string& body) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < body.size()) {
      size_t end = body.find('\n', at);
      out.push_back(body.substr(at, body.find_first_of(", ", at) - at));
      at = end + 1;
    }
    return out;
  };

  a.Start(t0);
  EXPECT_EQ(a.NextDeadline(), t0);
  // The CPU input needs two readings before it can give a difference.
  a.Step(t0);  // first gather: memory only
  EXPECT_EQ(a.Buffered(), 1u);
  EXPECT_EQ(a.NextDeadline(), t0 + seconds(60));
  Stat("cpu  150 0 0 150 0 0 0 0 0 0\n");
  a.Step(t0 + seconds(60));     // second gather brings the first CPU line, then the flush
  ASSERT_EQ(posts.size(), 2u);  // three metrics in batches of two
  EXPECT_EQ(lines(posts[0]), (std::vector<std::string>{"mem", "cpu"}));
  EXPECT_EQ(lines(posts[1]), (std::vector<std::string>{"mem"}));
  EXPECT_THAT(posts[0], HasSubstr(" 1700000060000000000\n"));
  EXPECT_TRUE(logs.empty());  // errors only

  // A refused post keeps the batch; the full buffer loses its oldest; the next flush sends all.
  fail = true;
  Stat("cpu  200 0 0 200 0 0 0 0 0 0\n");
  // Two metrics are gathered and the post is refused, so both stay.
  a.Step(t0 + seconds(120));
  Stat("cpu  250 0 0 250 0 0 0 0 0 0\n");
  // Two more fill the buffer to its limit of four, and the second refusal is logged.
  a.Step(t0 + seconds(180));
  EXPECT_EQ(a.Buffered(), 4u);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_THAT(logs[0], HasSubstr(" E! [outputs.http] when writing to [u]: refused\n"));
  fail = false;
  Stat("cpu  300 0 0 300 0 0 0 0 0 0\n");
  // The gather runs before the flush, so its two metrics push out the two from 120 s. Four remain
  // and go out as two batches.
  a.Step(t0 + seconds(240));
  EXPECT_EQ(a.Buffered(), 0u);
  ASSERT_EQ(posts.size(), 4u);
  // The last log line is the overflow, since the posts after it succeed and their debug lines are
  // not shown.
  EXPECT_THAT(logs.back(), HasSubstr(" E! [outputs.http] Metric buffer overflow; 2 metrics have "
                                     "been dropped\n"));
  EXPECT_THAT(posts[2], HasSubstr(" 1700000180000000000\n"));  // the 120 s gather went
  EXPECT_THAT(posts[3], HasSubstr(" 1700000240000000000\n"));
}

// An HTTP output in second place is not enough, as only the first is looked at.
TEST(Agent, NeedsAnHttpOutputFirst) {
  Config cfg;
  ASSERT_TRUE(cfg.LoadText("[[outputs.file]]\n[[outputs.http]]\n"));
  EXPECT_FALSE(Agent::New(cfg, {}, {}));
}

}  // namespace
}  // namespace platform::hostmetrics
