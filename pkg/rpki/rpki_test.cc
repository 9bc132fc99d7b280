/*
 * Exercises the ROA list parser and the cache built on it, from JSON text through to what a router
 * receives. The parser tests hand strings straight to ProcessData; the cache tests write a file or
 * script HTTP replies, trigger a load through NewCache or Update, and judge the outcome by
 * CheckValid and by captured log lines. Two tests also run the external programs rtrclient and
 * BIRD against the RTR port, so both must be installed. Directories, logs and servers are declared
 * ahead of the cache that uses them, so that leaving the scope destroys the cache first.
 */
#include "pkg/rpki/rpki.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/zlog/writer.h"

// POSIX leaves it to the program to declare environ; the BIRD test passes it on so that the child
// runs with the test's own environment.
extern char** environ;

namespace rpki {
namespace {

using platform::rtr::Vrp;
namespace fs = std::filesystem;

// ---- ProcessData ----

TEST(ProcessDataTest, UniqueEntriesInOrderOfFirstAppearance) {
  const char* json = R"({"metadata": {"generated": 1}, "roas": [
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "AS65000", "ta": "x"},
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 65000},
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "as65000"},
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 65000.9},
    {"prefix": "2001:db8::/32", "maxLength": 48, "asn": "sA4294967295"},
    {"prefix": "10.1.2.3/8", "maxLength": 8, "asn": 7},
    {"prefix": "192.0.2.0/24", "maxLength": 25, "asn": 65000}
  ]})";
  auto got = ProcessData(json);
  ASSERT_TRUE(got.has_value()) << got.error().What();
  // Duplicates count towards the total but not as skipped: 7 read, 0 skipped, 3 folded into the
  // first entry.
  EXPECT_EQ(got->total, 7u);
  EXPECT_EQ(got->skipped, 0u);
  struct Want {
    const char* prefix;
    uint8_t max;
    uint32_t asn;
  };
  const Want want[] = {{"192.0.2.0/24", 24, 65000},
                       {"2001:db8::/32", 48, 4294967295u},
                       {"10.0.0.0/8", 8, 7},
                       {"192.0.2.0/24", 25, 65000}};
  ASSERT_EQ(got->unique.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    // The expected text goes through ParsePrefix so that address and length are compared in the
    // form the result holds them.
    auto p = ParsePrefix(want[i].prefix);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(got->unique[i].addr, p->addr) << i;
    EXPECT_EQ(got->unique[i].length, p->length) << i;
    EXPECT_EQ(got->unique[i].max_length, want[i].max) << i;
    EXPECT_EQ(got->unique[i].asn, want[i].asn) << i;
  }
}

TEST(ProcessDataTest, UnusableAsnOrMaxLengthSkipsTheEntryNeverServesAs0) {
  // The numeric cases sit just outside the limits: 4294967296 is 2^32, one more than an AS number
  // can hold; 23 is shorter than the prefix's own length 24; 33 and 129 exceed the 32 and 128 bits
  // of the two address families. A quoted "24" is refused although a quoted AS number is accepted.
  const char* bad_entries[] = {
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "ASxyz"})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "AS"})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "AS4294967296"})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "AS-1"})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": " 65000"})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": -5})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 4294967296})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": null})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24, "asn": true})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 24})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 23, "asn": 1})",
      R"({"prefix": "192.0.2.0/24", "maxLength": 33, "asn": 1})",
      R"({"prefix": "2001:db8::/32", "maxLength": 129, "asn": 1})",
      R"({"prefix": "192.0.2.0/24", "maxLength": "24", "asn": 1})",
      R"({"prefix": "192.0.2.0/24", "asn": 1})",
  };
  for (const char* entry : bad_entries) {
    // The bad entry comes first and a good one follows, which proves that parsing goes on after a
    // skip: 2 read, 1 skipped, 1 kept.
    const std::string json = std::string(R"({"roas": [)") + entry +
                             R"(, {"prefix": "10.0.0.0/8", "maxLength": 8, "asn": 1}]})";
    auto got = ProcessData(json);
    ASSERT_TRUE(got.has_value()) << entry;
    EXPECT_EQ(got->total, 2u) << entry;
    EXPECT_EQ(got->skipped, 1u) << entry;
    ASSERT_EQ(got->unique.size(), 1u) << entry;
    EXPECT_EQ(got->unique[0].asn, 1u) << entry;
  }
}

