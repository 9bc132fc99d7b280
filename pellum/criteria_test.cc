/*
 * Pins down the criteria functions by example: canonical form, hashes, validation messages,
 * sanitisers, JSON updates, direction predicates and the start-up patterns. Several tests walk a
 * table of inputs and expected results in one loop and stream the row's input or name into the
 * failure text. Messages are compared in full, so rewording one in the library breaks the matching
 * rows here. Records are built afresh in each test rather than shared, because Normalize,
 * GenerateHash and UpdateFromUserJSON change the record they are given.
 */
#include "pellum/criteria.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pellum {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Json = nlohmann::json;

TEST(Normalize, Direction) {
  // Unknown words such as "both" end as "EITHER" just like the empty text, so after normalising
  // they can no longer be told apart from a deliberate "either".
  const std::pair<const char*, const char*> cases[] = {
      {"src", "SRC"}, {"Dst", "DST"}, {"", "EITHER"}, {"both", "EITHER"}, {"either", "EITHER"}};
  for (const auto& [in, want] : cases) {
    TagCriteria c;
    c.Direction = in;
    Normalize(c);
    EXPECT_EQ(c.Direction, want) << in;
  }
}

TEST(Normalize, ListsBecomeCanonical) {
  TagCriteria c;
  // Order is numeric: 80 comes before 70000, where a sort by bytes would put "70000" first. "x"
  // does not parse and disappears.
  c.PortRanges = {"80", "20-21", "x", "70000"};
  // Unlike the range lists, an address that cannot be parsed is kept as it stands, so "bogus" is
  // still there after the sort by bytes.
  c.IPAddresses = {"10.0.0.1", "2001:db8::1", "10.0.0.0/8", "bogus"};
  // 300 is above 255 and is dropped; the repeated 6 stays, since normalising does not remove
  // duplicates.
  c.Protocols = {17, 6, 300, 6};
  // 5000 exceeds the highest VLAN id, 4095, and vanishes; the rest sort by Start, so "1-3"
  // precedes "10".
  c.VLanRanges = {"5000", "10", "1-3"};
  c.ASNRanges = {"300", " 20 "};
  // Str00 and Str17 get the same input to mark the boundary: Str00 is lower-cased and sorted,
  // Str17 keeps its case and order.
  c.Str00 = {FlexStringCriteria{"Prefix", "B"}, FlexStringCriteria{"exact", "a"}};
  c.Str17 = {FlexStringCriteria{"Prefix", "B"}, FlexStringCriteria{"exact", "a"}};
  c.Int00 = {"10", "9"};
  c.BGPCommunities = {"65000:2", "bad!", "65000:1"};
  c.MACAddresses = {"nope", "00:11:22:33:44:55"};
  c.DeviceSubtypeRegexes = {"b", "a"};
  // Out of range, yet normalising leaves it alone; reporting it is left to Validate.
  c.TCPFlags = 300;
  Normalize(c);
  EXPECT_THAT(*c.PortRanges, ElementsAre("20-21", "80", "70000"));
  EXPECT_THAT(*c.IPAddresses, ElementsAre("10.0.0.0/8", "10.0.0.1/32", "2001:db8::1/128", "bogus"));
  EXPECT_THAT(*c.Protocols, ElementsAre(6, 6, 17));
  EXPECT_THAT(*c.VLanRanges, ElementsAre("1-3", "10"));
  EXPECT_THAT(*c.ASNRanges, ElementsAre("20", "300"));
  // An ASSERT, because the next lines index both elements and would read past the end of a shorter
  // list.
  ASSERT_EQ(c.Str00->size(), 2u);
  EXPECT_EQ((*c.Str00)[0].Action + "/" + (*c.Str00)[0].Value, "exact/a");
  EXPECT_EQ((*c.Str00)[1].Action + "/" + (*c.Str00)[1].Value, "prefix/b");
  EXPECT_EQ((*c.Str17)[0].Action, "Prefix");
  EXPECT_THAT(*c.Int00, ElementsAre("10", "9"));  // sorted as text
  EXPECT_THAT(*c.BGPCommunities, ElementsAre("65000:1", "65000:2"));
  EXPECT_THAT(*c.MACAddresses, ElementsAre("00:11:22:33:44:55"));
  EXPECT_THAT(*c.DeviceSubtypeRegexes, ElementsAre("b", "a"));
  EXPECT_EQ(c.TCPFlags, 300u);
  // Treated lists end present, untreated ones stay absent.
  EXPECT_TRUE(c.Str16.has_value() && c.Str16->empty());
  EXPECT_TRUE(c.Inet04.has_value() && c.Inet04->empty());
  EXPECT_TRUE(c.CountryCodes.has_value());
  EXPECT_FALSE(c.Str18.has_value());
}

