/*
 * Converts SNMP values between C++ types and their BER octets, and renders them as text. The
 * Marshal functions return encoded content or a length, while the Append ones add to a caller's
 * buffer. On the way in, ParseLength measures a field from its identifier octet, the callers
 * compare that size with what they hold, and only then do ParseInt, ParseUint or the identifier
 * parsers read the content. ParseRawField does this for a handful of types and DecodeValue for the
 * wider set, with optional logging. Malformed input comes back as a failed Result, and no state is
 * kept between calls.
 */
#include "mibwire/ber.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <iterator>

namespace mibwire {

using platform::Error;
using platform::Fail;
using platform::Ok;

// The names also end up in DecodeValueAt's log lines and error texts, so changing one changes
// those messages. A value outside the list falls out of the switch and is shown by its number.
std::string String(Asn1BER t) {
  switch (t) {
    case Asn1BER::EndOfContents:
      return "EndOfContents";
    case Asn1BER::Boolean:
      return "Boolean";
    case Asn1BER::Integer:
      return "Integer";
    case Asn1BER::BitString:
      return "BitString";
    case Asn1BER::OctetString:
      return "OctetString";
    case Asn1BER::Null:
      return "Null";
    case Asn1BER::ObjectIdentifier:
      return "ObjectIdentifier";
    case Asn1BER::ObjectDescription:
      return "ObjectDescription";
    case Asn1BER::IPAddress:
      return "IPAddress";
    case Asn1BER::Counter32:
      return "Counter32";
    case Asn1BER::Gauge32:
      return "Gauge32";
    case Asn1BER::TimeTicks:
      return "TimeTicks";
    case Asn1BER::Opaque:
      return "Opaque";
    case Asn1BER::NsapAddress:
      return "NsapAddress";
    case Asn1BER::Counter64:
      return "Counter64";
    case Asn1BER::Uinteger32:
      return "Uinteger32";
    case Asn1BER::OpaqueFloat:
      return "OpaqueFloat";
    case Asn1BER::OpaqueDouble:
      return "OpaqueDouble";
    case Asn1BER::NoSuchObject:
      return "NoSuchObject";
    case Asn1BER::NoSuchInstance:
      return "NoSuchInstance";
    case Asn1BER::EndOfMibView:
      return "EndOfMibView";
  }
  return fmt::format("Asn1BER({})", static_cast<unsigned>(t));
}

// The code is the index into the table, so the names must stay in numeric order without gaps: 5
// gives "GenErr", 18 gives "InconsistentName", and 19, the first one past the end, gives
// "SNMPError(19)".
std::string String(SNMPError e) {
  static constexpr const char* kNames[] = {"NoError",
                                           "TooBig",
                                           "NoSuchName",
                                           "BadValue",
                                           "ReadOnly",
                                           "GenErr",
                                           "NoAccess",
                                           "WrongType",
                                           "WrongLength",
                                           "WrongEncoding",
                                           "WrongValue",
                                           "NoCreation",
                                           "InconsistentValue",
                                           "ResourceUnavailable",
                                           "CommitFailed",
                                           "UndoFailed",
                                           "AuthorizationError",
                                           "NotWritable",
                                           "InconsistentName"};
  const auto i = static_cast<unsigned>(e);
  if (i < std::size(kNames)) return kNames[i];
  return fmt::format("SNMPError({})", i);
}

std::string String(SnmpVersion v) {
  // Switching on the raw number lets every value other than 0 and 1, unknown ones included, read
  // as "3".
  switch (static_cast<uint8_t>(v)) {
    case 0:
      return "1";
    case 1:
      return "2c";
    default:
      return "3";
  }
}

namespace {

// Merges several lambdas into one callable for std::visit, which picks the handler by the type
// held. The using line brings all the call operators into one overload set; without it they would
// be ambiguous. An alternative that no handler accepts stops the build.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

// Octets are not padded: 1 and 255 give "[]byte{0x1, 0xff}".
std::string GoBytes(const Bytes& b) {
  std::string out = "[]byte{";
  for (size_t i = 0; i < b.size(); ++i) out += fmt::format("{}0x{:x}", i ? ", " : "", b[i]);
  return out + "}";
}

std::string FloatText(double v) { return fmt::format("{}", v); }

}  // namespace

// The names are those of Go types, which is why octets read "[]uint8" and a float "float32". Int
// and Uint are separate types so that they can be told from the fixed-width integers.
std::string KindName(const Value& v) {
  return std::visit(
      Overload{[](std::monostate) -> std::string { return "<nil>"; },
               [](Int) -> std::string { return "int"; }, [](Uint) -> std::string { return "uint"; },
               [](uint64_t) -> std::string { return "uint64"; },
               [](uint32_t) -> std::string { return "uint32"; },
               [](uint8_t) -> std::string { return "uint8"; },
               [](const Bytes&) -> std::string { return "[]uint8"; },
               [](const std::string&) -> std::string { return "string"; },
               [](float) -> std::string { return "float32"; },
               [](double) -> std::string { return "float64"; }},
      v);
}

// Signed numbers are written in decimal and unsigned ones in hex, so 12 is "12" as an Int but
// "0xc" as a Uint. Texts are put in quotes with nothing escaped. DecodeValueAt uses this form for
// its closing log line.
std::string GoSyntax(const Value& v) {
  return std::visit(
      Overload{[](std::monostate) -> std::string { return "<nil>"; },
               [](Int i) { return fmt::format("{}", i.v); },
               [](Uint u) { return fmt::format("0x{:x}", u.v); },
               [](uint64_t u) { return fmt::format("0x{:x}", u); },
               [](uint32_t u) { return fmt::format("0x{:x}", u); },
               [](uint8_t u) { return fmt::format("0x{:x}", u); },
               [](const Bytes& b) { return GoBytes(b); },
               [](const std::string& s) { return fmt::format("\"{}\"", s); },
               [](float f) { return FloatText(f); }, [](double d) { return FloatText(d); }},
      v);
}

// Unlike GoSyntax, this writes all integers in decimal and texts without quotes; the octets 1 and
// 255 give "[1 255]".
std::string Plain(const Value& v) {
  return std::visit(
      Overload{[](std::monostate) -> std::string { return "<nil>"; },
               [](Int i) { return fmt::format("{}", i.v); },
               [](Uint u) { return fmt::format("{}", u.v); },
               [](uint64_t u) { return fmt::format("{}", u); },
               [](uint32_t u) { return fmt::format("{}", u); },
               [](uint8_t u) { return fmt::format("{}", u); },
               [](const Bytes& b) {
                 std::string out = "[";
                 for (size_t i = 0; i < b.size(); ++i) {
                   out += fmt::format("{}{}", i ? " " : "", b[i]);
                 }
                 return out + "]";
               },
               [](const std::string& s) { return s; }, [](float f) { return FloatText(f); },
               [](double d) { return FloatText(d); }},
      v);
}

// Two lower-case digits per octet, so 0x0A 0xFF gives "0aff"; an empty span gives the empty text.
std::string Hex(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (uint8_t c : b) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string HexSpaced(ByteSpan b) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Two digits and a separator for each octet, one more than needed since the first has no space
  // before it.
  out.reserve(b.size() * 3);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += kDigits[b[i] >> 4];
    out += kDigits[b[i] & 15];
  }
  return out;
}

