/*
 * Picks the host's package manager, drives it through child processes and turns its text listings
 * into Package records. RunAutoUpdate is the outer loop: it obtains one PackageSystem, then at
 * each tick calls CheckForUpdates, ListUpgradable and Upgrade in that order, going back to wait
 * when either of the first two fails. Both implementations go through RunCommand, which folds
 * spawn errors, timeouts, signals and exit codes into one status, and they pass its output to
 * ParseDebian or ParseRedhat.
 */
#include "pkg/update/update.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "kit/legacy/tick/tick.h"
#include "platform/gotext/duration.h"

extern char** environ;

namespace update {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxLine = 64 * 1024;

// A failed stat of whatever kind counts as absent, and a directory counts as present.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The \w class of a regular expression, for ASCII and whatever the locale; ParseRedhat takes the
// other bytes as possible separators.
bool IsWord(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Calls `fn` with each line of `output` (without its line end) until a line is longer than
// kMaxLine.
template <typename Fn>
void EachLine(std::string_view output, Fn fn) {
  while (!output.empty()) {
    // Without a newline, end is npos and substr takes the rest, so an unterminated last line is
    // still delivered. "a\nb" gives "a" and "b"; "a\n" gives just "a", since the emptied view ends
    // the loop.
    size_t end = output.find('\n');
    std::string_view line = output.substr(0, end);
    // Measured before the carriage return is cut, so that byte counts too: 65536 bytes pass, 65537
    // stop the parsing.
    if (line.size() > kMaxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    fn(line);
    if (end == std::string_view::npos) return;
    output.remove_prefix(end + 1);
  }
}

class Debian final : public PackageSystem {
 public:
  explicit Debian(CommandOptions o) : o_(o) {}
  RunResult CheckForUpdates() override {
    return RunCommand({"apt-get", "update", "-q"}, true, o_.limit);
  }
  platform::Result<std::vector<Package>> ListUpgradable() override {
    // Standard error stays out because the output is parsed: a warning of three or more words
    // would pass for a package line.
    RunResult r = RunCommand({"apt", "list", "--upgradable"}, false, o_.limit);
    if (!r.status) return platform::Fail("running apt list: " + r.status.error().What());
    return ParseDebian(r.output);
  }
  RunResult Upgrade(const Package* pkg) override {
    if (pkg == nullptr || pkg->Name.empty()) {
      return {"", platform::Fail("apt.Upgrade: Invalid package with empty Name")};
    }
    return RunCommand({"apt-get", "upgrade", "-y", pkg->Name}, true, o_.limit);
  }

 private:
  CommandOptions o_;
};

// Recognises the code by the text RunCommand writes, so the two must stay in step. Exit codes end
// at 255, so no longer number can begin with 100.
bool Exit100(const platform::Status& st) {
  return !st && st.error().What().find("exit status 100") != std::string::npos;
}

class Redhat final : public PackageSystem {
 public:
  explicit Redhat(CommandOptions o) : o_(o) {}
  RunResult CheckForUpdates() override {
    RunResult r = RunCommand({"yum", "-q", "check-update"}, true, o_.limit);
    if (Exit100(r.status)) r.status = platform::Ok();  // 100: updates are available
    return r;
  }
  platform::Result<std::vector<Package>> ListUpgradable() override {
    RunResult r = RunCommand({"yum", "-q", "check-update"}, false, o_.limit);
    // Exit codes 0 and 100 both go on to the parser; a timeout, a signal or another code is
    // reported.
    if (!r.status && !Exit100(r.status)) {
      return platform::Fail("running yum check-update: " + r.status.error().What());
    }
    return ParseRedhat(r.output);
  }
  RunResult Upgrade(const Package* pkg) override {
    if (pkg == nullptr || pkg->Name.empty()) {
      return {"", platform::Fail("yum.Update: Invalid package with empty Name")};
    }
    return RunCommand({"yum", "update", "-y", pkg->Name}, true, o_.limit);
  }

 private:
  CommandOptions o_;
};

}  // namespace

// argv must hold at least the program name, which is used for the lookup and in the error text. A
// started child is waited for before returning.
RunResult RunCommand(const std::vector<std::string>& argv, bool with_stderr,
                     std::chrono::milliseconds limit) {
  RunResult out;
  int fds[2];
  // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 do
  // not carry the flag and stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.status = platform::Fail(std::string("pipe: ") + std::strerror(errno));
    return out;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (with_stderr) {
    posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  } else {
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  }
  // Reads give end of file at once, so a command that asks a question does not wait for an answer.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // While the parent held this write end, the read loop could not see end of file, even after the
  // child had exited.
  close(fds[1]);
  // posix_spawnp returns the error number itself, hence strerror(rc) and not errno.
  if (rc != 0) {
    close(fds[0]);
    out.status = platform::Fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
    return out;
  }
  // Fixed once, so a command that keeps printing does not extend its own time.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    // Waiting at most a second at a time also keeps the value within int: a limit of 30 days is
    // 2592000000 ms and would not fit.
    const int pr = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) continue;
    char buf[8192];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A hang-up wakes poll as well; read then returns 0 and the loop ends.
    if (n <= 0) break;
    out.output.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // Must come before waitpid, which would otherwise wait for the command to finish by itself. The
  // pid is still the child's, as it has not been reaped yet.
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Tested first, or the child killed above would be reported as ended by a signal.
  if (timed_out) {
    out.status = platform::Fail("timed out after " + platform::gotext::FormatDuration(limit));
  } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    out.status = platform::Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  } else if (WIFSIGNALED(status)) {
    out.status = platform::Fail("signal: " + std::string(strsignal(WTERMSIG(status))));
  }
  return out;
}

