/*
 * Exercises the text parser through its public functions. One page with several kinds of family is
 * read and compared in detail, and a table of broken inputs pins the exact messages and line
 * numbers. Further tests cover the length of quoted excerpts, the bound on held bytes and unusual
 * but valid spellings. The last one checks the two name rules on their own.
 */
#include "platform/expfmt/text_parse.h"

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <cmath>

#include "test/promtool/promtool.h"

namespace platform::expfmt {
namespace {

using io::prometheus::client::MetricFamily;

// The protobuf text form lets one comparison cover name, type, labels and values, and it also
// shows a field that was set unexpectedly.
std::string Text(const MetricFamily& f) {
  std::string out;
  google::protobuf::TextFormat::PrintToString(f, &out);
  return out;
}

// A page with every kind of family; promtool reads it as well.
constexpr char kPage[] = R"(# HELP http_requests_total Requests served, \\ and \n escaped.
# TYPE http_requests_total counter
http_requests_total{method="post",code="200"} 1027 1395066363000
http_requests_total{method="post",code="400",} 3 1395066363000
# A plain comment.

# TYPE temp gauge
temp -2.5
up{job="a\"b\\c\nd"} +Inf
# TYPE rpc_seconds summary
rpc_seconds{quantile="0.5"} 0.05
rpc_seconds{quantile="0.99"} NaN
rpc_seconds_sum 17
rpc_seconds_count 7
# TYPE size_bytes histogram
size_bytes_bucket{le="0.1"} 2
size_bytes_bucket{le="+Inf"} 3
size_bytes_sum 0.3
size_bytes_count 3
# HELP never_seen no samples follow
# TYPE never_seen gauge
)";

TEST(TextToMetricFamilies, ReadsEveryKind) {
  // promtool goes first, so the expectations below rest on input that it reads too. The notes name
  // the four families that have samples but no HELP line.
  ASSERT_TRUE(test::promtool::Passes(test::promtool::CheckMetrics(kPage),
                                     {"rpc_seconds no help text", "size_bytes no help text",
                                      "temp no help text", "up no help text"}));
  auto got = TextToMetricFamilies(kPage);
  ASSERT_TRUE(got) << got.error().What();
  ASSERT_EQ(got->size(), 5u);  // never_seen has no samples
  EXPECT_EQ(Text((*got)[0]),
            "name: \"http_requests_total\"\n"
            "help: \"Requests served, \\\\ and \\n escaped.\"\n"
            "type: COUNTER\n"
            "metric {\n  label {\n    name: \"method\"\n    value: \"post\"\n  }\n"
            "  label {\n    name: \"code\"\n    value: \"200\"\n  }\n"
            "  counter {\n    value: 1027\n  }\n  timestamp_ms: 1395066363000\n}\n"
            "metric {\n  label {\n    name: \"method\"\n    value: \"post\"\n  }\n"
            "  label {\n    name: \"code\"\n    value: \"400\"\n  }\n"
            "  counter {\n    value: 3\n  }\n  timestamp_ms: 1395066363000\n}\n");
  EXPECT_EQ(Text((*got)[1]),
            "name: \"temp\"\ntype: GAUGE\nmetric {\n  gauge {\n    value: -2.5\n  }\n}\n");
  // No TYPE line names "up", so its first sample makes it UNTYPED.
  EXPECT_EQ(Text((*got)[2]),
            "name: \"up\"\ntype: UNTYPED\nmetric {\n  label {\n    name: \"job\"\n    value: "
            "\"a\\\"b\\\\c\\nd\"\n"
            "  }\n  untyped {\n    value: inf\n  }\n}\n");
  const auto& summary = (*got)[3];
  EXPECT_EQ(summary.name(), "rpc_seconds");
  // Four sample lines make one metric: they differ in suffix and quantile, and neither is part of
  // the label set.
  ASSERT_EQ(summary.metric_size(), 1);
  const auto& s = summary.metric(0).summary();
  EXPECT_EQ(s.sample_count(), 7u);
  EXPECT_EQ(s.sample_sum(), 17);
  ASSERT_EQ(s.quantile_size(), 2);
  EXPECT_EQ(s.quantile(0).quantile(), 0.5);
  EXPECT_EQ(s.quantile(0).value(), 0.05);
  // NaN is unequal even to itself, so EXPECT_EQ would fail here.
  EXPECT_TRUE(std::isnan(s.quantile(1).value()));
  // Again four lines make one metric, and le="+Inf" is kept as a bucket with an infinite bound.
  EXPECT_EQ(Text((*got)[4]),
            "name: \"size_bytes\"\ntype: HISTOGRAM\nmetric {\n  histogram {\n"
            "    sample_count: 3\n    sample_sum: 0.3\n"
            "    bucket {\n      cumulative_count: 2\n      upper_bound: 0.1\n    }\n"
            "    bucket {\n      cumulative_count: 3\n      upper_bound: inf\n    }\n  }\n}\n");
}

TEST(TextToMetricFamilies, Rejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"foo 1", "line 1: unexpected end of input stream"},
      {"# TYPE foo gauge", "line 1: unexpected end of input stream"},
      {"ok 1\n9foo 1\n", "line 2: invalid metric name"},
      {"foo bar\n", "line 1: expected float as value, got \"bar\""},
      {"foo\n", "line 1: expected float as value, got \"\""},
      {"foo 1 1.5\n", "line 1: expected integer as timestamp, got \"1.5\""},
      {"foo 1 2 3\n", "line 1: spurious string after timestamp: \"3\""},
      {"foo{a=\"1\",a=\"2\"} 1\n", "line 1: duplicate label names for metric \"foo\""},
      {"foo{a=1} 1\n", "line 1: expected '\"' at start of label value, found \"1\""},
      {"foo{a} 1\n", "line 1: expected '=' after label name, found \"}\""},
      {"foo{9a=\"x\"} 1\n", "line 1: invalid label name for metric \"foo\""},
      {"foo{__name__=\"x\"} 1\n", "line 1: label name \"__name__\" is reserved"},
      {"foo{a=\"x\\t\"} 1\n", "line 1: invalid escape sequence '\\t'"},
      {"foo{a=\"x\" b=\"y\"} 1\n", "line 1: unexpected end of label value \"x\""},
      {"foo{a=\"\xff\"} 1\n", "line 1: invalid label value \"\\xff\""},
      {"foo{a=\"x\n", "line 1: label value \"x\" contains unescaped new-line"},
      {"# TYPE foo gauge\n# TYPE foo counter\n",
       "line 2: second TYPE line for metric name \"foo\", or TYPE reported after samples"},
      {"foo 1\n# TYPE foo gauge\n",
       "line 2: second TYPE line for metric name \"foo\", or TYPE reported after samples"},
      {"# HELP foo a\n# HELP foo b\n", "line 2: second HELP line for metric name \"foo\""},
      {"# TYPE foo meter\n", "line 1: unknown metric type \"meter\""},
      {"# HELP foo-bar x\n", "line 1: invalid metric name in comment"},
      {"# HELP foo a\\tb\n", "line 1: invalid escape sequence '\\t'"},
      {"# TYPE s summary\ns{quantile=\"x\"} 1\n",
       "line 2: expected float as value for 'quantile' label, got \"x\""},
      {"# TYPE h histogram\nh_bucket{le=\"\"} 1\n",
       "line 2: expected float as value for 'le' label, got \"\""},
      {"foo 1e400\n", "line 1: expected float as value, got \"1e400\""},
  };
  for (const auto& [text, want] : cases) {
    auto got = TextToMetricFamilies(text);
    // An ASSERT, because the next line reads the error of a failed result.
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().What(), "text format parsing error in " + want) << text;
  }
}

