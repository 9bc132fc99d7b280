/*
 * Fills small BGP sessions by hand and checks what the lookups return, which failures raise the
 * error count and how an origin-validation state is reached. A fake validator with scripted
 * answers stands in for the ROA cache; its call counter shows whether a state came from the stored
 * values or from a fresh check. No test needs a network or a second thread.
 */
#include "pkg/common/bgp/bgp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "patricia/address.h"

namespace common::bgp {
namespace {

std::vector<uint8_t> V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return {a, b, c, d}; }

// Only the origin AS is set; the tests use it to tell which stored route came back.
std::shared_ptr<const BGPRoute> Route(uint32_t src_as) {
  auto r = std::make_shared<BGPRoute>();
  r->SrcAS = src_as;
  return r;
}

// ROAs by (prefix text, origin AS) -> answer; counts the calls.
class FakeRpki final : public RpkiValidator {
 public:
  std::map<std::tuple<std::vector<uint8_t>, uint32_t, uint8_t>, RpkiCheck> answers;
  // Mutable because CheckValid is const in the interface.
  mutable int calls = 0;
  RpkiCheck CheckValid(std::span<const uint8_t> address, uint32_t origin,
                       uint8_t length) const override {
    ++calls;
    auto it = answers.find({std::vector<uint8_t>(address.begin(), address.end()), origin, length});
    // Anything not scripted reads as having no ROA, so a covering route needs no entry to yield
    // RPKI_COVERING_NOT_FOUND.
    return it == answers.end() ? RpkiCheck{RPKI_NOT_FOUND, 0} : it->second;
  }
};

TEST(BGPLookupTest, AbsentSessionFindsNothing) {
  EXPECT_FALSE(BGP::LookupGlobal(nullptr, V4(10, 1, 2, 3)).found);
  EXPECT_FALSE(BGP::LookupVRF(nullptr, V4(10, 1, 2, 3), 7).found);
  EXPECT_FALSE(BGP::LookupLU(nullptr, V4(10, 1, 2, 3)).found);
  EXPECT_EQ(BGP::LookupRPKI(nullptr, NoRoute, V4(10, 0, 0, 0), 8, "10.0.0.0/8"), RpkiCheck{});
}

// Global origins equal their prefix lengths, so src_as 16 proves that the /16 beat the /8. The
// table also holds two deliberately incomplete entries, used at the end to raise the error count.
TEST(BGPLookupTest, Tables) {
  BGP b;
  ASSERT_TRUE(b.AddGlobalRoute("10.0.0.0/8", Route(8)));
  ASSERT_TRUE(b.AddGlobalRoute("10.1.0.0/16", Route(16)));
  ASSERT_TRUE(b.AddGlobalRoute("2001:db8::/32", Route(32)));
  ASSERT_TRUE(b.AddVRFRoute(0x0000FDE800000064, "10.1.2.0/24", Route(24)));
  ASSERT_TRUE(b.AddLURoute("192.0.2.0/24", Route(1), {{16001, 16002}, {17}}));
  ASSERT_TRUE(b.AddLURoute("198.51.100.0/24", Route(2), {}));  // no labels
  b.AddGlobalPrefixOnly("172.16.0.0/12");                      // no route

  const std::vector<uint8_t> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 1, 9, 9};
  // The lookups run while the array is being built, so the results are already fixed when the loop
  // compares them.
  struct Case {
    std::string name;
    Found got;
    bool found;
    std::string cidr;
    std::vector<uint8_t> network;
    int length;
    uint32_t src_as, label;
  } cases[] = {
      {"most specific", BGP::LookupGlobal(&b, V4(10, 1, 2, 3)), true, "10.1.0.0/16",
       V4(10, 1, 0, 0), 16, 16, 0},
      {"mapped address in the IPv4 trie", BGP::LookupGlobal(&b, mapped), true, "10.1.0.0/16",
       V4(10, 1, 0, 0), 16, 16, 0},
      {"IPv6",
       BGP::LookupGlobal(
           &b, std::vector<uint8_t>{0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}),
       true,
       "2001:db8::/32",
       {0x20, 1, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       32,
       32,
       0},
      {"uncovered", BGP::LookupGlobal(&b, V4(11, 0, 0, 1)), false, "", {}, 0, 0, 0},
      {"VRF", BGP::LookupVRF(&b, V4(10, 1, 2, 3), 0x0000FDE800000064), true, "10.1.2.0/24",
       V4(10, 1, 2, 0), 24, 24, 0},
      {"VRF unknown RD", BGP::LookupVRF(&b, V4(10, 1, 2, 3), 5), false, "", {}, 0, 0, 0},
      {"LU first label of first stack", BGP::LookupLU(&b, V4(192, 0, 2, 9)), true, "192.0.2.0/24",
       V4(192, 0, 2, 0), 24, 1, 16001},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.found, c.found) << c.name;
    EXPECT_EQ(c.got.cidr, c.cidr) << c.name;
    EXPECT_EQ(c.got.network, c.network) << c.name;
    EXPECT_EQ(c.got.length, c.length) << c.name;
    EXPECT_EQ(c.got.route.SrcAS, c.src_as) << c.name;
    EXPECT_EQ(c.got.label, c.label) << c.name;
  }
  EXPECT_EQ(b.Errors(), 0u);  // an unknown RD is not an error
  // The prefix and route exist but no label does: the result is empty and the count goes to 1.
  EXPECT_FALSE(BGP::LookupLU(&b, V4(198, 51, 100, 1)).found);
  EXPECT_EQ(b.Errors(), 1u);
  EXPECT_FALSE(BGP::LookupGlobal(&b, V4(172, 16, 0, 1)).found);
  EXPECT_EQ(b.Errors(), 2u);
}

