/*
 * Checks the conversion of field bytes into typed values, partly through tables of input bytes,
 * field type, expected kind and expected text. Most checks go through Bytes and read the result
 * back with KindName, ToString or the std::get family, while IpAddrString and ReducedSizeRead are
 * also called directly. The fixture sets the process time zone before the first test, so a test
 * that changes the zone must put it back. Input vectors stay alive while a value is inspected,
 * since raw and address values only view them.
 */
#include "netflow/translate/convert.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

namespace netflow::translate {
namespace {

using ByteVec = std::vector<uint8_t>;

class ConvertTest : public testing::Test {
 protected:
  // Times show in local time; pin the zone so the texts are fixed.
  static void SetUpTestSuite() {
    // The 1 overwrites a TZ already in the environment; with 0 the machine's own setting would
    // stay in force.
    setenv("TZ", "UTC", 1);
    // Makes the C library reread TZ, since setenv by itself changes only the environment.
    tzset();
  }
};

// Runs one conversion per row. The integer rows include lengths below, at and above a type's
// width, where the number is extended, read whole or left raw: 80 00 00 00 00 as kInt64 is -2^39 =
// -549755813888, while nine bytes for kUint64 come back as raw bytes.
TEST_F(ConvertTest, BytesByType) {
  using T = FieldType;
  const struct {
    const char* name;
    ByteVec input;
    FieldType type;
    // The expected answer of KindName; the kind named bytes marks the fallback to raw bytes.
    const char* kind;
    // Not compared for kString rows, whose content is checked against the input instead.
    const char* text;
  } cases[] = {
      {"u8 first byte", {0x01, 0x02}, T::kUint8, "uint8", "1"},
      {"i8 negative", {0x80}, T::kInt8, "int8", "-128"},
      {"u16 one byte", {0x05}, T::kUint16, "uint16", "5"},
      {"u16 full", {0xff, 0xfe}, T::kUint16, "uint16", "65534"},
      {"u16 too wide", {1, 2, 3}, T::kUint16, "bytes", "[1 2 3]"},
      {"u32 three bytes", {0x01, 0x02, 0x03}, T::kUint32, "uint32", "66051"},
      {"u32 too wide", {1, 2, 3, 4, 5}, T::kUint32, "bytes", "[1 2 3 4 5]"},
      // Reduced-size counters of 5 to 7 bytes are valid and must convert.
      {"u64 five bytes", {0x01, 0, 0, 0, 0}, T::kUint64, "uint64", "4294967296"},
      {"u64 six bytes", {0, 0, 0, 0, 1, 0}, T::kUint64, "uint64", "256"},
      {"u64 seven bytes",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       T::kUint64,
       "uint64",
       "72057594037927935"},
      {"u64 eight bytes",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       T::kUint64,
       "uint64",
       "18446744073709551615"},
      {"u64 nine bytes", {0, 0, 0, 0, 0, 0, 0, 0, 1}, T::kUint64, "bytes", "[0 0 0 0 0 0 0 0 1]"},
      {"i16 one byte", {0xff}, T::kInt16, "int16", "-1"},
      {"i16 positive", {0x7f, 0xff}, T::kInt16, "int16", "32767"},
      {"i32 three bytes negative", {0xff, 0xff, 0xfe}, T::kInt32, "int32", "-2"},
      {"i32 three bytes positive", {0x01, 0x00, 0x00}, T::kInt32, "int32", "65536"},
      {"i64 four bytes", {0xff, 0xff, 0xff, 0xfe}, T::kInt64, "int64", "-2"},
      {"i64 five bytes", {0x80, 0, 0, 0, 0}, T::kInt64, "int64", "-549755813888"},
      {"i64 seven bytes positive", {0x00, 0, 0, 0, 0, 0, 9}, T::kInt64, "int64", "9"},
      {"i64 min", {0x80, 0, 0, 0, 0, 0, 0, 0}, T::kInt64, "int64", "-9223372036854775808"},
      {"f32", {0x3f, 0xc0, 0, 0}, T::kFloat32, "float32", "1.5"},
      {"f32 from 8 reads 4",
       {0x3f, 0xc0, 0, 0, 0xde, 0xad, 0xbe, 0xef},
       T::kFloat32,
       "float32",
       "1.5"},
      {"f32 short", {0x3f, 0xc0, 0}, T::kFloat32, "bytes", "[63 192 0]"},
      {"f64 widened single", {0x3f, 0xc0, 0, 0}, T::kFloat64, "float64", "1.5"},
      {"f64 double",
       {0x40, 0x09, 0x21, 0xfb, 0x54, 0x44, 0x2d, 0x18},
       T::kFloat64,
       "float64",
       "3.141592653589793"},
      {"f64 six bytes", {0, 0, 0, 0, 0, 0}, T::kFloat64, "bytes", "[0 0 0 0 0 0]"},
      // Floats print in the fewest digits that read back at their own width, in exponent form
      // from 1e+06 up and below 1e-04.
      {"f32 shortest at 32 bits", {0x3d, 0xcc, 0xcc, 0xcd}, T::kFloat32, "float32", "0.1"},
      {"f32 exponent form", {0x49, 0x96, 0xb4, 0x38}, T::kFloat32, "float32", "1.234567e+06"},
      {"f32 -Inf", {0xff, 0x80, 0, 0}, T::kFloat32, "float32", "-Inf"},
      {"f64 widened single keeps its double digits",
       {0x3d, 0xcc, 0xcc, 0xcd},
       T::kFloat64,
       "float64",
       "0.10000000149011612"},
      {"f64 100000", {0x40, 0xf8, 0x6a, 0, 0, 0, 0, 0}, T::kFloat64, "float64", "100000"},
      {"f64 1e+06", {0x41, 0x2e, 0x84, 0x80, 0, 0, 0, 0}, T::kFloat64, "float64", "1e+06"},
      {"f64 1e-05",
       {0x3e, 0xe4, 0xf8, 0xb5, 0x88, 0xe3, 0x68, 0xf1},
       T::kFloat64,
       "float64",
       "1e-05"},
      {"f64 NaN", {0x7f, 0xf8, 0, 0, 0, 0, 0, 0}, T::kFloat64, "float64", "NaN"},
      {"bool 1", {1}, T::kBoolean, "bool", "true"},
      {"bool 2", {2}, T::kBoolean, "bool", "false"},
      {"bool 0", {0}, T::kBoolean, "bool", "false"},
      {"mac", {0, 0x1b, 0x2c, 0x3d, 0x4e, 0x5f}, T::kMacAddress, "mac", "00:1b:2c:3d:4e:5f"},
      {"mac 8 bytes", {1, 2, 3, 4, 5, 6, 7, 8}, T::kMacAddress, "mac", "01:02:03:04:05:06:07:08"},
      {"mac short", {1, 2, 3, 4, 5}, T::kMacAddress, "bytes", "[1 2 3 4 5]"},
      {"string keeps zeros", {'a', 0, 'b'}, T::kString, "string", ""},
      {"ipv4", {192, 0, 2, 1}, T::kIpv4Address, "ip", "192.0.2.1"},
      {"ipv4 short", {10, 0, 0}, T::kIpv4Address, "bytes", "[10 0 0]"},
      {"ipv4 field of 16 bytes",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       T::kIpv4Address,
       "ip",
       "2001:db8::1"},
      {"ipv6",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
       T::kIpv6Address,
       "ip",
       "2001:db8::1"},
      {"ipv6 short", {0, 0, 0, 0}, T::kIpv6Address, "bytes", "[0 0 0 0]"},
      {"seconds unsigned",
       {0xff, 0xff, 0xff, 0xff},
       T::kDateTimeSeconds,
       "time",
       "2106-02-07 06:28:15 +0000 UTC"},
      {"millis signed",
       {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       T::kDateTimeMilliseconds,
       "time",
       "1969-12-31 23:59:59.999 +0000 UTC"},
      {"millis 1000",
       {0, 0, 0, 0, 0, 0, 0x03, 0xe8},
       T::kDateTimeMilliseconds,
       "time",
       "1970-01-01 00:00:01 +0000 UTC"},
      {"micros",
       {0, 0, 0, 0, 0, 0, 0, 1},
       T::kDateTimeMicroseconds,
       "time",
       "1970-01-01 00:00:00.000001 +0000 UTC"},
      {"nanos",
       {0, 0, 0, 0, 0, 0, 0, 5},
       T::kDateTimeNanoseconds,
       "time",
       "1970-01-01 00:00:00.000000005 +0000 UTC"},
      {"nanos at the lower end",
       {0x80, 0, 0, 0, 0, 0, 0, 0},
       T::kDateTimeNanoseconds,
       "time",
       "1677-09-21 00:12:43.145224192 +0000 UTC"},
      {"nanos at the upper end",
       {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       T::kDateTimeNanoseconds,
       "time",
       "2262-04-11 23:47:16.854775807 +0000 UTC"},
      {"millis out of range",
       {0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       T::kDateTimeMilliseconds,
       "bytes",
       "[127 255 255 255 255 255 255 255]"},
      {"millis short", {0, 0, 0, 1}, T::kDateTimeMilliseconds, "bytes", "[0 0 0 1]"},
      {"octet array", {1, 2}, T::kOctetArray, "bytes", "[1 2]"},
      {"unknown", {1, 2}, T::kUnknown, "bytes", "[1 2]"},
      {"beyond the types", {1, 2}, FieldType(21), "bytes", "[1 2]"},
      {"255", {9}, FieldType(255), "bytes", "[9]"},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, as one loop covers the whole table.
    SCOPED_TRACE(c.name);
    // The value may view c.input, which lives as long as the table does.
    Value v = Bytes(c.input, c.type);
    EXPECT_EQ(KindName(v), c.kind);
    // A string field can hold a zero byte, at which a const char* expectation would end, so the
    // row a, 0, b is compared with a std::string of the full three bytes.
    if (c.type == T::kString) {
      EXPECT_EQ(std::get<std::string>(v), std::string(c.input.begin(), c.input.end()));
    } else {
      EXPECT_EQ(ToString(v), c.text);
    }
  }
}

// Calls the formatter directly, so lengths 0 and 5 can be tried without a field type in the way.
// In the rows printed as IPv6, two bytes make one hex group: 0e f1 prints as ef1, and
// 2001:0:0:1:0:0:0:1 shortens its run of three zero groups, not the run of two.
TEST_F(ConvertTest, IpAddressText) {
  const struct {
    const char* name;
    ByteVec bytes;
    // A length that fits no address still has a text: five bytes print as a question mark and
    // their hex digits.
    const char* text;
  } cases[] = {
      {"unspecified", ByteVec(16, 0), "::"},
      {"loopback", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {"trailing run", {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {"no zero group", {0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8}, "1:2:3:4:5:6:7:8"},
      {"lower case, no leading zeros",
       {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xab, 0xcd, 0x0e, 0xf1},
       "fe80::abcd:ef1"},
      {"one zero group is not shortened",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1},
       "2001:db8:0:1:1:1:1:1"},
      {"the longest run is shortened",
       {0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1},
       "2001:0:0:1::1"},
      {"the first of equal runs is shortened",
       {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1},
       "2001:db8::1:0:0:1"},
      // Embedded IPv4 addresses print as hex groups, except in the IPv4-mapped form, which is an
      // IPv4 address.
      {"IPv4-compatible", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4}, "::102:304"},
      {"IPv4-compatible low", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, "::102"},
      {"IPv4-translated",
       {0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 1, 2, 3, 4},
       "::ffff:0:102:304"},
      {"NAT64 prefix",
       {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 192, 0, 2, 33},
       "64:ff9b::c000:221"},
      {"IPv4-mapped", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 1, 2, 3, 4}, "1.2.3.4"},
      {"IPv4", {192, 0, 2, 1}, "192.0.2.1"},
      {"no bytes", {}, "<nil>"},
      {"odd length", {1, 2, 3, 4, 5}, "?0102030405"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IpAddrString(c.bytes), c.text);
  }
}

// An empty string is a valid text, while the other type numbers tried here give a raw value with
// no bytes.
TEST_F(ConvertTest, EmptyFieldGivesEmptyTextOrEmptyRawBytes) {
  // Walks the type numbers as integers up to 21, which the table above lists as beyond the types,
  // so an unlisted number is covered as well.
  for (int t = 0; t <= 21; ++t) {
    SCOPED_TRACE(t);
    Value v = Bytes({}, FieldType(t));
    if (FieldType(t) == FieldType::kString) {
      EXPECT_EQ(std::get<std::string>(v), "");
    } else {
      // Must hold before the std::get below, which throws on a value of another kind; the assert
      // ends the test first.
      ASSERT_TRUE(std::holds_alternative<RawBytes>(v));
      EXPECT_TRUE(std::get<RawBytes>(v).bytes.empty());
    }
  }
}

// Pins who owns the bytes: the address values point into the input, while a string has storage of
// its own.
TEST_F(ConvertTest, AddressesAndRawBytesViewTheInputAndTextCopiesIt) {
  ByteVec input = {10, 1, 2, 3, 4, 5, 6, 7};
  auto mac = Bytes(input, FieldType::kMacAddress);
  auto ip = Bytes(std::span(input).first(4), FieldType::kIpv4Address);
  auto raw = Bytes(input, FieldType::kOctetArray);
  // Equal data pointers prove a view, where equal contents could also come from a copy.
  EXPECT_EQ(std::get<HardwareAddr>(mac).bytes.data(), input.data());
  EXPECT_EQ(std::get<IpAddr>(ip).bytes.data(), input.data());
  EXPECT_EQ(std::get<RawBytes>(raw).bytes.size(), input.size());
  auto text = Bytes(input, FieldType::kString);
  // Changed after the conversion: a string that viewed the input would now begin with the code of
  // z and no longer with 10.
  input[0] = 'z';
  EXPECT_EQ(std::get<std::string>(text)[0], 10);
}

// The number 7 fits several integer types, so the checks ask which alternative is held, not what
// number it is. std::get_if gives null for an alternative that is not held.
TEST_F(ConvertTest, KindsAreDistinctTypes) {
  ByteVec two = {0, 7};
  Value u16 = Bytes(two, FieldType::kUint16);
  EXPECT_NE(std::get_if<uint16_t>(&u16), nullptr);
  EXPECT_EQ(std::get_if<uint32_t>(&u16), nullptr);
  EXPECT_EQ(std::get_if<int16_t>(&u16), nullptr);
  ByteVec four = {192, 0, 2, 1};
  // An IP address, a hardware address and raw bytes can each be built from the same span, so only
  // their types keep them apart.
  Value ip = Bytes(four, FieldType::kIpv4Address);
  EXPECT_EQ(std::get_if<RawBytes>(&ip), nullptr);
  EXPECT_EQ(std::get_if<HardwareAddr>(&ip), nullptr);
  // The byte 192 would be -64 as an int8_t and false by the boolean rule, so a mix-up of kinds
  // would change its meaning.
  Value u8 = Bytes(std::span(four).first(1), FieldType::kUint8);
  EXPECT_EQ(std::get_if<int8_t>(&u8), nullptr);
  EXPECT_EQ(std::get_if<bool>(&u8), nullptr);
}

// Calls the reader without Bytes, which turns an error into raw bytes and drops its text.
TEST_F(ConvertTest, ReducedSizeReadErrors) {
  // Starts at 99 so that the later check for 0 shows the failed read wrote the target and did not
  // just leave it alone.
  uint16_t u16 = 99;
  // Three bytes are 24 bits, too many for a 16-bit target.
  auto st = ReducedSizeRead(ByteVec{1, 2, 3}, u16);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "Unable to read reduced size encoding: too many bits");
  EXPECT_EQ(u16, 0);

  int64_t i64 = 99;
  // An empty input passes the width check, 0 bits being under 64, and fails at the empty check
  // after it.
  st = ReducedSizeRead(ByteVec{}, i64);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().What(), "Unable to read reduced size encoding: size not implemented");
  EXPECT_EQ(i64, 0);

  // Every length from 1 byte to the target's width is accepted.
  for (size_t n = 1; n <= 8; ++n) {
    SCOPED_TRACE(n);
    // Set bits throughout show the two readings apart: two such bytes are 65535 unsigned and -1
    // signed.
    ByteVec ones(n, 0xff);
    uint64_t u = 0;
    ASSERT_TRUE(ReducedSizeRead(ones, u));
    // Shifting a 64-bit one by 64 is undefined, so n of 8 has its own expected value; n of 5 gives
    // 2^40 - 1.
    EXPECT_EQ(u, n == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * n)) - 1);
    int64_t s = 0;
    ASSERT_TRUE(ReducedSizeRead(ones, s));
    EXPECT_EQ(s, -1);
  }
  int32_t i32 = 0;
  // Only the top bit of the 24 is set, which means -2^23 = -8388608; without sign extension it
  // would read as +8388608.
  ASSERT_TRUE(ReducedSizeRead(ByteVec{0x80, 0, 0}, i32));
  EXPECT_EQ(i32, -8388608);
}

// Changes the zone for the whole process, so the last two calls restore what the fixture sets only
// once for the suite.
TEST_F(ConvertTest, TimeTextShowsLocalZone) {
  setenv("TZ", "EST5EDT", 1);
  tzset();
  // Zero seconds is midnight UTC on 1 January 1970, which is 19:00 on the day before in a zone
  // five hours behind.
  ByteVec secs = {0, 0, 0, 0};
  // An EXPECT and not an ASSERT, so a mismatch still reaches the lines that restore the zone.
  EXPECT_EQ(ToString(Bytes(secs, FieldType::kDateTimeSeconds)), "1969-12-31 19:00:00 -0500 EST");
  setenv("TZ", "UTC", 1);
  tzset();
}

}  // namespace
}  // namespace netflow::translate
