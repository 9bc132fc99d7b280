// "/expo" against real writers: the page of prometheus-node-exporter piped through curl, a page
// of python3-prometheus-client, and delimited MetricFamily messages of python3-protobuf (from a
// module protoc generates from the same metrics.proto).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "pkg/client/expo/expo.h"
#include "platform/zlog/writer.h"
#include "test/promtool/promtool.h"

namespace client::expo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The code stays -1 when no shell could be started or the command did not exit by itself, so a
// test for 0 also covers those cases.
struct ShellRun {
  int code = -1;
  std::string out;
};

// Reads standard output to its end before pclose, which then waits for the shell and yields its
// status. Standard error is captured only where the command redirects it. For a pipeline the
// status is that of the last command.
ShellRun Shell(const std::string& command) {
  ShellRun r;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) r.out.append(buf, n);
  const int status = pclose(p);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A path that cannot be opened gives an empty string, not an error.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Column ids of the device.
constexpr uint32_t kAppProtocol = 1, kType = 10, kValue = 20, kName = 30, kKeyOne = 31,
                   kValOne = 32, kKeyTwo = 33, kValTwo = 34;

// A flat copy of one record. The numbers map takes both 32-bit and 64-bit custom values, so checks
// on it do not see the width.
struct Rec {
  uint32_t app = 0;
  std::map<uint32_t, uint64_t> numbers;
  std::map<uint32_t, std::string> texts;
  uint32_t port = 0, srcAs = 0;
  uint64_t inBytes = 0;
  size_t ipv6 = 0;
};