TEST(BGPLookupTest, OriginValidation) {
  auto rpki = std::make_shared<FakeRpki>();
  // 192.0.2.0/24 from AS 64499: the ROA admits /24 but names AS 64500.
  rpki->answers[{V4(192, 0, 2, 0), 64499, 24}] = {RPKI_INVALID, 64500};
  rpki->answers[{V4(192, 0, 0, 0), 64510, 16}] = {RPKI_VALID, 0};
  rpki->answers[{V4(203, 0, 113, 0), 1, 24}] = {RPKI_INVALID, 5};
  BGPRoute route;
  route.SrcAS = 64499;

  struct Case {
    std::string name;
    std::vector<std::pair<std::string, uint32_t>> global;  // covering routes with origin
    RpkiCheck want;
  } cases[] = {
      {"invalid origin keeps the authorized AS", {{"192.0.2.0/24", 64499}}, {RPKI_INVALID, 64500}},
      {"valid covering route",
       {{"192.0.0.0/16", 64510}, {"192.0.2.0/24", 64499}},
       {RPKI_INVALID_COVERING, 0}},
      {"covering route without ROA",
       {{"192.0.0.0/16", 64511}, {"192.0.2.0/24", 64499}},
       {RPKI_COVERING_NOT_FOUND, 0}},
  };
  // Each case gets a new session, so covering routes do not carry over. The first case holds only
  // the route's own prefix, leaving nothing to override the invalid state.
  for (const Case& c : cases) {
    BGP b;
    b.SetRpkiCache(rpki);
    for (const auto& [cidr, as] : c.global) ASSERT_TRUE(b.AddGlobalRoute(cidr, Route(as)));
    EXPECT_EQ(BGP::LookupRPKI(&b, route, V4(192, 0, 2, 0), 24, "192.0.2.0/24"), c.want) << c.name;
  }

  BGP b;
  b.SetRpkiCache(rpki);
  // A ROA naming AS 5 is an invalid origin, not a valid state: it goes on to the covering check.
  BGPRoute as1;
  as1.SrcAS = 1;
  ASSERT_TRUE(b.AddGlobalRoute("203.0.0.0/8", Route(64512)));
  ASSERT_TRUE(b.AddGlobalRoute("203.0.113.0/24", Route(1)));
  // The validator answers {RPKI_INVALID, 5} for the /24. The covering /8 from AS 64512 has no
  // scripted answer, so it decides the result.
  EXPECT_EQ(BGP::LookupRPKI(&b, as1, V4(203, 0, 113, 0), 24, "203.0.113.0/24"),
            (RpkiCheck{RPKI_COVERING_NOT_FOUND, 0}));
  // Full-length routes are not validated; the route-status cache answers 1, 2 and 5 only.
  const int before = rpki->calls;
  // The /32 returns before the validator is asked, which the unchanged call count below confirms.
  EXPECT_EQ(BGP::LookupRPKI(&b, route, V4(192, 0, 2, 1), 32, "192.0.2.1/32"), RpkiCheck{});
  // The validator would call this route invalid, so getting RPKI_VALID shows that the stored state
  // was used.
  b.CacheRPKIValue("192.0.2.0/24", {RPKI_VALID, 0});
  EXPECT_EQ(BGP::LookupRPKI(&b, route, V4(192, 0, 2, 0), 24, "192.0.2.0/24"),
            (RpkiCheck{RPKI_VALID, 0}));
  EXPECT_EQ(rpki->calls, before);
  b.CacheRPKIValue("192.0.2.0/24", {RPKI_INVALID_PREFIX, 0});
  EXPECT_EQ(BGP::LookupRPKI(&b, route, V4(192, 0, 2, 0), 24, "192.0.2.0/24"),
            (RpkiCheck{RPKI_INVALID, 64500}));
  EXPECT_EQ(rpki->calls, before + 1);
  // Without a cache: no state.
  BGP none;
  EXPECT_EQ(BGP::LookupRPKI(&none, route, V4(192, 0, 2, 0), 24, "192.0.2.0/24"), RpkiCheck{});
}

}  // namespace
}  // namespace common::bgp