std::vector<Package> ParseDebian(std::string_view output) {
  std::vector<Package> pkgs;
  EachLine(output, [&](std::string_view line) {
    // "^([^ ]+) ([^ ]+) ([^ ]+)": three non-empty fields, each followed by a single space but the
    // last, which ends at the next space or the end of the line.
    const size_t s1 = line.find(' ');
    // Drops a line with an empty first field or no space at all, such as "Listing...".
    if (s1 == 0 || s1 == std::string_view::npos) return;
    const size_t s2 = line.find(' ', s1 + 1);
    if (s2 == std::string_view::npos || s2 == s1 + 1) return;
    size_t s3 = line.find(' ', s2 + 1);
    if (s3 == std::string_view::npos) s3 = line.size();
    if (s3 == s2 + 1) return;
    const std::string_view first = line.substr(0, s1);
    Package p;
    // Cuts the suite off: "bvfagent/stable 1.2.3-1 amd64" has s1 = 15 and s2 = 23, giving
    // "bvfagent", "1.2.3-1" and "amd64". Without a slash the whole field is the name.
    p.Name = std::string(first.substr(0, first.find('/')));
    p.Version = std::string(line.substr(s1 + 1, s2 - s1 - 1));
    p.Architecture = std::string(line.substr(s2 + 1, s3 - s2 - 1));
    p.Status = "upgradable";
    pkgs.push_back(std::move(p));
  });
  return pkgs;
}

std::vector<Package> ParseRedhat(std::string_view output) {
  std::vector<Package> pkgs;
  EachLine(output, [&](std::string_view line) {
    // "^([^ ]+)\W([^ ]+)\W([^ ]+)" with the leftmost-first preference of a backtracking matcher:
    // the longest first group that allows a match, then the longest second group.
    const size_t n = line.size();
    // The shortest match is three fields of one character with two separators.
    if (n < 5) return;
    std::vector<size_t> next_space(n + 1, n);  // first space at or after i
    // Filled from the right with n as the end mark: "a b" gives 1, 1, 3, 3.
    for (size_t i = n; i-- > 0;) next_space[i] = line[i] == ' ' ? i : next_space[i + 1];
    // A second separator may stand at j when a third field can follow it.
    std::vector<ptrdiff_t> last_sep(n, -1);  // the greatest such j <= i
    // A running maximum, so the search below finds the second separator by one lookup instead of
    // scanning back for each i.
    for (size_t j = 0; j < n; ++j) {
      const bool ok = j + 1 < n && !IsWord(line[j]) && line[j + 1] != ' ';
      last_sep[j] = ok ? static_cast<ptrdiff_t>(j) : (j > 0 ? last_sep[j - 1] : -1);
    }
    const size_t s1 = next_space[0];
    // The first group holds no space, so its separator lies at s1 or before it. Going down tries
    // the longest group first, and i >= 1 keeps it non-empty.
    for (size_t i = std::min(s1, n - 1); i >= 1; --i) {
      if (IsWord(line[i])) continue;
      if (i + 1 >= n || line[i + 1] == ' ') continue;
      const size_t s2 = next_space[i + 1];
      const ptrdiff_t j = last_sep[std::min(s2, n - 1)];
      // The second field needs a character between the separators. In "a.b.c.d", i = 5 finds j = 5
      // and is refused; i = 3 finds j = 5 and gives "a.b", "c", "d".
      if (j < static_cast<ptrdiff_t>(i + 2)) continue;
      const auto uj = static_cast<size_t>(j);
      Package p;
      p.Name = std::string(line.substr(0, i));
      p.Version = std::string(line.substr(i + 1, uj - i - 1));
      p.Architecture = std::string(line.substr(uj + 1, next_space[uj + 1] - uj - 1));
      p.Status = "upgradable";
      pkgs.push_back(std::move(p));
      return;
    }
  });
  return pkgs;
}

