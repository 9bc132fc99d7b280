/*
 * Pins the codec's exact output and error texts. Successful values are compared as whole strings,
 * so a change in key order, number form or escaping shows up here. Malformed inputs go through
 * both Parse and Unmarshal, and the reported place is then compared with the one in the library's
 * own message.
 */
#include "kit/v1/encoding/json/codec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kit::v1::encoding::json {
namespace {

TEST(CodecTest, MarshalRules) {
  struct Case {
    nlohmann::json value;
    std::string want;
  };
  // "B" comes before "a" because keys compare by byte. The numbers sit on both sides of the switch
  // to exponents: 1e21 and 0.0000001 use one, 1.5 does not.
  const Case cases[] = {
      {nlohmann::json{{"b", 1}, {"a", "x"}, {"B", true}}, R"({"B":true,"a":"x","b":1})"},
      {"<a & b>", R"("\u003ca \u0026 b\u003e")"},
      {std::string("\x01\t\xff\xe2\x80\xa8"), R"("\u0001\t\ufffd\u2028")"},
      {nlohmann::json::array({1.5, 1e21, 0.0000001, -0.0, nullptr}), "[1.5,1e+21,1e-7,-0,null]"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
  };
  for (const Case& c : cases) {
    auto got = Default().Marshal(c.value);
    ASSERT_TRUE(got.has_value()) << c.want;
    EXPECT_EQ(*got, c.want);
  }
}

TEST(CodecTest, MarshalIndentAndErrors) {
  auto got = Default().MarshalIndent(nlohmann::json{{"a", {1, 2}}, {"b", nlohmann::json::object()}},
                                     "", "  ");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  auto nan = Default().Marshal(std::nan(""));
  ASSERT_FALSE(nan.has_value());
  EXPECT_EQ(nan.error().What(), "json: unsupported value: NaN");
  EXPECT_FALSE(Default().Unmarshal("{\"a\":").has_value());
  EXPECT_EQ(Default().Unmarshal(R"({"a":[1,"x"]})")->at("a").at(1), "x");
}

// A syntax error names its place, never what was read: settings that hold passwords are parsed
// here, and the library's own text ends with the bytes it read last.
TEST(CodecTest, SyntaxErrorsNameThePlaceOnly) {
  constexpr char kMarker[] = "s3cr3tPW";
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // This is 21 bytes long, 13 up to the opening quote and 8 of marker, so the next byte is number
  // 22. An unknown escape fails one later, at the letter after the backslash, and the unclosed
  // string fails at 22, one past its end.
  const std::string pw = std::string("{\"password\":\"") + kMarker;
  const Case cases[] = {
      {"escape unknown", pw + "\\q\"}", "json: syntax error at line 1, column 23 (byte 23)"},
      {"control character", pw + "\x01\"}", "json: syntax error at line 1, column 22 (byte 22)"},
      {"no closing quote", pw, "json: syntax error at line 1, column 22 (byte 22)"},
      {"bad unicode escape", pw + "\\u12G4\"}",
       "json: syntax error at line 1, column 26 (byte 26)"},
      {"invalid UTF-8", pw + "\xff\"}", "json: syntax error at line 1, column 22 (byte 22)"},
      {"bare word on the second line", std::string("{\"user\":\"a\",\n \"password\":") + kMarker + "}",
       "json: syntax error at line 2, column 13 (byte 26)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Parse(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().What(), c.want);
    // Searching for the first four characters also catches a message that quotes just part of the
    // marker.
    EXPECT_EQ(got.error().What().find("s3cr"), std::string::npos);
    EXPECT_EQ(Default().Unmarshal(c.text).error().What(), c.want);
    // The parser's own count of the place, as a second reader of the position.
    try {
      (void)nlohmann::json::parse(c.text);
      ADD_FAILURE() << "parsed";
    } catch (const nlohmann::json::parse_error& e) {
      const std::string what = e.what();
      const std::string want = c.want;
      const std::string place = want.substr(want.find("line "), want.find(" (") - want.find("line "));
      EXPECT_NE(what.find(place), std::string::npos) << what;
    }
  }
  EXPECT_EQ(Parse(R"({"a":[1,"x"]})")->at("a").at(1), "x");
}

}  // namespace
}  // namespace kit::v1::encoding::json
