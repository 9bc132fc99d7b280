// The lowest layer of the SNMP engine: type, error-status and version codes with their names,
// the value model of one variable binding, the BER primitives that write and read lengths,
// numbers, octet strings and object identifiers, and the text of address values.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/result/result.h"

namespace mibwire {

using platform::Result;
using platform::Status;
using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Identifier octet of a BER field.
enum class Asn1BER : uint8_t {
  EndOfContents = 0x00,
  UnknownType = 0x00,
  Boolean = 0x01,
  Integer = 0x02,
  BitString = 0x03,
  OctetString = 0x04,
  Null = 0x05,
  ObjectIdentifier = 0x06,
  ObjectDescription = 0x07,
  IPAddress = 0x40,
  Counter32 = 0x41,
  Gauge32 = 0x42,
  TimeTicks = 0x43,
  Opaque = 0x44,
  NsapAddress = 0x45,
  Counter64 = 0x46,
  Uinteger32 = 0x47,
  OpaqueFloat = 0x78,
  OpaqueDouble = 0x79,
  NoSuchObject = 0x80,
  NoSuchInstance = 0x81,
  EndOfMibView = 0x82,
};
inline constexpr uint8_t kAsnExtensionID = 0x1F;
inline constexpr uint8_t kSequence = 0x30;

enum class SNMPError : uint8_t {
  NoError = 0,
  TooBig = 1,
  NoSuchName = 2,
  BadValue = 3,
  ReadOnly = 4,
  GenErr = 5,
  NoAccess = 6,
  WrongType = 7,
  WrongLength = 8,
  WrongEncoding = 9,
  WrongValue = 10,
  NoCreation = 11,
  InconsistentValue = 12,
  ResourceUnavailable = 13,
  CommitFailed = 14,
  UndoFailed = 15,
  AuthorizationError = 16,
  NotWritable = 17,
  InconsistentName = 18,
};

enum class SnmpVersion : uint8_t { Version1 = 0, Version2c = 1, Version3 = 3 };

std::string String(Asn1BER t);
std::string String(SNMPError e);
std::string String(SnmpVersion v);

// The two platform-width integer kinds. They hold 64 bits like the fixed-width kinds but stay a
// kind of their own, because readers of a value (ToBigInt) treat them differently.
struct Int {
  int64_t v = 0;
  auto operator<=>(const Int&) const = default;
};
struct Uint {
  uint64_t v = 0;
  auto operator<=>(const Uint&) const = default;
};

// The value of one variable binding: none, a platform-width signed or unsigned integer, a
// fixed-width unsigned integer of 64, 32 or 8 bits, a byte string, a text or a float.
using Value = std::variant<std::monostate, Int, Uint, uint64_t, uint32_t, uint8_t, Bytes,
                           std::string, float, double>;

// Name of the value's kind, as error texts show it ("int", "uint64", "[]uint8", ...).
std::string KindName(const Value& v);
// The value as a typed literal, for debug lines: int(5), uint64(7), []byte{0x41}, "text".
std::string GoSyntax(const Value& v);
// The value in its plain form: 5, [65 66], text, 1.5; none prints as <nil>.
std::string Plain(const Value& v);

// The text of a 4- or 16-octet address: dotted IPv4, or canonical IPv6 (lower-case groups
// without leading zeros, the first longest run of two or more zero groups as "::"), with an
// IPv4-mapped address (ten zero octets, then ff ff) written as the IPv4 address it carries.
// Empty for any other length.
std::string IPAddressText(std::span<const uint8_t> b);

// One variable binding.
struct SnmpPDU {
  std::string Name;  // dotted decimal; decoded names begin with a dot
  Asn1BER Type = Asn1BER::UnknownType;
  mibwire::Value Value;
  bool operator==(const SnmpPDU&) const = default;
};

// ---- encoders ----
Result<Bytes> MarshalLength(int64_t length);
Result<Bytes> MarshalInt32(int64_t value);
Bytes MarshalUint32(uint32_t value);
Bytes MarshalUint64(uint64_t value);
// Floats are written at their full width (4 or 8 octets), the width the decoder reads.
Bytes MarshalFloat32(float value);
Bytes MarshalFloat64(double value);
// Appends the base-128 form of a non-negative arc.
void MarshalBase128Int(Bytes& out, int64_t n);
Result<Bytes> MarshalObjectIdentifier(std::span<const int64_t> arcs);
Result<Bytes> MarshalOID(std::string_view oid);
// MarshalOID's content octets appended to `out` (nothing appended on failure).
Status AppendOID(Bytes& out, std::string_view oid);
// Appends the definite length octets of a non-negative length.
void AppendLength(Bytes& out, size_t length);
// Appends an OCTET STRING field holding `s`.
void AppendOctets(Bytes& out, std::string_view s);

// ---- decoders ----
struct FieldLength {
  int64_t length = 0;  // identifier, length octets and content
  int64_t offset = 0;  // where the content begins
};
// Reads the length of the field at the start of `buf`. A field of two octets is complete only
// when its length octet is 0; a one-octet buffer reports a field of 2, longer than what there is,
// so its caller reports the truncation.
Result<FieldLength> ParseLength(ByteSpan buf);
Result<int64_t> ParseInt(ByteSpan content);
Result<uint64_t> ParseUint(ByteSpan content);
Result<std::pair<int64_t, size_t>> ParseBase128Int(ByteSpan bytes, size_t offset);
Result<std::vector<int64_t>> ParseObjectIdentifier(ByteSpan content);
std::string OidToString(std::span<const int64_t> arcs);
// OidToString of ParseObjectIdentifier's arcs, without the list in between.
Result<std::string> ParseOidText(ByteSpan content);

// What ParseRawField read: none, an integer, a text, arcs of an OID, or an unsigned number.
using RawValue = std::variant<std::monostate, int64_t, std::string, std::vector<int64_t>, uint64_t>;
struct RawField {
  RawValue value;
  int64_t length = 0;
};
Result<RawField> ParseRawField(ByteSpan buf);

// Receiver of debug lines.
class Logger {
 public:
  virtual ~Logger() = default;
  virtual void Print(std::string_view line) = 0;
  template <typename... A>
  void Printf(fmt::format_string<A...> format, A&&... args) {
    Print(fmt::format(format, std::forward<A>(args)...));
  }
};

struct Decoded {
  Asn1BER type = Asn1BER::UnknownType;
  Value value;
};
// Decodes one varbind value; `buf` begins at its identifier octet and runs to the end of the
// varbind list. Debug lines go to `log` when it is set.
Result<Decoded> DecodeValue(ByteSpan buf, Logger* log);

// The exact value of an unsigned 64-bit number as a wide integer.
__int128 Uint64ToBigInt(uint64_t v);

// Text helpers of the error messages: continuous lower-case hex, and hex pairs with blanks.
std::string Hex(ByteSpan b);
std::string HexSpaced(ByteSpan b);

// Compares two dotted OIDs arc by arc (leading dots ignored); a prefix orders first. Parts that
// are not numbers compare as text.
int CompareOids(std::string_view a, std::string_view b);

}  // namespace mibwire