// An error quotes at most 64 bytes of the token it names, cut before a character it would split,
// and gives the token's whole size: a megabyte token makes a short message.
TEST(TextToMetricFamilies, ErrorsQuoteAShortExcerpt) {
  const std::string mib_x(1u << 20, 'x'), mib_ff(1u << 20, '\xff'), name(1u << 20, 'n');
  std::string ff_escaped;
  // The limit counts bytes of input, not of output: 64 invalid bytes become 256 characters of
  // escapes.
  for (int i = 0; i < 64; ++i) ff_escaped += "\\xff";
  std::string e_acute;  // "a" and 40 two-byte characters: byte 64 is inside the 32nd
  for (int i = 0; i < 40; ++i) e_acute += "\u00e9";
  std::string e_acute_31;
  for (int i = 0; i < 31; ++i) e_acute_31 += "\u00e9";
  // The sizes are those of the whole tokens: 1048576 is 1 << 20, and 81 is 1 + 40 * 2. The row of
  // 64 y characters sits exactly at the limit, so it is quoted whole with no size after it.
  const std::pair<std::string, std::string> cases[] = {
      {"foo " + mib_x + "\n",
       "expected float as value, got \"" + std::string(64, 'x') + "\"... [1048576 bytes]"},
      {"foo{a=\"" + mib_ff + "\"} 1\n",
       "invalid label value \"" + ff_escaped + "\"... [1048576 bytes]"},
      {"foo a" + e_acute + "\n",
       "expected float as value, got \"a" + e_acute_31 + "\"... [81 bytes]"},
      {"foo " + std::string(64, 'y') + "\n",
       "expected float as value, got \"" + std::string(64, 'y') + "\""},
      {"# HELP " + name + " a\n# HELP " + name + " b\n",
       "second HELP line for metric name \"" + std::string(64, 'n') + "\"... [1048576 bytes]"},
  };
  for (const auto& [text, want] : cases) {
    auto got = TextToMetricFamilies(text);
    ASSERT_FALSE(got) << want;
    // The HELP row fails on its second line, because the first one is what makes the name's help a
    // duplicate.
    const std::string line = text.starts_with("# HELP") ? "line 2: " : "line 1: ";
    EXPECT_EQ(got.error().What(), "text format parsing error in " + line + want);
  }
}

