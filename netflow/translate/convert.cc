/*
 * Turns the big-endian bytes of one field into a value of the kind its field type asks for. Bytes
 * checks the minimum length, then switches on the type: integers go through ReducedSizeRead, which
 * calls the signed or unsigned reader here, floats are rebuilt from their bit pattern, and times
 * are scaled to nanoseconds. Where a rule cannot apply, the result is a raw view of the same
 * bytes, so a bad length or range loses the typing but not the data.
 */
#include "netflow/translate/convert.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

namespace netflow::translate {
namespace {

constexpr const char* kTooManyBits = "Unable to read reduced size encoding: too many bits";
constexpr const char* kSizeNotImplemented =
    "Unable to read reduced size encoding: size not implemented";

// Earlier bytes move up eight bits per step, so 01 02 03 gives 66051 and no bytes give 0. A ninth
// byte would push the first one out, so the length has to be limited beforehand.
uint64_t BigEndian(std::span<const uint8_t> bytes) {
  uint64_t v = 0;
  for (uint8_t b : bytes) v = (v << 8) | b;
  return v;
}

template <typename T>
Value Integer(std::span<const uint8_t> bytes) {
  T v{};
  if (!ReducedSizeRead(bytes, v)) return RawBytes{bytes};
  return Value(std::in_place_type<T>, v);
}

// A count of `unit_nanos` units since 1970 as a time; out of range gives raw bytes.
Value Time(std::span<const uint8_t> bytes, int64_t count, int64_t unit_nanos) {
  int64_t nanos = 0;
  // The product must fit 64 bits: 2^63-1 milliseconds times 1,000,000 does not, so that input
  // stays raw.
  if (__builtin_mul_overflow(count, unit_nanos, &nanos)) return RawBytes{bytes};
  return TimePoint{
      std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::nanoseconds(nanos))};
}

}  // namespace

platform::Result<uint64_t> ReducedSizeReadUnsigned(std::span<const uint8_t> bytes, int max_bits) {
  if (bytes.size() * 8 > static_cast<size_t>(max_bits)) return platform::Fail(kTooManyBits);
  if (bytes.empty()) return platform::Fail(kSizeNotImplemented);
  return BigEndian(bytes);
}

platform::Result<int64_t> ReducedSizeReadSigned(std::span<const uint8_t> bytes, int max_bits) {
  if (bytes.size() * 8 > static_cast<size_t>(max_bits)) return platform::Fail(kTooManyBits);
  // Must come before the shift: no bytes would make it 64, which is undefined for a 64-bit number.
  if (bytes.empty()) return platform::Fail(kSizeNotImplemented);
  uint64_t raw = BigEndian(bytes);
  // Three bytes give a shift of 40: ff ff fe moves to the top of the word and comes back as -2.
  int shift = 64 - static_cast<int>(bytes.size()) * 8;
  // Move the number's sign bit to bit 63, then shift back arithmetically.
  return static_cast<int64_t>(raw << shift) >> shift;
}

Value Bytes(std::span<const uint8_t> bytes, FieldType t) {
  // The uses of bytes[0], first(4) and first(8) below have no check of their own and rely on this
  // one.
  if (bytes.size() < MinLength(t)) return RawBytes{bytes};
  switch (t) {
    case FieldType::kUint8:
      return Value(std::in_place_type<uint8_t>, bytes[0]);
    case FieldType::kInt8:
      return Value(std::in_place_type<int8_t>, static_cast<int8_t>(bytes[0]));
    case FieldType::kUint16:
      return Integer<uint16_t>(bytes);
    case FieldType::kUint32:
      return Integer<uint32_t>(bytes);
    case FieldType::kUint64:
      return Integer<uint64_t>(bytes);
    case FieldType::kInt16:
      return Integer<int16_t>(bytes);
    case FieldType::kInt32:
      return Integer<int32_t>(bytes);
    case FieldType::kInt64:
      return Integer<int64_t>(bytes);
    case FieldType::kFloat32:
      return Value(std::in_place_type<float>,
                   std::bit_cast<float>(static_cast<uint32_t>(BigEndian(bytes.first(4)))));
    case FieldType::kFloat64:
      if (bytes.size() == 4) {
        float single = std::bit_cast<float>(static_cast<uint32_t>(BigEndian(bytes)));
        return Value(std::in_place_type<double>, static_cast<double>(single));
      }
      if (bytes.size() == 8) {
        return Value(std::in_place_type<double>, std::bit_cast<double>(BigEndian(bytes)));
      }
      return RawBytes{bytes};
    case FieldType::kBoolean:
      return Value(std::in_place_type<bool>, bytes[0] == 1);
    case FieldType::kMacAddress:
      return HardwareAddr{bytes};
    case FieldType::kString:
      return Value(std::in_place_type<std::string>, bytes.begin(), bytes.end());
    case FieldType::kDateTimeSeconds:
      // Four unsigned bytes reach 4294967295 seconds, in 2106, and that times 10^9 still fits
      // int64_t.
      return Time(bytes, static_cast<int64_t>(BigEndian(bytes.first(4))), 1'000'000'000);
    case FieldType::kDateTimeMilliseconds:
      // Eight bytes are taken as signed, so all ones is -1, one millisecond before 1970.
      return Time(bytes, static_cast<int64_t>(BigEndian(bytes.first(8))), 1'000'000);
    case FieldType::kDateTimeMicroseconds:
      return Time(bytes, static_cast<int64_t>(BigEndian(bytes.first(8))), 1'000);
    case FieldType::kDateTimeNanoseconds:
      return Time(bytes, static_cast<int64_t>(BigEndian(bytes.first(8))), 1);
    case FieldType::kIpv4Address:
    case FieldType::kIpv6Address:
      return IpAddr{bytes};
    case FieldType::kUnknown:
    case FieldType::kOctetArray:
      break;
  }
  // Type numbers that match no case, such as 255, end up here too.
  return RawBytes{bytes};
}

}  // namespace netflow::translate
