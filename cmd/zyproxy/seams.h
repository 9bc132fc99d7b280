// Small pieces that start-up needs from neighbouring libraries which are being built elsewhere:
// client-id parsing and the version strings. Each keeps the
// behaviour the entry relies on and is to be replaced by the shared library when it is ready.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace cmd::zyproxy {

// "company:name:device": fewer than three fields or an empty first one fail with
// "Invalid device id: <text>"; the company id is a decimal 64-bit number and the device id a
// decimal number cut to 32 bits.
struct DeviceIdParts {
  int64_t company_id;
  std::string device_name;
  uint32_t device_id;
};
platform::Result<DeviceIdParts> ParseDeviceId(std::string_view client_id);

// "<version> Built on <platform> [<toolchain>] <distribution> (<date>)".
std::string UserAgentBase();
// "<service>: " + UserAgentBase().
std::string ServiceVersion(std::string_view service);
// "<build date>/<version>".
std::string VersionTag();

}  // namespace cmd::zyproxy
