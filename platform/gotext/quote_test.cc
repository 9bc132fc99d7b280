#include "platform/gotext/quote.h"

#include <gtest/gtest.h>

#include <string>

namespace platform::gotext {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(QuoteTest, MatchesGoQuoting) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"hello, world", R"("hello, world")"},
      {R"(a"b\c'd)", R"("a\"b\\c'd")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      // Other control bytes and DEL as \x; NUL inside the text is kept in the input.
      {std::string("\x00\x01\x1b\x1f\x7f", 5), R"("\x00\x01\x1b\x1f\x7f")"},
      // Printable text beyond ASCII stays as UTF-8, including a real U+FFFD.
      {"caf\u00e9 \u263a \u65e5\u672c \U0001f600 \ufffd",
       "\"caf\u00e9 \u263a \u65e5\u672c \U0001f600 \ufffd\""},
      // Bytes that are not valid UTF-8, each on its own.
      {std::string("a\xff") + "b", R"("a\xffb")"},
      {"\x80", R"("\x80")"},
      {"\xe2\x82", R"("\xe2\x82")"},                      // truncated euro sign
      {std::string("\xe2\x82") + "A", R"("\xe2\x82A")"},  // bad continuation
      {"\xc0\x80", R"("\xc0\x80")"},                      // overlong NUL
      {"\xe0\x80\xaf", R"("\xe0\x80\xaf")"},              // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},              // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},      // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", R"("\xf8\x88\x80\x80\x80")"},
      // Valid but not printable: spaces other than ASCII space, controls, format
      // characters, private use, unassigned.
      {"\u0085", R"("\u0085")"},
      {"a\u00a0b", R"("a\u00a0b")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u3000", R"("\u3000")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U000f0000", R"("\U000f0000")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0378", R"("\u0378")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want);
    std::string out = "x=";
    AppendQuoted(out, c.in);
    EXPECT_EQ(out, "x=" + c.want);
  }
}

TEST(QuoteExcerptTest, WholeUpToTheLimitElseTheFirstBytesAndTheLength) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"", 3, R"("")"},
      {"abc", 3, R"("abc")"},
      {"abcd", 3, R"("abc"... [4 bytes])"},
      {std::string(64, 'a'), kExcerptBytes, "\"" + std::string(64, 'a') + "\""},
      {std::string(65, 'a'), kExcerptBytes, "\"" + std::string(64, 'a') + "\"... [65 bytes]"},
      // Escapes apply to the excerpt; the length is the input's.
      {"a\nb" + std::string(100, 'x'), 2, R"("a\n"... [103 bytes])"},
      // A cut inside a character moves before it: the euro sign takes bytes 3 to 5.
      {"ab\u20ac!", 3, R"("ab"... [6 bytes])"},
      {"ab\u20ac!", 4, R"("ab"... [6 bytes])"},
      {"ab\u20ac!", 5, "\"ab\u20ac\"... [6 bytes]"},
      // Bytes that begin no character: the cut moves back at most three of them.
      {std::string(10, '\x80'), 4, R"("\x80"... [10 bytes])"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExcerpt(c.in, c.limit), c.want) << c.want;
}

TEST(QuoteToASCIITest, EscapesEverythingBeyondASCII) {
  const QuoteCase cases[] = {
      {"Cisco IOS 15.2", R"("Cisco IOS 15.2")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"tab\there\n", R"("tab\there\n")"},
      {"caf\u00e9", R"("caf\u00e9")"},
      {"\u263a \U0001f600 \ufffd", R"("\u263a \U0001f600 \ufffd")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string("a\xff"), R"("a\xff")"},
      {"\u00a0", R"("\u00a0")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteToASCII(c.in), c.want) << c.in;
}

TEST(IsPrintTest, CategoryBoundaries) {
  struct {
    char32_t r;
    bool want;
  } cases[] = {
      {0x1F, false},     {0x20, true},   {0x7E, true},    {0x7F, false},   {0xA0, false},
      {0xA1, true},      {0xAC, true},   {0xAD, false},   {0xAE, true},    {0x300, true},
      {0x377, true},     {0x378, false}, {0x200B, false}, {0x2028, false}, {0x4E00, true},
      {0xD800, false},   {0xFFFD, true}, {0xFFFE, false}, {0x1F600, true}, {0x10FFFF, false},
      {0x110000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrint(c.r), c.want) << std::hex << static_cast<unsigned>(c.r);
  }
}

TEST(DecodeRuneTest, WidthsAndErrors) {
  struct {
    std::string in;
    char32_t rune;
    int width;
  } cases[] = {
      {"A", 'A', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xdf\xbf", 0x7FF, 2},
      {"\xe0\xa0\x80", 0x800, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xee\x80\x80", 0xE000, 3},
      {"\xf0\x90\x80\x80", 0x10000, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xc1\xbf", 0xFFFD, 1},
      {"\xe0\x9f\xbf", 0xFFFD, 1},
      {"\xed\xbf\xbf", 0xFFFD, 1},
      {"\xf0\x8f\xbf\xbf", 0xFFFD, 1},
      {"\xf5\x80\x80\x80", 0xFFFD, 1},
      {"\xf0\x90\x80", 0xFFFD, 1},
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.width, c.width) << Quote(c.in);
  }
}

TEST(ValidUtf8Test, WholeTextsAndTheirFaults) {
  struct {
    std::string in;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain", true},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", true},
      {"\xef\xbf\xbd", true},       // U+FFFD written out is a character like any other
      {"ok\xc3", false},            // cut short at the end
      {"\xc0\x80", false},          // overlong NUL
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // past U+10FFFF
      {"a\x80"
       "b",
       false},  // a lone continuation byte
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUtf8(c.in), c.valid) << Quote(c.in);
}

}  // namespace
}  // namespace platform::gotext