TEST(ProcessDataTest, RejectedLists) {
  struct Case {
    const char* json;
    const char* error;
  };
  const Case cases[] = {
      {"", "not valid JSON"},
      {"{\"roas\": [", "not valid JSON"},
      {"[]", "not a JSON object"},
      {R"({"roas": {}})", "is not a list"},
      {R"({"roas": [1]})", "entry is not an object"},
      {R"({"roas": [{"prefix": "192.0.2.0", "maxLength": 24, "asn": 1}]})",
       "invalid prefix found 192.0.2.0"},
      {R"({"roas": [{"prefix": "192.0.2.0/33", "maxLength": 33, "asn": 1}]})",
       "invalid prefix found 192.0.2.0/33"},
      {R"({"roas": [{"prefix": "300.0.2.0/8", "maxLength": 8, "asn": 1}]})",
       "invalid prefix found 300.0.2.0/8"},
      {R"({"roas": [{"prefix": "2001:db8::/129", "maxLength": 129, "asn": 1}]})",
       "invalid prefix found 2001:db8::/129"},
      {R"({"roas": [{"maxLength": 8, "asn": 1}]})", "invalid prefix found <none>"},
      {R"({"roas": [{"prefix": 10, "maxLength": 8, "asn": 1}]})", "invalid prefix found 10"},
  };
  for (const Case& c : cases) {
    auto got = ProcessData(c.json);
    ASSERT_FALSE(got.has_value()) << c.json;
    EXPECT_NE(got.error().What().find(c.error), std::string::npos)
        << c.json << " -> " << got.error().What();
  }
  // A null list is not an error: it counts as a list without entries, whereas the object {} above
  // is refused.
  auto empty = ProcessData(R"({"roas": null, "other": 1})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->total, 0u);
}

// ---- The cache over a local file ----

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rpki_test_XXXXXX";
    // mkdtemp replaces the X characters in place, so the template has to be a writable local
    // array; path_ keeps its own copy of the result.
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void WriteFile(const std::string& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so an Update right after the call reads the complete text.
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Collects log output in memory. The writer must stay declared before the logger, because members
// are initialised in that order and the logger is built from the writer.
struct Captured {
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer};

  // Lines whose message is `m`.
  std::vector<std::string> With(const std::string& m) const {
    std::vector<std::string> out;
    for (const auto& line : writer->Lines()) {
      // The pattern has no closing quote, so it matches a message that begins with `m`; callers
      // can leave out a variable tail.
      if (line.find("\"m\":\"" + m) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

// Returns a cache whose first load has ended, successfully or not: a missing file also gets past
// the wait. Tests that need data must check for it themselves.
std::unique_ptr<Cache> LoadedCache(const Captured& c, const std::string& source,
                                   const std::string& local = "", const std::string& bind = "",
                                   CacheOptions o = {}) {
  auto cache = NewCache(c.log, source, local, bind, std::move(o));
  // EXPECT is used here because gtest's fatal ASSERT macros only work in functions that return
  // void.
  EXPECT_TRUE(cache.has_value());
  EXPECT_TRUE((*cache)->WaitFirstLoad(std::chrono::seconds(20)));
  return std::move(*cache);
}

std::vector<uint8_t> Addr(const char* text) {
  std::array<uint8_t, 16> b{};
  // IPv4 text gives 4 bytes and IPv6 text 16; the length of the vector is what tells CheckValid
  // the family.
  if (inet_pton(AF_INET, text, b.data()) == 1) return {b.begin(), b.begin() + 4};
  EXPECT_EQ(inet_pton(AF_INET6, text, b.data()), 1) << text;
  return {b.begin(), b.end()};
}

TEST(CheckValidTest, OriginValidation) {
  TempDir dir;
  const std::string file = dir.File("roas.json");
  WriteFile(file, R"({"roas": [
    {"prefix": "10.0.0.0/8", "maxLength": 24, "asn": 64500},
    {"prefix": "10.1.0.0/16", "maxLength": 16, "asn": 0},
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 64500},
    {"prefix": "198.51.100.0/24", "maxLength": 24, "asn": 5},
    {"prefix": "203.0.113.0/24", "maxLength": 24, "asn": 64501},
    {"prefix": "203.0.113.0/24", "maxLength": 24, "asn": 64502},
    {"prefix": "2001:db8::/32", "maxLength": 48, "asn": 64510},
    {"prefix": "::/0", "maxLength": 0, "asn": 64999}
  ]})");
  Captured c;
  auto cache = LoadedCache(c, file);
  // The load must be confirmed first, since an empty table would turn the cases below into a row
  // of misleading mismatches.
  ASSERT_EQ(c.With("New update (8 uniques, 8 total prefixes)").size(), 1u) << c.writer->Text();
  struct Case {
    const char* addr;
    uint32_t as;
    uint8_t len;
    Validation want;
  };
  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 0};
  const Case cases[] = {
      // A covering ROA of the origin makes the route valid, whatever a more specific AS0 says.
      {"10.1.2.0", 64500, 24, {RPKI_VALID, 0}},
      {"10.1.2.0", 64501, 24, {RPKI_EXPLICIT_INVALID, 0}},
      {"10.2.0.0", 64501, 16, {RPKI_INVALID, 64500}},
      {"10.2.0.0", 64500, 25, {RPKI_INVALID_PREFIX, 0}},
      {"192.0.2.0", 64500, 25, {RPKI_INVALID_PREFIX, 0}},
      {"192.0.2.0", 64501, 24, {RPKI_INVALID, 64500}},
      {"192.0.2.0", 64500, 24, {RPKI_VALID, 0}},
      // An expected origin AS 5 is not the state "valid".
      {"198.51.100.0", 64500, 24, {RPKI_INVALID, 5}},
      {"198.51.100.0", 5, 24, {RPKI_VALID, 0}},
      // Within one prefix the ROA added last decides.
      {"203.0.113.0", 1, 24, {RPKI_INVALID, 64502}},
      {"203.0.113.0", 64501, 24, {RPKI_VALID, 0}},
      {"172.16.0.0", 1, 16, {RPKI_NOT_FOUND, 0}},
      {"2001:db8:1::", 64510, 48, {RPKI_VALID, 0}},
      {"2001:db8:1::", 1, 48, {RPKI_INVALID, 64510}},
      {"2001:db8:1::", 64510, 64, {RPKI_INVALID_PREFIX, 0}},
      // Only ::/0 covers 2001:db9::/32; its maximum length 0 is shorter.
      {"2001:db9::", 64999, 32, {RPKI_INVALID_PREFIX, 0}},
  };
  for (const Case& cs : cases) {
    // The length is cast to int for the message because a uint8_t would be streamed as a
    // character.
    EXPECT_EQ(cache->CheckValid(Addr(cs.addr), cs.as, cs.len), cs.want)
        << cs.addr << "/" << int(cs.len) << " AS" << cs.as;
  }
  EXPECT_EQ(cache->CheckValid(mapped, 64501, 24), (Validation{RPKI_INVALID, 64500}));
  // An address of another length is looked up as ::/0.
  const std::vector<uint8_t> odd = {1, 2, 3};
  EXPECT_EQ(cache->CheckValid(odd, 64999, 0), (Validation{RPKI_VALID, 0}));
}

TEST(CacheTest, FailedListsChangeNothingAndIdenticalContentIsNotNew) {
  TempDir dir;
  const std::string file = dir.File("roas.json");
  Captured c;
  // The first load fails: empty tables, logged as delayed.
  auto cache = LoadedCache(c, file);
  // WaitFirstLoad succeeded although the file does not exist yet, so a failed first load still
  // counts as finished.
  EXPECT_EQ(c.With("Delayed loading rpki file").size(), 1u) << c.writer->Text();
  EXPECT_EQ(cache->CheckValid(Addr("192.0.2.0"), 1, 24).state, RPKI_NOT_FOUND);

  const std::string good =
      R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 64500}]})";
  WriteFile(file, good);
  // Update has returned by the time the next line runs the lookup, so the new table must be in
  // place at that point without any waiting.
  cache->Update();
  EXPECT_EQ(cache->CheckValid(Addr("192.0.2.0"), 64500, 24).state, RPKI_VALID);

  struct Step {
    const char* name;
    std::string content;
    const char* message;
  };
  // Order matters: each step starts from the state the previous one left. In "bad prefix" the
  // first entry is usable and names AS 1, so a list applied halfway would change the answer for AS
  // 64500.
  const Step steps[] = {
      {"same bytes", good, "rpki file not changed"},
      {"bad prefix", R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 1},
                                  {"prefix": "nonsense", "maxLength": 24, "asn": 1}]})",
       "updating rpki file"},
      {"bad JSON", "{", "updating rpki file"},
      // The good bytes again: the failed lists did not replace the recorded digest.
      {"good again", good, "rpki file not changed"},
  };
  for (const Step& s : steps) {
    // Clearing the log first makes the counts below belong to this step alone.
    c.writer->Clear();
    WriteFile(file, s.content);
    cache->Update();
    EXPECT_EQ(c.With(s.message).size(), 1u) << s.name << ": " << c.writer->Text();
    EXPECT_EQ(c.With("New update").size(), 0u) << s.name;
    EXPECT_EQ(cache->CheckValid(Addr("192.0.2.0"), 64500, 24).state, RPKI_VALID) << s.name;
  }
}

