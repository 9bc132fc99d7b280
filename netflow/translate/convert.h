// Conversion of a field's bytes into a typed value.
#pragma once

#include <cstdint>
#include <span>

#include "netflow/translate/field_type.h"
#include "netflow/translate/value.h"
#include "platform/result/result.h"

namespace netflow::translate {

// Converts `bytes` by type `t`; never fails. Input shorter than MinLength(t), integers longer than
// their type, float64 of a length other than 4 or 8, times out of range and types without a rule
// give RawBytes. Multi-byte numbers are big-endian. Integers use the reduced-size encoding: any
// length from 1 byte to the type's width, zero-extended (unsigned) or sign-extended (signed).
// RawBytes, HardwareAddr and IpAddr view `bytes`, which must outlive the value.
Value Bytes(std::span<const uint8_t> bytes, FieldType t);

// Reads a reduced-size big-endian integer of 1 to max_bits/8 bytes. Errors: "Unable to read
// reduced size encoding: too many bits" when the bytes are wider than max_bits, "Unable to read
// reduced size encoding: size not implemented" for no bytes at all.
platform::Result<uint64_t> ReducedSizeReadUnsigned(std::span<const uint8_t> bytes, int max_bits);
// The same, sign-extending the number from its own width.
platform::Result<int64_t> ReducedSizeReadSigned(std::span<const uint8_t> bytes, int max_bits);

// Reads a reduced-size integer into `target` (an integer of 16, 32 or 64 bits, either sign). On
// an error the target is 0.
template <typename T>
platform::Status ReducedSizeRead(std::span<const uint8_t> bytes, T& target) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                "reduced-size reads target 16-, 32- or 64-bit integers");
  constexpr int kBits = sizeof(T) * 8;
  if constexpr (std::is_signed_v<T>) {
    auto v = ReducedSizeReadSigned(bytes, kBits);
    target = v ? static_cast<T>(*v) : T{0};
    if (!v) return platform::Fail(std::move(v.error()));
  } else {
    auto v = ReducedSizeReadUnsigned(bytes, kBits);
    target = v ? static_cast<T>(*v) : T{0};
    if (!v) return platform::Fail(std::move(v.error()));
  }
  return platform::Ok();
}

}  // namespace netflow::translate
