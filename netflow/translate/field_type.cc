/*
 * Answers questions about field types from one table whose row number is the enum value. Text is
 * turned into a type through a hash map built from that table on first use. The other direction
 * and the minimum lengths index the table directly behind a bounds check.
 */
#include "netflow/translate/field_type.h"

#include <array>

namespace netflow::translate {
namespace {

struct TypeInfo {
  std::string_view name;
  size_t min_length;
};

// Indexed by the FieldType value.
constexpr std::array<TypeInfo, 21> kTypes = {{
    {"", 0},
    {"unsigned8", 1},
    {"unsigned16", 1},
    {"unsigned32", 1},
    {"unsigned64", 1},
    {"signed8", 1},
    {"signed16", 1},
    {"signed32", 1},
    {"signed64", 1},
    {"float32", 4},
    {"float64", 4},
    {"boolean", 1},
    {"macAddress", 6},
    {"octetArray", 0},
    {"string", 0},
    {"dateTimeSeconds", 4},
    {"dateTimeMilliseconds", 8},
    {"dateTimeMicroseconds", 8},
    {"dateTimeNanoseconds", 8},
    {"ipv4Address", 4},
    {"ipv6Address", 16},
}};

}  // namespace

const std::unordered_map<std::string_view, FieldType>& FieldTypes() {
  // Allocated once and never deleted, so the returned reference stays valid even while other
  // statics are being destroyed at exit.
  static const auto* const map = [] {
    auto* m = new std::unordered_map<std::string_view, FieldType>();
    // Starts at 1 to keep the empty name of row 0 out of the map.
    for (size_t i = 1; i < kTypes.size(); ++i) m->emplace(kTypes[i].name, FieldType(i));
    return m;
  }();
  return *map;
}

FieldType UnmarshalText(std::string_view name) {
  const auto& types = FieldTypes();
  auto it = types.find(name);
  return it == types.end() ? FieldType::kUnknown : it->second;
}

std::string_view TypeName(FieldType t) {
  auto i = static_cast<size_t>(t);
  return i < kTypes.size() ? kTypes[i].name : std::string_view();
}

size_t MinLength(FieldType t) {
  auto i = static_cast<size_t>(t);
  return i < kTypes.size() ? kTypes[i].min_length : 0;
}

}  // namespace netflow::translate
