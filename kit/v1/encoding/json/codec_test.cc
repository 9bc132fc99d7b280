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

}  // namespace
}  // namespace kit::v1::encoding::json
