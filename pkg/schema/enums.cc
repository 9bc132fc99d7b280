/*
 * Translates between enum numbers, declared names and JSON by asking the protobuf descriptor at
 * run time. The functions keep no state, and decoding writes its target only once a value has been
 * accepted.
 */
#include "pkg/schema/enums.h"

#include <google/protobuf/descriptor.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace schema {

namespace pb = ::google::protobuf;

std::string EnumText(const pb::EnumDescriptor* e, int32_t number) {
  if (const pb::EnumValueDescriptor* v = e->FindValueByNumber(number)) return v->name();
  return std::to_string(number);
}

EnumTable MakeEnumTable(const pb::EnumDescriptor* e) {
  EnumTable t;
  t.full_name = e->full_name();
  for (int i = 0; i < e->value_count(); ++i) {
    const pb::EnumValueDescriptor* v = e->value(i);
    t.names.emplace(v->number(), v->name());  // the first declared name of a number stays
    // Aliases all stay here: with A = 1 and B = 1, names holds 1 to A while values holds both A
    // and B.
    t.values.emplace(v->name(), v->number());
  }
  return t;
}

platform::Status UnmarshalEnumJSON(const pb::EnumDescriptor* e, std::string_view input,
                                   int32_t* target) {
  auto invalid_input = [&] {
    return platform::Fail("invalid input for enum " + e->full_name() + ": " + std::string(input));
  };
  // With exceptions off, malformed text gives a discarded value that fails every type test below
  // and so ends as invalid input.
  nlohmann::json value = nlohmann::json::parse(input.begin(), input.end(), nullptr,
                                               /*allow_exceptions=*/false);
  // Looks at the raw first character, so a string after a leading space takes the number path and
  // is refused.
  if (!input.empty() && input.front() == '"') {
    if (!value.is_string()) return invalid_input();
    const pb::EnumValueDescriptor* v = e->FindValueByName(value.get_ref<const std::string&>());
    if (v == nullptr) {
      return platform::Fail("invalid value for enum " + e->full_name() + ": " + std::string(input));
    }
    *target = v->number();
    return platform::Ok();
  }
  int64_t n = 0;
  if (value.is_number_unsigned()) {
    // Compared while still unsigned: 18446744073709551615 cast to int64_t first would become -1
    // and pass.
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return invalid_input();
    n = static_cast<int64_t>(u);
  } else if (value.is_number_integer()) {
    // The parser stores non-negative integers as unsigned, so negative ones arrive here.
    n = value.get<int64_t>();
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
      return invalid_input();
    }
  } else {
    return invalid_input();  // empty, malformed, a fraction, or not a number at all
  }
  *target = static_cast<int32_t>(n);
  return platform::Ok();
}

}  // namespace schema
