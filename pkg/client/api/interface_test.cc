/*
 * Checks the upload JSON byte for byte, the CIDR parser, and the readers for the web API's
 * download and upload answers. Most tests run a table of inputs through one function, with
 * SCOPED_TRACE naming the row that failed. Failing inputs are checked as closely as good ones:
 * what stays unchanged, how the message starts and how long it may get.
 */
#include "pkg/client/api/interface.h"

#include <gtest/gtest.h>

#include <functional>

namespace client::api {
namespace {

// Compares whole strings, so a change in key order, in escaping or in the choice between null and
// an empty value shows up here. One interface is left almost bare and the other filled, to cover
// unset and set members side by side.
TEST(DeviceDataJSONTest, KeysOrderNullsAndOmissions) {
  DeviceData d = NewDeviceData();
  d.Manufacturer = "Cisco <IOS>";
  InterfaceData& bare = (*d.InterfaceData)["5"];
  bare.Index = "5";
  bare.Description = "ge-0/0/1";
  bare.Speed = 1000;
  bare.Type = 6;
  bare.Network = "internal";                      // never written
  bare.InitialAlias = "was";                      // never written
  bare.AboveIfs = std::vector<std::string>{"7"};  // never written
  // Added after "5" but expected before it, because the map sorts its keys as text. The extra_info
  // keys "z" and "a" below test the same thing.
  InterfaceData& full = (*d.InterfaceData)["10"];
  full.Index = "10";
  ASSERT_TRUE(full.SetFromCidr("10.1.2.3/24"));
  full.AliasAddr.emplace().push_back({"10.9.9.9", "255.255.255.252"});
  full.TopNexthopASNs.emplace().push_back({65001, 12, 1700000000000000000});
  full.VrfName = "blue";
  full.VrfRD = "65000:1";
  full.VrfExtRD = 7;
  full.VrfRTs.emplace().push_back({1, "import", "65000:2"});
  full.ExtraInfo.emplace();
  (*full.ExtraInfo)["z"] = "1";
  (*full.ExtraInfo)["a"] = "\"q\"";
  (*d.InterfaceDataDeleted)["3"].Index = "3";

  const std::string want =
      R"({"manufacturer":"Cisco \u003cIOS\u003e","interface_data":{)"
      R"("10":{"address":"10.1.2.3","netmask":"255.255.255.0",)"
      R"("alias_address":[{"address":"10.9.9.9","netmask":"255.255.255.252"}],"index":"10",)"
      R"("speed":0,"desc":"","alias":"","type":0,)"
      R"("top_nexthop_asns":[{"Asn":65001,"Packets":12,"EditDateUnixNano":1700000000000000000}],)"
      R"("vrf_name":"blue","vrf_desc":"","vrf_rd":"65000:1","vrf_ext_rd":7,"vrf_rt":"",)"
      R"("vrf_rts":[{"index":1,"type":"import","route_target":"65000:2"}],)"
      R"("extra_info":{"a":"\"q\"","z":"1"}},)"
      R"("5":{"address":"","netmask":"","alias_address":null,"index":"5","speed":1000,)"
      R"("desc":"ge-0/0/1","alias":"","type":6,"top_nexthop_asns":null,"vrf_name":"",)"
      R"("vrf_desc":"","vrf_rd":"","vrf_ext_rd":0,"vrf_rt":"","vrf_rts":null,"extra_info":null}},)"
      R"("interface_data_delete":{"3":{"address":"","netmask":"","alias_address":null,)"
      R"("index":"3","speed":0,"desc":"","alias":"","type":0,"top_nexthop_asns":null,)"
      R"("vrf_name":"","vrf_desc":"","vrf_rd":"","vrf_ext_rd":0,"vrf_rt":"","vrf_rts":null,)"
      R"("extra_info":null}}})";
  auto got = MarshalDeviceData(d);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, want);

  // Maps never made are null; an empty one is {}; a system group shows its set keys only.
  DeviceData never;
  never.InterfaceDataDeleted.emplace();
  never.DeviceMetricsMetadata.emplace();
  never.DeviceMetricsMetadata->SysName = "edge";
  // With the texts between sys_name and this one empty, the expected output has a single comma
  // between the two members that are set.
  never.DeviceMetricsMetadata->SysServices = 72;
  EXPECT_EQ(MarshalDeviceData(never).value(),
            R"({"manufacturer":"","interface_data":null,"interface_data_delete":{},)"
            R"("device_metrics_metadata":{"sys_name":"edge","sys_services":72}})");
}