// ---- The RTR server as a real router sees it ----

// Runs `rtrclient -e` against the port and returns the VRP lines it exported, sorted.
std::vector<std::string> ExportWithRtrclient(uint16_t port, const std::string& out_file) {
  // The time limit turns a hung session into a non-zero exit status, which the check on the next
  // line reports.
  const std::string cmd = "timeout 20 rtrclient -e -t csv -o " + out_file + " tcp 127.0.0.1 " +
                          std::to_string(port) + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream in(out_file);
  std::vector<std::string> lines;
  // Lines holding nothing but spaces are dropped and the rest sorted, so callers compare content
  // without depending on the order in which VRPs were sent.
  for (std::string line; std::getline(in, line);) {
    if (line.find_first_not_of(' ') != std::string::npos) lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(CacheRtrTest, ARealRouterReceivesExactlyTheUniqueVrps) {
  TempDir dir;
  const std::string file = dir.File("roas.json");
  WriteFile(file, R"({"roas": [
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "AS64500"},
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 64500},
    {"prefix": "198.51.100.0/24", "maxLength": 24, "asn": "ASxyz"},
    {"prefix": "203.0.113.0/24", "maxLength": 24, "asn": 0},
    {"prefix": "2001:db8::/32", "maxLength": 48, "asn": 64501}
  ]})");
  Captured c;
  // Port 0 lets the kernel choose a free port; RtrPort returns the chosen one, while the log line
  // shows the address as configured.
  auto cache = LoadedCache(c, file, "", "127.0.0.1:0");
  ASSERT_NE(cache->RtrPort(), 0);
  // Of the 5 entries one is a duplicate and one has an unusable AS number, leaving 3. The entry
  // for AS 0 is kept and is sent to routers like the others.
  EXPECT_EQ(c.With("New update (3 uniques, 5 total prefixes)").size(), 1u) << c.writer->Text();
  EXPECT_EQ(c.With("RPKI server running listening for TCP connections on 127.0.0.1:0").size(), 1u);
  // Columns are address, prefix length, maximum length and AS number. The rows stand in plain text
  // order, as the helper sorts them, so 2001:db8:: comes before 203.0.113.0.
  const std::vector<std::string> want = {
      "192.0.2.0, 24, 24, 64500",
      "2001:db8::, 32, 48, 64501",
      "203.0.113.0, 24, 24, 0",
  };
  auto got = ExportWithRtrclient(cache->RtrPort(), dir.File("export.csv"));
  EXPECT_EQ(got, want);

  // A new list reaches a new session in full.
  WriteFile(file, R"({"roas": [{"prefix": "10.0.0.0/8", "maxLength": 16, "asn": 7}]})");
  cache->Update();
  EXPECT_EQ(ExportWithRtrclient(cache->RtrPort(), dir.File("export2.csv")),
            std::vector<std::string>{"10.0.0.0, 8, 16, 7"});
}