// ---------------------------------------------------------------- encoders

Result<Bytes> MarshalLength(int64_t length) {
  if (length < 0) return Fail("length must be greater than zero");
  // The short form covers 0 to 126. 127 already takes the long form, 0x81 0x7F, as it does in
  // AppendLength; ParseLength reads both forms.
  if (length < 127) return Bytes{static_cast<uint8_t>(length)};
  // The first octet only holds the place until the number of length octets is known. Its presence
  // is also why a size of 1 below means that no significant octet has been written yet.
  Bytes out{0x80};
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto octet = static_cast<uint8_t>(length >> shift);
    // Skips leading zeros only; later ones count. 256 gives 0x82 0x01 0x00.
    if (out.size() == 1 && octet == 0) continue;
    out.push_back(octet);
  }
  out[0] = static_cast<uint8_t>(0x80 | (out.size() - 1));
  return out;
}

namespace {
// Writes the lowest `octets` octets of the value, filling from the end; anything higher is
// dropped, so the caller must pick a sufficient width. 0x1234 in four octets is 00 00 12 34.
Bytes BigEndian(uint64_t v, int octets) {
  Bytes out(octets);
  for (int i = octets - 1; i >= 0; --i, v >>= 8) out[i] = static_cast<uint8_t>(v);
  return out;
}
}  // namespace

