/*
 * Checks the logger from the call down to the text that leaves the pipeline. Some tests send
 * through a real SystemLogSink to a test socket; others put a CaptureSink in its place, which
 * records each line and can block the writer thread to fill the pool. Rendering and the small
 * helper functions are tested directly. In the tests that use it, CaptureSink is declared before
 * the Pipeline, because the writer calls into it until the pipeline's destructor has joined the
 * thread.
 */
#include "kit/legacy/log/logger/logger.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/syslog/syslog_testing.h"

namespace kit::legacy::log::logger {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

struct Captured {
  int priority;
  std::string text;
};

// Collects what the writer task sends, and lets a test wait for it.
class CaptureSink {
 public:
  Sink sink() {
    return [this](int priority, std::string_view text) {
      std::unique_lock lock(mu_);
      // Waiting on the condition variable releases mu_, so Hold(false) can take the lock and free
      // the blocked writer.
      cv_.wait(lock, [this] { return !held_; });
      got_.push_back({priority, std::string(text)});
      cv_.notify_all();
      return platform::Ok();
    };
  }
  std::vector<Captured> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // Returns after five seconds with whatever has arrived, so a lost message shows as a failed
    // expectation in the test and not as a hang.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return got_.size() >= n; });
    return got_;
  }
  void Hold(bool held) {
    std::lock_guard lock(mu_);
    // One condition variable serves both the writer waiting for release and a test waiting for
    // lines, hence notify_all.
    held_ = held;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Captured> got_;
  bool held_ = false;
};

Pipeline::Options Opts(Sink sink, bool json, size_t slots = kNumMessages) {
  Pipeline::Options o;
  o.sink = std::move(sink);
  o.json = json;
  o.slots = slots;
  return o;
}

std::chrono::system_clock::time_point At(int64_t unix_ns) {
  // The cast is needed where the system clock ticks more coarsely than a nanosecond; the
  // time_point constructor takes no lossy conversion.
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::nanoseconds(unix_ns)));
}

TEST(LeveledLoggerTest, SystemLogReceivesEachLevelAtItsPriority) {
  platform::syslog::testing::LogSocket sock;
  ASSERT_TRUE(sock.ok());
  Pipeline pipe(Opts(SystemLogSink(sock.path()), true));
  Logger log(Level::kDebug, &pipe);
  log.Debugf("[p]", "d {}", 1);
  log.Infof("[p]", "i");
  log.Warnf("[p]", "w");
  log.Errorf("[p]", "e");
  // Control must come back from this call, otherwise the Access line after it would never be sent.
  log.Panicf("[p]", "still running");
  log.Printf(Level::kAccess, "[p]", "a");
  const std::pair<const char*, const char*> want[] = {
      {"<15>", "\"level\":\"debug\""}, {"<14>", "\"level\":\"info\""},
      {"<12>", "\"level\":\"warn\""},  {"<11>", "\"level\":\"error\""},
      {"<11>", "\"level\":\"panic\""}, {"<14>", "\"level\":\"access\""},
  };
  // One writer takes the messages in the order they were queued, so the lines can be compared by
  // position. Each number is the severity plus 8, such as 7 + 8 = 15 for debug.
  for (const auto& [prio, level] : want) {
    auto got = sock.Next();
    ASSERT_TRUE(got) << "missing " << level;
    EXPECT_EQ(got->substr(0, std::string(prio).size()), prio) << *got;
    EXPECT_THAT(*got, HasSubstr(level));
  }
}