TEST(IPAddrTest, SetFromCidr) {
  struct Case {
    const char* cidr;
    bool ok;
    const char* address;
    const char* netmask;
  };
  // The good rows cover both ends of the IPv4 length range, and two lengths that end inside a
  // byte, /13 and /127. The bad rows are, in order: no slash, a length above 32, one above 128, an
  // empty length, a sign, too few address parts, a host name and a zone suffix.
  const Case cases[] = {
      {"10.1.2.3/24", true, "10.1.2.3", "255.255.255.0"},
      {"192.0.2.1/32", true, "192.0.2.1", "255.255.255.255"},
      {"192.0.2.1/0", true, "192.0.2.1", "0.0.0.0"},
      {"172.16.0.9/13", true, "172.16.0.9", "255.248.0.0"},
      {"2001:db8::1/64", true, "2001:db8::1", "ffffffffffffffff0000000000000000"},
      {"2001:db8::1/127", true, "2001:db8::1", "fffffffffffffffffffffffffffffffe"},
      {"10.0.0.1", false, "old", "old"},
      {"10.0.0.1/33", false, "old", "old"},
      {"2001:db8::1/129", false, "old", "old"},
      {"10.0.0.1/", false, "old", "old"},
      {"10.0.0.1/-1", false, "old", "old"},
      {"10.0.0/8", false, "old", "old"},
      {"host/8", false, "old", "old"},
      {"fe80::1%eth0/64", false, "old", "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cidr);
    InterfaceData i;
    // Seeding both members with a known text lets the failing rows prove that neither was touched.
    i.Address = i.Netmask = "old";
    auto st = i.SetFromCidr(c.cidr);
    EXPECT_EQ(static_cast<bool>(st), c.ok);
    if (!st) {
      // These inputs are short enough to be quoted whole, so the message ends with the input as
      // given.
      EXPECT_EQ(st.error().What(), std::string("invalid CIDR address: ") + c.cidr);
    }
    EXPECT_EQ(i.Address, c.address);
    EXPECT_EQ(i.Netmask, c.netmask);
  }
}

// The four elements are picked for their clashes: two names that differ only in case, two records
// with the same snmp_id, a speed that is not a number and a member the reader does not know.
TEST(UnmarshalInterfacesTest, ReadsTheListAndTheNameIndex) {
  auto d = UnmarshalInterfaces(R"([
    {"interface_ip":"10.0.0.1","interface_ip_netmask":"255.0.0.0","snmp_id":"7",
     "snmp_speed":"10000","interface_description":"Gi0/1","snmp_alias":"uplink","snmp_type":6,
     "network_boundary":"external","initial_snmp_alias":"a0","initial_interface_description":"d0",
     "initial_snmp_speed":"100","extra_info":{"k":"v","n":null}},
    {"snmp_id":"8","snmp_speed":"fast","interface_description":"gi0/1"},
    {"snmp_id":"9","snmp_speed":"1","interface_description":"Gi0/9","unknown":[1,2]},
    {"snmp_id":"9","snmp_speed":"2","interface_description":"Gi0/9b"}
  ])");
  ASSERT_TRUE(d) << d.error().What();
  // Four elements but three entries, since index "9" comes twice.
  ASSERT_EQ(d->InterfaceData->size(), 3u);
  const InterfaceData& a = d->InterfaceData->at("7");
  EXPECT_EQ(a.Address, "10.0.0.1");
  EXPECT_EQ(a.Netmask, "255.0.0.0");
  EXPECT_EQ(a.Index, "7");
  EXPECT_EQ(a.Speed, 10000u);
  EXPECT_EQ(a.Description, "Gi0/1");
  EXPECT_EQ(a.Alias, "uplink");
  EXPECT_EQ(a.Type, 6u);
  EXPECT_EQ(a.Network, "external");
  EXPECT_EQ(a.InitialAlias, "a0");
  EXPECT_EQ(a.InitialDesc, "d0");
  EXPECT_EQ(a.InitialSpeed, 100u);
  EXPECT_EQ(a.ExtraInfo, (std::map<std::string, std::string>{{"k", "v"}, {"n", ""}}));
  EXPECT_FALSE(a.AliasAddr.has_value());
  EXPECT_EQ(d->InterfaceData->at("8").Speed, 0u);              // letters
  EXPECT_EQ(d->InterfaceData->at("9").Description, "Gi0/9b");  // the later one replaces
  // Both spellings of Gi0/1 land on one entry, the later one's ifIndex.
  EXPECT_EQ(d->GetInterfaceByName("GI0/1"), 8u);
  // The record with this name was replaced by Gi0/9b, yet its name still leads to index 9.
  EXPECT_EQ(d->GetInterfaceByName("gi0/9"), 9u);
  EXPECT_EQ(d->GetInterfaceByName("nope"), 0u);
  // The names held are GI0/1, GI0/9 and GI0/9B. That this equals the number of records is a
  // coincidence of the data: one name was shared and one record was replaced.
  EXPECT_EQ(d->GetInterfaceCount(), 3u);
  EXPECT_TRUE(d->Manufacturer.empty());
  EXPECT_FALSE(d->DeviceMetricsMetadata.has_value());
}

