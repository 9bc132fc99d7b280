// Upgrades of the installed package through the host's package manager: apt on Debian hosts,
// yum on Red Hat ones. Commands run as child processes of their own program name with separate
// arguments (never through a shell), inherit the environment, and are bounded in time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "platform/result/result.h"

namespace update {

struct Package {
  std::string Name;
  std::string Status;
  std::string Architecture;
  std::string Version;
  std::string ShortDescription;
  int64_t InstalledSizeKB = 0;
};

// The output of a command that ran, and how it ended: an error "exit status N" (or "signal: N",
// or "timed out after ...") when it did not exit 0.
struct RunResult {
  std::string output;
  platform::Status status;
};

// Runs `argv` (argv[0] looked up on PATH). With `with_stderr` the output holds standard output
// and standard error together, else standard output only. A command still running after
// `limit` is killed.
RunResult RunCommand(const std::vector<std::string>& argv, bool with_stderr,
                     std::chrono::milliseconds limit);

class PackageSystem {
 public:
  virtual ~PackageSystem() = default;
  // Refreshes the package index; returns the command's output either way.
  virtual RunResult CheckForUpdates() = 0;
  virtual platform::Result<std::vector<Package>> ListUpgradable() = 0;
  // Upgrades the package non-interactively; a null or unnamed package fails without running
  // anything.
  virtual RunResult Upgrade(const Package* pkg) = 0;
};

struct CommandOptions {
  std::chrono::milliseconds limit = std::chrono::minutes(30);
};

std::unique_ptr<PackageSystem> NewDebian(CommandOptions o = {});
std::unique_ptr<PackageSystem> NewRedhat(CommandOptions o = {});

// Debian when `root`etc/debian_version exists, else Red Hat when one of the centos, redhat or
// system release files exists there, else null.
std::unique_ptr<PackageSystem> GetMyPackageSystem(const std::string& root = "/",
                                                  CommandOptions o = {});

// The packages of "apt list --upgradable" and "yum -q check-update" output. Lines that do not
// match are skipped; a line longer than 64 KiB ends the parsing.
std::vector<Package> ParseDebian(std::string_view output);
std::vector<Package> ParseRedhat(std::string_view output);

inline constexpr std::chrono::hours kUpdatePeriod{24};
inline constexpr int kUpgradeExitCode = 95;

struct AutoUpdateOptions {
  // Waits for the next tick; false when `stop` was requested first. By default a jitter ticker
  // of 24 hours whose first tick comes between 6 and 24 hours after start.
  std::function<bool(std::stop_token)> tick;
  // Finds the package manager; GetMyPackageSystem by default.
  std::function<std::unique_ptr<PackageSystem>()> package_system;
  // Waits before the exit; one second by default.
  std::function<void(std::chrono::milliseconds)> sleep;
  // Ends the process; std::_Exit by default. The program passes its own exit routine.
  std::function<void(int)> exit;
};

// The daily upgrade loop: at each tick refreshes the index, lists upgradable packages, upgrades
// in order those whose name contains "bvfagent" until one succeeds, and then ends the process
// with code 95. Returns when no package manager is found or `stop` is requested.
void RunAutoUpdate(const kit::v1::logger::Logger& log, std::stop_token stop,
                   AutoUpdateOptions options = {});

}  // namespace update
