// Arbitrary bytes as a downloaded ROA list: decoding never crashes, every kept entry is a prefix
// whose maximum length lies between its length and the address width, no entry is kept twice,
// and kept plus skipped entries never exceed the total.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string_view>

#include "pkg/rpki/rpki.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto list = rpki::ProcessData(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!list) return 0;
  Check(list->unique.size() + list->skipped <= list->total);
  std::set<platform::rtr::Vrp> seen;
  for (const auto& v : list->unique) {
    Check(v.length <= v.max_length && v.max_length <= (v.v6 ? 128 : 32));
    Check(seen.insert(v).second);
  }
  return 0;
}
