// The program's version line and the base of its User-Agent.
#pragma once

#include <string>
#include <string_view>

#include "kit/v1/version/version.h"

namespace version {

// The build info of this program, and the same with the RFC 2822 build date.
const kit::v1::version::BuildInfo& PlainBuildInfo();
const kit::v1::version::BuildInfo& Rfc2822BuildInfo();

// "<date>/<version>" of the plain build info: the value of the "ver" metric tag.
const std::string& VersionTag();

// "<version> Built on <platform> [<toolchain>] <distro> (<date>)".
std::string FormatVersion(const kit::v1::version::BuildInfo& b);

// FormatVersion of the plain build info.
std::string GetVersionString();
// FormatVersion of the RFC 2822 build info.
std::string GetUserAgentBase();
// "<name>: " followed by GetVersionString.
std::string ServiceVersion(std::string_view name);

}  // namespace version
