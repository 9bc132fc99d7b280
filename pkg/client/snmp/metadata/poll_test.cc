// Whole polls against an agent in the test: a table of rows per community, answered through the
// engine's own encoding, so the walks, the row rules, the branches and the session's community
// changes run as they do against a device.
#include "pkg/client/snmp/metadata/fake_agent.h"

#include <gtest/gtest.h>

namespace client::snmp::metadata {
namespace {

using namespace fake;

// An absent ExtraInfo becomes an empty map, so an interface without extras can be compared like
// the others and a mismatch fails as a normal expectation instead of throwing. The map is returned
// by value, so a reference taken with at() must be used within the same expression.
std::map<std::string, std::string> Extra(const api::InterfaceData& i) {
  return i.ExtraInfo.value_or(std::map<std::string, std::string>{});
}

// The two column prefixes end in a dot so that a row's index can be appended, while kSysDescr is
// already a full instance ending in 0. They are char arrays, so one operand must be wrapped in
// std::string before + can join an index to them.
constexpr char kDescr[] = "1.3.6.1.2.1.2.2.1.2.";
constexpr char kAlias[] = "1.3.6.1.2.1.31.1.1.1.18.";
constexpr char kSysDescr[] = "1.3.6.1.2.1.1.1.0";

// ---- the standard walk ----

std::vector<SnmpPDU> StandardDevice() {
  // An IPv6 address inside an OID is sixteen decimal parts, one per byte: 0x20 is 32, 0x01 is 1,
  // 0x0d is 13 and 0xb8 is 184.
  const std::string v6 = "32.1.13.184.0.0.0.0.0.0.0.0.0.0.0.7";  // 2001:db8::7
  // A name used as an index is its length followed by its character codes: 4, then b=98, l=108,
  // u=117, e=101. The length shows where the name ends when more index parts follow, as in the row
  // ending in .7 for the interface.
  const std::string blue = "4.98.108.117.101";
  // Good and bad rows are mixed on purpose: each bad row must cost a warning at most and leave the
  // rows around it in force. The expectations in StandardTables depend on the indexes, values and
  // number of rows here, so a change to a row usually needs a change there too.
  return {
      S(kSysDescr, "Generic Router 1.0"),
      S(std::string(kDescr) + "1", "lo"),
      S(std::string(kDescr) + "5", "ge-0/0/5"),
      S(std::string(kDescr) + "7", "ge-0/0/7"),
      S(std::string(kDescr) + "10", "xe-0/0/1"),
      S(std::string(kDescr) + "11", "xe-0/0/1.100"),
      S(std::string(kDescr) + "12", "ge-0/0/12"),
      S(std::string(kDescr) + "4294967295", "odd"),
      S(std::string(kAlias) + "5", "core5"),
      S(std::string(kAlias) + "7", "seven"),
      S(std::string(kAlias) + "10", "uplink"),
      S(std::string(kAlias) + "11", ""),
      S(std::string(kAlias) + "12", "edge"),
      G("1.3.6.1.2.1.31.1.1.1.15.5", 1000),
      G("1.3.6.1.2.1.31.1.1.1.15.7", 10000),
      // two IPv4 addresses of interface 5
      I("1.3.6.1.2.1.4.20.1.2.10.0.0.1", 5),
      I("1.3.6.1.2.1.4.20.1.2.10.0.0.2", 5),
      A("1.3.6.1.2.1.4.20.1.3.10.0.0.1", "255.255.255.0"),
      A("1.3.6.1.2.1.4.20.1.3.10.0.0.2", "255.255.0.0"),
      I("1.3.6.1.2.1.55.1.8.1.2.7." + v6, 64),
      // the VRF blue on interface 7
      S("1.3.6.1.2.1.10.166.11.1.2.2.1.3." + blue, "blue vrf"),
      S("1.3.6.1.2.1.10.166.11.1.2.2.1.4." + blue, "1.2:100"),
      S("1.3.6.1.2.1.10.166.11.1.2.3.1.4." + blue + ".1.1", "1.2:1"),
      S("1.3.6.1.2.1.10.166.11.1.2.3.1.4." + blue + ".2.2", "65000:2"),
      I("1.3.6.1.2.1.10.166.11.1.2.1.1.2." + blue + ".7", 1),
      I("1.3.6.1.2.1.31.1.1.1.17.5", 1),
      I("1.3.6.1.2.1.31.1.1.1.17.7", 3),
      I("1.3.6.1.2.1.31.1.1.1.17.11", 2),
      I("1.3.6.1.2.1.2.2.1.3.5", 6),
      I("1.3.6.1.2.1.2.2.1.3.99", 6),  // makes an interface without a description
      I("1.3.6.1.2.1.2.2.1.4.5", 1500),
      X("1.3.6.1.2.1.2.2.1.6.5", {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}),
      X("1.3.6.1.2.1.2.2.1.6.7", {}),
      I("1.3.6.1.2.1.2.2.1.7.5", 1),
      I("1.3.6.1.2.1.2.2.1.8.5", 2),
      T("1.3.6.1.2.1.2.2.1.9.5", 12345),
      I("1.3.6.1.2.1.31.1.2.1.3.0.5", 1),
      I("1.3.6.1.2.1.31.1.2.1.3.5.0", 1),
      I("1.3.6.1.2.1.31.1.2.1.3.7.5", 1),
      I("1.3.6.1.2.1.31.1.2.1.3.11.10", 1),
      I("1.3.6.1.2.1.31.1.2.1.3.12.7", 3),
      // LLDP: one neighbour on port 5 by name, two on port 12 with one time mark
      I("1.0.8802.1.1.2.1.4.1.1.6.0.5.1", 5),
      I("1.0.8802.1.1.2.1.4.1.1.6.0.12.1", 3),
      I("1.0.8802.1.1.2.1.4.1.1.6.0.12.2", 3),
      S("1.0.8802.1.1.2.1.4.1.1.7.0.5.1", "eth0"),
      X("1.0.8802.1.1.2.1.4.1.1.7.0.12.1", {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}),
      X("1.0.8802.1.1.2.1.4.1.1.7.0.12.2", {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}),
      S("1.0.8802.1.1.2.1.4.1.1.8.0.12.1", "Gi0/1"),
      S("1.0.8802.1.1.2.1.4.1.1.8.0.12.2", "Gi0/2"),
      S("1.0.8802.1.1.2.1.4.1.1.9.0.12.1", "peer1"),
      S("1.0.8802.1.1.2.1.4.1.1.9.9.12", "bad index"),
      // the address table: a row without an address first, then rows that must still apply
      I("1.3.6.1.2.1.4.34.1.3.1.3.10.0.0", 7),
      I("1.3.6.1.2.1.4.34.1.3.1.4.10.0.0.2", 5),
      I("1.3.6.1.2.1.4.34.1.3.1.4.10.0.0.3", 7),
      I("1.3.6.1.2.1.4.34.1.3.16.4.1.2.3.4", 5),
      O("1.3.6.1.2.1.4.34.1.5.1.4.10.0.0.2", ".1.3.6.1.2.1.4.32.1.5.5.1.4.10.0.0.0.33"),
      O("1.3.6.1.2.1.4.34.1.5.1.4.10.0.0.3", ".1.3.6.1.2.1.4.32.1.5.7.1.4.10.0.0.0.24"),
  };
}

// Each expected value comes from particular rows of StandardDevice. The extras are compared as
// whole maps, so a key that should not have been set fails the test as well as a missing one.
TEST(PollTest, StandardTables) {
  Device d(StandardDevice());
  auto m = d.Walker();
  auto got = m.Poll(d.s);
  ASSERT_TRUE(got) << got.error().What();
  // The manufacturer keeps the case the device sent; only the log line checked near the end has it
  // in lower case.
  EXPECT_EQ(got->manufacturer, "Generic Router 1.0");
  auto& ifs = got->interfaces;
  std::vector<std::string> keys;
  for (const auto& [k, v] : ifs) keys.push_back(k);
  // Keys are text, so "10" sorts before "5". 4294967295 does not fit an int32 and is dropped,
  // while 99 is there although its one row is an interface type.
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "10", "11", "12", "5", "7", "99"}));

  const auto& i5 = ifs.at("5");
  EXPECT_EQ(i5.Description, "ge-0/0/5");
  EXPECT_EQ(i5.Alias, "core5");
  EXPECT_EQ(i5.Speed, 1000u);
  EXPECT_EQ(i5.Type, 6u);
  // Interface 5 has two rows in the IPv4 table: the first becomes Address and the second goes to
  // AliasAddr, each with the mask found under the same address.
  EXPECT_EQ(i5.Address, "10.0.0.1");
  EXPECT_EQ(i5.Netmask, "255.255.255.0");
  // the second address once, with its mask, also when the address table names it again
  EXPECT_EQ(i5.AliasAddr, (std::vector<api::IPAddr>{{"10.0.0.2", "255.255.0.0"}}));
  // Stack rows are indexed by higher, then lower interface, so 7.5 puts 5 below 7. The rows 0.5
  // and 5.0 have a zero on one side and add no relation. The connector value 1 turns into
  // "physical", and the six address bytes are written as hex after 0x.
  EXPECT_EQ(Extra(i5), (std::map<std::string, std::string>{
                           {"ifMtu", "1500"},
                           {"ifAdminStatus", "1"},
                           {"ifOperStatus", "2"},
                           {"ifLastChange", "12345"},
                           {"ifPhysAddress", "0x001b210a0b0c"},
                           {"ifConnectorPresent", "physical"},
                           {"isBelow", "7"},
                           {"lldpRemPortIdSubtype", "5"},
                           {"lldpRemPortId", "eth0"},
                       }));

  const auto& i7 = ifs.at("7");
  // Interface 7 has no row in the older IPv4 table, so its IPv6 address takes the Address field.
  // The prefix length 64 sets four groups of sixteen bits, giving ffff:ffff:ffff:ffff::. The IPv4
  // address found later can then only be an alias.
  EXPECT_EQ(i7.Address, "2001:db8::7");
  EXPECT_EQ(i7.Netmask, "ffff:ffff:ffff:ffff::");
  // from the address table, after the row that gave no address
  EXPECT_EQ(i7.AliasAddr, (std::vector<api::IPAddr>{{"10.0.0.3", "255.255.255.0"}}));
  EXPECT_EQ(i7.VrfName, "blue");
  EXPECT_EQ(i7.VrfDescr, "blue vrf");
  // The device writes the four-byte administrator as two halves, 1.2, which is read as 1 * 65536 +
  // 2 = 65538. The import target 1.2:1 is rewritten in the same way.
  EXPECT_EQ(i7.VrfRD, "65538:100");
  // The numeric form packs the type, here 2, into the top 16 bits, the administrator into the next
  // 32 and the assigned number, 100, into the low 16.
  EXPECT_EQ(i7.VrfExtRD, (2ull << 48) | (65538ull << 16) | 100);
  EXPECT_EQ(i7.VrfRT, "65000:2");
  EXPECT_EQ(i7.VrfRTs,
            (std::vector<api::VrfRouteTarget>{{1, "import", "65538:1"}, {2, "export", "65000:2"}}));
  // This also shows what adds nothing: an empty physical address, the connector value 3, and the
  // stack row 12.7 whose status is 3.
  EXPECT_EQ(Extra(i7), (std::map<std::string, std::string>{{"isAbove", "5"}}));

  const auto& i12 = ifs.at("12");
  // Two neighbours share port 12 and time mark 0. The values of the first, with sequence number 1,
  // are kept; the second must not overwrite them and shows up in the warnings below.
  EXPECT_EQ(Extra(i12), (std::map<std::string, std::string>{
                            {"lldpRemPortIdSubtype", "3"},
                            {"lldpRemPortId", "0x001b210a0b0c"},
                            {"lldpRemPortDesc", "Gi0/1"},
                            {"lldpRemSysName", "peer1"},
                        }));
  // The alias of 11 is empty, and its name xe-0/0/1.100 is that of 10 plus a unit, so it takes the
  // alias of 10 with a note of where it came from.
  EXPECT_EQ(ifs.at("11").Alias, "uplink (inherited from physical)");
  EXPECT_EQ(Extra(ifs.at("11")), (std::map<std::string, std::string>{
                                     {"ifConnectorPresent", "logical"}, {"isAbove", "10"}}));
  // The stack row 11.10 is recorded on both sides: 11 is above 10, and 10 is below 11.
  EXPECT_EQ(Extra(ifs.at("10")), (std::map<std::string, std::string>{{"isBelow", "11"}}));
  EXPECT_EQ(ifs.at("99").Description, "");
  EXPECT_EQ(ifs.at("99").Type, 6u);
  EXPECT_EQ(ifs.at("1").Alias, "");

  const auto& log = d.log;
  // The counts in the last message are of different things that happen to match. The 7 interfaces
  // include 99 and leave out 4294967295, whereas the 7 ifDescr values include that dropped row and
  // not 99. The 5 ifAlias values include the empty one of interface 11. In the LLDP message the
  // bracketed numbers are the bytes of "bad index" in decimal.
  for (const char* w : {
           "odd(4294967295) omitted -- invalid int32 SNMP ID:\"4294967295\"",
           "SNMP_ifConnectorPresent: Unexpected value 3",
           "bad ifStackStatus value: .1.3.6.1.2.1.31.1.2.1.3.12.7 -> 3",
           "lldpRemPortDesc unsupported incrementing sequence number value "
           ".1.0.8802.1.1.2.1.4.1.1.8.0.12.2 OctetString Gi0/2",
           "incorrectly-indexed lldpRemTable instance: .1.0.8802.1.1.2.1.4.1.1.9.9.12 -> "
           "[98 97 100 32 105 110 100 101 120]",
           "invalid ip address from .1.3.6.1.2.1.4.34.1.3.1.3.10.0.0, value 7",
           "invalid ip address from .1.3.6.1.2.1.4.34.1.3.16.4.1.2.3.4, value 5",
           "invalid netmask from .1.3.6.1.2.1.4.34.1.5.1.4.10.0.0.2, value "
           ".1.3.6.1.2.1.4.32.1.5.5.1.4.10.0.0.0.33",
           "counts analysis - found interface metadata for 7 interfaces but only found 5 ifAlias "
           "and 7 ifDescr values",
       }) {
    EXPECT_TRUE(log.Has(w, "warn")) << w;
  }
  // The value of this row is six bytes that are not text, so the check stops just before it.
  EXPECT_TRUE(
      log.HasPrefix("lldpRemPortId unsupported incrementing sequence number value "
                    ".1.0.8802.1.1.2.1.4.1.1.7.0.12.2 OctetString ",
                    "warn"));
  EXPECT_TRUE(log.Has("manufacturer: generic router 1.0", "info"));
  // That is one walk for each table column StandardDevice has rows for: 22 in the standard walk
  // and the two of the address table. A column added to the walks changes this number and the one
  // in EmptySysDescrTakesTheNokiaBranch.
  EXPECT_EQ(m.LastPollStats().walks, 24u);
}