// Routes of a BIRD table as "prefix-maxlen ASn", sorted; empty when birdc fails.
std::vector<std::string> BirdRoas(const std::string& socket, const std::string& table) {
  // The time limit keeps a silent control socket from blocking the test; a failed call yields no
  // matching lines and so an empty result.
  const std::string cmd = "timeout 10 birdc -s " + socket + " show route table " + table;
  std::vector<std::string> out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[1024];
  while (fgets(buf, sizeof buf, p) != nullptr) {
    std::istringstream line(buf);
    std::string prefix, as;
    // Only route lines pass: the first word must contain a slash and the second begin with AS,
    // which drops the banner and the table heading.
    if (!(line >> prefix >> as)) continue;
    if (prefix.find('/') == std::string::npos || as.rfind("AS", 0) != 0) continue;
    out.push_back(prefix + " " + as);
  }
  pclose(p);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(CacheRtrTest, BirdAsASecondRouterReceivesTheSameVrps) {
  TempDir dir;
  const std::string file = dir.File("roas.json");
  WriteFile(file, R"({"roas": [
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": "AS64500"},
    {"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 64500},
    {"prefix": "198.51.100.0/24", "maxLength": 24, "asn": "ASxyz"},
    {"prefix": "203.0.113.0/24", "maxLength": 24, "asn": 0},
    {"prefix": "2001:db8::/32", "maxLength": 48, "asn": 64501}
  ]})");
  Captured c;
  auto cache = LoadedCache(c, file, "", "127.0.0.1:0");
  ASSERT_NE(cache->RtrPort(), 0);
  const std::string conf = dir.File("bird.conf");
  const std::string sock = dir.File("bird.ctl");
  // Both tables are fed by one session, and all paths lie in the temporary directory, so a BIRD
  // already running on the host is not disturbed.
  WriteFile(conf,
            "router id 10.0.0.1;\nroa4 table r4;\nroa6 table r6;\n"
            "protocol rpki rtr1 {\n  roa4 { table r4; };\n  roa6 { table r6; };\n"
            "  remote 127.0.0.1 port " +
                std::to_string(cache->RtrPort()) +
                ";\n  retry keep 5;\n  refresh keep 30;\n  expire keep 600;\n}\n");
  // The -f option keeps BIRD in the foreground, so the spawned pid stays the one to signal and
  // wait for.
  std::vector<std::string> args = {"bird", "-f", "-c", conf, "-s", sock, "-P", dir.File("pid")};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must not change until the spawn; the closing
  // null pointer marks the end of the list.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  ASSERT_EQ(posix_spawnp(&pid, "bird", &fa, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);
  const std::vector<std::string> want4 = {"192.0.2.0/24-24 AS64500", "203.0.113.0/24-24 AS0"};
  const std::vector<std::string> want6 = {"2001:db8::/32-48 AS64501"};
  std::vector<std::string> got4, got6;
  // Polls because BIRD needs time to open its control socket and fetch the VRPs; until then
  // BirdRoas returns nothing. 200 rounds of 100 ms allow at least 20 seconds, and the loop ends
  // early once both tables match.
  for (int i = 0; i < 200 && (got4 != want4 || got6 != want6); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    got4 = BirdRoas(sock, "r4");
    got6 = BirdRoas(sock, "r6");
  }
  // The child is stopped and reaped before the checks, and no fatal assertion sits between spawn
  // and here, so a mismatch cannot leave BIRD running or the directory in use.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  EXPECT_EQ(got4, want4);
  EXPECT_EQ(got6, want6);
}

