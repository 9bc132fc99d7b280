/*
 * Drives the logger end to end and compares the exact JSON lines that reach a writer. Most tests
 * build a Logger over an in-memory StringWriter, chain fields onto an event, finish it with Msg or
 * Send, and then read the text back whole or line by line. The fan-out test calls the writers
 * directly, and the standard line logger is reached through the process default. Clock, caller
 * format and marshal function are settings outside any logger, so the fixture pins the clock and
 * puts the settings back after each test.
 */
#include "platform/zlog/zlog.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace platform::zlog {
namespace {

using ::testing::ElementsAre;

int64_t FixedClock() { return 1700000000123; }

// Googletest constructs a new fixture for each test, so out_ starts empty every time. The settings
// changed through the Set functions outlive the fixture, and TearDown resets them so that a
// base-name or marshal setting made in one test does not reach the next.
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
  // The hook is attached before the context fields, yet its "t" is expected after the event's own
  // fields and just before "m". Hooks therefore run when the event is finished, not when it is
  // opened.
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
  // With no level, field or message the line is still written, as an empty object.
  log.Log().Send();
  EXPECT_THAT(out_->Lines(), ElementsAre(R"({"l":"warn","a":"b"})", R"({"m":"plain"})", "{}"));
}

TEST_F(ZlogTest, LevelFiltering) {
  struct Case {
    Level logger;
    Level event;
    bool written;
  };
  // An event passes when its level is at least the logger's. kNoLevel is the exception: it passes
  // even a kPanic logger, and only kDisabled holds it back.
  const Case cases[] = {
      {Level::kInfo, Level::kDebug, false},       {Level::kInfo, Level::kInfo, true},
      {Level::kInfo, Level::kError, true},        {Level::kTrace, Level::kTrace, true},
      {Level::kError, Level::kNoLevel, true},     {Level::kPanic, Level::kNoLevel, true},
      {Level::kDisabled, Level::kNoLevel, false}, {Level::kDisabled, Level::kPanic, false},
  };
  for (const Case& c : cases) {
    // The check below looks only at whether there is text, so output of an earlier case must be
    // gone first.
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
  // A filtered event is still a usable object: the chain may go on as usual and simply writes
  // nothing.
  e.Str("k", "v").Msg("dropped");
  EXPECT_EQ(out_->Text(), "");
}

TEST_F(ZlogTest, ParseLevelIgnoresCase) {
  struct Case {
    const char* text;
    std::optional<Level> want;
  };
  // Names match in full, so "warning" fails although "warn" is a level. Numbers are accepted too:
  // "3" gives kError and "-1" gives kTrace. 127 is the largest accepted value even though it names
  // no level, 128 is refused, and so is a number with trailing text such as "1x". An empty string
  // is valid and gives kNoLevel.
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
  // The logging call must stay on the very next source line, since its number is computed here.
  // Anything inserted between the two makes the expected position wrong.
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
  // The argument picks the frame: 0 is the logging call itself, 1 the frame outside it, which
  // exists only if the event was given one through AddCallerFrame.
  Logger log = Logger(out_).AddHook(CallerHook(0)).AddHook(CallerHook(1));
  log.Info().Send();  // no outer frame known: one caller
  log.Info().AddCallerFrame(SourceLocation::current()).Send();
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 2u);
  // Both hooks write the same key, and a parsed JSON object would keep just one of them, so the
  // occurrences are counted in the raw text.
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
  // Wrapping joins the texts with ": ". The duration keeps its fraction, 1500 microseconds
  // becoming 1.5 milliseconds. The object is given as b, a but comes out as a, b, because
  // nlohmann::json keeps object keys sorted.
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
  // A failing marshal function must not lose the line: the error text takes the value's place
  // under the same key, and the fields after it are still written.
  SetMarshalFunc([](const nlohmann::json&) -> Result<std::string> { return Fail("cannot"); });
  log.Log().Any("v", 1).Int("after", 2).Send();
  EXPECT_EQ(out_->Text(), R"({"v":"marshaling error: cannot","after":2})"
                          "\n");
}

TEST_F(ZlogTest, DerivedLoggersAreIndependentCopies) {
  Logger parent(out_, Level::kInfo);
  // AtLevel raises the threshold of the child alone, so the parent's Info event below is still
  // written, and without the child's "c".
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
  // Each writer logs its name when called. The name is copied into the inner lambda because the
  // parameter ends with this call, while order is held by reference and must outlive the writers.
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
  // The nested writer is replaced by its two members: a, b, the failing one and c make 4 instead
  // of 3.
  EXPECT_EQ(static_cast<MultiWriter*>(fan.get())->writers().size(), 4u);
  Status s = fan->Write("x\n");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(), "disk full");
  EXPECT_THAT(order, ElementsAre("a", "b", "c"));  // a failure does not stop the others
}

TEST_F(ZlogTest, StandardLineLoggerWritesWithoutLevel) {
  // The threshold is kError, yet printed lines pass because they carry no level. One trailing
  // newline is taken off, so "two\n\n" keeps one, shown escaped in the JSON.
  SetDefault(Logger(out_, Level::kError).AddHook(TimeHook()));
  stdlog::Print("plain line\n");
  stdlog::Print("two\n\n");
  SetDefault(Logger(out_, Level::kDisabled));
  stdlog::Print("never");
  EXPECT_THAT(out_->Lines(), ElementsAre(R"({"t":1700000000123,"m":"plain line"})",
                                         R"({"t":1700000000123,"m":"two\n"})"));
  // TearDown leaves the default logger alone, so the test itself must replace the one that writes
  // to this fixture's out_.
  SetDefault(Logger(Stderr()).AddHook(TimeHook()));
}

