// Typed values of decoded fields.
//
// Each value kind is its own C++ type, so a consumer that asks for one kind never receives
// another: std::get_if<uint32_t>(&value) is null for a uint16_t, an IpAddr is never a RawBytes.
// RawBytes, HardwareAddr and IpAddr view the field's bytes without copying; those bytes must
// outlive the value. Text is a copy.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace netflow::translate {

struct RawBytes {
  std::span<const uint8_t> bytes;
};

// A hardware (MAC) address, of as many bytes as the field held.
struct HardwareAddr {
  std::span<const uint8_t> bytes;
};

// An IP address, of as many bytes as the field held (4 and 16 are the usual lengths).
struct IpAddr {
  std::span<const uint8_t> bytes;
};

// An instant with nanosecond resolution. It shows in the process's local time zone.
struct TimePoint {
  std::chrono::sys_time<std::chrono::nanoseconds> time;
};

using Value =
    std::variant<RawBytes, uint8_t, uint16_t, uint32_t, uint64_t, int8_t, int16_t, int32_t, int64_t,
                 float, double, bool, std::string, HardwareAddr, IpAddr, TimePoint>;

// Names of the kinds, in the order of the variant's alternatives.
std::string_view KindName(const Value& v);

// The plain text form of a value: integers in decimal, floats in the fewest digits that read
// back at their own width ("0.1", "1.234567e+06", "NaN", "+Inf"), booleans as true or false, text
// as it is, hardware addresses as colon-separated hex, IP addresses as IpAddrString writes them,
// times as "2006-01-02 15:04:05.999999999 -0700 MST" in local time (fraction trimmed), raw bytes as
// their decimal values in square brackets separated by blanks.
std::string ToString(const Value& v);

// The text forms of the address kinds on their own.
std::string HardwareAddrString(std::span<const uint8_t> bytes);
// 4 bytes and IPv4-mapped 16 bytes (::ffff:a.b.c.d) in dotted decimal; other 16 bytes in the
// shortest form of RFC 5952 ("2001:db8::1", "::102:304" for ::1.2.3.4, never a dotted tail);
// no bytes "<nil>"; any other length "?" and the bytes in hex.
std::string IpAddrString(std::span<const uint8_t> bytes);
std::string TimeString(std::chrono::sys_time<std::chrono::nanoseconds> t);

}  // namespace netflow::translate
