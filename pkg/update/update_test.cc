/*
 * Tests the parsers on literal text, the choice of package manager on temporary root directories,
 * and the commands and upgrade loop against stub shell scripts. StubPath puts those scripts first
 * on PATH, so RunCommand finds them before the host's tools; files in its directory set their
 * output and exit codes, and calls.log records the invocations. RunTicks drives RunAutoUpdate with
 * a counted tick, a recorded sleep and an exit that returns, while Captured holds the log to count
 * messages in. PATH belongs to the whole process, so a StubPath must live as long as the commands
 * that rely on it.
 */
#include "pkg/update/update.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/zlog/writer.h"

namespace update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields a parser cuts from a line; Status is the same for each package and is checked
// separately.
struct Want {
  std::string name, version, arch;
};

void ExpectPackages(const std::vector<Package>& got, const std::vector<Want>& want,
                    const std::string& what) {
  // Ends this helper on a mismatch, so the loop cannot index past the end of got; the calling test
  // goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].Name, want[i].name) << what << " " << i;
    EXPECT_EQ(got[i].Version, want[i].version) << what << " " << i;
    EXPECT_EQ(got[i].Architecture, want[i].arch) << what << " " << i;
    EXPECT_EQ(got[i].Status, "upgradable");
  }
}

TEST(ParseTest, DebianLines) {
  // Four lines must vanish: "Listing..." has no space, "two columns" lacks a third field, and the
  // double and the leading space each leave a field empty. The "\r\n" and the missing final
  // newline exercise the line splitting.
  const std::string out =
      "Listing...\n"
      "bvfagent/stable 1.2.3-1 amd64 [upgradable from: 1.2.2-1]\n"
      "libc6/bookworm-security,bookworm 2.36-9+deb12u4 amd64 [upgradable from: 2.36-9]\n"
      "noslash 1.0 all\n"
      "two columns\n"
      "double  space 1.0 all\n"
      " leading 1.0 all\n"
      "tail 1.0 arm64 anything after\r\n"
      "last 2.0 i386";
  ExpectPackages(ParseDebian(out),
                 {{"bvfagent", "1.2.3-1", "amd64"},
                  {"libc6", "2.36-9+deb12u4", "amd64"},
                  {"noslash", "1.0", "all"},
                  {"tail", "1.0", "arm64"},
                  {"last", "2.0", "i386"}},
                 "apt");
  // A line above 64 KiB ends the parsing; what came before stays.
  const std::string long_line = "a/b 1 all\n" + std::string(64 * 1024 + 1, 'x') + "\nc/d 2 all\n";
  // The run of x is 65537 bytes, one over the limit, so the valid "c/d" line behind it is not
  // reached.
  ExpectPackages(ParseDebian(long_line), {{"a", "1", "all"}}, "long line");
}

// Expected groups as Python's backtracking re module gives them for the same expression.
TEST(ParseTest, RedhatLines) {
  // In the padded line the first space is followed by another, so it cannot separate, and the dot
  // before it finds no second separator. The tab line has no spaces: the last tab is the second
  // separator and the dot in "1.0" the first, which leaves "0" as the version.
  const std::string out =
      "bvfagent.x86_64 1.2.3-1.el8 tarvex\n"
      "kernel.x86_64    4.18.0-513 baseos\n"  // padded columns match nothing
      "glibc.i686 2.28-236.el8 baseos extra\n"
      "a.b\n"
      "name.noarch\t1.0\tepel\n"  // [^ ]+ takes tabs: groups split at dots
      "Obsoleting Packages\n";
  ExpectPackages(ParseRedhat(out),
                 {{"bvfagent.x86_64", "1.2.3-1.el8", "tarvex"},
                  {"glibc.i686", "2.28-236.el8", "baseos"},
                  {"name.noarch\t1", "0", "epel"}},
                 "yum");
  // Without blanks the separators are other non-word characters, longest groups first.
  ExpectPackages(ParseRedhat("a.b.c.d"), {{"a.b", "c", "d"}}, "dots");
}

// A new directory for each object, removed with its contents on destruction.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/update_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Creates parent directories as needed and replaces earlier content, which lets a test change a
  // stub's behaviour halfway.
  void Write(const std::string& name, const std::string& text, bool exec = false) const {
    fs::create_directories(fs::path(File(name)).parent_path());
    // The temporary stream closes at the end of this statement, so the text is on file before
    // chmod and before a script is run.
    std::ofstream(File(name)) << text;
    if (exec) chmod(File(name).c_str(), 0755);
  }
  // A file that does not exist reads as an empty string.
  std::string Read(const std::string& name) const {
    std::ifstream in(File(name));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

 private:
  std::string path_;
};

