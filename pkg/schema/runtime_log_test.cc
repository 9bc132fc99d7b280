#include "pkg/schema/runtime_log.h"

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/zlog/writer.h"
#include "platform/zlog/zlog.h"
#include "zy/schematest/echo.pb.h"

namespace schema {
namespace {

// A proto3 string field with bytes that are not UTF-8 makes the runtime refuse the input and
// log why; that line reaches the default logger, once per failed parse.
TEST(RuntimeLogTest, InvalidUtf8LineGoesToTheDefaultLogger) {
  auto out = std::make_shared<platform::zlog::StringWriter>();
  platform::zlog::SetDefault(platform::zlog::Logger(out));
  RouteRuntimeLogs();
  RouteRuntimeLogs();

  zy::schematest::EchoRequest m;
  EXPECT_FALSE(m.ParseFromString(std::string("\x0a\x02\xc3\x28", 4)));
  EXPECT_TRUE(m.ParseFromString(std::string("\x0a\x02\xc3\xa9", 4)));
  platform::zlog::SetDefault(platform::zlog::Logger(platform::zlog::Stderr()));

  ASSERT_EQ(out->Lines().size(), 1u);
  nlohmann::json line = nlohmann::json::parse(out->Lines()[0]);
  EXPECT_EQ(line["l"], "error");
  EXPECT_NE(line["m"].get<std::string>().find("zy.schematest.EchoRequest.text"), std::string::npos)
      << line;
  EXPECT_NE(line["m"].get<std::string>().find("invalid UTF-8"), std::string::npos) << line;
  EXPECT_FALSE(line["file"].get<std::string>().empty());
  EXPECT_GT(line["line"].get<int>(), 0);
}

}  // namespace
}  // namespace schema