// Each case must end in an error, and both the returned text and the logged text are checked,
// since they differ. In the second case both columns have rows, so the poll gets past the test for
// missing columns, but 2147483648 is already one above the largest int32 and no row survives.
TEST(PollTest, FailedPolls) {
  struct Case {
    const char* name;
    std::vector<SnmpPDU> rows;
    std::string community;
    std::string error;
    std::string log;
  } cases[] = {
      {"no aliases at all",
       {S(kSysDescr, "Generic"), S(std::string(kDescr) + "1", "lo"),
        S(std::string(kDescr) + "2", "eth0")},
       "public",
       "entirely missing ifAlias or ifDescr",
       "counts analysis - Failed polling interface metadata. found interface metadata for 2 "
       "interfaces but found 0 ifAlias and 2 ifDescr values"},
      {"only odd indexes",
       {S(kSysDescr, "Generic"), S(std::string(kDescr) + "4294967296", "x"),
        S(std::string(kAlias) + "2147483648", "y")},
       "public",
       "zero interfaces found",
       "failed polling interface metadata: zero interfaces found"},
      {"the agent does not answer",
       {},
       "other",
       "failed polling interface metadata for ifDescr (stopping all other polls): Request timeout "
       "(after 0 retries)",
       "SNMP retry on OID 1.3.6.1.2.1.2.2.1.2 failed - giving up. SNMP settings retries 0, timeout "
       "1 secs, max repetitions 10, non repeaters 0, max oids 60."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(c.rows);
    // The rows are served under "public". Under another community the agent stays silent, so the
    // first walk times out and no further column is tried.
    d.s.Community = c.community;
    auto got = d.Walker().Poll(d.s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), c.error);
    EXPECT_TRUE(d.log.Has(c.log)) << c.log;
  }
}

