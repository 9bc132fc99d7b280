/*
 * Tests the kvs text, the JSON line writer, the logger builders and the console text writer. The
 * lower layers are called directly with literal JSON, while the logger tests send events through a
 * whole chain into a string writer and mostly compare exact lines. Building a logger with default
 * settings replaces process-wide state, so those tests share a fixture that fixes the clock and
 * afterwards puts back a plain default logger. Tests that change colour variables remove them
 * again at the end.
 */
#include "kit/v1/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "kit/v1/logger/json_writer.h"

namespace kit::v1::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

int64_t FixedClock() { return 1700000000123; }

// Expects the text to parse, so a failed parse is reported with the object itself and not only as
// a wrong kvs text.
std::string Kvs(std::string_view object, int max_len = 1000) {
  std::string out;
  EXPECT_TRUE(BuildKvs(object, max_len, encoding::json::Default(), out)) << object;
  return out;
}

TEST(BuildKvsTest, Rules) {
  struct Case {
    const char* name;
    std::string object;
    std::string want;
  };
  // Longer than the 1000-byte default limit of Kvs, so the last case sees exactly 1000 bytes kept
  // and no "..." added.
  const std::string long_value(1500, 'x');
  const Case cases[] = {
      {"reserved members skipped", R"({"l":"info","t":1,"m":"x","caller":"a:1","stack":"s"})", ""},
      {"sorted by byte value", R"({"device_name":"d","device_id":2,"Zed":1,"a":true})",
       "Zed=1\na=true\ndevice_id=2\ndevice_name=d"},
      {"nested object keys joined", R"({"a":{"b":"x","c":null}})", "ab=x"},
      {"deeper nesting", R"({"a":{"b":{"c":1}},"ab":{"d":2}})", "abc=1\nabd=2"},
      {"null skipped", R"({"n":null,"s":"v"})", "s=v"},
      {"later duplicate wins", R"({"k":"first","z":1,"k":"second"})", "k=second\nz=1"},
      {"strings raw", R"({"s":"a\"b\n<&>"})", "s=a\"b\n<&>"},
      {"big integer rounded", R"({"n":9007199254740993})", "n=9007199254740992"},
      {"float forms", R"({"a":1.0,"b":1e21,"c":0.0000001,"d":-2.5E2})",
       "a=1\nb=1e+21\nc=1e-7\nd=-250"},
      {"lists as codec JSON", R"({"l2":[1,"<x>",{"b":2.0,"a":null}],"e":[]})",
       "e=[]\nl2=[1,\"\\u003cx\\u003e\",{\"a\":null,\"b\":2}]"},
      {"non-null kvs suppresses", R"({"a":1,"kvs":"given"})", ""},
      {"null kvs does not", R"({"a":1,"kvs":null})", "a=1"},
      {"nested kvs suppresses that map only", R"({"a":1,"o":{"kvs":1,"x":2}})", "a=1"},
      {"long string cut without mark", R"({"s":")" + long_value + R"("})",
       "s=" + long_value.substr(0, 1000)},
  };
  for (const Case& c : cases) EXPECT_EQ(Kvs(c.object), c.want) << c.name;
}

TEST(BuildKvsTest, KeysOnlyWhenLimitNotPositive) {
  EXPECT_EQ(Kvs(R"({"b":"x","a":1})", 0), "a\nb");
}

TEST(BuildKvsTest, CutInsideMultiByteCharacterBecomesReplacement) {
  // 999 ASCII bytes and a two-byte character: the cut keeps its first byte only.
  std::string value(999, 'a');
  value += "\xc3\xa9";
  auto out = std::make_shared<platform::zlog::StringWriter>();
  JsonWriter w(out, true, 1000, -1, -1, encoding::json::Default());
  std::string line;
  line += "{\"s\":";
  platform::zlog::AppendJsonString(line, value);
  line += "}\n";
  ASSERT_TRUE(w.Write(line));
  EXPECT_THAT(out->Text(), HasSubstr("\"kvs\":\"s=" + std::string(999, 'a') + "\\ufffd\"}\n"));
}

