// Arbitrary bytes as package-manager output: parsing never crashes, gives at most one package
// per line, and every package has a non-empty name, version and architecture without blanks or
// line ends (an apt name may be empty when its first column starts with "/").
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/update/update.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Clean(const std::string& s) {
  return !s.empty() && s.find(' ') == std::string::npos && s.find('\n') == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  const auto apt = update::ParseDebian(text);
  Check(apt.size() <= lines);
  for (const auto& p : apt) {
    Check(p.Name.find_first_of(" /\n") == std::string::npos);
    Check(Clean(p.Version) && Clean(p.Architecture) && p.Status == "upgradable");
  }
  const auto yum = update::ParseRedhat(text);
  Check(yum.size() <= lines);
  for (const auto& p : yum) {
    Check(Clean(p.Name) && Clean(p.Version) && Clean(p.Architecture));
    Check(p.Status == "upgradable");
  }
  return 0;
}
