/*
 * Checks the rebuilt template messages byte for byte, then the cache against a real redis-server
 * that the fixture starts for each of its tests. Tests write through Manager or DeviceManager and
 * look at the store with redis-cli as well, so that a mistake shared by the client's reads and
 * writes would still show. Where expiry matters, a fake clock drives the manager while the server
 * keeps real time, and the tests depend on that difference. Both redis programs have to be on the
 * PATH.
 */
#include "pkg/proxy/flow/template/cache.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>

#include "platform/zlog/writer.h"

// POSIX leaves this declaration to the program. posix_spawnp hands it on, so the server inherits
// the test's environment.
extern char** environ;

namespace proxy::flow::template_ {
namespace {

using namespace std::chrono_literals;

// Spaces are skipped so that literals can be grouped by header field: "000a 0020" gives the four
// bytes 00 0a 00 20. An odd last digit is ignored.
std::string Unhex(std::string_view hex) {
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  std::string out;
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Template 256 with two fields (8/4, 12/4).
const std::string kTemplate = Unhex("0100 0002 0008 0004 000c 0004");

TEST(TemplateMessageTest, RebuiltMessages) {
  struct Case {
    const char* name;
    uint16_t version;
    bool options;
    std::string want;
  };
  // In the IPFIX rows 0020 is the total length, 16 + 4 + 12 = 32, and 2a is domain 42. The 0010 at
  // the end is the set length, 4 + 12 = 16. In the NetFlow v9 rows the 0001 after the version is
  // the record count.
  const Case cases[] = {
      {"ipfix", 10, false, Unhex("000a 0020 00000000 00000000 0000002a 0002 0010") + kTemplate},
      {"ipfix options", 10, true,
       Unhex("000a 0020 00000000 00000000 0000002a 0003 0010") + kTemplate},
      {"netflow v9", 9, false,
       Unhex("0009 0001 00000000 00000000 00000000 0000002a 0000 0010") + kTemplate},
      {"netflow v9 options", 9, true,
       Unhex("0009 0001 00000000 00000000 00000000 0000002a 0001 0010") + kTemplate},
  };
  for (const Case& c : cases) {
    Info info{1, 2, 42, c.options, 256, c.version, kTemplate};
    auto got = info.flowMessage();
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(TemplateMessageTest, Refused) {
  struct Case {
    platform::Result<std::string> got;
    const char* error;
  };
  Info v5{1, 2, 42, false, 256, 5, kTemplate};
  Info v9{1, 2, 42, false, 256, 9, kTemplate};
  Info v10{1, 2, 42, false, 256, 10, kTemplate};
  // One byte too many in each case: 65516 + 16 + 4 and 65512 + 20 + 4 both come to 65536.
  Info huge{1, 2, 42, false, 256, 10, std::string(65516, 'x')};
  Info huge9{1, 2, 42, false, 256, 9, std::string(65512, 'x')};
  const Case cases[] = {
      {v5.flowMessage(), "unsupported version: 5"},
      {CreateIpfixMessage(v9), "unsupported IPFIX version: 9"},
      {CreateNetflow9Message(v10), "unsupported netflow version: 10"},
      {huge.flowMessage(), "does not fit a message"},
      {huge9.flowMessage(), "does not fit a message"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.got.has_value()) << c.error;
    EXPECT_NE(c.got.error().What().find(c.error), std::string::npos) << c.got.error().What();
  }
  // The largest template that fits.
  Info edge{1, 2, 42, false, 256, 10, std::string(65515, 'x')};
  ASSERT_TRUE(edge.flowMessage().has_value());
  EXPECT_EQ(edge.flowMessage()->size(), 65535u);
}

// Binding to port 0 lets the kernel choose, and getsockname tells which port it was. Closing the
// socket frees the port for redis-server, or leaves one without a listener for the unreachable
// test.
uint16_t FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  close(fd);
  return ntohs(sa.sin_port);
}

// A redis-server of the test's own on a free loopback port, without persistence.
class RedisFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreePort();
    const std::string port = std::to_string(port_);
    std::vector<std::string> args = {"redis-server", "--port", port,  "--bind",
                                     "127.0.0.1",    "--save", "",    "--appendonly",
                                     "no",           "--dir",  "/tmp"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change or go away before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Sends the server's standard output to /dev/null, so that its log does not mix with the
    // test's.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawnp(&pid_, "redis-server", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0);
    client_ = std::make_shared<platform::redis::Client>("127.0.0.1", port_);
    // The spawn returns before the server listens, so PING is repeated until it answers. The
    // pauses alone allow 200 times 25 ms, or 5 seconds.
    for (int i = 0; i < 200; ++i) {
      auto r = client_->Pipeline({{"PING"}}, 1s);
      if (r && (*r)[0].str == "PONG") return;
      std::this_thread::sleep_for(25ms);
    }
    FAIL() << "redis-server did not answer";
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a failed SetUp. Without this check a pid_ still at -1
    // would make kill signal every process the user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      // Waits until the server is gone and leaves no zombie behind.
      waitpid(pid_, nullptr, 0);
    }
  }

  // What redis-cli prints for a command (a second reader of the store).
  std::string Cli(const std::string& args) {
    // With --raw the replies come as plain lines without quotes or numbering. args passes through
    // the shell, so quoting is up to the caller. If popen fails the result is empty.
    const std::string cmd = "redis-cli -p " + std::to_string(port_) + " --raw " + args;
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
  }

  uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::shared_ptr<platform::redis::Client> client_;
};

struct Captured {
  // Has to stay ahead of log, which is built from it; members are initialized in the order of
  // their declaration.
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer};
  // The closing quote is part of the search, so "retrieve_templates.complete" does not also find
  // "retrieve_templates.complete.no_templates_found".
  std::vector<std::string> With(const std::string& m) const {
    std::vector<std::string> out;
    for (const auto& line : writer->Lines()) {
      if (line.find("\"m\":\"" + m + "\"") != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Starts from the present because the server judges EXPIREAT by its own clock and would delete a
// key at once if its expiry lay in the past. Whole seconds keep sums such as t0 + 3600 exact.
std::chrono::system_clock::time_point WholeSecondNow() {
  return std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
}

int64_t Unix(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

TEST_F(RedisFixture, TemplatesLandInTheDevicesHashAndSortedSet) {
  const auto t0 = WholeSecondNow();
  kit::legacy::tick::FakeClock clock(t0);
  auto recorder = std::make_shared<platform::trace::Recorder>();
  Captured c;
  Manager m(c.log, platform::trace::Tracer(recorder), client_, 3600s, &clock);
  DeviceManager dm(100, 7, m);
  dm.CacheTemplate(42, false, 256, 10, kTemplate);
  dm.CacheTemplate(42, true, 257, 10, kTemplate);
  const std::string expiry = std::to_string(Unix(t0) + 3600);

  EXPECT_EQ(Cli("HKEYS flow_template:data:100:7"), "42:256\n42:257\n");
  // Both members have the same score, and Redis then orders them by name, which puts 42:256 first.
  EXPECT_EQ(Cli("ZRANGE flow_template:ttl:100:7 0 -1 WITHSCORES"),
            "42:256\n" + expiry + "\n42:257\n" + expiry + "\n");
  EXPECT_EQ(Cli("EXPIRETIME flow_template:data:100:7"), expiry + "\n");
  EXPECT_EQ(Cli("EXPIRETIME flow_template:ttl:100:7"), expiry + "\n");
  auto stored = client_->Pipeline({{"HGET", "flow_template:data:100:7", "42:257"}}, 1s);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)[0].str, Unhex("000a 0020 00000000 00000000 0000002a 0003 0010") + kTemplate);

  auto got = dm.RetrieveTemplates();
  // The order of HGETALL is not fixed. The two messages first differ in the set id, so after
  // sorting the plain template with id 2 comes before the options template with id 3.
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Unhex("000a 0020 00000000 00000000 0000002a 0002 0010") + kTemplate);

  const auto spans = recorder->Spans();
  // Two stores and one retrieval.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0].name, "template.Manager.CacheTemplate");
  EXPECT_EQ(std::get<int64_t>(*spans[0].Find("company_id")), 100);
  EXPECT_EQ(std::get<int64_t>(*spans[0].Find("device_id")), 7);
  EXPECT_EQ(spans[2].name, "template.Manager.RetrieveTemplates");
  ASSERT_EQ(spans[2].events.size(), 1u);
  EXPECT_EQ(spans[2].events[0].name, "templates_retrieved");
  EXPECT_EQ(c.With("cache_template.success").size(), 2u) << c.writer->Text();
}

TEST_F(RedisFixture, KeyExpiryIsRefreshedOnlyAfterSixHours) {
  const auto t0 = WholeSecondNow();
  kit::legacy::tick::FakeClock clock(t0);
  Captured c;
  Manager m(c.log, {}, client_, 24h, &clock);
  DeviceManager dm(1, 2, m);
  struct Step {
    std::chrono::seconds advance;
    int64_t key_expiry;  // after the step, from t0
  };
  // The advances add up to 0, 1 h, 6 h, 6 h + 1 s and 7 h + 1 s. Only the first and the fourth
  // step move the key expiry, the fourth to 21601 + 86400 = 108001 seconds after t0; the last one
  // finds it just refreshed.
  const Step steps[] = {
      {0s, 24 * 3600},
      {1h, 24 * 3600},
      {5h, 24 * 3600},                 // 6 h since the last setting: not more
      {1s, 6 * 3600 + 1 + 24 * 3600},  // more than 6 h
      {1h, 6 * 3600 + 1 + 24 * 3600},
  };
  uint16_t id = 256;
  for (const Step& s : steps) {
    clock.Advance(s.advance);
    dm.CacheTemplate(0, false, id++, 9, kTemplate);
    EXPECT_EQ(Cli("EXPIRETIME flow_template:data:1:2"),
              std::to_string(Unix(t0) + s.key_expiry) + "\n")
        << "template " << id - 1;
  }
}

TEST_F(RedisFixture, RetrievalDropsExpiredAndUnmatchedEntries) {
  const auto t0 = WholeSecondNow();
  kit::legacy::tick::FakeClock clock(t0);
  Captured c;
  auto recorder = std::make_shared<platform::trace::Recorder>();
  Manager m(c.log, platform::trace::Tracer(recorder), client_, 3600s, &clock);
  m.CacheTemplate({5, 6, 1, false, 300, 10, kTemplate}, true);  // "1:300", expires t0+1h
  // Only the manager's clock moves. For the server no time has passed, so 1:300 is still in both
  // keys and it is left to RetrieveTemplates to find it expired.
  clock.Advance(2h);
  m.CacheTemplate({5, 6, 1, false, 301, 10, kTemplate}, true);  // "1:301", valid
  // A hash field without expiry, and an expiry without a field.
  const std::string past = std::to_string(Unix(t0));
  ASSERT_TRUE(client_
                  ->Pipeline({{"HSET", "flow_template:data:5:6", "1:302", "x"},
                              {"ZADD", "flow_template:ttl:5:6", past, "1:303"}},
                             1s)
                  .has_value());
  // Drops the lines of the two stores, so that only the retrieval is looked at.
  c.writer->Clear();
  auto got = m.RetrieveTemplates(5, 6);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], Unhex("000a 0020 00000000 00000000 00000001 0002 0010") + kTemplate);
  EXPECT_EQ(Cli("HKEYS flow_template:data:5:6"), "1:301\n");
  EXPECT_EQ(Cli("ZRANGE flow_template:ttl:5:6 0 -1"), "1:301\n");
  const auto done = c.With("retrieve_templates.complete");
  ASSERT_EQ(done.size(), 1u) << c.writer->Text();
  // The hash gives up 1:300 and 1:302, and the expired members 1:300 and 1:303 are added, which
  // makes 4 deletions with 1:300 in twice. Missing is 4 less the 2 expired.
  for (const char* field :
       {"\"template_count\":1", "\"deleted_template_count\":4", "\"expired_template_count\":2",
        "\"valid_template_count\":1", "\"missing_template_count\":2", "\"l\":\"info\""}) {
    EXPECT_NE(done[0].find(field), std::string::npos) << field << " in " << done[0];
  }
  const auto spans = recorder->Spans();
  ASSERT_FALSE(spans.empty());
  // The attributes keep the order in which they were passed: success first, then the template
  // count.
  const auto& ev = spans.back().events.at(0);
  EXPECT_EQ(std::get<bool>(ev.attrs.at(0).value), true);
  EXPECT_EQ(std::get<int64_t>(ev.attrs.at(1).value), 1);
}

TEST_F(RedisFixture, ConcurrentCachingOfOneDevice) {
  Captured c;
  Manager m(c.log, {}, client_, 3600s);
  DeviceManager dm(9, 9, m);
  std::vector<std::jthread> tasks;
  for (uint16_t t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it. It serves as the domain, so 8 threads with
    // 25 ids each give 200 different fields, and a lost store would show in the count.
    tasks.emplace_back([&dm, t] {
      for (uint16_t i = 0; i < 25; ++i) dm.CacheTemplate(t, false, 256 + i, 10, kTemplate);
    });
  }
  // Destroying a jthread joins it, so all stores are done before the counts are read.
  tasks.clear();
  EXPECT_EQ(Cli("HLEN flow_template:data:9:9"), "200\n");
  EXPECT_EQ(dm.RetrieveTemplates().size(), 200u);
}

TEST(TemplateCacheUnreachableTest, FailuresAreLoggedAndNothingReturned) {
  Captured c;
  auto client = std::make_shared<platform::redis::Client>("127.0.0.1", FreePort(), 1s);
  Manager m(c.log, {}, client, 3600s);
  m.CacheTemplate({1, 2, 3, false, 256, 10, kTemplate}, true);
  // Version 7 fails while the message is being built, before the client is used. That is why one
  // store failure and one serialization failure are expected from the two calls.
  m.CacheTemplate({1, 2, 3, false, 256, 7, kTemplate}, true);
  EXPECT_TRUE(m.RetrieveTemplates(1, 2).empty());
  const auto failed = c.With("cache_template.error.failed_to_cache_template");
  ASSERT_EQ(failed.size(), 1u) << c.writer->Text();
  EXPECT_NE(failed[0].find("\"elapsed\":"), std::string::npos);
  EXPECT_EQ(c.With("cache_template.error.failed_to_serialize_template").size(), 1u);
  EXPECT_EQ(c.With("retrieve_templates.error.failed_to_retrieve_templates").size(), 1u);
  m.Close();
  // A retrieval after Close still returns an empty list. It comes after the log checks because it
  // would add another failure line.
  EXPECT_TRUE(m.RetrieveTemplates(1, 2).empty());
}

}  // namespace
}  // namespace proxy::flow::template_