// Declared early because the next test needs a Nokia device, while the table itself stands with
// the vendor tests below.
std::vector<SnmpPDU> NokiaDevice(const std::string& sysDescr);

TEST(PollTest, WalksThatFailAfterTheStandardWalk) {
  // The address table is optional; a vendor table is not.
  {
    Device d(StandardDevice());
    // A silent column gives no answer at all, which is a timeout, unlike a column without rows,
    // which is a walk that succeeds and finds nothing. The OID is written with a leading dot here,
    // unlike those in the row tables.
    d.conn->silent = {".1.3.6.1.2.1.4.34.1.3"};
    auto got = d.Walker().Poll(d.s);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(got->interfaces.at("7").AliasAddr, std::nullopt);
    EXPECT_TRUE(d.log.Has(
        "ipAddressTable attempt failed: walk failed for 1.3.6.1.2.1.4.34.1.3/ipAddressIfIndex "
        "(bulk and walk): Request timeout (after 0 retries)",
        "warn"));
  }
  {
    Device d(NokiaDevice("TiMOS-B-20.10.R1"));
    // This is the interface name column, rif + "4" in NokiaDevice. Its timeout ends the whole
    // poll, and the error reaches the caller without added context.
    d.conn->silent = {".1.3.6.1.4.1.6527.3.1.2.3.4.1.4"};
    auto got = d.Walker().Poll(d.s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().What(), "Request timeout (after 0 retries)");
  }
}