class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep the directories of parallel runs apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("expo_peer_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    log_ = std::make_shared<platform::zlog::StringWriter>();
    // The dispatcher waits on a full record queue, so the capacity is far above what one page
    // brings before Drain starts reading.
    records_ = std::make_shared<RecordQueue>(100000);
    // Just two label pairs have columns here; a third label of a sample has nowhere to go.
    customs::ColumnMap cols = {{"APP_PROTOCOL", kAppProtocol},
                               {"INT00", kType},
                               {"INT64_00", kValue},
                               {"INT64_01", 21},
                               {"STR00", kName},
                               {"STR01", kKeyOne},
                               {"STR02", kValOne},
                               {"STR03", kKeyTwo},
                               {"STR04", kValTwo}};
    auto e = NewHttpListen("127.0.0.1:0", records_, customs::NewCustomColumn(cols), nullptr, 1,
                           kit::v1::logger::Logger(log_));
    ASSERT_TRUE(e) << e.error().What();
    expo_ = std::move(*e);
    expo_->Start();
    url_ = "http://" + expo_->Addr() + "/expo";
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when no receiver exists.
    if (expo_) expo_->Stop();
    // The guard matters: kill with -1, the value before a fork and after a failed one, would
    // signal every process the user may signal.
    if (child_ > 0) {
      kill(child_, SIGTERM);
      waitpid(child_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // Records until none came for a while (bounded).
  std::vector<Rec> Drain(size_t at_least) {
    std::vector<Rec> out;
    while (true) {
      // Waits up to ten seconds for each of the first at_least records, then ends after 300 ms of
      // silence. Records beyond at_least are returned as well, so a size check can notice extra
      // ones.
      auto r = records_->ReceiveFor(out.size() < at_least ? std::chrono::seconds(10)
                                                          : std::chrono::milliseconds(300));
      if (!r) break;
      Rec x;
      x.app = (*r)->AppProtocol();
      x.port = (*r)->InputPort();
      x.srcAs = (*r)->SrcAs();
      x.inBytes = (*r)->InBytes();
      x.ipv6 = (*r)->Ipv6SrcAddr().size();
      auto list = (*r)->Custom();
      for (int i = 0; i < list.Len(); ++i) {
        auto v = list.At(i).Value();
        if (v.Which() == zyflow::CUSTOMVALUE_STRVAL) {
          x.texts[list.At(i).Id()] = std::string(v.StrVal());
        } else if (v.Which() == zyflow::CUSTOMVALUE_UINT64VAL) {
          x.numbers[list.At(i).Id()] = v.Uint64Val();
        } else {
          x.numbers[list.At(i).Id()] = v.Uint32Val();
        }
      }
      out.push_back(std::move(x));
    }
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<platform::zlog::StringWriter> log_;
  std::shared_ptr<RecordQueue> records_;
  std::unique_ptr<HttpListen> expo_;
  std::string url_;
  pid_t child_ = -1;
};

// The kernel picks the port. The socket closes when the interpreter exits, which leaves the number
// free for the exporter to bind. Empty output becomes 0, which the caller rejects.
int FreePort() {
  ShellRun r = Shell(
      "/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind((\"127.0.0.1\",0)); "
      "print(s.getsockname()[1])'");
  return std::atoi(r.out.c_str());
}

TEST_F(PeerTest, NodeExporterPage) {
  const int port = FreePort();
  ASSERT_GT(port, 0);
  child_ = fork();
  if (child_ == 0) {
    const std::string addr = "--web.listen-address=127.0.0.1:" + std::to_string(port);
    freopen("/dev/null", "w", stderr);
    execl("/usr/bin/prometheus-node-exporter", "prometheus-node-exporter", addr.c_str(),
          static_cast<char*>(nullptr));
    // Reached only when execl fails. _exit ends the child at once, without flushing stdio buffers
    // copied from the parent or running on as a second test process.
    _exit(127);
  }
  const std::string metrics = "http://127.0.0.1:" + std::to_string(port) + "/metrics";
  bool up = false;
  // With 50 ms after each failed try, this allows about ten seconds for startup; curl -f turns an
  // HTTP error into a non-zero exit code.
  for (int i = 0; i < 200 && !up; ++i) {
    up = Shell("curl -sf -o /dev/null " + metrics).code == 0;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up) << "node exporter did not answer";
  const std::string page = (dir_ / "page").string();
  // tee keeps the very bytes that are posted, because a second scrape would show other counter
  // values. --data-binary keeps the newlines, which the text format needs to separate samples.
  ShellRun post =
      Shell("curl -sf " + metrics + " | tee " + page + " | curl -s --data-binary @- " + url_);
  ASSERT_EQ(post.code, 0);
  EXPECT_EQ(post.out, "GOOD");
  const std::string text = Slurp(page);
  auto check = test::promtool::CheckMetrics(text);
  ASSERT_TRUE(check.exit_code == 0 || check.exit_code == 3) << check.exit_code;

  // Samples of the page read with a regular expression, as a second reader: every counter or
  // gauge sample of node_cpu_seconds_total and of a label-less family.
  std::regex cpu(R"re(^node_cpu_seconds_total\{cpu="(\d+)",mode="(\w+)"\} (\S+)$)re");
  // Keyed by cpu and mode: a line for cpu 0, mode idle with value 12.75 becomes {"0","idle"} to
  // 12, with the fraction cut as the receiver does.
  std::map<std::pair<std::string, std::string>, uint64_t> want;
  std::istringstream lines(text);
  size_t samples = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line[0] != '#') ++samples;
    std::smatch m;
    if (std::regex_match(line, m, cpu)) {
      want[{m[1], m[2]}] = static_cast<uint64_t>(std::trunc(std::stod(m[3])));
    }
  }
  // Without this, a page with no match would pass the final count as 0 == 0.
  ASSERT_FALSE(want.empty());
  auto got = Drain(want.size());
  // Summaries and histograms gather several sample lines into one record.
  EXPECT_GT(got.size(), want.size());
  EXPECT_LE(got.size(), samples);
  size_t matched = 0;
  for (const Rec& r : got) {
    EXPECT_EQ(r.app, 7u);
    EXPECT_EQ(r.numbers.at(kAppProtocol), 7u);
    if (r.texts.count(kName) == 0 || r.texts.at(kName) != "node_cpu_seconds_total") continue;
    EXPECT_EQ(r.numbers.at(kType), 0u);  // counter
    EXPECT_EQ(r.texts.at(kKeyOne), "cpu");
    EXPECT_EQ(r.texts.at(kKeyTwo), "mode");
    // Labels keep their order from the page, so cpu fills the first key and value pair and mode
    // the second.
    auto it = want.find({r.texts.at(kValOne), r.texts.at(kValTwo)});
    ASSERT_NE(it, want.end());
    EXPECT_EQ(r.numbers.at(kValue), it->second) << it->first.first << " " << it->first.second;
    ++matched;
  }
  EXPECT_EQ(matched, want.size());
}

TEST_F(PeerTest, PythonClientPage) {
  const std::string script = std::string(ZY_SOURCE_DIR) + "/test/expo/post_families.py";
  ShellRun r = Shell("/usr/bin/python3 " + script + " " + url_ + " text");
  ASSERT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(r.out, "200\n\nGOOD");
  auto got = Drain(6);
  std::map<std::string, Rec> by_name;
  // A later record of the same name replaces the earlier one.
  for (Rec& x : got) by_name[x.texts[kName]] = x;
  ASSERT_TRUE(by_name.contains("requests_total"));
  EXPECT_EQ(by_name["requests_total"].numbers.at(kValue), 3u);
  EXPECT_EQ(by_name["requests_total"].numbers.at(kType), 0u);
  ASSERT_TRUE(by_name.contains("temp"));
  // This is -2 in 64-bit two's complement: a gauge above -3 and up to -2 ends here once its
  // fraction is cut.
  EXPECT_EQ(by_name["temp"].numbers.at(kValue), 0xFFFFFFFFFFFFFFFEu);
  ASSERT_TRUE(by_name.contains("latency_seconds"));
  EXPECT_EQ(by_name["latency_seconds"].numbers.count(kValue), 0u);  // a summary: no value
  EXPECT_EQ(by_name["latency_seconds"].numbers.at(kType), 2u);
  ASSERT_TRUE(by_name.contains("size_bytes"));
  // The type numbers are those of MetricType in metrics.proto: 4 is a histogram, 2 above a
  // summary.
  EXPECT_EQ(by_name["size_bytes"].numbers.at(kType), 4u);
}

TEST_F(PeerTest, PythonProtobufDelimited) {
  // The generated module goes into the test's own directory, which the script gets as its last
  // argument.
  ShellRun gen = Shell("protoc --python_out=" + dir_.string() +
                       " -I /usr/share/gocode/src/github.com/prometheus/client_model"
                       " io/prometheus/client/metrics.proto 2>&1");
  ASSERT_EQ(gen.code, 0) << gen.out;
  const std::string script = std::string(ZY_SOURCE_DIR) + "/test/expo/post_families.py";
  ShellRun whole = Shell("/usr/bin/python3 " + script + " " + url_ + " delimited " + dir_.string());
  ASSERT_EQ(whole.code, 0) << whole.out;
  EXPECT_EQ(whole.out, "200\n\nGOOD");
  auto got = Drain(3);
  // The checks below go by index, so they also hold the receiver to the order of the families in
  // the body.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].app, 5u);  // snmp
  EXPECT_EQ(got[0].port, 3u);
  EXPECT_EQ(got[0].inBytes, 10u);
  EXPECT_EQ(got[1].app, 7u);  // temp
  EXPECT_EQ(got[1].numbers.at(kValue), 0xFFFFFFFFFFFFFFFEu);
  EXPECT_EQ(got[2].app, 0xFFFFFFFFu);  // udr: unset
  EXPECT_EQ(got[2].srcAs, 65000u);
  EXPECT_EQ(got[2].ipv6, 16u);

  // The drain above emptied the queue, so the records counted below come from the cut body alone.
  ShellRun cut =
      Shell("/usr/bin/python3 " + script + " " + url_ + " delimited-cut " + dir_.string());
  ASSERT_EQ(cut.code, 0) << cut.out;
  EXPECT_THAT(cut.out, StartsWith("500\n\nreading metric family protocol buffer failed: "));
  EXPECT_EQ(Drain(2).size(), 2u);  // the first two families still convert
}

}  // namespace
}  // namespace client::expo
