/*
 * Assembles the build identity from three sources and renders it as text or JSON. NewBuildInfo
 * collects the compiled-in settings and the build record and hands them to NewBuildInfoFrom, which
 * applies the options and then fills only fields that are still empty. The order of those steps
 * therefore decides which source wins.
 */
#include "kit/v1/version/version.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "kit/v1/version/build_settings.h"

namespace kit::v1::version {

std::string BuildInfo::String() const {
  return Service + ": " + Version + " [" + Commit + "] Built on " + Platform + " [" + Toolchain +
         "] " + Distro + " (" + Date + ")";
}

// substr clamps the count, so a short or empty commit does not throw.
std::string BuildInfo::ShortCommit() const { return Commit.substr(0, 7); }

std::string BuildInfo::ToJSON() const {
  // ordered_json keeps the keys in insertion order, so reordering these lines changes the output.
  nlohmann::ordered_json j;
  j["repository"] = Repository;
  j["branch"] = Branch;
  j["service"] = Service;
  j["version"] = Version;
  j["number"] = Number;
  j["commit"] = Commit;
  j["date"] = Date;
  j["platform"] = Platform;
  j["distro"] = Distro;
  j["toolchain"] = Toolchain;
  // Indent -1 gives one compact line; `replace` turns invalid UTF-8 into U+FFFD where the default
  // handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Option WithDate(std::string date) {
  return [date = std::move(date)](BuildInfo& b) { b.Date = date; };
}

const char* BuildToolchain() { return settings::kToolchain; }

BuildInfo NewBuildInfoFrom(BuildInfo b, const BuildRecord& record,
                           std::span<const Option> options) {
  // Options run first and overwrite the settings; one that leaves a field empty lets the defaults
  // fill it.
  for (const auto& opt : options) opt(b);
  if (b.Toolchain.empty()) b.Toolchain = BuildToolchain();
  if (b.Platform.empty()) b.Platform = "linux";
  if (b.Distro.empty()) b.Distro = "linux";
  // Both parts are needed, as in "main" and "7" giving "main.7". Coming before the record, this
  // beats the record's version.
  if (b.Version.empty() && !b.Branch.empty() && !b.Number.empty()) {
    b.Version = b.Branch + "." + b.Number;
  }
  if (record.present) {
    if (b.Repository.empty()) b.Repository = record.main_path;
    // Needs the repository settled above. Without a slash rfind gives npos, and npos + 1 wraps to
    // 0, so the whole text becomes the service.
    if (b.Service.empty() && !b.Repository.empty()) {
      b.Service = b.Repository.substr(b.Repository.rfind('/') + 1);
    }
    if (b.Version.empty()) b.Version = record.main_version;
    if (b.Date.empty()) b.Date = record.vcs_time;
    if (b.Commit.empty()) b.Commit = record.vcs_revision;
  }
  return b;
}

BuildInfo NewBuildInfo(std::initializer_list<Option> options) {
  BuildInfo settings_info{
      .Repository = settings::kRepository,
      .Branch = settings::kBranch,
      .Service = settings::kService,
      .Version = settings::kVersion,
      .Number = settings::kNumber,
      .Commit = settings::kCommit,
      .Date = settings::kDate,
      .Platform = settings::kPlatform,
      .Distro = settings::kDistro,
      .Toolchain = "",  // the toolchain default applies below
  };
  const BuildRecord record{
      .present = true,
      .main_path = settings::kRecordModulePath,
      .main_version = settings::kRecordModuleVersion,
      .vcs_revision = settings::kRecordRevision,
      .vcs_time = settings::kRecordTime,
  };
  std::vector<Option> opts(options);
  return NewBuildInfoFrom(std::move(settings_info), record, opts);
}

}  // namespace kit::v1::version
