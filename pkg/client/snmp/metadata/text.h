// Small text helpers shared by the metadata walk's files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mibwire/ber.h"

namespace client::snmp::metadata {

// Every piece of `s` between occurrences of `sep` (Go's strings.Split).
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// parts[from, to) joined with `sep`.
std::string Join(const std::vector<std::string>& parts, size_t from, size_t to,
                 std::string_view sep);
// Digits only, no sign.
std::optional<uint64_t> Decimal(std::string_view s);
// 4 bytes dotted; 16 bytes as IPv6 text (an IPv4-mapped address dotted); empty otherwise.
std::string IPText(std::span<const uint8_t> bytes);
// A dotted IPv4 address (4 bytes) or an IPv6 text (16 bytes).
std::optional<std::vector<uint8_t>> ParseIPBytes(std::string_view text);
// `length` leading one bits of a `width`-bit mask.
std::vector<uint8_t> MaskBytes(int length, int width);
// A mask written as an address: dotted for 4 bytes, IPv6 text for 16.
std::string IPTextOfMask(const std::vector<uint8_t>& mask);
// The value's bytes as a text when it holds bytes or a text.
std::optional<std::string> RawBytes(const mibwire::Value& v);
// "0x" and two lower-case hex digits per byte.
std::string HexText(std::span<const uint8_t> bytes);
// The value as an unsigned 64-bit number: the low 64 bits of the magnitude of ToBigInt.
uint64_t U64(const mibwire::Value& v);
// The value's integer in decimal, with its sign.
std::string IntegerText(const mibwire::Value& v);
// Decimal text of U64.
std::string DecimalText(const mibwire::Value& v);

}  // namespace client::snmp::metadata
