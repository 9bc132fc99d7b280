// Enum values as text and as JSON.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/schema/registry.h"
#include "platform/result/result.h"

namespace google::protobuf {
class EnumDescriptor;
}

namespace schema {

// The declared name of `number`, else the number in decimal (with a minus sign when
// negative). A number that several values share gives the first declared name.
std::string EnumText(const google::protobuf::EnumDescriptor* e, int32_t number);

template <typename E>
std::string EnumText(E value) {
  return EnumText(google::protobuf::GetEnumDescriptor<E>(), static_cast<int32_t>(value));
}

// The name and number tables of an enum, holding exactly its declared values.
EnumTable MakeEnumTable(const google::protobuf::EnumDescriptor* e);

// Decodes one JSON value into an enum of a proto2 file. Input that begins with a double quote
// is a JSON string that must be a declared value name; any other input must be a JSON integer
// within 32 bits and gives that number, declared or not. Errors: "invalid input for enum
// <full name>: <input>" for a malformed string or number (empty input included) and "invalid
// value for enum <full name>: <input>" for an undeclared name. On error *target is unchanged.
platform::Status UnmarshalEnumJSON(const google::protobuf::EnumDescriptor* e,
                                   std::string_view input, int32_t* target);

template <typename E>
platform::Status UnmarshalEnumJSON(std::string_view input, E* target) {
  int32_t n = static_cast<int32_t>(*target);
  auto st = UnmarshalEnumJSON(google::protobuf::GetEnumDescriptor<E>(), input, &n);
  if (st) *target = static_cast<E>(n);
  return st;
}

}  // namespace schema
