// Arbitrary text as a gNMI path: parsing never crashes, and a parsed path written back parses to
// the same elements and keys.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/ocpath/ocpath.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = platform::ocpath::StringToStructuredPath(text);
  if (!p) return 0;
  for (const auto& e : *p) {
    if (e.name.empty()) std::abort();
  }
  auto back = platform::ocpath::StringToStructuredPath(platform::ocpath::ToString(*p));
  if (!back || *back != *p) std::abort();
  return 0;
}
