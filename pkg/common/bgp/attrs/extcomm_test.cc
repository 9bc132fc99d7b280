/*
 * Runs tables of texts through ParseASN and GetRouteDistVal and compares either the number or the
 * full error message. Because messages are matched exactly, these tables also fix the wording and
 * the order in which the parsers wrap each other's errors. A change to either shows up here.
 */
#include "pkg/common/bgp/attrs/extcomm.h"

#include <gtest/gtest.h>

#include <string>

namespace common::bgp::attrs {
namespace {

// Covers plain, dotted and "L" forms, the top of the 32-bit range (4294967295 passes, one more
// fails), and each place where parsing can stop: the high part, the low part or the final plain
// number.
TEST(ParseASNTest, Notations) {
  struct Case {
    std::string text;
    uint64_t want;
    std::string error;
  } cases[] = {
      {"65000", 65000, ""},
      {"1.10", 65546, ""},
      {"65000L", 65000, ""},
      {"4294967295", 4294967295u, ""},
      {"0.0", 0, ""},
      {"4294967296", 0,
       "failed to parse ASplain ASN 4294967296: strconv.ParseUint: parsing \"4294967296\": value "
       "out of range"},
      {"a.1", 0,
       "failed to parse high-order ASdot ASN a.1: strconv.Atoi: parsing \"a\": invalid syntax"},
      {"1.b", 0,
       "failed to parse low-order ASdot ASN 1.b: strconv.Atoi: parsing \"b\": invalid syntax"},
      {"1.2.3", 0,
       "failed to parse ASplain ASN 1.2.3: strconv.ParseUint: parsing \"1.2.3\": invalid syntax"},
      // The dotted parts are not range-checked: 65536.0 is 2^32, beyond 32 bits.
      {"65536.0", 0,
       "failed to parse ASplain ASN 4294967296: strconv.ParseUint: parsing \"4294967296\": value "
       "out of range"},
      {"", 0, "failed to parse ASplain ASN : strconv.ParseUint: parsing \"\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = ParseASN(c.text);
    // A row without an error text expects a value. ASSERT_TRUE leaves the test on failure, so the
    // dereference below is reached only with a result.
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

// Expected values are in hex so the fields can be read off: 65000 is 0xFDE8, 4200000000 is
// 0xFA56EA00 and 70000 is 0x11170. The same 70000 is accepted behind a type 0 AS and refused
// behind types 1 and 2.
TEST(GetRouteDistValTest, Types) {
  struct Case {
    std::string text;
    uint64_t want;
    std::string error;
  } cases[] = {
      {"65000:100", 0x0000FDE800000064, ""},      // type 0, AS 65000, 100
      {"192.0.2.1:100", 0x0001C00002010064, ""},  // type 1
      {"4200000000:5", 0x0002FA56EA000005, ""},   // type 2
      {"65000L:5", 0x00020000FDE80005, ""},       // "L" forces type 2
      {"1.10:7", 0x00020001000A0007, ""},         // type 2, AS 65546
      {"65000:70000", 0x0000FDE800011170, ""},    // type 0 takes 32 bits
      {"4200000000:70000", 0, "malformed route-distinguisher local admin value: 4200000000:70000"},
      {"192.0.2.1:70000", 0, "malformed route-distinguisher local admin value: 192.0.2.1:70000"},
      {"1:2:3:4", 0, "malformed route-distinguisher: 1:2:3:4"},
      {"65000", 0, "malformed route-distinguisher: 65000"},
      {"65000:x", 0, "strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"x:1", 0,
       "failed to parse route-distinguisher ASN from x:1: failed to parse ASplain ASN x: "
       "strconv.ParseUint: parsing \"x\": invalid syntax"},
  };
  for (const Case& c : cases) {
    auto got = GetRouteDistVal(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.text << ": " << got.error().What();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // For x:1 the message holds three layers: the distinguisher, the AS number and the integer
      // parser. For 65000:x the parser's error is passed on unwrapped.
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
}

}  // namespace
}  // namespace common::bgp::attrs