TEST(LeveledLoggerTest, LevelsAndAccessSampling) {
  struct Case {
    const char* name;
    Level logger_level;
    uint64_t sample;
    std::function<void(Logger&)> calls;
    std::vector<std::string> want_levels;
    uint64_t want_log_count;
  };
  const Case cases[] = {
      {"info logger drops debug without counting it",
       Level::kInfo,
       1,
       [](Logger& l) {
         l.Debugf("", "x");
         l.Errorf("", "y");
       },
       {"error"},
       1},
      {"off logger writes nothing but access",
       Level::kOff,
       1,
       [](Logger& l) {
         l.Errorf("", "x");
         l.Panicf("", "x");
         l.Printf(Level::kAccess, "", "a");
       },
       {"access"},
       1},
      {"every third access message whatever the level",
       Level::kError,
       3,
       [](Logger& l) {
         // Of the seven calls the third and sixth pass, which gives two lines. The Infof after
         // them is above the logger's kError level and is not counted.
         for (int i = 1; i <= 7; ++i) l.Printf(Level::kAccess, "", "{}", i);
         l.Infof("", "dropped");
       },
       {"access", "access"},
       2},
      {"access sample 0 writes none",
       Level::kDebug,
       0,
       [](Logger& l) { l.Printf(Level::kAccess, "", "a"); },
       {},
       0},
      {"Write picks the level from the text, case counts",
       Level::kDebug,
       1,
       [](Logger& l) {
         // Holds both words, so it shows that Error wins over Warn; the next call has only a
         // lowercase "warning" and stays info.
         EXPECT_EQ(l.WriteBytes("a Warning and an Error"), 22u);
         l.WriteBytes("only a warning here");
         l.WriteBytes("Warn: x");
       },
       {"error", "info", "warn"},
       3},
  };
  for (const Case& c : cases) {
    CaptureSink cap;
    std::vector<Captured> got;
    {
      Pipeline pipe(Opts(cap.sink(), true));
      Logger log(c.logger_level, &pipe);
      log.SetAccessLogSample(c.sample);
      c.calls(log);
      // Read while the pipeline still exists. The count rises in the calling thread, so there is
      // no need to wait for the writer.
      EXPECT_EQ(pipe.log_count(), c.want_log_count) << c.name;
    }  // the pipeline's end drains the queue
    got = cap.WaitFor(c.want_levels.size());
    std::vector<std::string> levels;
    for (const auto& g : got) {
      size_t at = g.text.find("\"level\":\"");
      // The marker is nine characters long, so at + 9 is where the level's name begins, and the
      // next quote ends it.
      levels.push_back(g.text.substr(at + 9, g.text.find('"', at + 9) - at - 9));
    }
    EXPECT_EQ(levels, c.want_levels) << c.name;
  }
}

TEST(LeveledLoggerTest, FullPoolDropsWithoutWaiting) {
  CaptureSink cap;
  // Set before the first message, so the writer blocks inside the sink and cannot return a slot
  // during the loop.
  cap.Hold(true);
  Pipeline pipe(Opts(cap.sink(), true, 4));
  Logger log(Level::kInfo, &pipe);
  // A slot comes back only when the writer is done with it: four messages take the four slots
  // (one held by the blocked writer, three queued), the other six are dropped.
  for (int i = 0; i < 10; ++i) log.Infof("", "m{}", i);
  EXPECT_EQ(pipe.log_count(), 10u);
  EXPECT_EQ(pipe.drop_count(), 6u);
  // Needed before the test ends as well: the pipeline's destructor joins the writer, which would
  // otherwise stay blocked in the sink.
  cap.Hold(false);
  EXPECT_EQ(cap.WaitFor(4).size(), 4u);
}