std::unique_ptr<PackageSystem> NewDebian(CommandOptions o) { return std::make_unique<Debian>(o); }
std::unique_ptr<PackageSystem> NewRedhat(CommandOptions o) { return std::make_unique<Redhat>(o); }

std::unique_ptr<PackageSystem> GetMyPackageSystem(const std::string& root, CommandOptions o) {
  std::string etc = root;
  // An empty root becomes "/", and "/tmp/x" leads to "/tmp/x/etc/".
  if (etc.empty() || etc.back() != '/') etc += '/';
  etc += "etc/";
  if (Exists(etc + "debian_version")) return NewDebian(o);
  for (const char* name : {"centos", "redhat", "system"}) {
    if (Exists(etc + name + "-release")) return NewRedhat(o);
  }
  return nullptr;
}

void RunAutoUpdate(const kit::v1::logger::Logger& log, std::stop_token stop,
                   AutoUpdateOptions options) {
  std::unique_ptr<kit::legacy::tick::JitterTicker> ticker;
  if (!options.tick) {
    auto t = kit::legacy::tick::NewJitterTicker(kUpdatePeriod, 25, 100);
    if (!t) {
      log.Error().Err(t.error()).Msg("Cannot start the update ticker");
      return;
    }
    ticker = std::move(*t);
    options.tick = [&ticker](std::stop_token s) { return ticker->C.Receive(s).has_value(); };
  }
  if (!options.package_system) options.package_system = [] { return GetMyPackageSystem(); };
  if (!options.sleep)
    options.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  // std::_Exit runs no destructors and no atexit handlers.
  if (!options.exit) options.exit = [](int code) { std::_Exit(code); };

  // Looked up once, before the first tick; a package manager installed later is not noticed.
  auto ps = options.package_system();
  if (!ps) {
    log.Warn().Msg("Halting update process because no good system (apt|yum) found");
    return;
  }
  log.Info().Msgf("Starting proxy upgrade process every {}",
                  platform::gotext::FormatDuration(kUpdatePeriod));
  while (options.tick(stop)) {
    log.Info().Msg("Checking for update");
    RunResult check = ps->CheckForUpdates();
    if (!check.status) {
      log.Warn().Msgf("Cannot get updates: {} [{}]", check.status.error().What(), check.output);
      continue;
    }
    auto list = ps->ListUpgradable();
    if (!list) {
      log.Warn().Msgf("Cannot list updates: {}", list.error().What());
      continue;
    }
    for (const Package& p : *list) {
      // A substring test, because yum names keep their architecture, as in "bvfagent.x86_64".
      if (p.Name.find("bvfagent") == std::string::npos) continue;
      RunResult up = ps->Upgrade(&p);
      if (!up.status) {
        log.Error()
            .Err(up.status.error())
            .Msgf("Cannot upgrade agent: {}", up.status.error().What());
        continue;
      }
      log.Warn().Msgf("Upgraded bvfagent: [{}]", up.output);
      log.Warn().Msg("Halting to pull in new version of agent now!");
      options.sleep(std::chrono::seconds(1));
      options.exit(kUpgradeExitCode);
      return;  // reached only when the exit function returns (tests)
    }
  }
  if (ticker) ticker->Stop();
}

}  // namespace update