Result<Bytes> MarshalInt32(int64_t value) {
  if (value < INT32_MIN || value > INT32_MAX)
    return Fail(fmt::format("unable to marshal {}", value));
  // Negative numbers always take four octets in two's complement: -2 gives FF FF FF FE.
  if (value < 0) return BigEndian(static_cast<uint32_t>(static_cast<int32_t>(value)), 4);
  // The limits stop one bit short of a full octet because the top bit is the sign. 128 therefore
  // becomes 00 80; a lone 80 would be read by ParseInt as -128.
  if (value <= 0x7F) return BigEndian(value, 1);
  if (value <= 0x7FFF) return BigEndian(value, 2);
  if (value <= 0x7FFFFF) return BigEndian(value, 3);
  return BigEndian(value, 4);
}

Bytes MarshalUint32(uint32_t value) {
  // The same limits as for signed numbers keep the top bit clear in the shorter forms: 200 gives
  // 00 C8.
  if (value <= 0x7F) return BigEndian(value, 1);
  if (value <= 0x7FFF) return BigEndian(value, 2);
  if (value <= 0x7FFFFF) return BigEndian(value, 3);
  return BigEndian(value, 4);
}

Bytes MarshalUint64(uint64_t value) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) {
    const auto octet = static_cast<uint8_t>(value >> shift);
    // Leading zero octets are dropped, so 256 gives 01 00. Zero gives no octets at all, which
    // ParseUint reads back as 0.
    if (out.empty() && octet == 0) continue;
    out.push_back(octet);
  }
  return out;
}

// The IEEE 754 bit pattern, highest octet first: 1.0 gives 3F 80 00 00. DecodeValueAt accepts
// exactly four octets for a float and eight for a double.
Bytes MarshalFloat32(float value) { return BigEndian(std::bit_cast<uint32_t>(value), 4); }
Bytes MarshalFloat64(double value) { return BigEndian(std::bit_cast<uint64_t>(value), 8); }

// Writes seven bits per octet, highest group first, with the top bit set on all but the last. 999
// is 7 * 128 + 103, hence 87 67. A negative number adds nothing, so callers refuse those
// themselves.
void MarshalBase128Int(Bytes& out, int64_t n) {
  if (n < 0) return;
  // Zero needs its own case, since the count below would find no groups and write nothing.
  if (n == 0) {
    out.push_back(0);
    return;
  }
  int groups = 0;
  for (int64_t i = n; i > 0; i >>= 7) ++groups;
  for (int g = groups - 1; g >= 0; --g) {
    auto octet = static_cast<uint8_t>((n >> (7 * g)) & 0x7F);
    if (g != 0) octet |= 0x80;
    out.push_back(octet);
  }
}

namespace {

bool ValidHead(int64_t first, int64_t second) {
  // Arcs below zero have no base-128 form, and a first octet above 255 would not read back.
  return first >= 0 && first <= 6 && second >= 0 && second < 40 && 40 * first + second <= 255;
}

}  // namespace

Result<Bytes> MarshalObjectIdentifier(std::span<const int64_t> arcs) {
  if (arcs.size() < 2 || !ValidHead(arcs[0], arcs[1])) return Fail("invalid object identifier");
  Bytes out;
  out.reserve(arcs.size() + 4);
  out.push_back(static_cast<uint8_t>(40 * arcs[0] + arcs[1]));
  for (size_t i = 2; i < arcs.size(); ++i) {
    if (arcs[i] < 0) return Fail("invalid object identifier");
    MarshalBase128Int(out, arcs[i]);
  }
  return out;
}

