#include "platform/gotext/strings.h"

#include <gtest/gtest.h>

#include "platform/gotext/unicode.h"

namespace platform::gotext {
namespace {

TEST(SplitTest, KeepsEmptyPieces) {
  struct Case {
    std::string_view in;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",a,,b,", {"", "a", "", "b", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.in, ','), c.want) << c.in;
}

TEST(CaseTest, SimpleMappingOfTexts) {
  struct Case {
    std::string_view in, lower, upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Abc-09", "abc-09", "ABC-09"},
      {"ÀÉÎ àéî", "àéî àéî", "ÀÉÎ ÀÉÎ"},
      // Simple mappings only: no text grows or gains a combining mark.
      {"İ", "i", "İ"},
      {"ß", "ß", "ß"},
      {"ﬀ", "ﬀ", "ﬀ"},
      {"ᾀ", "ᾀ", "ᾈ"},
      // Title-case digraphs map to their own lower and upper forms.
      {"ǅ", "ǆ", "Ǆ"},
      {"ΣΑΣ", "σασ", "ΣΑΣ"},
      {"\u212A", "k", "\u212A"},
      // Invalid bytes become U+FFFD.
      {"A\xffz", "a\xef\xbf\xbdz", "A\xef\xbf\xbdZ"},
      {"\xc3", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"𐐀𐐨", "𐐨𐐨", "𐐀𐐀"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ToLower(c.in), c.lower) << c.in;
    EXPECT_EQ(ToUpper(c.in), c.upper) << c.in;
  }
}

TEST(CaseTest, SimpleFoldWalksTheOrbit) {
  const std::pair<char32_t, char32_t> cases[] = {
      {'A', 'a'},     {'a', 'A'},     {'K', 'k'},     {'k', 0x212A},
      {0x212A, 'K'},  {'s', 0x17F},   {0x17F, 'S'},   {0xDF, 0x1E9E},
      {0x1E9E, 0xDF}, {'1', '1'},     {0x130, 0x130}, {0x131, 0x131},
      {0x3A3, 0x3C2}, {0x3C2, 0x3C3}, {0x3C3, 0x3A3}, {0x110000, 0x110000},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(static_cast<uint32_t>(SimpleFold(in)), static_cast<uint32_t>(want))
        << std::hex << static_cast<uint32_t>(in);
}

TEST(CaseTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  const Case cases[] = {
      {"", "", true},         {"Go", "GO", true}, {"guid", "GUID", true}, {"abc", "abd", false},
      {"a", "ab", false},     {"@", "`", false},  // ASCII non-letters one case apart
      {"k", "\u212A", true},  {"S", "ſ", true},   {"ß", "ẞ", true},       {"Σ", "ς", true},
      {"σ", "ς", true},       {"İ", "i", false},  {"ı", "I", false},      {"ǅ", "ǆ", true},
      {"\xff", "\xfe", true},  // both U+FFFD
      {"é", "É", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.want) << c.b << " " << c.a;
  }
}

TEST(CaseTest, TrimSpace) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  a b  ", "a b"},
      {"\u3000a\u0085\u00a0", "a"},
      {"\u2028x\u205f\u2000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
      {"\xff \xff", "\xff \xff"},
      {" \xff", "\xff"},
      {"a\xe3\x80", "a\xe3\x80"},  // a cut sequence is kept
      {"\xe3\x80\x80", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_TRUE(IsSpace(0x1680));
  EXPECT_FALSE(IsSpace(0x180E));  // no longer white space since Unicode 6.3
}

}  // namespace
}  // namespace platform::gotext
