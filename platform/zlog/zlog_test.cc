#include "platform/zlog/zlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace platform::zlog {
namespace {

using ::testing::ElementsAre;

int64_t FixedClock() { return 1700000000123; }

class ZlogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTimeFunc(&FixedClock); }
  void TearDown() override {
    SetTimeFunc(nullptr);
    SetCallerBaseName(false);
    SetMarshalFunc(nullptr);
  }
  std::shared_ptr<StringWriter> out_ = std::make_shared<StringWriter>();
};

TEST_F(ZlogTest, MemberOrderLevelContextFieldsHooksMessage) {
  Logger log = Logger(out_, Level::kInfo).AddHook(TimeHook());
  log = log.With().Int("company_id", 100).Str("device_name", "default").Logger();
  log.Info().Str("k", "v").Int("n", -3).Bool("ok", true).Float("f", 0.25).Msg("hello");
  EXPECT_EQ(out_->Text(),
            R"({"l":"info","company_id":100,"device_name":"default","k":"v","n":-3,"ok":true,)"
            R"("f":0.25,"t":1700000000123,"m":"hello"})"
            "\n");
}

TEST_F(ZlogTest, EmptyMessageOmitsMemberAndNoLevelOmitsL) {
  Logger log(out_);
  log.Warn().Str("a", "b").Send();
  log.Log().Msg("plain");
  log.Log().Send();
  EXPECT_THAT(out_->Lines(), ElementsAre(R"({"l":"warn","a":"b"})", R"({"m":"plain"})", "{}"));
}

TEST_F(ZlogTest, LevelFiltering) {
  struct Case {
    Level logger;
    Level event;
    bool written;
  };
  const Case cases[] = {
      {Level::kInfo, Level::kDebug, false},       {Level::kInfo, Level::kInfo, true},
      {Level::kInfo, Level::kError, true},        {Level::kTrace, Level::kTrace, true},
      {Level::kError, Level::kNoLevel, true},     {Level::kPanic, Level::kNoLevel, true},
      {Level::kDisabled, Level::kNoLevel, false}, {Level::kDisabled, Level::kPanic, false},
  };
  for (const Case& c : cases) {
    out_->Clear();
    Logger(out_, c.logger).WithLevel(c.event).Msg("x");
    EXPECT_EQ(!out_->Text().empty(), c.written)
        << LevelName(c.logger) << " / " << static_cast<int>(c.event);
  }
}