// Equal hashes are expected exactly where Normalize removes the difference, and different hashes
// where it does not.
TEST(GenerateHash, IgnoresWhatNormalisationCanonicalises) {
  // Taking the list as a pointer to member lets one builder fill either Str00 or Str17.
  auto with = [](List<FlexStringCriteria> TagCriteria::*slot, std::vector<FlexStringCriteria> v,
                 const char* direction) {
    TagCriteria c;
    c.Direction = direction;
    c.*slot = std::move(v);
    return c;
  };
  const FlexStringCriteria a{"exact", "a"}, b{"prefix", "b"}, B{"PREFIX", "B"};
  TagCriteria x = with(&TagCriteria::Str00, {a, b}, "src");
  // Differs from x in element order, in the letter case of one element and in the case of the
  // direction; all three are canonicalised for Str00.
  TagCriteria y = with(&TagCriteria::Str00, {B, a}, "SRC");
  const std::string hx = GenerateHash(x);
  EXPECT_EQ(hx.size(), 32u);
  EXPECT_EQ(hx.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(hx, GenerateHash(y));
  // GenerateHash alters its argument: the direction is now upper case and a list that was absent
  // is present, so callers needing the original must copy it first.
  EXPECT_EQ(x.Direction, "SRC");  // normalised in place
  EXPECT_TRUE(x.PortRanges.has_value());

  TagCriteria p = with(&TagCriteria::Str17, {a, b}, "");
  TagCriteria q = with(&TagCriteria::Str17, {b, a}, "");
  // Element order in Str17 is not canonicalised, so swapping two elements gives another hash.
  EXPECT_NE(GenerateHash(p), GenerateHash(q));
  EXPECT_NE(hx, GenerateHash(p));
}

// One row of the validation table. An empty want also means that the returned flag must be true.
struct ValidateCase {
  const char* name;
  TagCriteria c;
  bool populator;
  ErrorMap want;
};

// Builds a record inside an expression, so that a table row can hold it. The parameter is a plain
// function pointer, so the lambdas passed in cannot capture anything.
TagCriteria Make(void (*fill)(TagCriteria&)) {
  TagCriteria c;
  fill(c);
  return c;
}

TEST(Validate, Table) {
  // A direction alone is not a criterion, hence "Missing criteria" in the first two rows; tags
  // additionally refuse a one-sided direction. In the row with 101 ports the count message stands
  // alone, without a message for each unparsable "x".
  const ValidateCase cases[] = {
      {"src populator",
       Make([](TagCriteria& c) { c.Direction = "src"; }),
       true,
       {{"", "Missing criteria"}}},
      {"src tag",
       Make([](TagCriteria& c) { c.Direction = "src"; }),
       false,
       {{"", "Missing criteria"}, {"direction", "Must be '' or 'either' for tags"}}},
      {"bad direction populator",
       Make([](TagCriteria& c) {
         // The country counts as a criterion, so the only message is the one about the direction.
         c.Direction = "up";
         c.CountryCodes = {"us"};
       }),
       true,
       {{"direction", "Must be 'src', 'dst', or 'either'"}}},
      {"101 ports",
       Make([](TagCriteria& c) { c.PortRanges = std::vector<std::string>(101, "x"); }),
       true,
       {{"port", "Too many port ranges: found 101, allowed: 100"}}},
      {"bad port, good protocol",
       Make([](TagCriteria& c) {
         // A valid list does not make up for a faulty one: the protocol passes and the port is
         // still reported.
         c.PortRanges = {"x"};
         c.Protocols = {6};
       }),
       true,
       {{"port", "invalid port: x"}}},
      {"protocol 300",
       Make([](TagCriteria& c) { c.Protocols = {300}; }),
       true,
       {{"protocol", "invalid protocol: 300 is not between 0-255"}}},
      {"vlan 5000",
       Make([](TagCriteria& c) { c.VLanRanges = {"5000"}; }),
       true,
       {{"vlans", "invalid VLAN: 5000"}}},
      {"str00 regex",
       Make([](TagCriteria& c) {
         // A rejected element in such a list does not count as a criterion, so the key's own
         // message comes together with "Missing criteria".
         c.Str00 = {FlexStringCriteria{"regex", "v"}};
       }),
       true,
       {{"str00", "Invalid 'action'"}, {"", "Missing criteria"}}},
      {"str20 both faults",
       Make([](TagCriteria& c) {
         // Faults from different elements merge into one message for the key, joined by "; ": the
         // first has a bad action and no value, the second a value of 201 characters.
         c.Str20 = {FlexStringCriteria{"x", ""},
                    FlexStringCriteria{"EXACT", std::string(201, 'v')}};
       }),
       true,
       {{"str20", "Invalid 'action'; missing 'value'; 'value' too long"},
        {"", "Missing criteria"}}},
      {"inet_00 bogus",
       Make([](TagCriteria& c) { c.Inet00 = {"bogus"}; }),
       true,
       {{"inet_00", "Invalid IP address(es)"}}},
      {"addr and nexthop",
       Make([](TagCriteria& c) {
         // One bad entry is enough to fault the key even beside a valid one, and the message does
         // not say which entry it was.
         c.IPAddresses = {"10.0.0.0/8", "10.0.0.0/33x"};
         c.NextHopIPAddresses = {"::1", "1.2.3.4/200"};
       }),
       true,
       {{"addr", "Invalid IP address(es)"}, {"nexthop", "Invalid next-hop IP address(es)"}}},
      {"subtype only",
       Make([](TagCriteria& c) { c.DeviceSubtypeRegexes = {"x"}; }),
       true,
       {{"", "Missing criteria"}}},
      {"tcp flags 300",
       Make([](TagCriteria& c) { c.TCPFlags = 300; }),
       true,
       {{"tcp_flags", "invalid tcp flags: must be 0-255"}}},
      {"int00 and int64",
       Make([](TagCriteria& c) {
         // The integer lists stop at their first problem: here an End below its Start, and below
         // it a text with three pieces.
         c.Int00 = {"9-3"};
         c.Int6402 = {"1-2-3"};
         // This is 2^64-1, the largest value 64 bits can hold, and it must pass without a message.
         c.AppProtocol = {"18446744073709551615"};
       }),
       true,
       {{"int00", "Start is greater than End"},
        {"int64_02", "Too many parts to range string: 1-2-3"}}},
      {"bgp and mac",
       Make([](TagCriteria& c) {
         // In these three lists the good entry passes silently and the message quotes the bad one,
         // even when that is the empty text.
         c.BGPASPaths = {"^65000_", ""};
         c.BGPCommunities = {"65000:1", "no-export"};
         c.MACAddresses = {"00-11-22-33-44-55", "zz"};
       }),
       true,
       {{"bgp_aspath", "invalid BGP AS Path: ''"},
        {"bgp_community", "invalid BGP community: 'no-export'"},
        {"mac", "invalid MAC: zz"}}},
      {"name limits",
       Make([](TagCriteria& c) {
         c.SiteNameRegexes = std::vector<std::string>(501, "s");
         c.DeviceTypeRegexes = std::vector<std::string>(101, "t");
         // Exactly 500 names draw no message, while 501 site names do, so the limit itself is
         // allowed.
         c.LastHopASNNames = std::vector<std::string>(500, "n");
       }),
       true,
       {{"site", "Too many site names: found 501, allowed: 500"},
        {"device_type", "Too many device types: found 101, allowed: 100"}}},
      {"good", Make([](TagCriteria& c) { c.ASNRanges = {"1-2"}; }), false, {}},
  };
  for (const ValidateCase& v : cases) {
    auto [ok, errors] = Validate(v.c, v.populator);
    EXPECT_EQ(errors, v.want) << v.name;
    EXPECT_EQ(ok, v.want.empty()) << v.name;
  }
}

TEST(Sanitize, MACForms) {
  // Covers 6, 8 and 20 octets and the three separators, with mixed letter case.
  const std::vector<std::string> good = {
      "00:11:22:33:44:55",   "aa-BB-cc-DD-ee-FF",
      "0011.2233.4455",      "00:11:22:33:44:55:66:77",
      "0011.2233.4455.6677", "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff:00:11:22:33",
  };
  // In turn: five octets, mixed separators, a short last group, a digit that is not hexadecimal,
  // empty text, seven octets, groups of four with colons, and no separators.
  const std::vector<std::string> bad = {
      "00:11:22:33:44",       "00:11-22:33:44:55", "0011.2233.445",  "gg:11:22:33:44:55", "",
      "00:11:22:33:44:55:66", "0011:2233:4455",    "00112233445566",
  };
  std::vector<std::string> all = good;
  all.insert(all.end(), bad.begin(), bad.end());
  std::string msg;
  // Comparing with good also proves that the accepted texts keep their order and their letter
  // case.
  EXPECT_EQ(SanitizeMACAddresses(all, &msg), good);
  EXPECT_EQ(msg,
            "invalid MAC: 00:11:22:33:44; invalid MAC: 00:11-22:33:44:55; "
            "invalid MAC: 0011.2233.445; invalid MAC: gg:11:22:33:44:55; invalid MAC: ; "
            "invalid MAC: 00:11:22:33:44:55:66; invalid MAC: 0011:2233:4455; "
            "invalid MAC: 00112233445566");
  std::string flags;
  // 255 is the last accepted value and leaves the sink untouched; 256 is the first to be reported.
  SanitizeTCPFlags(255, &flags);
  EXPECT_EQ(flags, "");
  SanitizeTCPFlags(256, &flags);
  EXPECT_EQ(flags, "invalid tcp flags: must be 0-255");
}

TEST(EnsureCIDR, Table) {
  struct Case {
    const char* in;
    const char* out;
    const char* error;
  };
  // A prefix above 128 fits neither family and is named in the error. 64 would fit IPv6 but not
  // this IPv4 address, so there the address error is returned.
  const Case cases[] = {
      {"10.0.0.1", "10.0.0.1/32", ""},
      {"2001:db8::1", "2001:db8::1/128", ""},
      {"10.0.0.1/8", "10.0.0.1/8", ""},
      {"::/0", "::/0", ""},
      {"10.0.0.0/64", "", "couldn't parse either v4 or v6 address"},
      {"10.0.0.0/129", "", "Invalid CIDR: 129"},
      {"bogus", "", "couldn't parse either v4 or v6 address"},
  };
  for (const Case& c : cases) {
    auto r = ensureCIDR(c.in);
    // Compares whichever text the call yields with whichever the row expects, so a success where
    // an error was due fails as well.
    EXPECT_EQ(r ? *r : r.error().Message(), std::string(*c.error ? c.error : c.out)) << c.in;
  }
  EXPECT_THAT(ensureCIDRs({"1.2.3.4", "x/y"}), ElementsAre("1.2.3.4/32", "x/y"));
}

TEST(UpdateFromUserJSON, Table) {
  struct Case {
    const char* fields;
    ErrorMap want;
  };
  const Case cases[] = {
      {R"({"direction":5})", {{"direction", "Must be a string"}}},
      {R"({"direction":"up"})", {{"direction", "Must be 'src', 'dst', 'either'"}}},
      {R"({"port":["1", 2]})", {{"port", "Must be an array of strings"}}},
      {R"({"protocol":[1000000]})", {{"protocol", "Must be an array of non-negative integers"}}},
      {R"({"protocol":[-1]})", {{"protocol", "Must be an array of non-negative integers"}}},
      {R"({"protocol":[1.5]})", {{"protocol", "Must be an array of non-negative integers"}}},
      {R"({"protocol":[true]})", {{"protocol", "Must be an array of non-negative integers"}}},
      {R"({"protocol":6})", {{"protocol", "Must be an array of non-negative integers"}}},
      {R"({"tcp_flags":256})", {{"tcp_flags", "Must be an integer between 0-255"}}},
      {R"({"tcp_flags":null})", {{"tcp_flags", "Must be an integer between 0-255"}}},
      {R"({"nexthop":"1.2.3.4", "country":["us"]})", {{"nexthop", "Must be an array of strings"}}},
  };
  for (const Case& c : cases) {
    TagCriteria t;
    // Seeded with old values to show that a refused key leaves its field as it was.
    t.PortRanges = {"80"};
    t.Protocols = {9};
    auto [ok, errors] = UpdateFromUserJSON(t, Json::parse(c.fields).get<Json::object_t>());
    EXPECT_EQ(errors, c.want) << c.fields;
    EXPECT_FALSE(ok);
    EXPECT_THAT(*t.PortRanges, ElementsAre("80")) << c.fields;
    EXPECT_THAT(*t.Protocols, ElementsAre(9)) << c.fields;
  }

  TagCriteria t;
  t.PortRanges = {"80"};
  // Protocols and flags may come as numbers or as decimal text. The empty "port" array replaces
  // the old list with a present, empty one. "str00" and the unknown "x" are passed over without an
  // error.
  auto [ok, errors] = UpdateFromUserJSON(
      t, Json::parse(R"({"direction":"Src","protocol":[6,"17"],"tcp_flags":"5","port":[],
                         "str00":[{"action":"exact","value":"v"}],"mac":["m"],"x":1})")
             .get<Json::object_t>());
  EXPECT_TRUE(ok);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(t.Direction, "SRC");
  EXPECT_THAT(*t.Protocols, ElementsAre(6, 17));
  EXPECT_EQ(t.TCPFlags, 5u);
  EXPECT_TRUE(t.PortRanges.has_value() && t.PortRanges->empty());
  EXPECT_FALSE(t.Str00.has_value());
  EXPECT_THAT(*t.MACAddresses, ElementsAre("m"));

  // A failing key does not stop the others.
  TagCriteria u;
  auto [ok2, errors2] =
      UpdateFromUserJSON(u, Json::parse(R"({"tcp_flags":256,"asn":["1"]})").get<Json::object_t>());
  EXPECT_FALSE(ok2);
  EXPECT_THAT(errors2, UnorderedElementsAre(Pair("tcp_flags", "Must be an integer between 0-255")));
  EXPECT_THAT(*u.ASNRanges, ElementsAre("1"));
}

