// Answers of the web API, v3 credentials texts and sysDescr values as they come: each reader
// returns a value or an error and never reads outside its input; what decodes re-encodes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/client/api/interface.h"
#include "pkg/client/snmp/util/util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = client::api::UnmarshalInterfaces(in)) {
    (void)client::api::MarshalDeviceData(*d);
  }
  (void)client::api::UnmarshalUploadIntRep(in);
  if (auto v3 = client::snmp::util::unmarshalV3Config(std::string(in))) {
    (void)client::snmp::util::validateUsmSecurityParameters(&v3->usm, v3->msgFlags);
  }
  const std::string text = client::snmp::util::ManufacturerText(in);
  for (char c : text) {
    if (c < 0x20 || c > 0x7e) __builtin_trap();  // the text must be printable ASCII
  }
  client::api::IPAddr a;
  (void)a.SetFromCidr(in);
  return 0;
}