TEST_F(ZlogTest, ConcurrentEventsAreWholeLines) {
  // Every line of one site is looked at: no per-site limit.
  Logger log = Logger(out_).WithLineNet(nullptr);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 200; ++i) log.Info().Int("t", t).Int("i", i).Msg("m");
    });
  }
  // Destroying a jthread joins it. This has to come before the lines are read, or the count of 4 *
  // 200 = 800 could be taken while events are still being written.
  threads.clear();
  auto lines = out_->Lines();
  ASSERT_EQ(lines.size(), 800u);
  for (const auto& l : lines) {
    ASSERT_TRUE(l.starts_with(R"({"l":"info","t":)") && l.ends_with(R"("m":"m"})")) << l;
  }
}

// Strings repeated: `n` copies of `unit`.
std::string Rep(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

TEST_F(ZlogTest, LongValuesAreCutByWhatTheyTakeWritten) {
  const std::string euro = "\xe2\x82\xac";
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // the value as read back from the line
  };
  const Case cases[] = {
      {"short", "abc", "abc"},
      {"exactly at the bound", std::string(8192, 'a'), std::string(8192, 'a')},
      {"one over", std::string(8193, 'a'), std::string(8192, 'a') + "... [8193 bytes]"},
      // Quotes take two bytes each written: 4096 of them fill the bound.
      {"escapes count twice", std::string(5000, '"'), std::string(4096, '"') + "... [5000 bytes]"},
      // The cut falls before a character that would not fit whole (1 + 2730 * 3 = 8191 bytes).
      {"whole characters", "a" + Rep(euro, 2731), "a" + Rep(euro, 2730) + "... [8194 bytes]"},
      // A megabyte that is not UTF-8: each byte is written as \ufffd, six bytes; 1365 fit.
      {"non-UTF-8 megabyte", std::string(1 << 20, '\xff'),
       Rep("\xef\xbf\xbd", 1365) + "... [1048576 bytes]"},
      {"control bytes", std::string(2000, '\x01'), std::string(1365, '\x01') + "... [2000 bytes]"},
  };
  Logger log(out_, Level::kInfo);
  for (const Case& c : cases) {
    out_->Clear();
    // The same input goes in as a field, a list element and the message, since the cut must be the
    // same on all three paths.
    log.Info().Str("s", c.in).Strs("list", {c.in}).Msg(c.in);
    std::vector<std::string> lines = out_->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Three values of at most 8 KiB each plus their marks.
    EXPECT_LE(lines[0].size(), 3 * (8192 + 32)) << c.name;
    // Parsing undoes the escapes, so the expected values are plain characters; it also fails if a
    // cut split an escape or a UTF-8 character.
    auto j = nlohmann::json::parse(lines[0]);
    EXPECT_EQ(j["s"], c.want) << c.name;
    EXPECT_EQ(j["list"][0], c.want) << c.name;
    EXPECT_EQ(j["m"], c.want) << c.name;
  }
}

TEST_F(ZlogTest, LinesStayWithinTheirBoundHoweverManyFields) {
  Logger log = Logger(out_, Level::kInfo).AddHook(TimeHook()).AddHook(CallerHook());
  // Context fields beyond the room are left out of the child logger.
  auto ctx = log.With();
  // Each value is cut to about 8 KiB, so twenty would need some 160 KiB, well over the 64 KiB
  // allowed.
  for (int i = 0; i < 20; ++i) ctx.Str("c" + std::to_string(i), std::string(10000, 'c'));
  Logger child = ctx.Logger();
  EXPECT_LE(child.context().size(), 64u * 1024);

  struct Case {
    const char* name;
    const Logger* logger;
    int fields;
  };
  const Case cases[] = {{"plain", &log, 100}, {"full context", &child, 5}};
  for (const Case& c : cases) {
    out_->Clear();
    Event e = c.logger->Info();
    for (int i = 0; i < c.fields; ++i) {
      e.Str("f" + std::to_string(i), std::string(1 << 20, '\xfe'));
      // Raw JSON cannot be shortened and stay valid, so each of these 20004-byte arrays must be
      // kept whole or dropped; a partial one would make the parse below fail.
      e.RawJSON("r" + std::to_string(i), "[\"" + std::string(20000, 'r') + "\"]");
    }
    e.Msg(std::string(100000, 'm'));
    std::vector<std::string> lines = out_->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    // Lines() returns the text without its newline, hence the extra byte.
    EXPECT_LE(lines[0].size() + 1, 64u * 1024) << c.name;
    auto j = nlohmann::json::parse(lines[0]);
    int kept = 0;
    for (int i = 0; i < c.fields; ++i) {
      kept += j.contains("f" + std::to_string(i)) + j.contains("r" + std::to_string(i));
    }
    // Each round tries two fields, so with 5 rounds kept and dropped must add up to 10. Context
    // fields lost earlier, when the child was made, are not part of this count.
    EXPECT_EQ(kept + j.value("fields_dropped", 0), 2 * c.fields) << c.name;
    EXPECT_GT(j.value("fields_dropped", 0), 0) << c.name;
    // The hooks and the message keep their room.
    EXPECT_EQ(j["t"], 1700000000123) << c.name;
    EXPECT_TRUE(j.contains("caller")) << c.name;
    EXPECT_EQ(j["m"], std::string(8192, 'm') + "... [100000 bytes]") << c.name;
  }
  // A line within its room tells of no dropped fields.
  out_->Clear();
  log.Info().Str("a", "b").Msg("x");
  EXPECT_FALSE(nlohmann::json::parse(out_->Lines().at(0)).contains("fields_dropped"));
}
}  // namespace
}  // namespace platform::zlog
