// Arbitrary bytes as a web API device answer: parsing never crashes, and a record that parses
// and passes Normalize gives a launch spec whose client id names the record's own device, with
// no credential among its arguments, and a fingerprint of 64 hex digits.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/zyproxy/lookup/device.h"

namespace lookup = zyproxy::lookup;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

class NullLog final : public util::LogSink {
 public:
  void Log(util::LogLevel, std::string_view, std::vector<util::LogField>,
           platform::zlog::SourceLocation) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)lookup::ParseDeviceInfoWrapper(text);
  auto record = lookup::ParseOneDeviceWrapper(text);
  if (!record) return 0;
  auto config = std::make_shared<lookup::AgentConfig>();
  config->pass = "fuzz-secret-token";
  config->proxy_snmp = "127.0.0.1";
  config->environment = [] { return std::vector<std::string>{"PATH=/usr/bin"}; };
  lookup::AgentDevice device(*record, config, "10.0.0.1");
  NullLog log;
  if (!device.Normalize(log)) return 0;
  device.SetIds();
  auto spec = device.Cmdline("127.0.0.1", 40010, "", common::proxyclient::kProxyNetflowV9);
  Check(spec.has_value());
  Check(spec->args.size() >= 30 && spec->args[1] == "-client_id=" + spec->client_id);
  for (const auto& a : spec->args) Check(a.find("fuzz-secret-token") == std::string::npos);
  // The client reads the device id from the last field of its client id.
  const int64_t id = device.DeviceID();
  if (id >= 1 && id <= 0xFFFFFFFFll && device.CompanyID() > 0) {
    auto parsed = common::util::ParseDeviceId(spec->client_id);
    Check(parsed.has_value() && parsed->device_id == id &&
          parsed->company_id == device.CompanyID());
  }
  auto hash = device.LaunchSpecHash();
  Check(hash.has_value() && hash->size() == 64);
  return 0;
}