TEST(BuildKvsTest, NumbersOutOfRangeFailTheParse) {
  std::string out;
  // Correct JSON syntax, but 1e400 is beyond the largest double, about 1.8e308. The next text
  // fails for another reason: it ends before the value.
  EXPECT_FALSE(BuildKvs(R"({"n":1e400})", 1000, encoding::json::Default(), out));
  EXPECT_FALSE(BuildKvs(R"({"n":)", 1000, encoding::json::Default(), out));
}

TEST(JsonWriterTest, AppendsKvsOrPassesThrough) {
  struct Case {
    const char* name;
    std::string line;
    bool kvs;
    std::string want;
  };
  const Case cases[] = {
      {"kvs last", "{\"l\":\"info\",\"a\":1,\"t\":5,\"m\":\"x\"}\n", true,
       "{\"l\":\"info\",\"a\":1,\"t\":5,\"m\":\"x\",\"kvs\":\"a=1\"}\n"},
      {"no other fields, no kvs", "{\"l\":\"info\",\"t\":5,\"caller\":\"a.cc:1\",\"m\":\"x\"}\n",
       true, "{\"l\":\"info\",\"t\":5,\"caller\":\"a.cc:1\",\"m\":\"x\"}\n"},
      {"not an object: unchanged", "not json\n", true, "not json\n"},
      {"kvs off: unchanged", "{\"a\":1}\n", false, "{\"a\":1}\n"},
      {"twice stays twice in the line", "{\"a\":1,\"a\":2}\n", true,
       "{\"a\":1,\"a\":2,\"kvs\":\"a=2\"}\n"},
      {"existing kvs kept alone", "{\"a\":1,\"kvs\":\"mine\"}\n", true,
       "{\"a\":1,\"kvs\":\"mine\"}\n"},
  };
  // Each case gets its own output and writer, so no text carries over. String and message limits
  // of -1 leave values uncut, and the expected lines keep their original member order and even a
  // repeated member; kvs goes in just before the closing brace.
  for (const Case& c : cases) {
    auto out = std::make_shared<platform::zlog::StringWriter>();
    JsonWriter w(out, c.kvs, 1000, -1, -1, encoding::json::Default());
    ASSERT_TRUE(w.Write(c.line)) << c.name;
    EXPECT_EQ(out->Text(), c.want) << c.name;
  }
}

TEST(JsonWriterTest, CapsCutStringsAndMessageButNotReservedMembers) {
  auto out = std::make_shared<platform::zlog::StringWriter>();
  // Strings are limited to 3 bytes and the message to 2, so "abcdef" becomes "abc..." and "hello"
  // becomes "he...". The limit reaches into lists and nested objects, while "l" and "caller" stay
  // whole though both are longer than 3. Unlike the uncut lines above, the members come out sorted
  // by name.
  JsonWriter w(out, false, 1000, 3, 2, encoding::json::Default());
  ASSERT_TRUE(w.Write(R"({"l":"error","caller":"long.cc:1","s":"abcdef","v":["abcd","x"],)"
                      R"("o":{"p":"qrstu"},"m":"hello"})"
                      "\n"));
  EXPECT_EQ(out->Text(), R"({"caller":"long.cc:1","l":"error","m":"he...","o":{"p":"qrs..."},)"
                         R"("s":"abc...","v":["abc...","x"]})"
                         "\n");
}

class NewLoggerTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::zlog::SetTimeFunc(&FixedClock); }
  // Without this, later tests in the process would still see the fixed clock and log into this
  // test's writer through the default logger.
  void TearDown() override {
    platform::zlog::SetTimeFunc(nullptr);
    platform::zlog::SetDefault(
        Logger(platform::zlog::Stderr()).AddHook(platform::zlog::TimeHook()));
  }
  std::shared_ptr<platform::zlog::StringWriter> out_ =
      std::make_shared<platform::zlog::StringWriter>();
};