// The copy goes from a logical unit up to its physical interface, the opposite of the alias
// inheritance in StandardTables. It takes place when the setting is on, whatever the device, or
// when a QFX description and company 64889 come together; the second and fourth cases show that
// either of those two alone is not enough.
TEST(PollTest, CopyFromTheOnlyLogicalUnit) {
  // Interface 20 has the single unit 21, so it can receive a copy. Interface 30 has the units 31
  // and 32, so there is no single source for it and it must stay empty in each case.
  auto rows = [](const std::string& sysDescr) {
    return std::vector<SnmpPDU>{
        S(kSysDescr, sysDescr),
        S(std::string(kDescr) + "20", "et-0/0/2"),
        S(std::string(kDescr) + "21", "et-0/0/2.0"),
        S(std::string(kDescr) + "30", "et-0/0/3"),
        S(std::string(kDescr) + "31", "et-0/0/3.0"),
        S(std::string(kDescr) + "32", "et-0/0/3.5"),
        S(std::string(kAlias) + "20", ""),
        S(std::string(kAlias) + "21", "core"),
        S(std::string(kAlias) + "30", ""),
        S(std::string(kAlias) + "31", "x"),
        S(std::string(kAlias) + "32", ""),
        I("1.3.6.1.2.1.4.20.1.2.10.1.1.1", 21),
        I("1.3.6.1.2.1.4.20.1.2.10.1.1.5", 31),
        A("1.3.6.1.2.1.4.20.1.3.10.1.1.1", "255.255.255.252"),
    };
  };
  const std::string qfx =
      "Juniper Networks, Inc. qfx5100-48s-6q Ethernet Switch, kernel JUNOS 18.4R1";
  struct Case {
    const char* name;
    std::string sysDescr;
    int64_t company;
    bool flag;
    bool copied;
  } cases[] = {
      {"QFX of the legacy company", qfx, 64889, false, true},
      {"QFX of another company", qfx, 100, false, false},
      {"the setting on", "Generic", 100, true, true},
      {"not a QFX", "Juniper Networks, Inc. mx480 JUNOS", 64889, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(rows(c.sysDescr));
    auto got = d.Walker(c.company, c.flag).Poll(d.s);
    ASSERT_TRUE(got) << got.error().What();
    const auto& i20 = got->interfaces.at("20");
    const auto& i30 = got->interfaces.at("30");
    if (c.copied) {
      // The alias carries a note of its origin, but the address and mask of unit 21 are copied
      // unchanged.
      EXPECT_EQ(i20.Alias, "core (inherited from logical)");
      EXPECT_EQ(i20.Address, "10.1.1.1");
      EXPECT_EQ(i20.Netmask, "255.255.255.252");
    } else {
      EXPECT_EQ(i20.Alias, "");
      EXPECT_EQ(i20.Address, "");
    }
    // a second unit: nothing is copied
    EXPECT_EQ(i30.Alias, "");
    EXPECT_EQ(i30.Address, "");
    // a unit inherits from its physical interface only what that had before
    EXPECT_EQ(got->interfaces.at("32").Alias, "");
  }
}

// ---- the vendor branches ----

struct CountingTagger : L2SapTaggerHook {
  // Records the community in force at each call, so a test can check both how often the hook ran
  // and that the session was on its base community at that moment.
  void TagDescriptions(mibwire::MibSession& s) override { communities.push_back(s.Community); }
  std::vector<std::string> communities;
};

std::vector<SnmpPDU> NokiaDevice(const std::string& sysDescr) {
  // These rows are indexed by the VRF number alone. Column 19 holds route distinguishers as eight
  // bytes with the type in the first two, so the seven bytes of VRF 13 are invalid. Columns 33, 34
  // and 35 hold the both, export and import targets.
  const std::string vr = "1.3.6.1.4.1.6527.3.1.2.3.1.1.";
  // These rows are indexed by VRF and local interface. Column 63 maps that pair to the global
  // index used as the interface key: 1.3 to 515, 12.3 to 600 and 14.2 to 700. The name under 99.9
  // has no such mapping, so it has no interface to go to.
  const std::string rif = "1.3.6.1.4.1.6527.3.1.2.3.4.1.";
  const std::string ria = "1.3.6.1.4.1.6527.3.1.2.3.6.1.";
  return {
      S(kSysDescr, sysDescr),
      S(std::string(kDescr) + "515", "std515"),
      S(std::string(kDescr) + "35684352", "1/1/1"),
      S(std::string(kAlias) + "515", "std alias"),
      S(std::string(kAlias) + "35684352", "to-core"),
      S(vr + "4.1", "Base"),
      S(vr + "4.12", "vprn12"),
      S(vr + "4.13", "vprn13"),
      S(vr + "4.14", "vprn14"),
      S(vr + "33.12", "target:65000:100"),
      S(vr + "34.12", "target:"),
      S(vr + "34.13", ""),
      S(vr + "35.12", "65000:300"),
      X(vr + "19.1", {0x00, 0x01, 0x0a, 0x00, 0x00, 0x01, 0x00, 0x05}),
      X(vr + "19.12", {0x00, 0x00, 0xfd, 0xe8, 0x00, 0x00, 0x00, 0x64}),
      X(vr + "19.13", {0x00, 0x00, 0xfd, 0xe8, 0x00, 0x00, 0x64}),
      X(vr + "19.14", {0x00, 0x02, 0x00, 0x01, 0x00, 0x02, 0x00, 0x07}),
      G(rif + "63.1.3", 515),
      G(rif + "63.12.3", 600),
      G(rif + "63.14.2", 700),
      S(rif + "4.1.3", "system"),
      S(rif + "4.12.3", "to-ce1"),
      S(rif + "4.14.2", "v14-if"),
      S(rif + "4.99.9", "unknown local index"),
      S(rif + "34.1.3", "sys loopback"),
      S(rif + "34.12.3", "CE one"),
      S(rif + "34.14.2", "v14"),
      C64("1.3.6.1.4.1.6527.3.1.2.3.54.1.103.1.3", 10000000000),
      C64("1.3.6.1.4.1.6527.3.1.2.3.54.1.103.12.3", 1000000000),
      X(ria + "9.1.3.1", {10, 0, 0, 1}),
      X(ria + "9.1.3.2", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
      X(ria + "9.12.3.1", {192, 0, 2, 1}),
      X(ria + "9.12.3", {192, 0, 2, 9}),
      G(ria + "10.1.3.1", 24),
      G(ria + "10.1.3.2", 24),
      G(ria + "10.12.3.1", 40),
      I(rif + "3.1.3", 2),
      G(rif + "62.1.3", 1500),
      X(rif + "11.1.3", {0x00, 0x1b, 0x21, 0x0a, 0x0b, 0x0c}),
      I(rif + "8.1.3", 2),
      I(rif + "8.12.3", 3),
      I(rif + "8.14.2", 7),
      I(rif + "9.1.3", 1),
      T(rif + "61.1.3", 100),
      G(rif + "5.12.3", 35684352),
      S("1.3.6.1.4.1.6527.3.1.2.4.4.3.1.6.17", "sdp to pe2"),
      S("1.3.6.1.4.1.6527.3.1.2.4.4.3.1.6.515", "collides"),
  };
}

TEST(VendorTest, Nokia) {
  Device d(NokiaDevice("TiMOS-B-20.10.R1 both/x86_64 Nokia 7750 SR Copyright (c) 2000-2020"));
  // The test keeps its own shared pointer so that it can read the recorded communities after the
  // temporary walker is gone.
  auto tagger = std::make_shared<CountingTagger>();
  auto got = d.Walker(100, false, tagger).Poll(d.s);
  ASSERT_TRUE(got) << got.error().What();
  auto& ifs = got->interfaces;

  const auto& i515 = ifs.at("515");
  // The standard walk gave this interface "std515" and "std alias"; the vendor table runs later
  // and replaces both.
  EXPECT_EQ(i515.Description, "system");
  EXPECT_EQ(i515.Alias, "sys loopback");
  // The vendor column counts bits per second and Speed is in millions: 10000000000 / 1000000 =
  // 10000.
  EXPECT_EQ(i515.Speed, 10000u);
  EXPECT_EQ(i515.VrfName, "Base");
  EXPECT_EQ(i515.VrfRD, "10.0.0.1:5");
  EXPECT_EQ(i515.VrfExtRD, (1ull << 48) | (0x0a000001ull << 16) | 5);
  EXPECT_EQ(i515.Address, "10.0.0.1");
  EXPECT_EQ(i515.Netmask, "255.255.255.0");
  EXPECT_EQ(i515.AliasAddr, (std::vector<api::IPAddr>{{"2001:db8::1", "ffff:ff00::"}}));
  // The device's own state numbers are kept under the vRtr keys and translated for the standard
  // ones: admin 2 becomes 1 and oper 1 becomes 4. Interface 600 below has admin 3, which becomes
  // 2.
  EXPECT_EQ(Extra(i515), (std::map<std::string, std::string>{
                             {"vRtrIfGlobalIndex", "515"},
                             {"vRtrIfType", "2"},
                             {"ifMtu", "1500"},
                             {"ifPhysAddress", "0x001b210a0b0c"},
                             {"ifAdminStatus", "1"},
                             {"vRtrIfAdminState", "2"},
                             {"ifOperStatus", "4"},
                             {"vRtrIfOperState", "1"},
                             {"ifLastChange", "100"},
                         }));

  const auto& i600 = ifs.at("600");
  EXPECT_EQ(i600.Description, "to-ce1");
  EXPECT_EQ(i600.Speed, 1000u);
  EXPECT_EQ(i600.VrfName, "vprn12");
  EXPECT_EQ(i600.VrfRD, "65000:100");
  // Type 0 has a two-byte administrator and a four-byte number, so 65000 (0xfde8) is shifted by 32
  // rather than 16.
  EXPECT_EQ(i600.VrfExtRD, (65000ull << 32) | 100);
  // Here the import target becomes VrfRT. The leading "target:" is cut off where present, so the
  // bare "target:" of the export column leaves an entry with an empty value, and 65000:300 is
  // taken as it is.
  EXPECT_EQ(i600.VrfRT, "65000:300");
  EXPECT_EQ(i600.VrfRTs,
            (std::vector<api::VrfRouteTarget>{
                {12, "both", "65000:100"}, {12, "export", ""}, {12, "import", "65000:300"}}));
  EXPECT_EQ(i600.Address, "192.0.2.1");
  EXPECT_EQ(i600.Netmask, "");  // prefix length 40 of an IPv4 address
  EXPECT_EQ(Extra(i600).at("ifAdminStatus"), "2");
  EXPECT_EQ(Extra(i600).at("isAbove"), "35684352");

  EXPECT_EQ(ifs.at("700").VrfRD, "1.2:7");
  EXPECT_EQ(ifs.at("700").VrfExtRD, (2ull << 48) | (65538ull << 16) | 7);
  // A state number without a translation is passed through as it came, here 7.
  EXPECT_EQ(Extra(ifs.at("700")).at("ifAdminStatus"), "7");

  // An SDP has no interface row of its own, so the branch makes one: the last OID part, 17, is the
  // key and goes into the description. No row gives a speed, so 1000000 comes from the branch too.
  const auto& sdp = ifs.at("17");
  EXPECT_EQ(sdp.Description, "sdp-17");
  EXPECT_EQ(sdp.Alias, "sdp to pe2");
  EXPECT_EQ(sdp.Speed, 1000000u);
  EXPECT_EQ(Extra(sdp), (std::map<std::string, std::string>{{"ifConnectorPresent", "logical"},
                                                            {"sdpDescriptionIndex", "17"}}));
  EXPECT_EQ(ifs.at("35684352").Alias, "to-core");
  // The five are 515, 600, 700, 17 and 35684352. The SDP with index 515 must not replace the
  // interface already there, and 99.9 must not create one.
  EXPECT_EQ(ifs.size(), 5u);

  for (const char* w : {
           "interface at SNMP index 515 already exists, ignoring sdpDescription",
           "SNMP vrf: Invalid RD: 1.3.6.1.4.1.6527.3.1.2.3.1.1.19: 0000fde8000064",
           "invalid netmask from .1.3.6.1.4.1.6527.3.1.2.3.6.1.10.12.3.1, value 40",
           "Could not parse .1.3.6.1.4.1.6527.3.1.2.3.6.1.9.12.3, addressIndexes: [12 3]",
       }) {
    EXPECT_TRUE(d.log.Has(w, "warn")) << w;
  }
  EXPECT_TRUE(d.log.Has("nokia global index polling. localIndex 1.3 -> globalIndex 515", "info"));
  // A list of one entry shows that the hook ran once, on the session's base community.
  EXPECT_EQ(tagger->communities, std::vector<std::string>{"public"});
  EXPECT_FALSE(d.log.Has("nil L2 SAP tagger"));
}

TEST(VendorTest, EmptySysDescrTakesTheNokiaBranch) {
  // A device without sysDescr and without the Nokia tables: the first column of each table is
  // empty and the branch ends without error.
  Device d({S(std::string(kDescr) + "1", "lo"), S(std::string(kAlias) + "1", "loopback")});
  auto m = d.Walker();
  auto got = m.Poll(d.s);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->manufacturer, "");
  EXPECT_TRUE(d.log.Has("Querying Nokia OIDs", "info"));
  EXPECT_TRUE(d.log.Has("nil L2 SAP tagger", "info"));
  // These are 26 walks, two more than the 24 in StandardTables: the Nokia branch stops at an empty
  // first column instead of walking the remaining ones.
  EXPECT_EQ(m.LastPollStats().walks, 22u + 2u + 2u);
}

TEST(VendorTest, AristaWalksTheAddressTablePerVrf) {
  const std::string rd = "1.3.6.1.4.1.30065.3.18.1.1.1.3.";
  // Here the index is the interface and the value is the VRF name, which links an interface to the
  // distinguisher found under that name.
  const std::string member = "1.3.6.1.4.1.30065.3.18.1.2.1.1.";
  Device d({
      S(kSysDescr, "Arista Networks EOS version 4.28.3M running on an Arista DCS-7050"),
      S(std::string(kDescr) + "9", "Ethernet9"),
      S(std::string(kDescr) + "10", "Ethernet10"),
      S(std::string(kAlias) + "9", "red side"),
      S(std::string(kAlias) + "10", "blue side"),
      S(rd + "3.114.101.100", "65000:1"),
      S(rd + "4.98.108.117.101", "1.2:3"),
      S(rd + "12", "no name"),
      S(rd + "5.103.114.101.101.110", "65000:5"),  // green, whose walks time out
      S(member + "9", "red"),
      S(member + "10", "blue"),
      S(member + "11", "red"),
  });
  // Each VRF answers under the base community, an @ and its name. Red and blue get a table of
  // their own; green gets none, so its walks time out while the other two must still be read.
  d.conn->mibs["public@red"] = MakeMib({
      I("1.3.6.1.2.1.4.34.1.3.1.4.10.1.0.1", 9),
      O("1.3.6.1.2.1.4.34.1.5.1.4.10.1.0.1", ".1.3.6.1.2.1.4.32.1.5.9.1.4.10.1.0.0.24"),
  });
  // Blue has an address without a prefix row, so the second walk finds nothing. The address must
  // be stored all the same.
  d.conn->mibs["public@blue"] = MakeMib({I("1.3.6.1.2.1.4.34.1.3.1.4.10.2.0.1", 10)});
  d.s.ContextName = "ctx";
  auto got = d.Walker().Poll(d.s);
  ASSERT_TRUE(got) << got.error().What();
  const auto& i9 = got->interfaces.at("9");
  EXPECT_EQ(i9.VrfName, "red");
  EXPECT_EQ(i9.VrfRD, "65000:1");
  EXPECT_EQ(i9.VrfExtRD, (65000ull << 32) | 1);
  EXPECT_EQ(i9.Address, "10.1.0.1");
  EXPECT_EQ(i9.Netmask, "255.255.255.0");
  const auto& i10 = got->interfaces.at("10");
  EXPECT_EQ(i10.VrfName, "blue");
  EXPECT_EQ(i10.VrfRD, "1.2:3");
  EXPECT_EQ(i10.Address, "10.2.0.1");
  // The community is changed for each VRF, so it must be put back before Poll returns, also after
  // the failed walks of green. Otherwise later requests on this session would go to the wrong VRF.
  EXPECT_EQ(d.s.Community, "public");
  EXPECT_EQ(d.s.ContextName, "ctx");
  // Each VRF's walks under its own community, and nothing else under it.
  std::vector<std::string> order;
  // Runs of equal communities are reduced to one entry, so returning to an earlier community would
  // show as an extra element. The order is by VRF name, although the table lists red first.
  for (const auto& c : d.conn->communities) {
    if (order.empty() || order.back() != c) order.push_back(c);
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"public", "public@blue", "public@green", "public@red"}));
  EXPECT_TRUE(d.log.Has(
      "Error 'walk failed for 1.3.6.1.2.1.4.34.1.3/ipAddressIfIndex (bulk and walk): Request "
      "timeout (after 0 retries)' while polling ipAddressTable in vrf 'green'",
      "warn"));
  EXPECT_TRUE(d.log.Has("Could not parse .1.3.6.1.4.1.30065.3.18.1.1.1.3.12", "warn"));
  EXPECT_TRUE(d.log.Has("arista walking IP oids with vrf name red", "info"));
}

