// Build identity: who built what, when and with which toolchain.
#pragma once

#include <functional>
#include <initializer_list>
#include <span>
#include <string>

namespace kit::v1::version {

struct BuildInfo {
  std::string Repository;
  std::string Branch;
  std::string Service;
  std::string Version;
  std::string Number;
  std::string Commit;
  std::string Date;
  std::string Platform;
  std::string Distro;
  std::string Toolchain;

  // "<service>: <version> [<commit>] Built on <platform> [<toolchain>] <distro> (<date>)".
  std::string String() const;
  // The first 7 characters of the commit, or all of it when shorter.
  std::string ShortCommit() const;
  // The JSON object of the fields (keys in lower case, the toolchain under "toolchain").
  std::string ToJSON() const;

  friend bool operator==(const BuildInfo&, const BuildInfo&) = default;
};

using Option = std::function<void(BuildInfo&)>;

// Sets the build date.
Option WithDate(std::string date);

// What the executable carries about its own build; `present` is false when it carries nothing.
struct BuildRecord {
  bool present = false;
  std::string main_path;
  std::string main_version;
  std::string vcs_revision;
  std::string vcs_time;  // RFC 3339
};

// The build info of this executable: its build settings, then `options` in order, then the
// defaults for what is still empty.
BuildInfo NewBuildInfo(std::initializer_list<Option> options = {});

// The same from given settings and build record.
BuildInfo NewBuildInfoFrom(BuildInfo settings, const BuildRecord& record,
                           std::span<const Option> options);

// The toolchain this executable was built with, e.g. "GNU 12.2.0".
const char* BuildToolchain();

}  // namespace kit::v1::version
