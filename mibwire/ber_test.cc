/*
 * Pins the BER layer to exact octets, values and error texts. Nearly all tests hold a table of
 * inputs with expected results and walk it in one loop, so a new case is usually one more row.
 * Encoder tests compare whole octet strings, and decoder tests feed hand-built buffers to the
 * small parsers and then to ParseRawField and DecodeValue, which handle complete fields. Failures
 * are compared by their full text, so rewording an error message breaks a row here. The tests
 * share no state and can run in any order.
 */
#include "mibwire/ber.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace mibwire {
namespace {

// Takes int so that rows can mix hex and decimal literals without casts. The cast keeps only the
// low eight bits, so a mistyped 0x1FF would silently become 0xFF. B({}) gives an empty buffer.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int x : v) out.push_back(static_cast<uint8_t>(x));
  return out;
}

// A code without a name prints as its type and the decimal number, so 0x83 appears as 131.
// EndOfContents and UnknownType share the value 0, so only one name can be printed for it, and the
// first row fixes which. Versions have no such fallback: the unlisted value 2 prints as "3".
TEST(Names, PrintKnownAndUnknownCodes) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {String(Asn1BER::EndOfContents), "EndOfContents"},
      {String(Asn1BER::Counter64), "Counter64"},
      {String(static_cast<Asn1BER>(0x08)), "Asn1BER(8)"},
      {String(static_cast<Asn1BER>(0x83)), "Asn1BER(131)"},
      {String(SNMPError::InconsistentName), "InconsistentName"},
      {String(static_cast<SNMPError>(19)), "SNMPError(19)"},
      {String(SnmpVersion::Version1), "1"},
      {String(SnmpVersion::Version2c), "2c"},
      {String(static_cast<SnmpVersion>(2)), "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// In the long form the first octet is 0x80 plus the count of length octets: 300 is 0x012C, hence
// 82 01 2C. A positive integer whose top bit would be set gets a leading 00, because 80 alone
// would read back as -128. Negative numbers are expected at the full four octets.
TEST(Encoders, LengthsAndNumbers) {
  struct Case {
    const char* what;
    // Filled while the table is built, so every encoder call has already run before the loop
    // checks the first row.
    Result<Bytes> got;
    Bytes want;
  } cases[] = {
      {"len 0", MarshalLength(0), B({0x00})},
      {"len 126", MarshalLength(126), B({0x7E})},
      {"len 127", MarshalLength(127), B({0x81, 0x7F})},
      {"len 200", MarshalLength(200), B({0x81, 0xC8})},
      {"len 256", MarshalLength(256), B({0x82, 0x01, 0x00})},
      {"len 300", MarshalLength(300), B({0x82, 0x01, 0x2C})},
      {"int 0", MarshalInt32(0), B({0x00})},
      {"int 127", MarshalInt32(127), B({0x7F})},
      {"int 128", MarshalInt32(128), B({0x00, 0x80})},
      {"int 32768", MarshalInt32(32768), B({0x00, 0x80, 0x00})},
      {"int 8388608", MarshalInt32(8388608), B({0x00, 0x80, 0x00, 0x00})},
      {"int -1", MarshalInt32(-1), B({0xFF, 0xFF, 0xFF, 0xFF})},
      {"int -128", MarshalInt32(-128), B({0xFF, 0xFF, 0xFF, 0x80})},
  };
  for (const auto& c : cases) {
    // Must be an ASSERT: it leaves the test before the next line dereferences a result that holds
    // no value. The error text is streamed only when the check fails.
    ASSERT_TRUE(c.got.has_value()) << c.what << ": " << c.got.error().What();
    EXPECT_EQ(*c.got, c.want) << c.what;
  }
  // The two integers lie one step outside the 32-bit signed range, 2^31 and -2^31 - 1. The
  // parameter is 64 bits wide, so they reach the range check instead of being cut down at the
  // call.
  EXPECT_EQ(MarshalLength(-1).error().What(), "length must be greater than zero");
  EXPECT_EQ(MarshalInt32(2147483648).error().What(), "unable to marshal 2147483648");
  EXPECT_EQ(MarshalInt32(-2147483649).error().What(), "unable to marshal -2147483649");

  // Plain Bytes rather than Result, since these encoders have no way to report failure. A 64-bit
  // zero yields no content octets, which DecodeValue reads back as 0 (see "counter64 empty"
  // below). Floats are never shortened: 0.0f still takes four octets, and 1.0f is its IEEE bit
  // pattern 3F800000, high octet first.
  struct UCase {
    Bytes got, want;
  } ucases[] = {
      {MarshalUint32(0x7F), B({0x7F})},
      {MarshalUint32(0x80), B({0x00, 0x80})},
      {MarshalUint32(0x7FFFFF), B({0x7F, 0xFF, 0xFF})},
      {MarshalUint32(0x800000), B({0x00, 0x80, 0x00, 0x00})},
      {MarshalUint32(0x80000000), B({0x80, 0x00, 0x00, 0x00})},
      {MarshalUint64(0), B({})},
      {MarshalUint64(0x1234), B({0x12, 0x34})},
      {MarshalUint64(uint64_t{1} << 63), B({0x80, 0, 0, 0, 0, 0, 0, 0})},
      {MarshalFloat32(1.0f), B({0x3F, 0x80, 0x00, 0x00})},
      {MarshalFloat32(0.0f), B({0, 0, 0, 0})},
      {MarshalFloat64(2.5), B({0x40, 0x04, 0, 0, 0, 0, 0, 0})},
  };
  for (const auto& c : ucases) EXPECT_EQ(c.got, c.want);
}

TEST(Encoders, ObjectIdentifiers) {
  // The first two arcs share one octet, 40 * 1 + 3 = 43 = 0x2B; each later arc here is below 128
  // and takes one octet of its own.
  const Bytes sys_name = B({0x2B, 0x06, 0x01, 0x02, 0x01, 0x01, 0x05, 0x00});
  // One leading dot and one trailing dot are both tolerated and leave the octets unchanged. An
  // empty part in the middle is an error, as the "1..3" row below shows.
  for (const char* text : {"1.3.6.1.2.1.1.5.0", ".1.3.6.1.2.1.1.5.0", "1.3.6.1.2.1.1.5.0."}) {
    auto got = MarshalOID(text);
    ASSERT_TRUE(got) << text << ": " << got.error().What();
    EXPECT_EQ(*got, sys_name) << text;
  }
  EXPECT_EQ(*MarshalOID("1.3.6.1.2.1.1.1.0"), B({0x2B, 6, 1, 2, 1, 1, 1, 0}));
  // Arcs are written in groups of seven bits, with the top bit set on all but the last octet: 200
  // = 1 * 128 + 72 gives 81 48.
  EXPECT_EQ(*MarshalOID("1.3.200"), B({0x2B, 0x81, 0x48}));
  EXPECT_EQ(*MarshalOID("1.3.2147483647"), B({0x2B, 0x87, 0xFF, 0xFF, 0xFF, 0x7F}));

  // The prefix tells which stage refused the text. "unable to parse" means a part is not a number;
  // "unable to marshal" means the numbers were read but do not form a valid identifier, so "-5"
  // fails in the second stage. In the last row 6 * 40 + 39 = 279 exceeds 255.
  struct Bad {
    const char* text;
    const char* want;
  } bad[] = {
      {"1.3.6.x", "unable to parse OID: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"", "unable to parse OID: strconv.Atoi: parsing \"\": invalid syntax"},
      {"1..3", "unable to parse OID: strconv.Atoi: parsing \"\": invalid syntax"},
      {"7.1", "unable to marshal OID: invalid object identifier"},
      {"1.40", "unable to marshal OID: invalid object identifier"},
      {"1", "unable to marshal OID: invalid object identifier"},
      {"1.3.-5", "unable to marshal OID: invalid object identifier"},
      {"6.39", "unable to marshal OID: invalid object identifier"},  // 279 has no one-octet form
  };
  for (const auto& c : bad) {
    auto got = MarshalOID(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_EQ(got.error().What(), c.want) << c.text;
  }
}

// ParseInt extends the sign of the first octet, so FF is -1 while 00 FF is 255, and it refuses
// nine octets even when the leading ones are zero. ParseUint accepts a ninth octet only as a
// leading 00, which a 64-bit number with its top bit set needs to stay positive.
TEST(Decoders, NumbersAndObjectIdentifiers) {
  EXPECT_EQ(*ParseInt(B({0xFF})), -1);
  EXPECT_EQ(*ParseInt(B({0x00, 0xFF})), 255);
  EXPECT_EQ(*ParseInt(B({})), 0);
  EXPECT_EQ(*ParseInt(B({0x80, 0, 0, 0, 0, 0, 0, 0})), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseInt(B({0, 0, 0, 0, 0, 0, 0, 0, 1})).error().What(), "integer too large");
  EXPECT_EQ(*ParseUint(B({0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})),
            std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint(B({0x01, 0, 0, 0, 0, 0, 0, 0, 0})).error().What(), "integer too large");
  EXPECT_EQ(ParseUint(B({0, 0, 0, 0, 0, 0, 0, 0, 0, 0})).error().What(), "integer too large");

  struct Case {
    // Content octets only, without identifier and length. In the third row 8F FF FF FF 7F carries
    // 4 + 28 one bits, which is 4294967295, while a group of six octets is refused. The last row
    // ends on an octet whose top bit promises another one.
    Bytes content;
    std::string want;  // OID text, or the error
  } cases[] = {
      {B({0x2B, 0x06, 0x01}), ".1.3.6.1"},
      {B({}), ".0"},
      {B({0x2B, 0x8F, 0xFF, 0xFF, 0xFF, 0x7F}), ".1.3.4294967295"},
      {B({0x2B, 0x81, 0x80, 0x80, 0x80, 0x80, 0x00}),
       "Structural Error: base 128 integer too large"},
      {B({0x2B, 0x86}), "Syntax Error: truncated base 128 integer"},
  };
  for (const auto& c : cases) {
    auto arcs = ParseObjectIdentifier(c.content);
    EXPECT_EQ(arcs ? OidToString(*arcs) : arcs.error().What(), c.want);
  }
  // An empty arc list gives empty text, unlike empty content above, which ParseObjectIdentifier
  // turns into the single arc 0.
  EXPECT_EQ(OidToString(std::vector<int64_t>{}), "");
}

// The expected length counts the header too: 04 81 C8 gives 3 + 200 = 203 although the buffer
// holds three octets. Callers must therefore compare it with the buffer size before touching the
// content.
TEST(Decoders, ParseLengthLeavesTruncationToTheCaller) {
  struct Case {
    Bytes buf;
    int64_t length, offset;
  } cases[] = {
      {B({0x04, 0x00}), 2, 2},          // an empty octet string at the end is complete
      {B({0x05, 0x00}), 2, 2},          // so is a null
      {B({0x02, 0x05}), 7, 2},          // but a two-octet field that promises more is not
      {B({0x05}), 2, 2},                // an identifier without its length octet
      {B({0x04, 0x81, 0xC8}), 203, 3},  // long form
      {B({0x04, 0x80}), 2, 2},          // indefinite form reads as length 0
      {B({0x04, 0x82, 0x01, 0x2C, 0}), 304, 4},
  };
  for (const auto& c : cases) {
    auto got = ParseLength(c.buf);
    ASSERT_TRUE(got) << ::testing::PrintToString(c.buf);
    EXPECT_EQ(got->length, c.length) << ::testing::PrintToString(c.buf);
    EXPECT_EQ(got->offset, c.offset) << ::testing::PrintToString(c.buf);
  }
  // In order: no octets at all, a long form without its length octet, one with two of its four,
  // one with nine length octets, and a length of 2^63 - 1, which would overflow once the ten
  // header octets are added.
  for (Bytes bad :
       {B({}), B({0x04, 0x81}), B({0x04, 0x84, 1, 2}), B({0x04, 0x89, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
        B({0x04, 0x88, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})}) {
    EXPECT_FALSE(ParseLength(bad)) << ::testing::PrintToString(bad);
  }
}

TEST(Decoders, ParseRawField) {
  struct Case {
    Bytes buf;
    // Compared as a variant, so the kind must match as well as the content: an empty octet string
    // is an empty text, while an empty address is no value at all.
    RawValue value;
    // Octets the field takes up, not the size of the buffer. The OID row ends with a stray AA that
    // must not be counted or read.
    int64_t length;
  } ok[] = {
      {B({0x04, 0x03, 0x41, 0x42, 0x43}), std::string("ABC"), 5},
      {B({0x02, 0x01, 0xFF}), int64_t{-1}, 3},
      {B({0x06, 0x03, 0x2B, 0x06, 0x01, 0xAA}), std::vector<int64_t>{1, 3, 6, 1}, 5},
      {B({0x40, 0x04, 10, 0, 0, 1}), std::string("10.0.0.1"), 6},
      {B({0x40, 0x00}), std::monostate{}, 2},
      {B({0x43, 0x02, 0x01, 0x00}), uint64_t{256}, 4},
      {B({0x04, 0x00}), std::string(), 2},
  };
  for (const auto& c : ok) {
    auto got = ParseRawField(c.buf);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->value, c.value);
    EXPECT_EQ(got->length, c.length);
  }
  // In "(7 vs 2)" the first number is the length the field claims, header included, and the second
  // is what the buffer holds. The nine-octet INTEGER is complete, so it passes that check and
  // fails only in ParseInt.
  struct Bad {
    Bytes buf;
    const char* want;
  } bad[] = {
      {B({}), "empty data passed to parseRawField"},
      {B({0x41, 0x01, 0x05}), "unknown field type: 41"},
      {B({0x02, 0x05}), "not enough data for Integer (7 vs 2): 0205"},
      {B({0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "Unable to parse raw INTEGER: 0209010203040506070809 err: integer too large"},
      {B({0x04, 0x05, 0x41}), "not enough data for OctetString (7 vs 3): 040541"},
      {B({0x06, 0x04, 0x2B}), "not enough data for OID (6 vs 3): 06042b"},
      {B({0x40}), "not enough data for ipv4 address: 40"},
      {B({0x40, 0x04, 1, 2}), "not enough data for ipv4 address: 40040102"},
      {B({0x40, 0x05, 1, 2, 3, 4, 5}), "got ipaddress len 5, expected 4"},
      {B({0x43, 0x03, 1}), "not enough data for TimeTicks (5 vs 3): 430301"},
      {B({0x43, 0x0A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), "Error in parseUint: integer too large"},
  };
  for (const auto& c : bad) {
    auto got = ParseRawField(c.buf);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().What(), c.want);
  }
}

// Keeps each line as its own string. The view passed to Print may point into the temporary that
// Printf formats, so storing views would leave them dangling.
struct Lines : Logger {
  void Print(std::string_view line) override { lines.emplace_back(line); }
  std::vector<std::string> lines;
};

TEST(DecodeValue, ValuesByType) {
  const Bytes two_and_a_half = MarshalFloat64(2.5);
  // The Opaque length 0x0B is 11: three octets of inner header (9F 79 08) plus the eight of the
  // double. The number comes from MarshalFloat64, so this row also checks that encoder and decoder
  // agree.
  Bytes opaque_double = B({0x44, 0x0B, 0x9F, 0x79, 0x08});
  opaque_double.insert(opaque_double.end(), two_and_a_half.begin(), two_and_a_half.end());
  struct Case {
    const char* what;
    Bytes buf;
    // UnknownType without a value is still a successful decode. It is expected for types that are
    // not implemented and for a Counter64 too large for 64 bits, whereas an INTEGER that is too
    // long is an error (see Failures).
    Asn1BER type;
    // The kind is part of the comparison: counters and gauges of 32 bits arrive as Uint, TimeTicks
    // as uint32_t, Counter64 as uint64_t. Hence 01 00 00 00 05 becomes 5 as TimeTicks, while a
    // five-octet Counter32 keeps its upper bits.
    Value value;
  } cases[] = {
      {"integer", B({0x02, 0x02, 0xFF, 0x00}), Asn1BER::Integer, Int{-256}},
      {"octets", B({0x04, 0x02, 0x41, 0x42, 0x30}), Asn1BER::OctetString, Bytes{0x41, 0x42}},
      {"null", B({0x05, 0x00}), Asn1BER::Null, {}},
      {"oid", B({0x06, 0x03, 0x2B, 0x06, 0x01}), Asn1BER::ObjectIdentifier,
       std::string(".1.3.6.1")},
      {"ipv4", B({0x40, 0x04, 0x0A, 0x00, 0x00, 0x01}), Asn1BER::IPAddress,
       std::string("10.0.0.1")},
      {"ipv6", B({0x40, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       Asn1BER::IPAddress, std::string("2001:db8::1")},
      {"ipv4-mapped", B({0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1}),
       Asn1BER::IPAddress, std::string("192.0.2.1")},
      // Only the mapped form is written as IPv4: the compatible form (all zeros) and a prefix
      // with one octet off stay IPv6.
      {"ipv4-compatible", B({0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 1}),
       Asn1BER::IPAddress, std::string("::c000:201")},
      {"near-mapped", B({0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01, 0xFF, 0xFF, 192, 0, 2, 1}),
       Asn1BER::IPAddress, std::string("::1:ffff:c000:201")},
      {"ipv6 unspecified", B({0x40, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       Asn1BER::IPAddress, std::string("::")},
      // One zero group is not shortened; of two equal runs the first is.
      {"ipv6 single zero group",
       B({0x40, 0x10, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}),
       Asn1BER::IPAddress, std::string("2001:db8:0:1:1:1:1:1")},
      {"ipv6 two equal runs", B({0x40, 0x10, 0, 1, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 1}),
       Asn1BER::IPAddress, std::string("1::1:1:0:0:1")},
      {"ipv6 longer run later",
       B({0x40, 0x10, 0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xAB, 0xCD}),
       Asn1BER::IPAddress, std::string("2001:0:0:1::abcd")},
      {"empty ip", B({0x40, 0x00}), Asn1BER::IPAddress, {}},
      {"counter32 of five octets", B({0x41, 0x05, 0x01, 0, 0, 0, 0}), Asn1BER::Counter32,
       Uint{0x100000000}},
      {"gauge32", B({0x42, 0x01, 0x07}), Asn1BER::Gauge32, Uint{7}},
      {"timeticks keeps low 32 bits", B({0x43, 0x05, 0x01, 0, 0, 0, 5}), Asn1BER::TimeTicks,
       uint32_t{5}},
      {"counter64 max", B({0x46, 0x09, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       Asn1BER::Counter64, uint64_t{0xFFFFFFFFFFFFFFFF}},
      {"counter64 too long", B({0x46, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}), Asn1BER::UnknownType, {}},
      {"counter64 empty", B({0x46, 0x00}), Asn1BER::Counter64, uint64_t{0}},
      {"opaque float", B({0x44, 0x07, 0x9F, 0x78, 0x04, 0x3F, 0x80, 0x00, 0x00}),
       Asn1BER::OpaqueFloat, 1.0f},
      {"opaque double", opaque_double, Asn1BER::OpaqueDouble, 2.5},
      {"nosuchobject", B({0x80, 0x00}), Asn1BER::NoSuchObject, {}},
      {"endofmibview", B({0x82, 0x00}), Asn1BER::EndOfMibView, {}},
      {"boolean", B({0x01, 0x01, 0xFF}), Asn1BER::UnknownType, {}},
      {"bitstring", B({0x03, 0x01, 0x00}), Asn1BER::UnknownType, {}},
      {"uinteger32", B({0x47, 0x01, 0x01}), Asn1BER::UnknownType, {}},
  };
  for (const auto& c : cases) {
    auto got = DecodeValue(c.buf, nullptr);
    ASSERT_TRUE(got) << c.what << ": " << got.error().What();
    EXPECT_EQ(got->type, c.type) << c.what;
    EXPECT_EQ(got->value, c.value) << c.what;
  }
}

// Truncation texts give the octets present and the length claimed: 04 05 41 42 has 4 but needs 2 +
// 5 = 7. A lone identifier counts as length 2, as ParseLength reports it. An empty Opaque fails
// with the text of an empty buffer, because its content is decoded as a value in its own right.
TEST(DecodeValue, Failures) {
  struct Case {
    const char* what;
    Bytes buf;
    std::string want;
  } cases[] = {
      {"empty", B({}), "err: zero byte buffer"},
      {"lone extension octet", B({0x9F}), "bytes: 9f err: truncated (data 1 length 2)"},
      {"short octet string", B({0x04, 0x05, 0x41, 0x42}),
       "bytes: 04 05 41 42 err: truncated (data 4 length 7)"},
      // Two octets at the end of a buffer are no integer 0: their length octet asks for more.
      {"integer cut after its length", B({0x02, 0x05}),
       "bytes: 02 05 err: truncated (data 2 length 7)"},
      {"integer too long", B({0x02, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}),
       "bytes: 02 09 01 02 03 04 05 06 07 08 09 err: integer too large"},
      {"counter64 cut after its length", B({0x46, 0x05}),
       "not enough data for Counter64 4605 (data 2 length 7)"},
      {"counter32 cut", B({0x41, 0x04, 1}),
       "not enough data for Counter32 410401 (data 3 length 6)"},
      {"gauge32 cut", B({0x42, 0x02}), "not enough data for Gauge32 4202 (data 2 length 4)"},
      {"timeticks cut", B({0x43, 0x03}), "not enough data for TimeTicks 4303 (data 2 length 5)"},
      {"opaque cut", B({0x44, 0x03, 0x9F}), "not enough data for Opaque 44039f (data 3 length 5)"},
      {"empty opaque", B({0x44, 0x00}), "err: zero byte buffer"},
      {"opaque in opaque", B({0x44, 0x04, 0x44, 0x02, 0x05, 0x00}), "Opaque nested in Opaque"},
      {"float of five octets", B({0x78, 0x05, 1, 2, 3, 4, 5}), "float too large"},
      {"double of nine octets", B({0x79, 0x09, 1, 2, 3, 4, 5, 6, 7, 8, 9}), "float too large"},
      {"float of three octets", B({0x78, 0x03, 1, 2, 3}), "float too short: 3 octets, expected 4"},
      {"ip of five octets", B({0x40, 0x05, 1, 2, 3, 4, 5}),
       "got ipaddress len 5, expected 4 or 16"},
      {"ipv4 cut", B({0x40, 0x04, 1, 2, 3}), "not enough data for ipv4 address: 4004010203"},
      {"ipv6 cut", B({0x40, 0x10, 1, 2}), "not enough data for ipv6 address: 40100102"},
      {"lone ip identifier", B({0x40}), "not enough data for ipv4 address: 40"},
      {"bad oid value", B({0x06, 0x02, 0x2B, 0x86}),
       "Error parsing OID Value: Syntax Error: truncated base 128 integer"},
  };
  for (const auto& c : cases) {
    auto got = DecodeValue(c.buf, nullptr);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().What(), c.want) << c.what;
  }
}

// Checks the exact lines and their order. Counters are logged in hex and integers in decimal, and
// an empty address logs its type but no value. For the oversized Counter64 the log is where the
// reason shows, since the call itself succeeds.
TEST(DecodeValue, DebugLines) {
  struct Case {
    Bytes buf;
    std::vector<std::string> want;
  } cases[] = {
      {B({0x41, 0x01, 0x07}), {"decodeValue: type is Counter32", "decodeValue: value is 0x7"}},
      {B({0x46, 0x09, 1, 0, 0, 0, 0, 0, 0, 0, 0}),
       {"decodeValue: type is Counter64", "decodeValue: err is integer too large"}},
      {B({0x01, 0x01, 0x00}), {"decodeValue: type 1 isn't implemented"}},
      {B({0x40, 0x00}), {"decodeValue: type is IPAddress"}},
      {B({0x02, 0x01, 0x05}), {"decodeValue: type is Integer", "decodeValue: value is 5"}},
  };
  for (const auto& c : cases) {
    // A fresh receiver for each row, so lines from one decode cannot leak into the next
    // comparison.
    Lines log;
    ASSERT_TRUE(DecodeValue(c.buf, &log));
    EXPECT_EQ(log.lines, c.want);
  }
}

// Arcs compare as numbers, so 10 comes after 9 although it sorts first as text. Results are
// checked as exactly -1, 0 or 1, not merely by sign. The last row is decided at the tenth arc, 1
// against 2, and the larger final arc no longer matters.
TEST(Oids, CompareInArcOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {".1.3.6.1.2", ".1.3.6.1.2", 0},
      {".1.3.6.1.10", ".1.3.6.1.9", 1},
      {".1.3.6.1", ".1.3.6.1.0", -1},
      {"1.3.6", ".1.3.6", 0},
      {".1.3.6.1.2.1.2.2.1.1.2", ".1.3.6.1.2.1.2.2.1.2.1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareOids(c.a, c.b), c.want) << c.a << " " << c.b;
}

}  // namespace
}  // namespace mibwire
