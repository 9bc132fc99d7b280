/*
 * Checks the parsers that turn SNMP index suffixes and value texts into row indexes, IP addresses,
 * netmasks, route targets, names and a firmware verdict. Nearly every test walks a local table of
 * inputs and expected results, and no state passes between tests. The parsers refuse input in
 * three ways, and the tables follow them: a result with an exact error text, an empty optional, or
 * an empty string. The error texts are compared whole, so rewording a message in a parser breaks a
 * row here.
 */
#include <gtest/gtest.h>

#include "pkg/client/snmp/metadata/metadata.h"

namespace client::snmp::metadata {
namespace {

// The index is what follows the column OID and its dot. The result name starts with a dot and the
// column does not, so ".1.3.6.1.2.1.2.2.1.2.5" less "1.3.6.1.2.1.2.2.1.2" leaves "5". An index may
// have several parts, as "0.12.1" shows.
TEST(ParsersTest, OidIndexFromResultName) {
  struct Case {
    std::string name, column, want;  // want empty: an error
  } cases[] = {
      {".1.3.6.1.2.1.2.2.1.2.5", "1.3.6.1.2.1.2.2.1.2", "5"},
      {".1.0.8802.1.1.2.1.4.1.1.7.0.12.1", "1.0.8802.1.1.2.1.4.1.1.7", "0.12.1"},
      {".1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2", ""},    // nothing after the column
      {".1.3.6.1.2.1.2.2.1.3.5", "1.3.6.1.2.1.2.2.1.2", ""},  // another column
      // the column's text twice in the row OID
      {".1.3.6.1.2.1.2.2.1.2.1.3.6.1.2.1.2.2.1.2", "1.3.6.1.2.1.2.2.1.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseOIDIndexFromResultName(c.name, c.column);
    // An empty want marks a failing row, so this table cannot describe a successful empty index.
    // The message must quote both inputs as passed, leading dot included.
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(),
                "invalid OID Index from result " + c.name + " for oidVal " + c.column);
    } else {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    }
  }
}

// The ipAdEnt columns index by four bare octets, while the ipAddress columns put an address type
// and a byte count first. "1.4.10.0.0.1" is type 1, length 4, then 10.0.0.1. Types 3 and 4 add
// four zone bytes, which the length counts (8 and 20) and the result drops. In the IPv6 rows each
// pair of numbers makes one group, so 254.128 is fe80, and an IPv4-mapped address comes back in
// dotted form.
TEST(ParsersTest, AddressesFromIndexes) {
  struct Case {
    const char* column;
    const char* index;
    // An empty optional is the whole refusal here; this parser gives no reason for it.
    std::optional<std::string> want;
  } cases[] = {
      {"ipAdEntIfIndex", "10.9.8.7", "10.9.8.7"},
      {"ipAdEntNetMask", "10.9.8", std::nullopt},
      {"ipAddressIfIndex", "1.4.10.0.0.1", "10.0.0.1"},
      {"ipAddressPrefix", "3.8.10.0.0.2.0.0.0.7", "10.0.0.2"},  // IPv4 with zone
      {"ipAddressIfIndex", "2.16.254.128.0.0.0.0.0.0.2.27.33.255.254.10.11.12",
       "fe80::21b:21ff:fe0a:b0c"},
      {"ipAddressIfIndex", "4.20.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1.0.0.0.3", "2001:db8::1"},
      {"ipAddressIfIndex", "2.16.0.0.0.0.0.0.0.0.0.0.255.255.192.0.2.1", "192.0.2.1"},
      {"ipAddressIfIndex", "16.4.10.0.0.1", std::nullopt},  // unknown type
      {"ipAddressIfIndex", "1.16.10.0.0.1", std::nullopt},  // length not that of the type
      {"ipAddressIfIndex", "1.4.10.0.0", std::nullopt},     // too few bytes
      {"ipAddressIfIndex", "1.4.10.0.0.256", std::nullopt},
      {"ipAddressIfIndex", "1.0", std::nullopt},
      {"ipAddressIfIndex", "1", std::nullopt},
      {"ipAddressIfIndex", "x.4.10.0.0.1", std::nullopt},
      {"ifDescr", "1.4.10.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " " + c.index);
    EXPECT_EQ(parseIPFromOIDIndex(c.column, c.index), c.want);
  }
  // This parser takes the sixteen bytes alone, without type or length: 32.1 gives 2001 and 13.184
  // gives db8. Fifteen bytes, a number above 255 and a part that is not decimal are each refused.
  EXPECT_EQ(parseIPv6FromOIDIndex("32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.1"), "2001:db8::1");
  EXPECT_EQ(parseIPv6FromOIDIndex("32.1.13.184.0.0.0.0.0.0.0.0.0.0.0"), std::nullopt);
  EXPECT_EQ(parseIPv6FromOIDIndex("32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.300"), std::nullopt);
  EXPECT_EQ(parseIPv6FromOIDIndex("32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.zz"), std::nullopt);
}

TEST(ParsersTest, IfIndexAndNetmaskFromPrefixPointer) {
  struct Case {
    const char* column;
    const char* value;
    std::string ifIndex;
    // A prefix length too large for its type (33 for IPv4, 129 for IPv6) is no error: the index
    // still comes back, without a mask. Length 0 is valid and gives 0.0.0.0.
    std::optional<std::string> mask;
    // When set, the call must fail with this very text, and ifIndex and mask of the row are not
    // looked at.
    std::string error;
  } cases[] = {
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.1.4.10.9.8.0.24", "3", "255.255.255.0", ""},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.2.16.32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.0.64",
       "3", "ffff:ffff:ffff:ffff::", ""},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.1.4.10.9.8.0.33", "3", std::nullopt, ""},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.1.4.10.9.8.0.0", "3", "0.0.0.0", ""},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.2.16.0.129", "3", std::nullopt, ""},
      {"ifDescr", ".1.3.6.1.2.1.4.32.1.5.3.1.4.10.9.8.0.24", "", std::nullopt,
       "invalid oidName ifDescr"},
      {"ipAddressPrefix", ".0.0", "", std::nullopt,
       "invalid result .0.0 for oidName ipAddressPrefix"},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.1", "", std::nullopt,
       "insufficient OID suffix parts in .1.3.6.1.2.1.4.32.1.5.3.1 for oidName ipAddressPrefix"},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.1.x", "", std::nullopt,
       "invalid prefix length string value from ipAddressPrefix, value "
       ".1.3.6.1.2.1.4.32.1.5.3.1.x"},
      {"ipAddressPrefix", ".1.3.6.1.2.1.4.32.1.5.3.9.4.1.2.3.4.8", "", std::nullopt,
       "unknown ipAddressType 9 in .1.3.6.1.2.1.4.32.1.5.3.9.4.1.2.3.4.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto got = parseIfIndexAndNetmaskFromOIDIndex(c.column, c.value);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->ifIndex, c.ifIndex);
    EXPECT_EQ(got->netmask, c.mask);
  }
}