TEST(GetMyPackageSystemTest, ChosenByReleaseFiles) {
  struct Case {
    std::vector<std::string> files;
    // The concrete classes are hidden behind PackageSystem, so the error text tells them apart,
    // and no command runs to get it.
    const char* want;  // error text of Upgrade(nullptr), "" for none
  };
  // The second case fixes the order: with both files present, Debian wins.
  const Case cases[] = {
      {{"etc/debian_version"}, "apt.Upgrade: Invalid package with empty Name"},
      {{"etc/debian_version", "etc/redhat-release"},
       "apt.Upgrade: Invalid package with empty Name"},
      {{"etc/centos-release"}, "yum.Update: Invalid package with empty Name"},
      {{"etc/redhat-release"}, "yum.Update: Invalid package with empty Name"},
      {{"etc/system-release"}, "yum.Update: Invalid package with empty Name"},
      {{"etc/os-release"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    TempDir root;
    for (const auto& f : c.files) root.Write(f, "x\n");
    // The path has no trailing slash, so this also covers the one GetMyPackageSystem adds.
    auto ps = GetMyPackageSystem(root.path());
    if (std::string(c.want).empty()) {
      EXPECT_EQ(ps, nullptr);
      continue;
    }
    ASSERT_NE(ps, nullptr);
    RunResult r = ps->Upgrade(nullptr);
    ASSERT_FALSE(r.status.has_value());
    EXPECT_EQ(r.status.error().What(), c.want);
    Package unnamed;
    EXPECT_EQ(ps->Upgrade(&unnamed).status.error().What(), c.want);
  }
}

// Stub package managers first on PATH: each appends its arguments to calls.log, and behaves as
// the test's files say.
class StubPath {
 public:
  StubPath() {
    // Building a string from a null pointer is undefined, hence the test for an unset PATH.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    const std::string log = dir_.File("calls.log");
    // apt-get: "update" exits with the code in update.rc (0 when absent); "upgrade" fails for
    // the packages listed in fail.txt.
    dir_.Write("bin/apt-get",
               "#!/bin/sh\necho \"apt-get $*\" >> " + log +
                   "\necho \"apt-get said $*\"\necho \"to stderr\" >&2\n"
                   "if [ \"$1\" = update ] && [ -f " +
                   dir_.File("update.rc") + " ]; then exit $(cat " + dir_.File("update.rc") +
                   "); fi\n"
                   "if [ \"$1\" = upgrade ] && grep -qx \"$3\" " +
                   dir_.File("fail.txt") + " 2>/dev/null; then exit 1; fi\nexit 0\n",
               true);
    // The warning on standard error has more than three words; were it mixed into the listing,
    // ParseDebian would return one package too many.
    dir_.Write("bin/apt",
               "#!/bin/sh\necho \"apt $*\" >> " + log + "\ncat " + dir_.File("list.txt") +
                   "\necho 'WARNING: apt does not have a stable CLI interface.' >&2\n"
                   "if [ -f " +
                   dir_.File("list.rc") + " ]; then exit $(cat " + dir_.File("list.rc") +
                   "); fi\nexit 0\n",
               true);
    // yum: "check-update" prints list.txt and exits with the code in check.rc.
    dir_.Write("bin/yum",
               "#!/bin/sh\necho \"yum $*\" >> " + log +
                   "\nif [ \"$2\" = check-update ]; then cat " + dir_.File("list.txt") +
                   "; exit $(cat " + dir_.File("check.rc") + "); fi\nexit 0\n",
               true);
    // With exec, sleep takes over the shell's process, so the kill in RunCommand reaches it and no
    // sleeper is left behind.
    dir_.Write("bin/slow", "#!/bin/sh\necho started\nexec sleep 30\n", true);
    // The old PATH stays behind the stubs because the scripts themselves need cat, grep and sleep.
    setenv("PATH", (dir_.File("bin") + ":" + old_path_).c_str(), 1);
  }
  // Runs before dir_ is destroyed, so PATH no longer names the directory when it is removed.
  ~StubPath() { setenv("PATH", old_path_.c_str(), 1); }
  const TempDir& dir() const { return dir_; }
  // Holds the calls since construction, in order, so one comparison checks arguments, sequence and
  // number.
  std::string Calls() const { return dir_.Read("calls.log"); }

 private:
  TempDir dir_;
  std::string old_path_;
};

TEST(PackageSystemTest, CommandsRunWithoutAShell) {
  StubPath stubs;
  stubs.dir().Write("list.txt", "Listing...\nbvfagent/stable 2.0 amd64 [upgradable from: 1.0]\n");
  // The shell's command substitution drops the newline, leaving "exit 100".
  stubs.dir().Write("check.rc", "100\n");
  auto deb = NewDebian();
  RunResult check = deb->CheckForUpdates();
  EXPECT_TRUE(check.status.has_value());
  // Both streams share one pipe and the script writes them one after the other, so the order is
  // fixed.
  EXPECT_EQ(check.output, "apt-get said update -q\nto stderr\n");
  auto list = deb->ListUpgradable();
  ASSERT_TRUE(list.has_value());
  ExpectPackages(*list, {{"bvfagent", "2.0", "amd64"}}, "apt list");
  Package p;
  p.Name = "bvfagent; touch /tmp/owned";  // one argument, never shell text
  EXPECT_TRUE(deb->Upgrade(&p).status.has_value());

  auto yum = NewRedhat();
  stubs.dir().Write("list.txt", "bvfagent.x86_64 2.0 tarvex\n");
  // Exit code 100 means updates are there: neither the check nor the listing failed.
  EXPECT_TRUE(yum->CheckForUpdates().status.has_value());
  auto ylist = yum->ListUpgradable();
  ASSERT_TRUE(ylist.has_value()) << ylist.error().What();
  ExpectPackages(*ylist, {{"bvfagent.x86_64", "2.0", "tarvex"}}, "yum");
  p.Name = "bvfagent.x86_64";
  EXPECT_TRUE(yum->Upgrade(&p).status.has_value());
  // Code 1 is a real failure, unlike 100, and must come through both the listing and the check.
  stubs.dir().Write("check.rc", "1\n");
  auto failed = yum->ListUpgradable();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().What(), "running yum check-update: exit status 1");
  EXPECT_EQ(yum->CheckForUpdates().status.error().What(), "exit status 1");

  // The yum check and the yum listing each run check-update, which makes four such calls over the
  // two rounds.
  EXPECT_EQ(stubs.Calls(),
            "apt-get update -q\n"
            "apt list --upgradable\n"
            "apt-get upgrade -y bvfagent; touch /tmp/owned\n"
            "yum -q check-update\n"
            "yum -q check-update\n"
            "yum update -y bvfagent.x86_64\n"
            "yum -q check-update\n"
            "yum -q check-update\n");
  // The file would exist if a shell had interpreted the semicolon in the package name.
  EXPECT_FALSE(fs::exists("/tmp/owned"));
}

TEST(RunCommandTest, Failures) {
  StubPath stubs;
  // The stub sleeps for 30 seconds, so the 300 ms limit is what ends it.
  RunResult slow = RunCommand({"slow"}, false, 300ms);
  ASSERT_FALSE(slow.status.has_value());
  EXPECT_EQ(slow.status.error().What(), "timed out after 300ms");
  // What was read before the kill is kept.
  EXPECT_EQ(slow.output, "started\n");
  RunResult missing = RunCommand({"no-such-command-here"}, true, 1s);
  ASSERT_FALSE(missing.status.has_value());
  // The rest of the message is the system's error text, so just the program name is checked.
  EXPECT_NE(missing.status.error().What().find("no-such-command-here"), std::string::npos);
}

struct Captured {
  // Must be declared before log, whose initialiser uses it; members are initialised in declaration
  // order.
  std::shared_ptr<platform::zlog::StringWriter> writer =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{writer};
  // Counts lines whose message starts with m, as no closing quote is searched for. The log is JSON
  // text, so a newline in m has to be written as a backslash and an n.
  size_t Count(const std::string& m) const {
    size_t n = 0;
    for (const auto& line : writer->Lines()) n += line.find("\"m\":\"" + m) != std::string::npos;
    return n;
  }
};

// Runs the loop for `ticks` ticks; returns the exit code it asked for (-1: none).
int RunTicks(const Captured& c, int ticks, std::function<std::unique_ptr<PackageSystem>()> ps,
             std::vector<std::chrono::milliseconds>* sleeps = nullptr) {
  int code = -1;
  int left = ticks;
  AutoUpdateOptions o;
  // With ticks = 3 this is true three times and then false, which ends the loop as a stop request
  // would.
  o.tick = [&left](std::stop_token) { return left-- > 0; };
  o.package_system = std::move(ps);
  o.sleep = [sleeps](std::chrono::milliseconds d) {
    if (sleeps != nullptr) sleeps->push_back(d);
  };
  // Returning lets RunAutoUpdate reach its own return. The captured locals stay valid because the
  // loop runs on this thread and ends before they do.
  o.exit = [&code](int c) { code = c; };
  // A default stop token can never be stopped, so the tick count or the exit ends the loop.
  RunAutoUpdate(c.log, {}, o);
  return code;
}

TEST(RunAutoUpdateTest, UpgradesTheFirstAgentPackageThatSucceedsThenExits95) {
  StubPath stubs;
  stubs.dir().Write("list.txt",
                    "Listing...\n"
                    "other/stable 2.0 amd64 [upgradable from: 1.0]\n"
                    "bvfagent/stable 2.0 amd64 [upgradable from: 1.0]\n"
                    "my-bvfagent-extra/stable 3.0 all [upgradable from: 1.0]\n"
                    "bvfagent-last/stable 4.0 all [upgradable from: 1.0]\n");
  // The stub matches whole lines, so "bvfagent" fails while "my-bvfagent-extra" succeeds.
  stubs.dir().Write("fail.txt", "bvfagent\n");
  Captured c;
  std::vector<std::chrono::milliseconds> sleeps;
  // Three ticks are offered, but the successful upgrade in the first one leaves the others unused.
  const int code = RunTicks(
      c, 3, [] { return NewDebian(); }, &sleeps);
  EXPECT_EQ(code, 95);
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>{1000ms});
  // "other" is skipped by name, and "bvfagent-last" is not tried once an upgrade has succeeded.
  EXPECT_EQ(stubs.Calls(),
            "apt-get update -q\n"
            "apt list --upgradable\n"
            "apt-get upgrade -y bvfagent\n"
            "apt-get upgrade -y my-bvfagent-extra\n");
  EXPECT_EQ(c.Count("Starting proxy upgrade process every 24h0m0s"), 1u) << c.writer->Text();
  EXPECT_EQ(c.Count("Cannot upgrade agent: exit status 1"), 1u);
  EXPECT_EQ(
      c.Count("Upgraded bvfagent: [apt-get said upgrade -y my-bvfagent-extra\\nto stderr\\n]"), 1u)
      << c.writer->Text();
  EXPECT_EQ(c.Count("Halting to pull in new version of agent now!"), 1u);
}