TEST(LeveledLoggerTest, RendersBothForms) {
  // The rendered time is local, so the zone is fixed here; tzset makes the C library read the
  // changed variable.
  setenv("TZ", "UTC", 1);
  tzset();
  Pipeline::Entry e{Level::kError, "  [influx metrics] ",
                    "posting to http://h/x failed, giving up: <refused> & 100%s",
                    "cmetrics/influx.cc", 42};
  EXPECT_EQ(Pipeline::RenderJson(e, At(1700000000'123400000)),
            "{\"time\":\"2023-11-14T22:13:20.1234Z\",\"name\":\"\",\"level\":\"error\","
            "\"prefix\":\"[influx metrics]\",\"message\":\"posting to http://h/x failed, giving "
            "up: \\u003crefused\\u003e \\u0026 100%s\",\"caller\":\"cmetrics/influx.cc:42\"}\n");
  // The first 38 characters run through "name": and show that a whole second is written without a
  // fraction.
  EXPECT_EQ(Pipeline::RenderJson(e, At(1700000000'000000000)).substr(0, 38),
            "{\"time\":\"2023-11-14T22:13:20Z\",\"name\":");
  EXPECT_EQ(Pipeline::RenderText(e),
            "[Error]   [influx metrics] <cmetrics/influx.cc: 42> posting to http://h/x failed, "
            "giving up: <refused> & 100%s");
  // POSIX zone strings count hours west of UTC as positive, so EST5 means -05:00 and 22:13:20
  // becomes 17:13:20.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_THAT(Pipeline::RenderJson(e, At(1700000000'000000000)),
              HasSubstr("\"time\":\"2023-11-14T17:13:20-05:00\""));
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(LeveledLoggerTest, TextFormReachesSystemLogWithoutDirectives) {
  platform::syslog::testing::LogSocket sock;
  ASSERT_TRUE(sock.ok());
  Pipeline pipe(Opts(SystemLogSink(sock.path()), false));
  Logger log(Level::kInfo, &pipe);
  // The length 17 is given so that the view runs past the zero byte: ten characters, the zero and
  // "hidden". The pattern must match the whole line, so it fails if anything after the zero
  // arrives.
  log.Errorf("[influx metrics]", "{}", std::string_view("100%d done\0hidden", 17));
  auto got = sock.Next();
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, MatchesRegex("<11>[A-Z][a-z]{2} [ 0-9]{2} [0-9:]{8} [^:]+: \\[Error\\] "
                                 "\\[influx metrics\\]<.*logger_test.cc: [0-9]+> 100%d done"));
}

TEST(LeveledLoggerTest, LongMessagesAreCutByWhatTheFormWrites) {
  std::string sevens;
  // These three bytes are U+FFFD, which a JSON reader gets for each invalid input byte. Each
  // counts as six written bytes against the bound of 8192, so 1365 fit (8190) and one more would
  // not.
  for (int i = 0; i < 1365; ++i) sevens += "\xef\xbf\xbd";
  struct Case {
    const char* name;
    bool json;
    std::string in;
    std::string want;  // the message as the sink reads it (JSON read back)
  };
  const Case cases[] = {
      {"json short", true, "abc", "abc"},
      {"json at the bound", true, std::string(8192, 'a'), std::string(8192, 'a')},
      {"json over", true, std::string(8193, 'a'), std::string(8192, 'a') + "... [8193 bytes]"},
      // '<' is written \u003c in this form: six bytes.
      {"json HTML escapes", true, std::string(5000, '<'),
       std::string(1365, '<') + "... [5000 bytes]"},
      {"json non-UTF-8 megabyte", true, std::string(1 << 20, '\xff'),
       sevens + "... [1048576 bytes]"},
      {"text at the bound", false, std::string(8192, '<'), std::string(8192, '<')},
      {"text over", false, std::string(9000, '<'), std::string(8192, '<') + "... [9000 bytes]"},
      {"text non-UTF-8 megabyte", false, std::string(1 << 20, '\xff'),
       std::string(8192, '\xff') + "... [1048576 bytes]"},
  };
  for (const Case& c : cases) {
    CaptureSink cap;
    {
      Pipeline pipe(Opts(cap.sink(), c.json));
      Logger log(Level::kInfo, &pipe);
      log.Infof("[p]", "{}", c.in);
    }
    auto got = cap.WaitFor(1);
    ASSERT_EQ(got.size(), 1u) << c.name;
    // The 200 bytes leave room for the cut mark and the other parts of the line.
    EXPECT_LE(got[0].text.size(), 8192u + 200) << c.name;
    if (c.json) {
      EXPECT_EQ(nlohmann::json::parse(got[0].text)["message"], c.want) << c.name;
    } else {
      const std::string_view text = got[0].text;
      // The first "> " closes the caller's position, so the message starts two characters later.
      EXPECT_EQ(text.substr(text.find("> ") + 2), c.want) << c.name;
    }
  }
}

TEST(LeveledLoggerTest, FormFromEnvironment) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, true}, {"", true},      {"json", true}, {"JSON", true},
      {"Json", true},  {"text", false}, {"xml", false}, {"json ", false},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(JsonFormFromEnv(v), want) << (v ? v : "unset");
}

TEST(LeveledLoggerTest, StripFile) {
  const std::pair<const char*, const char*> cases[] = {
      {"/src/vendor/lib/x/y", "lib/x/y"},
      {"/home/build/input/a/b", "a/b"},
      {"/go/vendor/github.com/tarvex/kit/log.go", "kit/log.go"},
      {"/go/vendor/github.com/other/m.go", "other/m.go"},
      {"/plain/path.cc", "/plain/path.cc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StripFile(in), want) << in;
}

TEST(LeveledLoggerTest, LevelNames) {
  EXPECT_EQ(LevelString(Level::kAccess), "Access");
  EXPECT_EQ(LevelString(Level::kWarn), "Warn");
  // Level has a fixed underlying type, so a value without an enumerator is valid and reaches the
  // fallback text.
  EXPECT_EQ(LevelString(static_cast<Level>(9)), "Level(9)");
}

}  // namespace
}  // namespace kit::legacy::log::logger
