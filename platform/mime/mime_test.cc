/*
 * Runs ParseMediaType over two tables: texts it must accept, with the type and parameters
 * expected, and texts it must refuse, with the exact message.
 */
#include "platform/mime/mime.h"

#include <gtest/gtest.h>

namespace platform::mime {
namespace {

// The rows show that case is folded in types and names but kept in values, that blanks may
// surround ";" and "=", and that a quoted semicolon does not end a parameter.
TEST(ParseMediaType, Accepted) {
  struct Case {
    std::string text, type;
    std::map<std::string, std::string> params;
  };
  const Case cases[] = {
      {"text/plain", "text/plain", {}},
      {"  Text/Plain ; Version=0.0.4", "text/plain", {{"version", "0.0.4"}}},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited",
       "application/vnd.google.protobuf",
       {{"proto", "io.prometheus.client.MetricFamily"}, {"encoding", "delimited"}}},
      {"a/b;ENCODING=Text", "a/b", {{"encoding", "Text"}}},
      {R"(a/b; x="quoted \"v\"; still")", "a/b", {{"x", "quoted \"v\"; still"}}},
      {"a/b; x = y ;", "a/b", {{"x", "y"}}},
      {"form-data", "form-data", {}},
  };
  for (const Case& c : cases) {
    auto got = ParseMediaType(c.text);
    // Stops the test here on a failure, before the value is used below.
    ASSERT_TRUE(got) << c.text << ": " << got.error().What();
    EXPECT_EQ(got->type, c.type) << c.text;
    EXPECT_EQ(got->params, c.params) << c.text;
  }
}

// The message depends on where reading stops: "a b" fails at the blank, where only a slash may
// follow, "a/b/c" after a complete subtype.
TEST(ParseMediaType, Rejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "mime: no media type"},
      {"; a=b", "mime: no media type"},
      {"a/", "mime: expected token after slash"},
      {"a/b/c", "mime: unexpected content after media subtype"},
      {"a b", "mime: expected slash after first token"},
      {"a/b; x", "mime: invalid media parameter"},
      {"a/b; x=", "mime: invalid media parameter"},
      {"a/b; x=\"open", "mime: invalid media parameter"},
      {"a/b; x=1; X=2", "mime: duplicate parameter name"},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseMediaType(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().What(), want) << text;
  }
}

}  // namespace
}  // namespace platform::mime