// ---- Downloads ----

// An HTTP stand-in: answers each connection with the next scripted reply (or stalls when the
// reply is empty) and records every request head.
class ScriptedServer {
 public:
  // The address is zeroed, so bind gets port 0 and the kernel picks a free one; getsockname then
  // reads it back for Url. Listening starts before the constructor returns, so a client may
  // connect at once.
  explicit ScriptedServer(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    listen(fd_, 16);
    socklen_t len = sizeof sa;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the socket and the replies that Serve uses are ready.
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  ~ScriptedServer() {
    // The thread must have ended before the socket is closed, because Serve still polls and
    // accepts on it. The stop request also frees a connection that is being stalled.
    thread_.request_stop();
    thread_.join();
    close(fd_);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/rpki.json"; }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void Serve(std::stop_token stop) {
    size_t next = 0;
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit is what lets the loop notice a stop request while no client connects.
      if (poll(&p, 1, 50) <= 0) continue;
      const int conn = accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      std::string head;
      char buf[2048];
      // A head may arrive in several pieces, so reading goes on until the blank line, the end of
      // the connection or 5 seconds without data.
      while (head.find("\r\n\r\n") == std::string::npos) {
        pollfd q{conn, POLLIN, 0};
        if (poll(&q, 1, 5000) <= 0) break;
        ssize_t n = read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        // The head is recorded before the reply goes out, so a test that has seen the refresh
        // finish also finds its request in Requests().
        std::lock_guard lock(mu_);
        requests_.push_back(head);
      }
      // Once the script is used up, further requests stall like an empty reply; an unexpected
      // extra request therefore never receives a repeated answer.
      const std::string reply = next < replies_.size() ? replies_[next++] : "";
      // Stalling keeps the connection open and silent until the server is destroyed. Connections
      // are served one at a time, so later ones wait behind it.
      if (reply.empty()) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } else {
        (void)!write(conn, reply.data(), reply.size());
      }
      close(conn);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::string> replies_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::jthread thread_;
};

// `extra` must bring its own line ends, as in "ETag: \"e1\"\r\n"; the \r\n after it closes the
// head. Content-Length is taken from the body, so the two always agree.
std::string Reply(const std::string& status, const std::string& extra, const std::string& body) {
  return "HTTP/1.1 " + status +
         "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" +
         extra + "\r\n" + body;
}

// The If-None-Match line of a request head: "" when absent, else the line.
std::string IfNoneMatch(const std::string& head) {
  const size_t at = head.find("If-None-Match");
  if (at == std::string::npos) return "";
  return head.substr(at, head.find("\r\n", at) - at);
}

TEST(CacheDownloadTest, EtagsAndStatuses) {
  const std::string v1 = R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 1}]})";
  const std::string v2 = R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 2}]})";
  const std::string v3 = R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 3}]})";
  // The three lists differ only in their AS number, 1, 2 or 3, so valid_asn tells which list is
  // being served. In the second step the body is v2 but the ETag is still e1: the matching ETag
  // alone makes it "not changed", and AS 1 stays valid.
  struct Step {
    std::string reply;
    const char* if_none_match;  // what the request carried
    const char* message;        // logged by the refresh
    uint32_t valid_asn;         // the origin the tables accept afterwards
  };
  const Step steps[] = {
      {Reply("200 OK", "ETag: \"e1\"\r\n", v1), "", "New update", 1},
      {Reply("200 OK", "ETag: \"e1\"\r\n", v2), "If-None-Match: \"e1\"", "rpki file not changed",
       1},
      {Reply("304 Not Modified", "", ""), "If-None-Match: \"e1\"", "rpki file not changed", 1},
      {Reply("500 Internal Server Error", "", "oops"), "If-None-Match: \"e1\"",
       "updating rpki file", 1},
      // The failure forgot the ETag; an answer without one stores an empty one.
      {Reply("200 OK", "", v2), "", "New update", 2},
      {Reply("200 OK", "ETag: \"e3\"\r\n", v3), "If-None-Match;", "New update", 3},
  };
  std::vector<std::string> replies;
  for (const Step& s : steps) replies.push_back(s.reply);
  ScriptedServer server(replies);
  Captured c;
  auto cache = NewCache(c.log, server.Url(), "", "");
  ASSERT_TRUE(cache.has_value());
  ASSERT_TRUE((*cache)->WaitFirstLoad(std::chrono::seconds(20)));
  for (size_t i = 0; i < std::size(steps); ++i) {
    // Step 0 is the load that NewCache started itself, so only the later steps call Update.
    if (i > 0) {
      c.writer->Clear();
      (*cache)->Update();
    }
    const auto requests = server.Requests();
    // Exactly one request per refresh; this also guarantees that requests[i] exists.
    ASSERT_EQ(requests.size(), i + 1);
    const std::string got = IfNoneMatch(requests[i]);
    // The form with a semicolon is a marker in the table and not a header as sent. It asks for a
    // header that is present but has no quoted value.
    if (std::string(steps[i].if_none_match) == "If-None-Match;") {
      // An empty stored ETag goes out as an empty header.
      EXPECT_NE(got.find("If-None-Match:"), std::string::npos) << i;
      EXPECT_EQ(got.find('"'), std::string::npos) << i << ": " << got;
    } else {
      EXPECT_EQ(got, steps[i].if_none_match) << i;
    }
    EXPECT_EQ(c.With(steps[i].message).size(), 1u) << i << ": " << c.writer->Text();
    EXPECT_EQ((*cache)->CheckValid(Addr("192.0.2.0"), steps[i].valid_asn, 24).state, RPKI_VALID)
        << i;
  }
  EXPECT_NE(server.Requests()[0].find("User-Agent: Tarvex-RPKI-System ("), std::string::npos);
  EXPECT_NE(server.Requests()[0].find("Accept: text/json"), std::string::npos);
}

