#include "cmd/zyproxy/seams.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/gotext/quote.h"

namespace cmd::zyproxy {
namespace {}  // namespace

platform::Result<DeviceIdParts> ParseDeviceId(std::string_view client_id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t colon = client_id.find(':', start);
    parts.push_back(client_id.substr(start, colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 3 || parts[0].empty()) {
    return platform::Fail("Invalid device id: " + std::string(client_id));
  }
  auto parse = [](std::string_view s) -> platform::Result<int64_t> {
    int64_t v = 0;
    std::string_view digits = s;
    if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
    auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (digits.empty() || ec != std::errc() || ptr != digits.data() + digits.size()) {
      std::string why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return platform::Fail("strconv.ParseInt: parsing " + platform::gotext::Quote(s) + ": " + why);
    }
    return v;
  };
  auto company = parse(parts[0]);
  if (!company) return platform::Fail(company.error());
  auto device = parse(parts[2]);
  if (!device) return platform::Fail(device.error());
  return DeviceIdParts{*company, std::string(parts[1]), static_cast<uint32_t>(*device)};
}

std::string UserAgentBase() {
  return std::string(ZY_VERSION) + " Built on linux/amd64 [g++ " + __VERSION__ + "] debian (" +
         ZY_BUILD_DATE + ")";
}

std::string ServiceVersion(std::string_view service) {
  return std::string(service) + ": " + UserAgentBase();
}

std::string VersionTag() { return std::string(ZY_BUILD_DATE) + "/" + ZY_VERSION; }

}  // namespace cmd::zyproxy
