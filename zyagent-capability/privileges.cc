/*
 * Reads the calling process's capability sets through libcap, once as text and once as a list of
 * names. Each function takes its own copy of the sets and frees it before returning.
 */
#include "zyagent-capability/privileges.h"

#include <sys/capability.h>

#include <algorithm>
#include <cctype>

namespace zyagent_capability {

namespace {

// Capability 40 is the last one the library names.
constexpr int kLastCapability = 40;

}  // namespace

std::string GetPrivileges() {
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return {};
  std::string out;
  if (char* text = cap_to_text(caps, nullptr); text != nullptr) {
    out = text;
    cap_free(text);
  }
  cap_free(caps);
  return out;
}

std::vector<std::string> GetEffectivePrivileges() {
  std::vector<std::string> names;
  cap_t caps = cap_get_proc();
  if (caps == nullptr) return names;
  for (int cap = 0; cap <= kLastCapability; ++cap) {
    cap_flag_value_t value = CAP_CLEAR;
    // A failed query counts as a clear flag, so a number it rejects is skipped.
    if (cap_get_flag(caps, static_cast<cap_value_t>(cap), CAP_EFFECTIVE, &value) != 0 ||
        value != CAP_SET) {
      continue;
    }
    char* name = cap_to_name(static_cast<cap_value_t>(cap));
    if (name == nullptr) continue;
    std::string upper(name);
    cap_free(name);
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    names.push_back(std::move(upper));
  }
  cap_free(caps);
  // Sorting must follow the upper-casing: '_' sorts after 'L' but before 'l', so only upper case
  // puts CAP_SYSLOG ahead of CAP_SYS_ADMIN.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace zyagent_capability