Status AppendOID(Bytes& out, std::string_view oid) {
  while (!oid.empty() && oid.front() == '.') oid.remove_prefix(1);
  while (!oid.empty() && oid.back() == '.') oid.remove_suffix(1);
  // Up to 64 arcs stay on the stack. The 65th moves them all to the vector, which takes every
  // later arc too, so a non-empty `big` means that it holds the full list.
  int64_t small[64];
  std::vector<int64_t> big;
  size_t count = 0;
  size_t start = 0;
  while (true) {
    const size_t dot = oid.find('.', start);
    const std::string_view part =
        oid.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    int64_t arc = 0;
    const char* b = part.data();
    const char* e = part.data() + part.size();
    if (!part.empty() && *b == '+') ++b;  // a sign is allowed, as by a decimal parser
    auto [ptr, ec] = std::from_chars(b, e, arc);
    // An empty part, as in "1..3" or an empty text, is refused, and so are leftover characters
    // after the digits. Nothing has been appended yet.
    if (part.empty() || ec != std::errc() || ptr != e) {
      const char* why =
          ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
      return Fail(fmt::format("unable to parse OID: strconv.Atoi: parsing \"{}\": {}", part, why));
    }
    if (count < std::size(small)) {
      small[count] = arc;
    } else {
      if (big.empty()) big.assign(small, small + count);
      big.push_back(arc);
    }
    ++count;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const std::span<const int64_t> arcs =
      big.empty() ? std::span<const int64_t>(small, count) : std::span<const int64_t>(big);
  // All arcs are checked before the first octet is written, so a refused identifier leaves `out`
  // as it was.
  bool valid = arcs.size() >= 2 && ValidHead(arcs[0], arcs[1]);
  for (size_t i = 2; valid && i < arcs.size(); ++i) valid = arcs[i] >= 0;
  if (!valid) return Fail("unable to marshal OID: invalid object identifier");
  out.push_back(static_cast<uint8_t>(40 * arcs[0] + arcs[1]));
  for (size_t i = 2; i < arcs.size(); ++i) MarshalBase128Int(out, arcs[i]);
  return Ok();
}

Result<Bytes> MarshalOID(std::string_view oid) {
  Bytes out;
  // Only a size hint; the buffer grows if the octets need more.
  out.reserve(oid.size() / 2 + 4);
  if (auto s = AppendOID(out, oid); !s) return platform::Fail(s.error());
  return out;
}

// Gives the same octets as MarshalLength but writes into the caller's buffer and cannot fail, the
// length being unsigned. 300 takes two octets: 82 01 2C.
void AppendLength(Bytes& out, size_t length) {
  if (length < 127) {
    out.push_back(static_cast<uint8_t>(length));
    return;
  }
  int n = 0;
  for (size_t l = length; l > 0; l >>= 8) ++n;
  out.push_back(static_cast<uint8_t>(0x80 | n));
  for (int i = n - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(length >> (8 * i)));
}

void AppendOctets(Bytes& out, std::string_view s) {
  // The identifier of an OCTET STRING: "ab" becomes 04 02 61 62.
  out.push_back(0x04);
  AppendLength(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// ---------------------------------------------------------------- decoders

Result<FieldLength> ParseLength(ByteSpan buf) {
  if (buf.empty()) return Fail("truncated field: no identifier octet");
  // With only the identifier present, a size of 2 is reported. That is more than the one octet
  // held, so the callers' size check turns it into a truncation error.
  if (buf.size() < 2) return FieldLength{2, 2};
  const uint8_t first = buf[1];
  // Both numbers count from the identifier octet: `length` is the size of the whole field and
  // `offset` is where the content starts. 04 03 followed by three octets gives 5 and 2.
  if (first <= 127) return FieldLength{int64_t{first} + 2, 2};
  const size_t n = first & 0x7F;
  // Checked before the loop, which would otherwise read beyond the buffer.
  if (2 + n > buf.size()) {
    return Fail(fmt::format("truncated field: {} length octets, {} available", n, buf.size() - 2));
  }
  uint64_t length = 0;
  for (size_t i = 0; i < n; ++i) {
    // Tested before the shift, because one more octet on a larger value would go past INT64_MAX.
    if (length > (uint64_t{INT64_MAX} >> 8)) return Fail("field length too large");
    length = (length << 8) | buf[2 + i];
  }
  // The header size is added next, and that sum must fit in int64_t as well.
  if (length > uint64_t{INT64_MAX} - n - 2) return Fail("field length too large");
  return FieldLength{static_cast<int64_t>(length + n + 2), static_cast<int64_t>(n + 2)};
}

Result<int64_t> ParseInt(ByteSpan content) {
  if (content.size() > 8) return Fail("integer too large");
  if (content.empty()) return 0;
  // Starting from all ones extends the sign of a negative number: FF gives -1 and 80 gives -128.
  // Empty content has no first octet to look at, hence the early return above.
  uint64_t v = (content[0] & 0x80) ? ~uint64_t{0} : 0;
  for (uint8_t c : content) v = (v << 8) | c;
  return static_cast<int64_t>(v);
}

Result<uint64_t> ParseUint(ByteSpan content) {
  // A ninth octet is accepted only as a leading zero, which keeps a value with its top bit set
  // from looking negative. The loop then shifts that zero out.
  if (content.size() > 9 || (content.size() == 9 && content[0] != 0)) {
    return Fail("integer too large");
  }
  uint64_t v = 0;
  for (uint8_t c : content) v = (v << 8) | c;
  return v;
}

Result<std::pair<int64_t, size_t>> ParseBase128Int(ByteSpan bytes, size_t offset) {
  int64_t ret = 0;
  for (int shifted = 0; offset < bytes.size(); ++shifted) {
    // At most five groups are read, so an arc has no more than 35 bits and the shift cannot
    // overflow.
    if (shifted == 5) return Fail("Structural Error: base 128 integer too large");
    ret = (ret << 7) | (bytes[offset] & 0x7F);
    // The low seven bits were taken before the position moves on. A clear top bit ends the number,
    // and the returned offset is the first octet after it.
    if ((bytes[offset++] & 0x80) == 0) return std::pair{ret, offset};
  }
  return Fail("Syntax Error: truncated base 128 integer");
}

Result<std::vector<int64_t>> ParseObjectIdentifier(ByteSpan content) {
  // Empty content stands for the single arc 0; ParseOidText answers ".0" to match.
  if (content.empty()) return std::vector<int64_t>{0};
  std::vector<int64_t> arcs;
  arcs.reserve(content.size() + 1);
  // Undoes the shared first octet: 43 gives 1 and 3.
  arcs.push_back(content[0] / 40);
  arcs.push_back(content[0] % 40);
  for (size_t offset = 1; offset < content.size();) {
    auto arc = ParseBase128Int(content, offset);
    if (!arc) return platform::Fail(arc.error());
    arcs.push_back(arc->first);
    offset = arc->second;
  }
  return arcs;
}

// Gives the text that ParseObjectIdentifier followed by OidToString would give, without building
// the list of arcs. 2B 06 01 becomes ".1.3.6.1", with a dot in front of every arc.
Result<std::string> ParseOidText(ByteSpan content) {
  if (content.empty()) return std::string(".0");
  std::string out;
  out.reserve(content.size() * 3 + 4);
  // The longest int64_t takes 20 characters with its sign, so to_chars always has room.
  char buf[24];
  auto put = [&](int64_t a) {
    out += '.';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a);
    out.append(buf, end);
  };
  put(content[0] / 40);
  put(content[0] % 40);
  for (size_t offset = 1; offset < content.size();) {
    auto arc = ParseBase128Int(content, offset);
    if (!arc) return platform::Fail(arc.error());
    put(arc->first);
    offset = arc->second;
  }
  return out;
}

std::string OidToString(std::span<const int64_t> arcs) {
  std::string out;
  out.reserve(arcs.size() * 3);
  char buf[24];
  for (int64_t a : arcs) {
    out += '.';
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, a);
    out.append(buf, end);
  }
  return out;
}

namespace {

std::string Ipv4Text(const uint8_t* p) {
  return fmt::format("{}.{}.{}.{}", p[0], p[1], p[2], p[3]);
}

}  // namespace

std::string IPAddressText(std::span<const uint8_t> b) {
  if (b.size() == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // An IPv4 address mapped into IPv6 is cut to its last four octets and so printed in dotted
    // form.
    if (std::equal(b.begin(), b.begin() + 12, kMapped)) b = b.subspan(12);
  }
  if (b.size() == 4) return Ipv4Text(b.data());
  // Any other size yields the empty text rather than an error.
  if (b.size() != 16) return {};
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  // The longest run of two or more zero groups (the first of equal runs) becomes "::".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs, and a lone zero group is never
    // shortened.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // Steps to the last group of the run; the loop's own increment leaves it. For
      // 2001:db8:0:0:0:0:0:1 the run starts at 2 with length 5, so the next group written is
      // number 7, giving "2001:db8::1".
      i += best_len - 1;
      continue;
    }
    // No separator at the start or right after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

Result<RawField> ParseRawField(ByteSpan buf) {
  if (buf.empty()) return Fail("empty data passed to parseRawField");
  // Signed, to be compared with the int64_t sizes from ParseLength.
  const auto available = static_cast<int64_t>(buf.size());
  auto too_short = [&](const char* what, int64_t length) {
    return Fail(
        fmt::format("not enough data for {} ({} vs {}): {}", what, length, available, Hex(buf)));
  };
  switch (static_cast<Asn1BER>(buf[0])) {
    case Asn1BER::Integer: {
      auto len = ParseLength(buf);
      if (!len) return platform::Fail(len.error());
      if (len->length > available) return too_short("Integer", len->length);
      auto v = ParseInt(buf.subspan(len->offset, len->length - len->offset));
      if (!v) {
        return Fail(
            fmt::format("Unable to parse raw INTEGER: {} err: {}", Hex(buf), v.error().What()));
      }
      // The second member is the size of the whole field, header included, not that of the
      // content.
      return RawField{*v, len->length};
    }
    case Asn1BER::OctetString: {
      auto len = ParseLength(buf);
      if (!len) return platform::Fail(len.error());
      if (len->length > available) return too_short("OctetString", len->length);
      const auto content = buf.subspan(len->offset, len->length - len->offset);
      return RawField{std::string(content.begin(), content.end()), len->length};
    }
    case Asn1BER::ObjectIdentifier: {
      auto len = ParseLength(buf);
      if (!len) return platform::Fail(len.error());
      if (len->length > available) return too_short("OID", len->length);
      auto arcs = ParseObjectIdentifier(buf.subspan(len->offset, len->length - len->offset));
      if (!arcs) return platform::Fail(arcs.error());
      return RawField{std::move(*arcs), len->length};
    }
    case Asn1BER::IPAddress: {
      if (available < 2) return Fail(fmt::format("not enough data for ipv4 address: {}", Hex(buf)));
      // The length octet is read directly, as only 0 and 4 are accepted. An empty address is valid
      // and has no value.
      switch (buf[1]) {
        case 0:
          return RawField{std::monostate{}, 2};
        case 4:
          if (available < 6) {
            return Fail(fmt::format("not enough data for ipv4 address: {}", Hex(buf)));
          }
          return RawField{Ipv4Text(&buf[2]), 6};
        default:
          return Fail(fmt::format("got ipaddress len {}, expected 4", buf[1]));
      }
    }
    case Asn1BER::TimeTicks: {
      auto len = ParseLength(buf);
      if (!len) return platform::Fail(len.error());
      if (len->length > available) return too_short("TimeTicks", len->length);
      auto v = ParseUint(buf.subspan(len->offset, len->length - len->offset));
      if (!v) return Fail(fmt::format("Error in parseUint: {}", v.error().What()));
      return RawField{*v, len->length};
    }
    default:
      return Fail(fmt::format("unknown field type: {:x}", buf[0]));
  }
}

namespace {

// An Opaque may wrap one further field (the float and double wrappers); an Opaque inside that
// is refused, so nesting never recurses more than once.
Result<Decoded> DecodeValueAt(ByteSpan data, Logger* log, int depth) {
  if (data.empty()) return Fail("err: zero byte buffer");
  if ((data[0] & kAsnExtensionID) == kAsnExtensionID) {
    if (data.size() < 2) {
      return Fail(
          fmt::format("bytes: {} err: truncated (data {} length {})", HexSpaced(data), 1, 2));
    }
    // The real type is in the octet after the extension mark. The view moves before `available` is
    // taken, so all sizes and offsets below count from that octet.
    data = data.subspan(1);
  }
  const auto type = static_cast<Asn1BER>(data[0]);
  const auto available = static_cast<int64_t>(data.size());
  Decoded out;
  switch (type) {
    case Asn1BER::Integer:
    case Asn1BER::OctetString:
    case Asn1BER::Null:
    case Asn1BER::ObjectIdentifier:
    case Asn1BER::IPAddress:
    case Asn1BER::Counter32:
    case Asn1BER::Gauge32:
    case Asn1BER::TimeTicks:
    case Asn1BER::Opaque:
    case Asn1BER::Counter64:
    case Asn1BER::OpaqueFloat:
    case Asn1BER::OpaqueDouble:
    case Asn1BER::NoSuchObject:
    case Asn1BER::NoSuchInstance:
    case Asn1BER::EndOfMibView:
      // Types that are not handled are left out here and get their own line in the last branch of
      // the switch below.
      if (log) log->Printf("decodeValue: type is {}", String(type));
      break;
    default:
      break;
  }
  // Reads the field's length and checks that all of it is there.
  auto field = [&](const char* what) -> Result<FieldLength> {
    auto len = ParseLength(data);
    if (!len) return platform::Fail(len.error());
    if (len->length > available) {
      return Fail(fmt::format("not enough data for {} {} (data {} length {})", what, Hex(data),
                              available, len->length));
    }
    return len;
  };
  // Call this only once the field's length has been checked against `available`; a subspan beyond
  // the end is undefined.
  auto content = [&](const FieldLength& len) {
    return data.subspan(len.offset, len.length - len.offset);
  };
  switch (type) {
    case Asn1BER::Integer:
    case Asn1BER::OctetString: {
      auto len = ParseLength(data);
      if (!len) return platform::Fail(len.error());
      if (len->length > available) {
        return Fail(fmt::format("bytes: {} err: truncated (data {} length {})", HexSpaced(data),
                                available, len->length));
      }
      out.type = type;
      if (type == Asn1BER::OctetString) {
        const auto c = content(*len);
        out.value = Bytes(c.begin(), c.end());
        break;
      }
      auto v = ParseInt(content(*len));
      if (!v) {
        if (log) log->Printf("{}:", v.error().What());
        return Fail(fmt::format("bytes: {} err: {}", HexSpaced(data), v.error().What()));
      }
      out.value = Int{*v};
      break;
    }
    case Asn1BER::Null:
    case Asn1BER::NoSuchObject:
    case Asn1BER::NoSuchInstance:
    case Asn1BER::EndOfMibView:
      out.type = type;
      // The type alone is the answer, so the content is not looked at and the value keeps its
      // default.
      break;
    case Asn1BER::ObjectIdentifier: {
      auto raw = ParseRawField(data);
      if (!raw) return Fail(fmt::format("Error parsing OID Value: {}", raw.error().What()));
      out.type = type;
      // The first octet is known to be an object identifier, so ParseRawField has returned a list
      // of arcs and std::get cannot throw.
      out.value = OidToString(std::get<std::vector<int64_t>>(raw->value));
      break;
    }
    case Asn1BER::IPAddress: {
      if (available < 2) {
        return Fail(fmt::format("not enough data for ipv4 address: {}", Hex(data)));
      }
      out.type = type;
      switch (data[1]) {
        case 0:
          return out;  // an empty address: no value, no closing line
        case 4:
          if (available < 6) {
            return Fail(fmt::format("not enough data for ipv4 address: {}", Hex(data)));
          }
          out.value = Ipv4Text(&data[2]);
          break;
        case 16: {
          if (available < 18) {
            return Fail(fmt::format("not enough data for ipv6 address: {}", Hex(data)));
          }
          out.value = IPAddressText(ByteSpan(&data[2], 16));
          break;
        }
        default:
          return Fail(fmt::format("got ipaddress len {}, expected 4 or 16", data[1]));
      }
      break;
    }
    case Asn1BER::Counter32:
    case Asn1BER::Gauge32:
    case Asn1BER::TimeTicks:
    case Asn1BER::Counter64: {
      // The temporary name lives until the call ends, which is as long as `field` uses it.
      auto len = field(String(type).c_str());
      if (!len) return platform::Fail(len.error());
      auto v = ParseUint(content(*len));
      if (!v) {
        if (log) log->Printf("decodeValue: err is {}", v.error().What());
        // More than 64 significant bits is not an error here: the result is returned without a
        // value, and the closing log line is skipped.
        return out;  // UnknownType, no value
      }
      out.type = type;
      if (type == Asn1BER::TimeTicks) {
        out.value = static_cast<uint32_t>(*v);
      } else if (type == Asn1BER::Counter64) {
        out.value = *v;
      } else {
        // Counter32 and Gauge32 come out as Uint, TimeTicks as uint32_t and Counter64 as uint64_t,
        // so callers must match the type held and not just the number.
        out.value = Uint{*v};
      }
      break;
    }
    case Asn1BER::Opaque: {
      auto len = field("Opaque");
      if (!len) return platform::Fail(len.error());
      if (depth > 0) return Fail("Opaque nested in Opaque");
      // The inner field takes the place of the wrapper: the result has its type and value, and
      // nothing shows that it came in an Opaque.
      return DecodeValueAt(content(*len), log, depth + 1);
    }
    case Asn1BER::OpaqueFloat:
    case Asn1BER::OpaqueDouble: {
      const bool single = type == Asn1BER::OpaqueFloat;
      auto len = field(single ? "OpaqueFloat" : "OpaqueDouble");
      if (!len) return platform::Fail(len.error());
      out.type = type;
      const auto c = content(*len);
      // The content must have exactly this width, since the bits are reinterpreted and not
      // converted.
      const size_t width = single ? 4 : 8;
      if (c.size() > width) return Fail("float too large");
      if (c.size() < width) {
        return Fail(fmt::format("float too short: {} octets, expected {}", c.size(), width));
      }
      uint64_t bits = 0;
      for (uint8_t b : c) bits = (bits << 8) | b;
      if (single) {
        out.value = std::bit_cast<float>(static_cast<uint32_t>(bits));
      } else {
        out.value = std::bit_cast<double>(bits);
      }
      break;
    }
    default:
      if (log) log->Printf("decodeValue: type {:x} isn't implemented", data[0]);
      // An unhandled type is not a failure either; the caller gets a result with the default type
      // and no value.
      return out;
  }
  if (log) log->Printf("decodeValue: value is {}", GoSyntax(out.value));
  return out;
}

}  // namespace

// Starts at depth 0, which leaves room for one Opaque. A null `log` turns logging off.
Result<Decoded> DecodeValue(ByteSpan buf, Logger* log) { return DecodeValueAt(buf, log, 0); }

// The source is unsigned, so a value with its top bit set stays positive.
__int128 Uint64ToBigInt(uint64_t v) { return static_cast<__int128>(v); }

// Orders identifiers arc by arc as numbers, so "1.3.9" comes before "1.3.10", which a plain text
// comparison would reverse. Leading dots are ignored, making ".1.3" equal to "1.3". The answer is
// -1, 0 or 1.
int CompareOids(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '.') a.remove_prefix(1);
  while (!b.empty() && b.front() == '.') b.remove_prefix(1);
  while (!a.empty() && !b.empty()) {
    // Without a further dot find gives npos, and the minimum turns that into the rest of the text.
    const size_t da = std::min(a.find('.'), a.size());
    const size_t db = std::min(b.find('.'), b.size());
    const std::string_view pa = a.substr(0, da), pb = b.substr(0, db);
    uint64_t na = 0, nb = 0;
    const bool num_a =
        std::from_chars(pa.data(), pa.data() + pa.size(), na).ptr == pa.data() + pa.size() &&
        !pa.empty();
    const bool num_b =
        std::from_chars(pb.data(), pb.data() + pb.size(), nb).ptr == pb.data() + pb.size() &&
        !pb.empty();
    if (num_a && num_b) {
      if (na != nb) return na < nb ? -1 : 1;
    } else if (pa != pb) {
      return pa < pb ? -1 : 1;
    }
    // Drops the arc and its dot; the minimum covers the last arc, which has no dot after it.
    a.remove_prefix(std::min(da + 1, a.size()));
    b.remove_prefix(std::min(db + 1, b.size()));
  }
  // All shared arcs were equal, so the shorter identifier comes first: 1.3 before 1.3.6.
  if (a.empty() && b.empty()) return 0;
  return a.empty() ? -1 : 1;
}

}  // namespace mibwire