TEST(CacheDownloadTest, ALocalCopyYoungerThanThePeriodSparesTheNetwork) {
  // The two lists differ in origin, AS 1 on the web and AS 2 in the local copy, which shows where
  // the served data came from.
  const std::string web = R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 1}]})";
  const std::string copy = R"({"roas": [{"prefix": "192.0.2.0/24", "maxLength": 24, "asn": 2}]})";
  TempDir dir;
  const std::string local = dir.File("local.json");
  WriteFile(local, copy);
  const auto written = std::chrono::system_clock::now();
  // The clock starts 29 minutes after the copy was written, when it still counts as fresh.
  // Advancing by 2 makes it 31 minutes old, which is past the period.
  kit::legacy::tick::FakeClock clock(written + std::chrono::minutes(29));
  ScriptedServer server({Reply("200 OK", "ETag: \"a\"\r\n", web)});
  Captured c;
  CacheOptions o;
  // The options hold a plain pointer, so the clock has to outlive the cache; it is declared
  // earlier for that reason.
  o.clock = &clock;
  auto cache = LoadedCache(c, server.Url(), local, "", o);
  EXPECT_EQ(server.Requests().size(), 0u);
  EXPECT_EQ(c.With("Pulled rpki from Web via Cache").size(), 1u) << c.writer->Text();
  EXPECT_EQ(cache->CheckValid(Addr("192.0.2.0"), 2, 24).state, RPKI_VALID);

  clock.Advance(std::chrono::minutes(2));
  cache->Update();
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(c.With("Wrote rpki from Web to Cache").size(), 1u) << c.writer->Text();
  EXPECT_EQ(cache->CheckValid(Addr("192.0.2.0"), 1, 24).state, RPKI_VALID);
  // The download replaces the local copy byte for byte, so a later load can use it in place of the
  // network.
  std::ifstream in(local);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, web);
  struct stat st {};
  // The mask keeps only the permission bits; the copy must be readable by other users but writable
  // by its owner alone.
  ASSERT_EQ(stat(local.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_TRUE(fs::exists(local + ".lock"));
}

TEST(CacheDownloadTest, AStalledSourceHoldsUpNeitherStartNorRefreshForEver) {
  // The first load runs behind NewCache: it cannot finish while the source stalls.
  auto stalled = std::make_unique<ScriptedServer>(std::vector<std::string>{""});
  Captured c;
  CacheOptions o;
  // 60 seconds is longer than the 20 second wait below, so the load can only end in time because
  // the server goes away, not through this limit.
  o.download_timeout = std::chrono::seconds(60);
  auto cache = NewCache(c.log, stalled->Url(), "", "", o);
  ASSERT_TRUE(cache.has_value());
  // A wait of zero just asks for the state; the lookup that follows shows that queries are
  // answered from empty tables meanwhile.
  EXPECT_FALSE((*cache)->WaitFirstLoad(std::chrono::milliseconds(0)));
  EXPECT_EQ((*cache)->CheckValid(Addr("192.0.2.0"), 1, 24).state, RPKI_NOT_FOUND);
  // Destroying the server closes the held connection, which fails the download and so finishes the
  // first load.
  stalled.reset();
  EXPECT_TRUE((*cache)->WaitFirstLoad(std::chrono::seconds(20)));
  cache->reset();

  // A download that stalls past its limit fails as a time-out.
  ScriptedServer server({"", ""});
  Captured c2;
  CacheOptions o2;
  // 300 ms lies far below the 20 seconds LoadedCache waits, so here the download limit itself has
  // to end the load.
  o2.download_timeout = std::chrono::milliseconds(300);
  auto cache2 = LoadedCache(c2, server.Url(), "", "", o2);
  const auto lines = c2.With("Delayed loading rpki file");
  ASSERT_EQ(lines.size(), 1u) << c2.writer->Text();
  // The first letter is left out so that both "Timed out" and "timed out" match.
  EXPECT_NE(lines[0].find("imed out"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace rpki