// The two columns are joined by row key, and the name is then matched with an interface
// description: key 7 is vni-0/1, which is interface 12. Key 9 has no address, key 10 has an octet
// above 255 and key 11 names no known interface. None of these may fail the poll or stop key 7
// from being applied.
TEST(VendorTest, Versa) {
  const std::string name = "1.3.6.1.4.1.42359.2.2.1.4.2.1.2.";
  const std::string addr = "1.3.6.1.4.1.42359.2.2.1.4.2.1.3.";
  Device d({
      S(kSysDescr, "Versa FlexVNF"),
      S(std::string(kDescr) + "12", "vni-0/1"),
      S(std::string(kDescr) + "13", "vni-0/2"),
      S(std::string(kDescr) + "14", "vni-0/3"),
      S(std::string(kAlias) + "12", "wan"),
      S(std::string(kAlias) + "13", "lan"),
      S(std::string(kAlias) + "14", "mgmt"),
      S(name + "7", "vni-0/1"),
      S(name + "9", "vni-0/2"),
      S(name + "10", "vni-0/3"),
      S(name + "11", "not here"),
      S(addr + "7", "10.1.2.3/24"),
      S(addr + "10", "10.1.2.300/24"),
  });
  auto got = d.Walker().Poll(d.s);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(got->interfaces.at("12").Address, "10.1.2.3");
  EXPECT_EQ(got->interfaces.at("12").Netmask, "255.255.255.0");
  EXPECT_EQ(got->interfaces.at("13").Address, "");
  EXPECT_EQ(got->interfaces.at("14").Address, "");
  EXPECT_TRUE(d.log.Has(
      "MIB discrepancy: key \"9\" in versaIfAddrVIfName, but not in versaIfAddrVIfAddress",
      "error"));
  EXPECT_TRUE(d.log.Has(
      "vni-0/3(14): failed to parse CIDR at 10 failure: invalid CIDR address: 10.1.2.300/24",
      "error"));
}

