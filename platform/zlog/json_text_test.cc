/*
 * Checks the string writer, the float writer, the object scanner and the unescaper, mostly with
 * tables of input and expected text. Many inputs sit at a limit of a rule, such as the first
 * overlong form or the magnitude where the float form changes. One scanner test also unescapes a
 * value taken from the scan, as a user of the members would.
 */
#include "platform/zlog/json_text.h"

#include <gtest/gtest.h>

namespace platform::zlog {
namespace {

TEST(AppendJsonStringTest, EscapesByTheLineRule) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The row of control bytes gives its length, 4, because the zero byte would otherwise end the
  // text at once.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f\u007f")"},
      {"<a&b>", R"("<a&b>")"},  // no HTML escaping
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form, byte by byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << "input " << testing::PrintToString(c.in);
  }
}

TEST(AppendFloatTextTest, ShortestPlainOrExponentForm) {
  struct Case {
    double in;
    std::string want;
  };
  // The pairs 1e-6 and 1e-7, and 1e20 and 1e21, lie on the two sides of the change of form.
  // Doubles near 123456789012345678 are 16 apart, so it is stored as 123456789012345680.
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2, "-2"},
      {0.1, "0.1"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789012345678.0, "123456789012345680"},
      {9007199254740993.0, "9007199254740992"},  // 2^53 + 1 is not representable
  };
  for (const Case& c : cases) {
    std::string out;
    AppendFloatText(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(ScanJsonObjectTest, ListsMembersInOrderWithDuplicates) {
  std::vector<JsonMember> m;
  std::deque<std::string> keys;
  ASSERT_TRUE(ScanJsonObject(
      R"( {"a":1, "b" : {"c":[1,"x"]}, "a":"\u00e9\n", "n":null, "\u0041":2} )", m, keys));
  ASSERT_EQ(m.size(), 5u);
  // This key was written as an escape, so its view points into `keys` and not into the text.
  EXPECT_EQ(m[4].key, "A");
  EXPECT_EQ(m[0].key, "a");
  EXPECT_EQ(m[0].value, "1");
  EXPECT_EQ(m[1].value, R"({"c":[1,"x"]})");
  EXPECT_EQ(KindOf(m[1].value), JsonKind::kObject);
  EXPECT_EQ(m[2].key, "a");
  std::string s;
  // The span of a string value keeps its quotes, which AppendUnescaped expects.
  AppendUnescaped(s, m[2].value);
  EXPECT_EQ(s, "\xc3\xa9\n");
  EXPECT_EQ(KindOf(m[3].value), JsonKind::kNull);
}

TEST(ScanJsonObjectTest, RejectsMalformedText) {
  // The rows include a leading zero, a fraction without digits, an unknown escape, a raw control
  // byte and text after the object.
  const char* bad[] = {
      "",
      "[]",
      "{",
      R"({"a"})",
      R"({"a":})",
      R"({"a":1,})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":"\x"})",
      R"({"a":tru})",
      R"({"a":1} x)",
      R"({a:1})",
      "{\"a\":\"\x01\"}",
      R"({"a":[1,]})",
      R"({"a":-})",
  };
  for (const char* text : bad) {
    std::vector<JsonMember> m;
    std::deque<std::string> keys;
    EXPECT_FALSE(ScanJsonObject(text, m, keys)) << text;
  }
}

TEST(AppendUnescapedTest, SurrogatesAndInvalidBytes) {
  struct Case {
    std::string literal;
    std::string want;
  };
  // The first row joins two halves into U+1F600. The next two have one half alone; the x after it
  // must survive.
  const Case cases[] = {
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00x")", "\xef\xbf\xbdx"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {R"("\/\"\\")", "/\"\\"},
  };
  for (const Case& c : cases) {
    std::string out;
    AppendUnescaped(out, c.literal);
    EXPECT_EQ(out, c.want) << c.literal;
  }
}

}  // namespace
}  // namespace platform::zlog