TEST(RunAutoUpdateTest, FailuresWaitForTheNextTick) {
  StubPath stubs;
  Captured none;
  // Without a package manager the loop is not entered, so the exit code keeps its initial -1.
  EXPECT_EQ(RunTicks(none, 1, [] { return nullptr; }), -1);
  EXPECT_EQ(none.Count("Halting update process because no good system (apt|yum) found"), 1u);

  // A failing index refresh, then a listing without agent packages: no exit, every tick tried.
  stubs.dir().Write("update.rc", "3\n");
  stubs.dir().Write("list.txt", "Listing...\nother/stable 2.0 amd64\n");
  Captured c;
  EXPECT_EQ(RunTicks(c, 2, [] { return NewDebian(); }), -1);
  EXPECT_EQ(c.Count("Checking for update"), 2u);
  EXPECT_EQ(c.Count("Cannot get updates: exit status 3 [apt-get said update -q\\nto stderr\\n]"),
            2u)
      << c.writer->Text();
  // From here the refresh succeeds, and it is the listing without a matching name that prevents an
  // upgrade.
  fs::remove(stubs.dir().File("update.rc"));
  Captured c2;
  EXPECT_EQ(RunTicks(c2, 2, [] { return NewDebian(); }), -1);
  EXPECT_EQ(c2.Count("Cannot get updates"), 0u);
  // The log covers both runs above, so the word would show an upgrade tried in either.
  EXPECT_EQ(stubs.Calls().find("upgrade"), std::string::npos);

  // A listing that fails.
  stubs.dir().Write("list.rc", "4\n");
  // The refresh still succeeds here, so the failure comes from the listing.
  Captured c3;
  EXPECT_EQ(RunTicks(c3, 1, [] { return NewDebian(); }), -1);
  EXPECT_EQ(c3.Count("Cannot list updates: running apt list: exit status 4"), 1u)
      << c3.writer->Text();
}

}  // namespace
}  // namespace update