// A value of the wrong type, unlike a bad address, fails the whole poll. The error names the
// column, its OID and the offending row.
TEST(VendorTest, VersaTableThatIsNoText) {
  Device d({
      S(kSysDescr, "Versa FlexVNF"),
      S(std::string(kDescr) + "12", "vni-0/1"),
      S(std::string(kAlias) + "12", "wan"),
      I("1.3.6.1.4.1.42359.2.2.1.4.2.1.2.7", 5),
  });
  auto got = d.Walker().Poll(d.s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(),
            "failed table to map conversion versaIfAddrVIfName(1.3.6.1.4.1.42359.2.2.1.4.2.1.2): "
            "failed to get string value from '{Name:.1.3.6.1.4.1.42359.2.2.1.4.2.1.2.7 "
            "Type:Integer Value:5}'");
}

// ---- Huawei ----

api::InterfaceData Iface(const std::string& index, const std::string& descr) {
  // Index repeats the map key, so re-keying has to change both; the comparisons below cover the
  // whole struct and catch a stale Index.
  api::InterfaceData i;
  i.Index = index;
  i.Description = descr;
  return i;
}

TEST(HuaweiTest, RekeysTo16BitIndexes) {
  const std::string table = "1.3.6.1.4.1.2011.5.25.110.1.2.1.2.";
  // The row index is the new short index and the value is the long one in use so far, so 67108869
  // becomes 5 and 67108870 becomes 6.
  Device d({I(table + "5", 67108869), I(table + "6", 67108870)});
  auto dd = api::NewDeviceData();
  (*dd.InterfaceData)["67108869"] = Iface("67108869", "GE0/0/5");
  (*dd.InterfaceData)["7"] = Iface("7", "GE0/0/7");
  (*dd.InterfaceData)["5"] = Iface("5", "old five");  // its key is now a re-keyed one's
  (*dd.InterfaceDataDeleted)["67108870"] = Iface("67108870", "GE0/0/6");
  (*dd.InterfaceDataDeleted)["9"] = Iface("9", "GE0/0/9");
  auto m = d.Walker();
  ASSERT_TRUE(m.UpdateHuaweiMetadataTo16Bit(d.s, dd));
  // The re-keyed GE0/0/5 wins over the "old five" that held key 5 before. Interface 7 is not in
  // the table and keeps its key.
  api::InterfaceMap want = {{"5", Iface("5", "GE0/0/5")}, {"7", Iface("7", "GE0/0/7")}};
  EXPECT_EQ(*dd.InterfaceData, want);
  // Deleted interfaces are re-keyed by the same table, so 67108870 becomes 6 while 9 stays.
  api::InterfaceMap wantDeleted = {{"6", Iface("6", "GE0/0/6")}, {"9", Iface("9", "GE0/0/9")}};
  EXPECT_EQ(*dd.InterfaceDataDeleted, wantDeleted);

  // A walk that fails leaves the data as it was.
  d.s.Community = "other";
  // The update works on dd in place, so the comparison needs a copy of the map itself, taken
  // before the call.
  auto before = *dd.InterfaceData;
  EXPECT_FALSE(m.UpdateHuaweiMetadataTo16Bit(d.s, dd));
  EXPECT_EQ(*dd.InterfaceData, before);
}

}  // namespace
}  // namespace client::snmp::metadata
