// Abstract value types of information elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <unordered_map>

namespace netflow::translate {

// The abstract value type of an element. Values 21 to 255 name no type and convert to raw bytes.
enum class FieldType : uint8_t {
  kUnknown = 0,
  kUint8 = 1,
  kUint16 = 2,
  kUint32 = 3,
  kUint64 = 4,
  kInt8 = 5,
  kInt16 = 6,
  kInt32 = 7,
  kInt64 = 8,
  kFloat32 = 9,
  kFloat64 = 10,
  kBoolean = 11,
  kMacAddress = 12,
  kOctetArray = 13,
  kString = 14,
  kDateTimeSeconds = 15,
  kDateTimeMilliseconds = 16,
  kDateTimeMicroseconds = 17,
  kDateTimeNanoseconds = 18,
  kIpv4Address = 19,
  kIpv6Address = 20,
};

// The type map: the 20 type names ("unsigned8" ... "ipv6Address"), compared exactly.
const std::unordered_map<std::string_view, FieldType>& FieldTypes();

// The type of a type name; a name the map lacks (the empty one included) gives kUnknown.
FieldType UnmarshalText(std::string_view name);

// The type name of `t`, or "" for kUnknown and values without a type.
std::string_view TypeName(FieldType t);

// The fewest bytes from which a value of type `t` is converted; shorter input stays raw bytes.
size_t MinLength(FieldType t);

}  // namespace netflow::translate
