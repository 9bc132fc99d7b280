// The value types of measurement fields.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace client::metrics_ingest::metric {

inline constexpr std::array<std::string_view, 3> validTypes = {"UInteger64", "Float64", "String"};

inline bool IsValidType(std::string_view type) {
  return std::find(validTypes.begin(), validTypes.end(), type) != validTypes.end();
}

}  // namespace client::metrics_ingest::metric
