/*
 * Tests address parsing, bit shifting and the prefix tries that store tags under prefixes. The
 * trie tests build small trees from text through V4 and V6, then compare lookups with hand-written
 * tag lists. Expected lists run from the shortest covering prefix to the longest, with tags of one
 * prefix in the order they were added. The last test replaces hand-written answers with a linear
 * scan over pseudo-random prefixes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patricia/address.h"
#include "patricia/bool_tree/bool_tree.h"
#include "patricia/string_tree/string_tree.h"
#include "patricia/uint32_tree/uint32_tree.h"
#include "patricia/uint64_tree/uint64_tree.h"

namespace patricia {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A text of the wrong family or one that fails to parse records a failure and yields the zero
// address, so the calling test goes on.
IPv4Address V4(const std::string& text) {
  auto p = ParseIPFromString(text);
  EXPECT_TRUE(p && p->v4) << text;
  return p && p->v4 ? *p->v4 : IPv4Address{};
}
IPv6Address V6(const std::string& text) {
  auto p = ParseIPFromString(text);
  EXPECT_TRUE(p && p->v6) << text;
  return p && p->v6 ? *p->v6 : IPv6Address{};
}

TEST(ParseIPFromStringTest, AcceptedAndRejected) {
  struct Case {
    std::string text;
    std::optional<IPv4Address> v4;
    std::optional<IPv6Address> v6;
    std::string error;
  } cases[] = {
      {"10.1.2.3", IPv4Address{0x0A010203, 32}, {}, ""},
      {"10.1.2.3/8", IPv4Address{0x0A000000, 8}, {}, ""},
      {"0.0.0.0/0", IPv4Address{0, 0}, {}, ""},
      {"::1", {}, IPv6Address{0, 1, 128}, ""},
      {"2001:db8::1/32", {}, IPv6Address{0x20010DB800000000, 0, 32}, ""},
      {"2001:db8:ffff:ffff:1::/65", {}, IPv6Address{0x20010DB8FFFFFFFF, 0, 65}, ""},
      // The mapped form is an IPv6 text: it stays IPv6.
      {"::ffff:1.2.3.4", {}, IPv6Address{0, 0x0000FFFF01020304, 128}, ""},
      {"1.2.3.4/200", {}, {}, "Invalid CIDR: 200"},
      {"1.2.3.4/33", {}, {}, "couldn't parse either v4 or v6 address"},
      {"1.2.3.4/x",
       {},
       {},
       "couldn't parse CIDR to int: strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"1.2.3.4/256",
       {},
       {},
       "couldn't parse CIDR to int: strconv.ParseUint: parsing \"256\": value out of range"},
      {"1.2.3.4/8/8", {}, {}, "couldn't parse either v4 or v6 address"},
      {"host.example", {}, {}, "couldn't parse either v4 or v6 address"},
      {"010.1.2.3", {}, {}, "couldn't parse either v4 or v6 address"},
      {"", {}, {}, "couldn't parse either v4 or v6 address"},
  };
  for (const Case& c : cases) {
    auto got = ParseIPFromString(c.text);
    // Rejected texts are compared by message alone. For accepted ones both optionals are compared,
    // which also proves that the other family is unset.
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().What(), c.error) << c.text;
      continue;
    }
    ASSERT_TRUE(got) << c.text << ": " << got.error().What();
    EXPECT_EQ(got->v4, c.v4) << c.text;
    EXPECT_EQ(got->v6, c.v6) << c.text;
  }
}

TEST(AddressTest, FromBytes) {
  const uint8_t four[] = {192, 0, 2, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 0, 2, 1};
  const uint8_t three[] = {1, 2, 3};
  EXPECT_EQ(NewIPv4AddressFromBytes(four, 32), (IPv4Address{0xC0000201, 32}));
  EXPECT_EQ(NewIPv4AddressFromBytes(mapped, 32), (IPv4Address{0xC0000201, 32}));
  EXPECT_EQ(NewIPv4AddressFromBytes(three, 32), (IPv4Address{0, 0}));
  // The IPv6 constructor does not unwrap the mapped form: 0xFFFF stays in the lower half, above
  // the four address bytes.
  EXPECT_EQ(NewIPv6Address(mapped, 128), (IPv6Address{0, 0x0000FFFFC0000201, 128}));
  EXPECT_EQ(NewIPv6Address(four, 128), (IPv6Address{0, 0, 0}));
}

TEST(AddressTest, ShiftAndLeftMasks) {
  IPv6Address a{0x8000000000000001, 0xC000000000000000, 128};
  // The top bit of Right crosses into Left: 0x8000000000000001 shifted by one is 2, and the
  // carried bit makes it 3.
  a.ShiftLeft(1);
  EXPECT_EQ(a, (IPv6Address{0x0000000000000003, 0x8000000000000000, 127}));
  // A shift of 64 moves Right into Left whole. It needs its own branch in ShiftBits, because
  // shifting a 64-bit value by 64 is undefined.
  a.ShiftLeft(64);
  EXPECT_EQ(a, (IPv6Address{0x8000000000000000, 0, 63}));
  IPv4Address b{0xFFFFFFFF, 32};
  // Shifting a 32-bit value by 32 is undefined as well, so ShiftLeft returns 0 for that case
  // explicitly.
  b.ShiftLeft(32);
  EXPECT_EQ(b, (IPv4Address{0, 0}));
  EXPECT_EQ(_leftMasks32[0], 0u);
  EXPECT_EQ(_leftMasks32[1], 0x80000000u);
  EXPECT_EQ(_leftMasks32[32], 0xFFFFFFFFu);
  EXPECT_EQ(_leftMasks64[64], 0xFFFFFFFFFFFFFFFFu);
  EXPECT_EQ(_leftMasks64[3], 0xE000000000000000u);
}

// Every lookup of a trie built from the same prefixes in two orders answers alike.
TEST(TreeTest, InsertOrderDoesNotChangeAnswers) {
  const std::vector<std::pair<std::string, uint64_t>> prefixes = {
      {"10.0.0.0/8", 8}, {"10.1.0.0/16", 16}, {"10.1.2.0/24", 24}, {"10.2.0.0/16", 162}};
  uint64_tree::TreeV4 forward, backward;
  for (const auto& [p, tag] : prefixes) forward.Add(V4(p), tag);
  // In reverse order the /8 arrives last, after the longer prefixes it covers, and the /24 comes
  // before its /16.
  for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it)
    backward.Add(V4(it->first), it->second);
  struct Lookup {
    std::string address;
    std::vector<uint64_t> tags;
  } lookups[] = {
      {"10.1.2.3", {8, 16, 24}}, {"10.1.3.3", {8, 16}}, {"10.2.9.9", {8, 162}},
      {"10.3.0.0/16", {8}},      {"10.0.0.0/8", {8}},  // a shorter lookup does not report the /16
                                                       // under it
      {"10.0.0.0/7", {}},        {"11.0.0.1", {}},
  };
  for (const auto& l : lookups) {
    EXPECT_EQ(forward.FindTags(V4(l.address)), l.tags) << l.address;
    EXPECT_EQ(backward.FindTags(V4(l.address)), l.tags) << l.address;
  }
}

TEST(TreeTest, SiblingsMakeTaglessBranchPoint) {
  uint32_tree::TreeV4 t;
  t.Add(V4("10.1.0.0/16"), 1);
  // The second octets 1 and 2 are 00000001 and 00000010. They agree in six bits, which with the
  // first octet's eight gives the shared 14.
  t.Add(V4("10.2.0.0/16"), 2);
  // Root, a branch point of 14 bits, two children of 2 bits (and the unused index 0).
  EXPECT_EQ(t.NodeCount(), 5u);
  std::vector<uint32_t> got;
  // 10.3 also agrees in those 14 bits, but its next two are 11 while the children hold 01 and 10.
  // The search thus gets as far as the branch point, which has no tag to report.
  t.FindTagsWithFilterAppend(got, V4("10.3.0.0/16"), nullptr);
  EXPECT_THAT(got, IsEmpty());
  EXPECT_EQ(t.FindDeepestTag(V4("10.0.0.1")), (std::pair<bool, uint32_t>{false, 0}));
  EXPECT_EQ(t.FindDeepestTag(V4("10.2.0.1")), (std::pair<bool, uint32_t>{true, 2}));
}

TEST(TreeTest, RepeatedTagWithAndWithoutMatching) {
  uint32_tree::TreeV4 t;
  const auto equal = [](const uint32_t& a, const uint32_t& b) { return a == b; };
  // The pair tells whether a tag was added and how many tags the prefix then holds. With the
  // matcher a repeated 7 is refused and the count stays 1; without one the duplicate is stored and
  // the count becomes 2.
  EXPECT_EQ(t.Add(V4("10.0.0.0/8"), 7, equal), (std::pair<bool, int>{true, 1}));
  EXPECT_EQ(t.Add(V4("10.0.0.0/8"), 7, equal), (std::pair<bool, int>{false, 1}));
  EXPECT_EQ(t.Add(V4("10.0.0.0/8"), 7), (std::pair<bool, int>{true, 2}));
  // The updater rewrites the tag that matched instead of adding one. Just the first 7 becomes 107,
  // as the next lookup shows.
  EXPECT_EQ(t.add(V4("10.0.0.0/8"), 7, equal, [](const uint32_t& old) { return old + 100; }),
            (std::pair<bool, int>{false, 2}));
  EXPECT_THAT(t.FindTags(V4("10.9.9.9")), ElementsAre(107, 7));
  // Host bits beyond the length make no difference.
  EXPECT_EQ(t.Add(V4("10.1.2.3/8"), 9), (std::pair<bool, int>{true, 3}));
  EXPECT_THAT(t.FindTags(V4("10.0.0.1")), ElementsAre(107, 7, 9));
}

TEST(TreeTest, RootTagAndDeepest) {
  bool_tree::TreeV4 t;
  // A prefix of length 0 covers every address, so its tag is the fallback when nothing longer
  // matches.
  t.Add(V4("0.0.0.0/0"), true);
  t.Add(V4("192.168.0.0/16"), false);
  t.Add(V4("192.168.0.0/16"), true);
  EXPECT_EQ(t.FindDeepestTag(V4("1.2.3.4")), (std::pair<bool, bool>{true, true}));
  EXPECT_EQ(t.FindDeepestTag(V4("192.168.5.5")), (std::pair<bool, bool>{true, false}));
  EXPECT_THAT(t.FindTags(V4("192.168.5.5")), ElementsAre(true, false, true));
}

TEST(TreeTest, IPv6PrefixesAcrossTheHalves) {
  string_tree::TreeV6 t;
  t.Add(V6("2001:db8::/32"), "a");
  // Bit 65 is the top bit of Right, so this prefix can be told apart from its neighbours only by
  // looking past the first 64 bits.
  t.Add(V6("2001:db8:0:0:8000::/65"), "b");
  t.Add(V6("2001:db8::1/128"), "c");
  t.Add(V6("::/0"), "root");
  EXPECT_THAT(t.FindTags(V6("2001:db8::1")), ElementsAre("root", "a", "c"));
  EXPECT_THAT(t.FindTags(V6("2001:db8::8000:0:0:1")), ElementsAre("root", "a", "b"));
  EXPECT_THAT(t.FindTags(V6("2001:db9::1")), ElementsAre("root"));
  // ::2 misses the /128 in its last bits and the /65 in bit 65, which leaves the /32 as the
  // deepest match.
  EXPECT_EQ(t.FindDeepestTag(V6("2001:db8::2")), (std::pair<bool, std::string>{true, "a"}));
  // A default address has length 0, so no prefix but the one at the root can cover it.
  EXPECT_EQ(t.FindDeepestTag(IPv6Address{}), (std::pair<bool, std::string>{true, "root"}));
}

TEST(TreeTest, FilterAppendsToCallersList) {
  uint64_tree::TreeV6 t;
  t.Add(V6("fc00::/7"), 1);
  t.Add(V6("fc00::/7"), 2);
  t.Add(V6("fd00::/8"), 3);
  std::vector<uint64_t> got = {99};
  // fd00::5 lies under both fc00::/7 and fd00::/8. The filter drops tag 2, and the 99 already in
  // the list must survive in front.
  t.FindTagsWithFilterAppend(got, V6("fd00::5"), [](const uint64_t& v) { return v != 2; });
  EXPECT_THAT(got, ElementsAre(99, 1, 3));
}

// Many random prefixes against a plain list: the trie answers what a linear scan answers.
TEST(TreeTest, MatchesLinearScan) {
  // The fixed seed gives the same sequence on each run, so a failure can be reproduced. The
  // unsigned multiplication wraps by definition.
  uint32_t state = 12345;
  const auto next = [&] { return state = state * 1103515245u + 12345u; };
  uint32_tree::TreeV4 t;
  std::vector<std::pair<IPv4Address, uint32_t>> list;
  for (uint32_t i = 0; i < 400; ++i) {
    const unsigned len = 1 + next() % 32;
    const uint32_t mask = _leftMasks32[len];
    // The prefix mask is required by the scan below, which compares masked probes with this
    // address: leftover host bits would never match. The constant clears the low half of the first
    // octet, and the probes use it too, so that many of them land under stored prefixes.
    IPv4Address a{next() & mask & 0xF0FFFFFF, len};  // keep prefixes close to each other
    t.Add(a, i);
    list.emplace_back(a, i);
  }
  for (int i = 0; i < 2000; ++i) {
    const IPv4Address probe{next() & 0xF0FFFFFF, 32};
    std::vector<std::pair<unsigned, uint32_t>> covering;  // (length, tag) in insertion order
    for (const auto& [p, tag] : list) {
      if ((probe.Address & _leftMasks32[p.Length]) == p.Address)
        covering.emplace_back(p.Length, tag);
    }
    // Prefixes of equal length that cover the same probe are the same prefix, so the sort must be
    // stable to keep their tags in insertion order, as the trie reports them.
    std::stable_sort(covering.begin(), covering.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<uint32_t> want;
    for (const auto& c : covering) want.push_back(c.second);
    ASSERT_EQ(t.FindTags(probe), want) << probe.Address;
  }
}

}  // namespace
}  // namespace patricia