TEST_F(ZlogTest, DisabledEventsDoNotEvaluateIntoBuffers) {
  Logger log(out_, Level::kError);
  Event e = log.Info();
  EXPECT_FALSE(e.Enabled());
  e.Str("k", "v").Msg("dropped");
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(ZlogTest, ParseLevelIgnoresCase) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  };
  const Case cases[] = {
      {"info", Level::kInfo},   {"INFO", Level::kInfo},         {"Warn", Level::kWarn},
      {"trace", Level::kTrace}, {"disabled", Level::kDisabled}, {"", Level::kNoLevel},
      {"3", Level::kError},     {"-1", Level::kTrace},          {"127", static_cast<Level>(127)},
      {"128", std::nullopt},    {"warning", std::nullopt},      {"1x", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseLevel(c.text);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.text;
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

TEST_F(ZlogTest, CallerHookUsesBaseNameWhenAsked) {
  Logger log = Logger(out_).AddHook(CallerHook(0));
  const int line = __LINE__ + 1;
  log.Info().Msg("a");
  SetCallerBaseName(true);
  log.Info().Msg("b");
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("/platform/zlog/zlog_test.cc:" + std::to_string(line)), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find(R"("caller":"zlog_test.cc:)"), std::string::npos) << lines[1];
}

TEST_F(ZlogTest, SecondCallerHookReportsOuterFrame) {
  SetCallerBaseName(true);
  Logger log = Logger(out_).AddHook(CallerHook(0)).AddHook(CallerHook(1));
  log.Info().Send();  // no outer frame known: one caller
  log.Info().AddCallerFrame(SourceLocation::current()).Send();
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  auto count = [](const std::string& s) {
    size_t n = 0;
    for (size_t p = s.find("\"caller\""); p != std::string::npos; p = s.find("\"caller\"", p + 1))
      ++n;
    return n;
  };
  EXPECT_EQ(count(lines[0]), 1u);
  EXPECT_EQ(count(lines[1]), 2u);
}

TEST_F(ZlogTest, ErrorsDurationsAndGenericValues) {
  Logger log(out_);
  log.Log()
      .Err(Error::Wrap("read config", Error("no such file")))
      .Dur("elapsed_ms", std::chrono::microseconds(1500))
      .Any("m", nlohmann::json{{"b", 1}, {"a", "x"}})
      .Strs("list", {"a", "b"})
      .Send();
  EXPECT_EQ(out_->Text(),
            R"({"error":"read config: no such file","elapsed_ms":1.5,"m":{"a":"x","b":1},)"
            R"("list":["a","b"]})"
            "\n");
  out_->Clear();
  SetMarshalFunc([](const nlohmann::json&) -> Result<std::string> { return Fail("cannot"); });
  log.Log().Any("v", 1).Int("after", 2).Send();
  EXPECT_EQ(out_->Text(), R"({"v":"marshaling error: cannot","after":2})"
                          "\n");
}

TEST_F(ZlogTest, DerivedLoggersAreIndependentCopies) {
  Logger parent(out_, Level::kInfo);
  Logger child = parent.With().Str("c", "1").Logger().AtLevel(Level::kWarn);
  Logger parent2 = parent.With().Str("p", "2").Logger();
  child.Info().Msg("dropped");
  child.Warn().Msg("w");
  parent.Info().Msg("i");
  parent2.Info().Msg("j");
  EXPECT_THAT(out_->Lines(),
              ElementsAre(R"({"l":"warn","c":"1","m":"w"})", R"({"l":"info","m":"i"})",
                          R"({"l":"info","p":"2","m":"j"})"));
}

TEST_F(ZlogTest, FanOutFlattensNestedFanOutsAndKeepsOrder) {
  std::vector<std::string> order;
  auto tag = [&order](std::string name) {
    return std::make_shared<FuncWriter>([&order, name](std::string_view) {
      order.push_back(name);
      return Ok();
    });
  };
  auto failing =
      std::make_shared<FuncWriter>([](std::string_view) -> Status { return Fail("disk full"); });
  WriterPtr inner = NewMultiWriter({tag("a"), tag("b")});
  WriterPtr fan = NewMultiWriter({inner, failing, tag("c")});
  EXPECT_EQ(static_cast<MultiWriter*>(fan.get())->writers().size(), 4u);
  Status s = fan->Write("x\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(), "disk full");
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));  // a failure does not stop the others
}

TEST_F(ZlogTest, StandardLineLoggerWritesWithoutLevel) {
  SetDefault(Logger(out_, Level::kError).AddHook(TimeHook()));
  stdlog::Print("plain line\n");
  stdlog::Print("two\n\n");
  SetDefault(Logger(out_, Level::kDisabled));
  stdlog::Print("never");
  EXPECT_THAT(out_->Lines(), ElementsAre(R"({"t":1700000000123,"m":"plain line"})",
                                         R"({"t":1700000000123,"m":"two\n"})"));
  SetDefault(Logger(Stderr()).AddHook(TimeHook()));
}

TEST_F(ZlogTest, ConcurrentEventsAreWholeLines) {
  Logger log(out_);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info().Int("t", t).Int("i", i).Msg("m");
    });
  }
  threads.clear();
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with(R"({"l":"info","t":)") && l.ends_with(R"("m":"m"})")) << l;
  }
}

}  // namespace
}  // namespace platform::zlog