// An ASN written high.low becomes high * 65536 + low, so 1.2 is 65538. A plain ASN and a dotted
// IPv4 address pass through unchanged. With two colons, as in "1.2:3:4", only the ASN is returned.
TEST(ParsersTest, RouteTargetsNamesAndParents) {
  struct Case {
    const char* in;
    std::string want, error;
  } rts[] = {
      {"1.2:100", "65538:100", ""},
      {"65000:100", "65000:100", ""},
      {"10.0.0.1:5", "10.0.0.1:5", ""},
      {"1.2", "65538", ""},
      {"1.2:3:4", "65538", ""},
      {"a.2:100", "",
       "failed to parse extended community ASN from a.2:100: failed to parse high-order ASdot "
       "ASN a.2: strconv.Atoi: parsing \"a\": invalid syntax"},
  };
  for (const auto& c : rts) {
    SCOPED_TRACE(c.in);
    auto got = expandASDotNotationRouteTarget(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().What();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().What(), c.error);
    }
  }
  EXPECT_EQ(parseStringIndexEncoding("98.108.117.101").value(), "blue");
  // 354 is 256 + 98, and 98 is "b".
  EXPECT_EQ(parseStringIndexEncoding("354").value(), "b");  // low 8 bits
  EXPECT_FALSE(parseStringIndexEncoding("98..101"));
  EXPECT_FALSE(parseStringIndexEncoding(""));
  EXPECT_EQ(parseStringIndexEncoding("9x").error().What(),
            "strconv.ParseInt: parsing \"9x\": invalid syntax");
  EXPECT_EQ(parentInterfaceDescriptionFromDescription("xe-0/0/1.100"), "xe-0/0/1");
  // The cut is at the first dot, and a description without a dot has no parent, which is the empty
  // string.
  EXPECT_EQ(parentInterfaceDescriptionFromDescription("a.b.c"), "a");
  EXPECT_EQ(parentInterfaceDescriptionFromDescription("xe-0/0/1"), "");
}

// The first two of the eight bytes select the layout. Type 0 is a two-byte ASN and a four-byte
// number: fd e8 is 65000 and 00 00 00 64 is 100. Type 1 is an IPv4 address and a two-byte number,
// and type 2 a four-byte ASN written high.low. Another type or a wrong length gives an empty text.
TEST(ParsersTest, NokiaRouteDistinguisherText) {
  struct Case {
    std::vector<uint8_t> rd;
    const char* want;
  } cases[] = {
      {{0x00, 0x00, 0xfd, 0xe8, 0x00, 0x00, 0x00, 0x64}, "65000:100"},
      {{0x00, 0x00, 0xfd, 0xe8, 0xff, 0xff, 0xff, 0xff}, "65000:4294967295"},
      {{0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x05}, "10.0.0.1:5"},
      {{0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x07}, "1.2:7"},
      {{0x00, 0x03, 0x00, 0x01, 0x00, 0x02, 0x00, 0x07}, ""},
      {{0x00, 0x00, 0xfd, 0xe8, 0x00, 0x00, 0x64}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NokiaRDText(c.rd), c.want);
}

// The fix applies to old versions: 3.30 and 4.9 need it, 5.170 and 8.180 do not. A text without a
// recognised vendor or version gives false.
TEST(ParsersTest, HuaweiVersions) {
  struct Case {
    const char* sysDescr;
    bool want;
  } cases[] = {
      {"Huawei Versatile Routing Platform Software VRP (R) software, Version 3.30 (S5700)", true},
      {"Huawei Versatile Routing Platform Software VRP (R) software, Version 5.170 (NE40E)", false},
      {"Huawei Versatile Routing Platform Software VRP (R) software, Version 8.180 (NE8000)",
       false},
      {"huawei VRP Version 3.30", false},             // "Huawei" as written
      {"Huawei VRP software", false},                 // no version
      {"Cisco IOS Version 3.30", false},              // not Huawei
      {"Huawei VRP Version 4.9, Version 8.1", true},  // the first match counts
  };
  for (const auto& c : cases) EXPECT_EQ(isHuawei16BitFixRequired(c.sysDescr), c.want) << c.sysDescr;
}

}  // namespace
}  // namespace client::snmp::metadata
