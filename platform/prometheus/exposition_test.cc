/*
 * Registers one collector of several kinds, gathers them and feeds the text to promtool, which
 * must accept it. The same gathered families then go through the library's own serializer, whose
 * output must be refused, so the escaping in TextFormat is shown to matter.
 */
#include "platform/prometheus/exposition.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <prometheus/text_serializer.h>

#include <sstream>

#include "platform/prometheus/process_collector.h"
#include "test/promtool/promtool.h"

namespace platform::prometheus {
namespace {

// Every kind of family, with help texts and label values that need escaping, checked by
// Prometheus's own reader.
TEST(TextFormat, PromtoolReadsEveryKind) {
  auto reg = std::make_shared<Registry>();
  auto c = std::make_shared<Counter>(Opts{"c_total", "a \\ backslash\nand a line feed", {}});
  c->Add(1.5);
  auto g =
      std::make_shared<GaugeVec>(Opts{"g", "G", {{"cid", "1"}}}, std::vector<std::string>{"ft"});
  (*g->GetMetricWith({{"ft", "quote \" backslash \\ line\nfeed"}}))->Set(-2);
  // With bounds 0.5 and 1, 0.7 falls in the second bucket and 3 lies above both. Buckets are
  // cumulative in the text, so le="1" counts 1 and the 3 shows up in the +Inf bucket.
  auto h = std::make_shared<Histogram>(Opts{"h_seconds", "H", {}}, Buckets{0.5, 1});
  h->Observe(0.7);
  h->Observe(3);
  ASSERT_TRUE(reg->Register(c));
  ASSERT_TRUE(reg->Register(g));
  ASSERT_TRUE(reg->Register(h));
  ASSERT_TRUE(reg->Register(std::make_shared<ProcessCollector>()));
  ASSERT_TRUE(reg->Register(std::make_shared<RuntimeCollector>()));

  auto families = reg->Gather();
  ASSERT_TRUE(families);
  std::string text = TextFormat(*families);
  auto check = test::promtool::CheckMetrics(text);
  EXPECT_EQ(check.exit_code, 0) << text << ::testing::PrintToString(check.problems);
  // The help's backslash must come out doubled and its line feed as a backslash and an n, which
  // keeps the help on one line.
  EXPECT_THAT(text, ::testing::HasSubstr("# HELP c_total a \\\\ backslash\\nand a line feed\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("h_seconds_bucket{le=\"1\"} 1\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("process_open_fds "));

  // The library's serializer alone writes the help text raw, which the reader rejects.
  std::ostringstream raw;
  ::prometheus::TextSerializer().Serialize(raw, *families);
  auto raw_check = test::promtool::CheckMetrics(raw.str());
  EXPECT_NE(raw_check.exit_code, 0);
  EXPECT_NE(raw_check.exit_code, 3);
}

}  // namespace
}  // namespace platform::prometheus