TEST_F(NewLoggerTest, MainLoggerLineIsExact) {
  Options o;
  o.writer = out_;
  o.caller = true;
  o.format = "json";  // the test may run under a terminal
  auto [log, flush] = NewLoggerWithOptions(o);
  log = log.With()
            .Int("company_id", 100)
            .Int("device_id", 110)
            .Str("device_name", "default")
            .Str("name", "zyproxy-client")
            .Str("binary_name", "/usr/bin/zyproxy")
            .Int("pid", 4242)
            .Logger();
  // The log call must stay on the very next line, because the expected "caller" is computed from
  // this position.
  const int line = __LINE__ + 1;
  log.Info().Msg("hello");
  flush();
  // The line keeps the order in which fields were added, while kvs sorts them, so binary_name
  // moves to the front there. The caller shows only the file's base name.
  EXPECT_EQ(out_->Text(),
            R"({"l":"info","company_id":100,"device_id":110,"device_name":"default",)"
            R"("name":"zyproxy-client","binary_name":"/usr/bin/zyproxy","pid":4242,)"
            R"("t":1700000000123,"caller":"logger_test.cc:)" +
                std::to_string(line) +
                R"(","m":"hello","kvs":"binary_name=/usr/bin/zyproxy\ncompany_id=100\n)"
                R"(device_id=110\ndevice_name=default\nname=zyproxy-client\npid=4242"})"
                "\n");
}

TEST_F(NewLoggerTest, OptionsSetLevelAndInstallDefault) {
  // NewLogger offers no format option, so the "auto" format would give console text under a
  // terminal and the JSON comparison below would fail.
  if (platform::zlog::IsTerminal(STDERR_FILENO)) GTEST_SKIP() << "stderr is a terminal";
  auto [log, flush] =
      NewLogger({WithLevel("WARN"), WithWriter(out_), CallerOpt{false}, JsonKvsOpt{false}});
  EXPECT_EQ(log.GetLevel(), Level::kWarn);
  // Arrives in out_ only if NewLogger installed its logger as the default. The info event after it
  // is below warn and must leave no line.
  Default()->Warn().Str("a", "b").Msg("via default");
  log.Info().Msg("dropped");
  EXPECT_THAT(out_->Lines(),
              ElementsAre(R"({"l":"warn","a":"b","t":1700000000123,"m":"via default"})"));
}

TEST_F(NewLoggerTest, BadLevelTextIsReportedOnTheDefaultLogger) {
  // Installed first because the report goes to whichever default logger is in place while options
  // are applied. The new logger writes to a null writer, so out_ receives the report alone.
  platform::zlog::SetDefault(Logger(out_));
  auto [log, flush] =
      NewLogger({WithLevel("loud"), WithWriter(std::make_shared<platform::zlog::NullWriter>())});
  EXPECT_EQ(log.GetLevel(), Level::kInfo);
  EXPECT_THAT(out_->Text(), HasSubstr(R"("l":"error")"));
  EXPECT_THAT(out_->Text(), HasSubstr(R"(Failed to parse log level 'loud', using default (info))"));
}

TEST_F(NewLoggerTest, KvsKeepsTheLineWithinItsBound) {
  Options o;
  o.writer = out_;
  o.format = "json";
  o.json_kvs_max_len = 100000;  // the kvs text alone would repeat every field whole
  auto [log, flush] = NewLoggerWithOptions(o);
  struct Case {
    const char* name;
    int fields;
    size_t value_len;
  };
  // The first value is by itself larger than the 65600 bytes allowed below. In the second case 60
  // fields of 1000 bytes nearly fill that bound, so a full kvs copy would roughly double the line
  // past it.
  const Case cases[] = {{"one long field", 1, 100000}, {"many fields", 60, 1000}};
  for (const Case& c : cases) {
    out_->Clear();
    auto e = log.Info();
    for (int i = 0; i < c.fields; ++i)
      e.Str("k" + std::to_string(i), std::string(c.value_len, 'v'));
    e.Msg("x");
    auto lines = out_->Lines();
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_LE(lines[0].size(), 64u * 1024 + 64) << c.name;
    // Throws on malformed JSON, so this also checks that a shortened line is still a complete
    // object.
    auto j = nlohmann::json::parse(lines[0]);
    const std::string kvs = j["kvs"];
    // k0 sorts first, so its start must survive the cut; "... [" is the mark expected where text
    // was dropped.
    EXPECT_NE(kvs.find("k0=vv"), std::string::npos) << c.name;
    EXPECT_NE(kvs.find("... ["), std::string::npos) << c.name;
  }
}

