// privdump: prints the process's capability text, then its effective capability names, one a
// line. Tests run it under setpriv with chosen capability sets.
#include <cstdio>
#include <string>

#include "zyagent-capability/privileges.h"

int main() {
  std::printf("%s\n", zyagent_capability::GetPrivileges().c_str());
  for (const std::string& name : zyagent_capability::GetEffectivePrivileges()) {
    std::printf("%s\n", name.c_str());
  }
  return 0;
}
