// The column tables of the metric-family receiver: the generic conversion's columns and, per
// device subtype, the display field names a family may use as label names with the column each
// one fills.
#pragma once

#include <map>
#include <string>

namespace client::expo {

// Generic key to column name (10 rows): the family name, its type, the metric's value and
// timestamp, and the first three label pairs.
extern const std::map<std::string, std::string> EXPO_APP_COLS;

// Subtype key (upper case, words joined by underscores) to display field name (upper case,
// words separated by blanks) to column name: 19 subtypes, 137 rows.
extern const std::map<std::string, std::map<std::string, std::string>> SUBTYPE_CUSTOM_COL_MAPPING;

}  // namespace client::expo