TEST_F(NewLoggerTest, ExtraWritersGetLinesWithoutKvs) {
  auto extra = std::make_shared<platform::zlog::StringWriter>();
  Options o;
  o.writer = out_;
  o.format = "json";
  o.extra_writers = {extra};
  auto [log, flush] = NewLoggerWithOptions(o);
  // One event feeds both writers, and the two lines must differ only in the kvs member.
  log.Info().Int("n", 1).Msg("x");
  EXPECT_EQ(extra->Text(), R"({"l":"info","n":1,"t":1700000000123,"m":"x"})"
                           "\n");
  EXPECT_EQ(out_->Text(), R"({"l":"info","n":1,"t":1700000000123,"m":"x","kvs":"n=1"})"
                          "\n");
}

TEST_F(NewLoggerTest, GenericValuesAreFlattenedIntoStrings) {
  Options o;
  o.writer = out_;
  o.format = "json";
  auto [log, flush] = NewLoggerWithOptions(o);
  log.Info().Any("cfg", nlohmann::json{{"url", "a<b"}, {"n", 2}}).Send();
  EXPECT_EQ(out_->Text(),
            R"({"l":"info","cfg":"{\"n\":2,\"url\":\"a\\u003cb\"}","t":1700000000123,)"
            R"("kvs":"cfg={\"n\":2,\"url\":\"a\\u003cb\"}"})"
            "\n");
}

TEST_F(NewLoggerTest, TerminalGivesConsoleTextWithoutKvs) {
  // The console time is printed in local time, so the zone is pinned; tzset makes the C library
  // pick up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  setenv("NO_COLOR", "1", 1);
  Options o;
  o.writer = out_;
  o.caller = true;
  // Called directly so that the terminal case can be tested without a terminal. BuildWriter does
  // not read o.caller, and only the time hook is added by hand here, so the expected text has no
  // caller.
  internal::BuiltWriter w = internal::BuildWriter(o, /*stderr_is_terminal=*/true);
  Logger log = Logger(w.writer, Level::kInfo)
                   .AddHook(platform::zlog::TimeHook())
                   .With()
                   .Int("company_id", 100)
                   .Str("device_name", "my dev")
                   .Logger();
  log.Warn().Str("a", "b").Msg("hello");
  unsetenv("NO_COLOR");
  // Fields come out sorted by name, which puts the event's "a" before the context fields, and a
  // value with a space is quoted.
  EXPECT_EQ(out_->Text(),
            "2023-11-14 22:13:20.12 WRN hello a=b company_id=100 device_name=\"my dev\"\n");
}

TEST(TextWriterTest, ColourFollowsEnvironment) {
  struct Case {
    const char* no_color;
    const char* force_color;
    bool coloured;
  };
  // FORCE_COLOR is set in every case, so the result never depends on whether standard error is a
  // terminal. A null no_color means the variable is unset; an empty one must count the same.
  const Case cases[] = {
      {"1", "1", false},
      {nullptr, "1", true},
      {"", "1", true},
  };
  for (const Case& c : cases) {
    c.no_color ? setenv("NO_COLOR", c.no_color, 1) : unsetenv("NO_COLOR");
    setenv("FORCE_COLOR", c.force_color, 1);
    auto out = std::make_shared<platform::zlog::StringWriter>();
    WriterPtr w = NewTextWriter({WithWriter(out)});
    ASSERT_TRUE(w->Write(R"({"l":"error","t":0,"m":"x"})"
                         "\n"));
    EXPECT_EQ(out->Text().find("\x1b[31mERR\x1b[0m") != std::string::npos, c.coloured)
        << out->Text();
  }
  unsetenv("NO_COLOR");
  unsetenv("FORCE_COLOR");
}

}  // namespace
}  // namespace kit::v1::logger
