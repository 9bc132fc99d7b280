/*
 * Builds the program's version strings from two build infos that differ in their date. Both infos
 * and the tag are function-local statics, made once on first use even when threads race, so the
 * references returned stay valid while the program runs.
 */
#include "pkg/version/version.h"

#include "kit/v1/version/build_settings.h"

namespace version {

using kit::v1::version::BuildInfo;

const BuildInfo& PlainBuildInfo() {
  static const BuildInfo info = kit::v1::version::NewBuildInfo();
  return info;
}

const BuildInfo& Rfc2822BuildInfo() {
  static const BuildInfo info = [] {
    std::string_view date = kit::v1::version::settings::kDateRfc2822;
    // Without an RFC 2822 date the result is a copy of the plain info, so the User-Agent base then
    // equals the version line.
    if (date.empty()) return PlainBuildInfo();
    return kit::v1::version::NewBuildInfo({kit::v1::version::WithDate(std::string(date))});
  }();
  return info;
}

const std::string& VersionTag() {
  static const std::string tag = PlainBuildInfo().Date + "/" + PlainBuildInfo().Version;
  return tag;
}

std::string FormatVersion(const BuildInfo& b) {
  return b.Version + " Built on " + b.Platform + " [" + b.Toolchain + "] " + b.Distro + " (" +
         b.Date + ")";
}

std::string GetVersionString() { return FormatVersion(PlainBuildInfo()); }

std::string GetUserAgentBase() { return FormatVersion(Rfc2822BuildInfo()); }

std::string ServiceVersion(std::string_view name) {
  return std::string(name) + ": " + GetVersionString();
}

}  // namespace version