// Covers three outcomes: an empty result, an error reported by the API, and an answer that cannot
// be read. The last group mixes bodies that are not JSON with valid JSON whose values have the
// wrong type.
TEST(UnmarshalInterfacesTest, EmptyErrorAndMalformedAnswers) {
  struct Case {
    const char* body;
    const char* error;  // null: no interfaces and no error; "": any error
  };
  const Case cases[] = {
      {"[]", nullptr},
      {"null", nullptr},
      {R"({"error":"x"})", "Cannot get API data for interfaces: x"},
      {R"({})", "Cannot get API data for interfaces: "},
      {"", ""},
      {"[", ""},
      {"nul", ""},
      {R"({"error":5})", ""},
      {R"("text")", ""},
      {"[1]", ""},
      {R"([{"snmp_id":7}])", ""},
      {R"([{"snmp_type":"6"}])", ""},
      {R"([{"snmp_type":-1}])", ""},
      {R"([{"snmp_type":1.5}])", ""},
      {R"([{"extra_info":[1]}])", ""},
      {R"([{"extra_info":{"k":1}}])", ""},
      {"[{}] trailing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto d = UnmarshalInterfaces(c.body);
    if (c.error == nullptr) {
      ASSERT_TRUE(d) << d.error().What();
      // Both maps must exist even when there is nothing to hold; going through an unset optional
      // here would be undefined.
      EXPECT_EQ(d->InterfaceData->size(), 0u);
      EXPECT_EQ(d->InterfaceDataDeleted->size(), 0u);
      continue;
    }
    ASSERT_FALSE(d);
    if (*c.error) {
      EXPECT_EQ(d.error().What(), c.error);
    }
    // The API's own error must start the message, at position 0, while the rows with an empty text
    // must not contain that phrase at all. This keeps a malformed answer from being reported as an
    // error the API sent.
    EXPECT_EQ(d.error().What().find("Cannot get API data"),
              std::string(c.error).empty() ? std::string::npos : size_t{0});
  }
}

// Error texts show a short excerpt of a long input (an address, the web API's answer or its
// error text) with the input's length, never the input whole.
TEST(InterfaceErrorsTest, QuoteAnExcerptOfALongInput) {
  // Far longer than each bound below, so a message that carried the input whole would fail the
  // size check.
  const std::string long_text(10000, 'z');
  struct Case {
    const char* what;
    std::function<platform::Status()> run;
    std::string start;   // the text begins so
    size_t bound;        // the text is at most so long
    std::string length;  // the input's length as the text gives it
  };
  const Case cases[] = {
      {"address",
       [&] {
         InterfaceData i;
         return i.SetFromCidr("10.0.0.1/" + long_text);
       },
       "invalid CIDR address: 10.0.0.1/zzz", 120, "... [10009 bytes]"},
      {"error text of the answer",
       [&] {
         auto d = UnmarshalInterfaces(R"({"error":")" + long_text + R"("})");
         return d ? platform::Ok() : platform::Fail(d.error());
       },
       "Cannot get API data for interfaces: zzz", 120, "... [10000 bytes]"},
      {"answer that does not parse",
       [&] {
         // The string is never closed, so the parser fails with a token that spans the long text.
         auto d = UnmarshalInterfaces("[\"" + long_text);
         return d ? platform::Ok() : platform::Fail(d.error());
       },
       "json: ", 240, " bytes]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row turns its result into a Status, so functions with different result types fit one
    // table.
    const platform::Status st = c.run();
    ASSERT_FALSE(st);
    const std::string text = st.error().What();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(text.rfind(c.start, 0), 0u) << text;
    EXPECT_LE(text.size(), c.bound) << text;
    EXPECT_NE(text.find(c.length), std::string::npos) << text;
  }
}

TEST(UploadIntRepTest, Reads) {
  auto r = UnmarshalUploadIntRep(R"({"added":3,"removed":1,"other":"x"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Added, 3);
  EXPECT_EQ(r->Removed, 1);
  // The first two are not JSON, the third is not an object, and the last two hold a text and a
  // fraction where an integer is needed.
  for (const char* bad : {"", "<html>", "[1]", R"({"added":"3"})", R"({"added":1.5})"}) {
    EXPECT_FALSE(UnmarshalUploadIntRep(bad)) << bad;
  }
}

}  // namespace
}  // namespace client::api