TEST(Direction, Predicates) {
  struct Case {
    const char* d;
    bool src;
    bool dst;
  };
  // The predicates ignore letter case and take empty as both sides. "both" is no known word and
  // covers neither side here, although Normalize would rewrite it to "EITHER".
  const Case cases[] = {{"", true, true},     {"either", true, true}, {"Src", true, false},
                        {"SRC", true, false}, {"dst", false, true},   {"both", false, false}};
  for (const Case& c : cases) {
    TagCriteria t;
    t.Direction = c.d;
    EXPECT_EQ(DirectionAppliesToSource(t), c.src) << c.d;
    EXPECT_EQ(DirectionAppliesToDestination(t), c.dst) << c.d;
  }
}

TEST(TagDeleteValidate, EmptyValue) {
  EXPECT_EQ(Validate(TagDelete{""}), std::make_pair(false, std::string("value cannot be empty")));
  EXPECT_EQ(Validate(TagDelete{"x"}), std::make_pair(true, std::string()));
}

TEST(StartPatterns, CompileOnce) {
  ASSERT_TRUE(initValidationRegexes());
  ASSERT_TRUE(initTagBatch());
  // A repeated call must still report success.
  EXPECT_TRUE(initValidationRegexes());
  std::string msg;
  // The first entry packs digits, a space and pattern punctuation into one accepted path; a letter
  // is refused.
  EXPECT_THAT(SanitizeBGPASPaths({"[]*:_^$|.0123456789()+?, -", "a"}, &msg),
              ElementsAre("[]*:_^$|.0123456789()+?, -"));
  EXPECT_EQ(msg, "invalid BGP AS Path: 'a'");
}

}  // namespace
}  // namespace pellum
