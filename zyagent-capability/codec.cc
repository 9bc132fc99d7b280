/*
 * Demangles through the C++ ABI helper, whose malloc'd buffer is released with free; a failed
 * demangling yields the raw name.
 */
#include "zyagent-capability/codec.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

namespace zyagent_capability {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(t.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(t.name());
}

}  // namespace zyagent_capability
