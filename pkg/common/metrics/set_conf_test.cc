/*
 * Runs SetConf against a fake web service and checks the first request that arrives, both its path
 * and the metric line in its body. The counter is registered in the process-wide registry, so the
 * line appears only if the exporter reads that one. A second test covers a destination that starts
 * no exporter.
 */
#include "pkg/common/metrics/set_conf.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "kit/legacy/metrics/registry.h"
#include "platform/zlog/writer.h"
#include "test/fakes/fake_service.h"

namespace common::metrics {
namespace {

using test::fakes::FakeService;
using ::testing::HasSubstr;

TEST(SetConfTest, ExportsTheProcessRegistryWithTheSystemPrefixes) {
  auto svc = FakeService::Start(
      FakeService::Kind::kWebApi,
      {{"routes", {{{"method", "POST"}, {"path", "/*"}, {"responses", {{{"status", 204}}}}}}}});
  ASSERT_TRUE(svc) << svc.error().What();
  auto counter = kit::legacy::metrics::RegisterCounter("set_conf_test_Pkts^cid=5");
  counter->Inc(1234);
  auto lines = std::make_shared<platform::zlog::StringWriter>();
  platform::zlog::Logger log(lines);
  kit::legacy::cmetrics::Hooks hooks;
  // A first flush after 1 ms keeps the wait below short.
  hooks.influx_first_flush = std::chrono::milliseconds(1);
  // Declared before exp and so destroyed after it, because the exporter reads them through
  // pointers when it sends.
  std::string email = "ops@example.com", token = "tok";
  auto exp = SetConf("influx:" + (*svc)->BaseUrl() + "/agents/v202204/metrics", {"ver=1", "ft=v9"},
                     log, &email, &token, nullptr, hooks);
  ASSERT_NE(exp, nullptr);
  std::vector<test::fakes::RecordedRequest> reqs;
  // Polls up to 500 times at 20 ms, about 10 seconds, and stops at the first request.
  for (int i = 0; i < 500 && reqs.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    reqs = (*svc)->Requests();
  }
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].path, "/agents/v202204/metrics");
  // After type, the tags stand in key order, mixing the counter's own cid with the extra ft and
  // ver.
  EXPECT_THAT(reqs[0].body,
              ::testing::ContainsRegex(
                  "(^|\n)bvf\\.set_conf_test_Pkts,type=count,cid=5,ft=v9,host=[^ ,]+,ver=1 "
                  "value=1234 [0-9]{19}\n"));
  EXPECT_THAT(lines->Text(), HasSubstr("\"prefix\":\"[BVF] \""));
  EXPECT_THAT(lines->Text(), HasSubstr("Setting metrics: influx:http://127.0.0.1:"));
}

TEST(SetConfTest, NoneStartsNothing) {
  platform::zlog::Logger log(std::make_shared<platform::zlog::NullWriter>());
  EXPECT_EQ(SetConf("none", {}, log, nullptr, nullptr, nullptr), nullptr);
}

}  // namespace
}  // namespace common::metrics
