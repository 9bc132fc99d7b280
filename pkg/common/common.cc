/*
 * Formats host:port, widening the port first so adding one cannot overflow.
 */
#include "pkg/common/common.h"

#include <fmt/format.h>

namespace common {

std::string GetHealthCheckAddress(std::string_view host, int base_port) {
  return fmt::format("{}:{}", host, static_cast<int64_t>(base_port) + 1);
}

}  // namespace common
