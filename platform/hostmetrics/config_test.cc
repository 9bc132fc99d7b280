/*
 * Checks the configuration reader through Config::LoadText. One test loads a text that holds each
 * kind of section and compares the fields it sets; the other gives a table of malformed texts,
 * each to a fresh Config, and compares the whole error message, line number included.
 */
#include "platform/hostmetrics/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace platform::hostmetrics {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The text also carries full-line and trailing comments and indented keys. Its last line has no
// line feed, so the reader must finish an unterminated line too.
TEST(Config, ReadsEverySection) {
  Config c;
  auto st = c.LoadText(R"(# first comment
[agent]
  interval = "60s"   # a minute
  round_interval = false
  collection_jitter = "0s"
  flush_interval = "1m30s"
  flush_jitter = "0s"
  metric_batch_size = 1000
  metric_buffer_limit = 10000
  precision = "0s"
[[outputs.http]]
  url = "http://x/\"q\"\\"
  timeout = "250ms"
  [outputs.http.headers]
    "Content-Type" = "text/plain"
[[outputs.file]]
  files = ["stdout"]
[[inputs.cpu]]
  percpu = true
  totalcpu = false
[[inputs.mem]]
# last comment)");
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(c.agent.interval, seconds(60));
  EXPECT_FALSE(c.agent.round_interval);
  // "1m30s" adds its parts: 60 + 30 = 90 seconds.
  EXPECT_EQ(c.agent.flush_interval, seconds(90));
  EXPECT_EQ(c.agent.metric_batch_size, 1000);
  EXPECT_EQ(c.agent.metric_buffer_limit, 10000);
  ASSERT_EQ(c.outputs.size(), 2u);
  ASSERT_TRUE(c.outputs[0].http);
  EXPECT_EQ(c.outputs[0].http->url, "http://x/\"q\"\\");
  EXPECT_EQ(c.outputs[0].http->timeout, milliseconds(250));
  EXPECT_EQ(c.outputs[0].http->headers,
            (std::map<std::string, std::string>{{"Content-Type", "text/plain"}}));
  EXPECT_EQ(c.outputs[1].kind, "file");
  // An output of another kind keeps its name only: the files array raises no error and http stays
  // null.
  EXPECT_EQ(c.outputs[1].http, nullptr);
  ASSERT_EQ(c.cpu.size(), 1u);
  EXPECT_TRUE(c.cpu[0].percpu);
  EXPECT_FALSE(c.cpu[0].totalcpu);
  EXPECT_EQ(c.mem, 1);
}

// Line numbers count from 1. Two number rows differ in cause: -1 can be read but is no count,
// while 99999999999999999999 is beyond even an unsigned 64-bit integer and is called unreadable.
TEST(Config, RejectsMalformedText) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"interval = \"1s\"", "line 1: setting outside a section"},
      {"[agent]\ninterval = \"1x\"", "line 2: invalid duration \"1x\""},
      {"[agent]\ninterval = \"\"", "line 2: empty duration"},
      {"[agent]\ninterval = 60", "line 2: expected a string"},
      {"[agent]\nround_interval = \"no\"", "line 2: expected true or false"},
      {"[agent]\nmetric_batch_size = -1", "line 2: expected a count"},
      {"[agent]\nmetric_batch_size = 99999999999999999999", "line 2: value is not readable"},
      {"[agent]\nbogus = 1", "line 2: unknown agent setting \"bogus\""},
      {"[agent]\ninterval = \"1s\" extra", "line 2: unexpected text after the value"},
      {"[agent]\nlogfile = \"open", "line 2: unterminated string"},
      {"[agent]\nlogfile = \"a\\n\"", "line 2: unknown escape in string"},
      {"[agent]\njust words", "line 2: expected key = value"},
      {"[agent]\n = 1", "line 2: invalid key"},
      {"[agent", "line 1: unterminated section heading"},
      {"[[inputs.cpu]", "line 1: unterminated section heading"},
      {"[[inputs.disk]]", "line 1: unknown section \"inputs.disk\""},
      {"[outputs.http.headers]\n", "line 1: headers table outside an http output"},
      {"[[outputs.http]]\nheaders = 3", "line 2: headers must be a table"},
      {"[[outputs.http]]\nheaders = {a = 1}", "line 2: only an empty inline table {} is accepted"},
      {"[[outputs.http]]\n[outputs.http.headers]\nX = 1", "line 3: expected a string"},
      {"[[inputs.mem]]\npercpu = true", "line 2: the mem input takes no settings"},
      {"[[inputs.cpu]]\npercpu = 1", "line 2: expected true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A new Config for each row, so that nothing set by one text reaches the next.
    Config cfg;
    auto st = cfg.LoadText(c.text);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().What(), c.error);
  }
}

}  // namespace
}  // namespace platform::hostmetrics