// What the families of a text hold is bounded while they are read: a text of many short samples
// (or summary parts) is given up once it passes the bound, before it has been read whole; under
// the bound it reads as without one.
TEST(TextToMetricFamilies, WhatTheFamiliesHoldIsBoundedWhileReading) {
  std::string samples = "# TYPE s gauge\n", quantiles = "# TYPE q summary\n";
  // Each of these lines becomes a metric of its own, even though name and labels are the same.
  for (int i = 0; i < 100000; ++i) samples += "s 1\n";
  // These all land in one metric as 100000 quantiles, so the bound has to count parts as well as
  // metrics. Some levels are equal, such as 0.1 and 0.10, and each still adds an entry.
  for (int i = 0; i < 100000; ++i) quantiles += "q{quantile=\"0." + std::to_string(i) + "\"} 1\n";
  for (const std::string* text : {&samples, &quantiles}) {
    auto whole = TextToMetricFamilies(*text);
    ASSERT_TRUE(whole) << whole.error().What();
    size_t held = 0;
    // Measured by protobuf itself, while the parser adds up its own estimate. The limits of half
    // and double this size leave room for the two to differ.
    for (const MetricFamily& f : *whole) held += f.SpaceUsedLong();

    auto bounded = TextToMetricFamilies(*text, held / 2);
    ASSERT_FALSE(bounded);
    // The kind tells hitting the bound from a syntax error, which would also make the result
    // false.
    EXPECT_TRUE(bounded.error().Is(kOverLimit)) << bounded.error().What();
    EXPECT_NE(bounded.error().What().find("decoded families hold more than"), std::string::npos);

    auto roomy = TextToMetricFamilies(*text, 2 * held);
    ASSERT_TRUE(roomy) << roomy.error().What();
    EXPECT_EQ(roomy->size(), whole->size());
    // Short samples are why: read whole, they hold many times the text.
    if (text == &samples) EXPECT_GT(held, 10 * text->size());
  }
}

TEST(TextToMetricFamilies, LooseButValidForms) {
  // Blank lines and indentation, tabs between parts, hexadecimal and signed values, a type word
  // in any case, HELP and TYPE without text, and an empty input.
  auto got = TextToMetricFamilies(
      "\n  \t\n# TYPE a GAUGE\n\ta\t0x10\t-5\n# HELP\n# TYPE b\nb{} -1e3\nc{x=\"\"} 1 +7\n");
  ASSERT_TRUE(got) << got.error().What();
  // These are a, b and c. The bare "# HELP" adds nothing, and "# TYPE b" without a type leaves b
  // to be created by its sample, hence untyped below.
  ASSERT_EQ(got->size(), 3u);
  // 0x10 is hexadecimal, and the tabs around it separate the parts as spaces would.
  EXPECT_EQ((*got)[0].metric(0).gauge().value(), 16);
  EXPECT_EQ((*got)[0].metric(0).timestamp_ms(), -5);
  EXPECT_EQ((*got)[1].metric(0).untyped().value(), -1000);
  EXPECT_EQ((*got)[2].metric(0).timestamp_ms(), 7);
  // A label with an empty value is kept, not dropped.
  EXPECT_EQ((*got)[2].metric(0).label(0).value(), "");
  // No input means no lines and so no error, unlike a last line that lacks its line feed.
  auto empty = TextToMetricFamilies("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// A colon may stand in a metric name, even first, but not in a label name. A digit is fine in both
// except at the start.
TEST(ValidNames, Table) {
  EXPECT_TRUE(IsValidMetricName("a:b_c9"));
  EXPECT_TRUE(IsValidMetricName(":x"));
  EXPECT_FALSE(IsValidMetricName("9a"));
  EXPECT_FALSE(IsValidMetricName("a-b"));
  EXPECT_FALSE(IsValidMetricName(""));
  EXPECT_TRUE(IsValidLabelName("_a9"));
  EXPECT_FALSE(IsValidLabelName("a:b"));
}

}  // namespace
}  // namespace platform::expfmt
