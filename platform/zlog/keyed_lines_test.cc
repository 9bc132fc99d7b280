#include "platform/zlog/keyed_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace platform::zlog {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

struct ManualClock {
  std::atomic<int64_t> ns{std::chrono::nanoseconds(1h).count()};
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  KeyedLines::Now Fn() {
    return [this] { return KeyedLines::Clock::time_point(std::chrono::nanoseconds(ns.load())); };
  }
};

std::vector<json> Parsed(const StringWriter& w) {
  std::vector<json> out;
  for (const auto& line : w.Lines()) out.push_back(json::parse(line));
  return out;
}

// The logger of a key: its lines carry the key as a context field.
Logger KeyLog(const std::shared_ptr<StringWriter>& out, int64_t key) {
  return Logger(out, Level::kInfo).With().Int("key", key).Logger();
}

KeyedLines::Options DropOptions(ManualClock& clock) {
  KeyedLines::Options o;
  o.level = Level::kError;
  o.message = "queue full";
  o.summary = "queues full";
  o.count_field = "dropped";
  o.total_field = "total";
  o.keys_field = "devices";
  o.key_interval = 10s;
  o.now = clock.Fn();
  return o;
}

// A key's counter is read by the book: a line at most once a key interval with the count since
// the key's last one, told once the interval is up though nothing more comes, the interval
// doubling while counts keep coming and the base one again after a quiet spell.
TEST(KeyedLinesTest, CountersAreToldByTheKeysOwnLines) {
  ManualClock clock;
  auto out = std::make_shared<StringWriter>();
  KeyedLines book(Logger(out, Level::kInfo), DropOptions(clock));
  auto counter = book.Counter(7, "100:edge:7", KeyLog(out, 7));
  struct Step {
    std::chrono::seconds advance;
    uint64_t add;
    std::optional<uint64_t> want;  // the line's "dropped", if one goes out
    uint64_t want_total = 0;
    int64_t want_waited_ms = 0;  // how long the oldest of them waited (0: not said)
  } steps[] = {
      {0s, 0, {}},            // nothing counted: no line
      {0s, 3, 3, 3},          // the first goes out at once
      {5s, 4, {}},            // within 10 s
      {5s, 0, 4, 7, 5000},    // the interval is up: told, though nothing more came (20 s next)
      {10s, 1, {}},           //
      {10s, 0, 1, 8, 10000},  // 20 s (a count came while waiting: 40 s next)
      {100s, 2, 2, 10},       // after a quiet spell at once, and 10 s next
      {1s, 9, {}},            //
      {9s, 0, 9, 19, 9000},   //
  };
  uint64_t added = 0, told = 0;
  int i = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(i++);
    clock.Advance(s.advance);
    counter->fetch_add(s.add);
    added += s.add;
    out->Clear();
    book.Flush();
    auto lines = Parsed(*out);
    if (!s.want) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["key"], 7);
    EXPECT_EQ(lines[0]["l"], "error");
    EXPECT_EQ(lines[0]["m"], "queue full");
    EXPECT_EQ(lines[0]["dropped"], *s.want);
    EXPECT_EQ(lines[0]["total"], s.want_total);
    EXPECT_EQ(lines[0].value("waited_ms", int64_t{0}), s.want_waited_ms);
    told += lines[0]["dropped"].get<uint64_t>();
  }
  EXPECT_EQ(added, 19u);
  EXPECT_EQ(told, 19u);
  EXPECT_EQ(book.Total(), 19u);
}

// Keys' own lines share a budget a window. Past it the keys that wait are named in one line a
// window (those waiting longest first), the window doubles while that goes on, and Close tells
// the rest. Every count is told once.
TEST(KeyedLinesTest, BudgetOfAllKeysAndLinesNamingTheRest) {
  ManualClock clock;
  auto out = std::make_shared<StringWriter>();
  KeyedLines::Options o = DropOptions(clock);
  o.lines = 2;
  o.names = 2;
  KeyedLines book(Logger(out, Level::kInfo).With().Str("who", "book").Logger(), o);
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> counters;
  for (int k = 0; k < 6; ++k) {
    counters.push_back(book.Counter(k, "d" + std::to_string(k), KeyLog(out, k)));
  }
  // Keys 0..5 count one after the other (so key 0 has waited longest), 10, 20, ... 60.
  auto count_all = [&](uint64_t base) {
    for (int k = 0; k < 6; ++k) {
      counters[k]->fetch_add(base + 10 * (k + 1));
      book.Flush();  // each count taken when it comes; within the budget, lines go out
      clock.Advance(1ms);
    }
  };
  out->Clear();
  count_all(0);
  // Keys 0 and 1 spend the budget; key 2 finds it spent and is named in the window's one line
  // naming keys; keys 3 to 5 come after that line and wait.
  auto lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["key"], 0);
  EXPECT_EQ(lines[0]["dropped"], 10);
  EXPECT_EQ(lines[1]["key"], 1);
  EXPECT_EQ(lines[1]["dropped"], 20);
  EXPECT_EQ(lines[2]["who"], "book");
  EXPECT_EQ(lines[2]["m"], "queues full");
  EXPECT_EQ(lines[2]["devices"], json::parse(R"({"d2":{"dropped":30}})"));
  EXPECT_EQ(lines[2]["dropped"], 30);
  EXPECT_FALSE(lines[2].contains("devices_waiting"));

  // Within the window nothing more goes out.
  out->Clear();
  clock.Advance(5s);
  book.Flush();
  EXPECT_TRUE(out->Lines().empty());

  // The next window: keys 3 and 4 have waited longest and take the budget, key 5 is named.
  clock.Advance(5s);
  book.Flush();
  lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["key"], 3);
  EXPECT_EQ(lines[0]["dropped"], 40);
  EXPECT_EQ(lines[1]["key"], 4);
  // It waited since its count was taken, 10 s and a millisecond before.
  EXPECT_EQ(lines[2]["devices"], json::parse(R"({"d5":{"dropped":60,"waited_ms":10001}})"));

  // All count again: the window overran, so it is 20 s now; the budget goes to the first two,
  // the line naming keys takes two more and leaves two waiting.
  out->Clear();
  clock.Advance(10s);
  count_all(100);
  lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 0u) << "the window of 20 s is not over";
  clock.Advance(10s);
  book.Flush();
  lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["key"], 0);
  EXPECT_EQ(lines[0]["dropped"], 110);
  EXPECT_EQ(lines[0]["total"], 120);
  EXPECT_EQ(lines[1]["key"], 1);
  EXPECT_EQ(lines[2]["devices"], json::parse(R"({"d2":{"dropped":130,"waited_ms":10004},)"
                                             R"("d3":{"dropped":140,"waited_ms":10003}})"));
  EXPECT_EQ(lines[2]["devices_waiting"], 2);

  // Close tells what is left, whatever the budget.
  out->Clear();
  book.Close();
  lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["devices"], json::parse(R"({"d4":{"dropped":150,"waited_ms":10002},)"
                                             R"("d5":{"dropped":160,"waited_ms":10001}})"));

  uint64_t added = 0;
  for (auto& c : counters) added += c->load();
  EXPECT_EQ(added, 210u + 810u);
  EXPECT_EQ(book.Total(), added);
  size_t keys = 0;
  auto largest = book.Largest(2, keys);
  EXPECT_EQ(keys, 6u);
  ASSERT_EQ(largest.size(), 2u);
  EXPECT_EQ(largest[0].name, "d5");
  EXPECT_EQ(largest[0].total, 220u);
  EXPECT_EQ(largest[1].name, "d4");
}

// Steps told at once: a line of the key's own for each while the budget lasts, the caller's
// fields on it; a step held carries on the key's next line, or is named with its latest values.
TEST(KeyedLinesTest, StepsGoOutAtOnceWithinTheBudget) {
  ManualClock clock;
  auto out = std::make_shared<StringWriter>();
  KeyedLines::Options o;
  o.message = "restarted";
  o.summary = "restarts";
  o.count_field = "restarts";
  o.value_fields = {"pause_ms"};
  o.keys_field = "devices";
  o.lines = 3;
  o.now = clock.Fn();
  KeyedLines book(Logger(out, Level::kInfo), o);
  const Logger a = KeyLog(out, 1), b = KeyLog(out, 2);
  auto step = [&](int64_t key, const Logger& log, int64_t pause) {
    const int64_t v[] = {pause};
    if (auto e = book.At(key, key == 1 ? "a" : "b", log, Level::kWarn, 1, v)) {
      e->Int("pause_ms", pause).Msg("client ended");
    }
  };
  step(1, a, 1000);
  step(1, a, 2000);  // no interval of the key's own: one line a step
  step(2, b, 1000);
  step(1, a, 4000);  // the budget is spent: held
  step(1, a, 8000);
  auto lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["key"], 1);
  EXPECT_EQ(lines[0]["restarts"], 1);
  EXPECT_EQ(lines[0]["pause_ms"], 1000);
  EXPECT_EQ(lines[0]["m"], "client ended");
  EXPECT_EQ(lines[0]["l"], "warn");
  EXPECT_EQ(lines[1]["pause_ms"], 2000);
  EXPECT_EQ(lines[2]["key"], 2);
  // The held steps are named at the next flush, with the latest pause.
  out->Clear();
  book.Flush();
  lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["devices"], json::parse(R"({"a":{"restarts":2,"pause_ms":8000}})"));
  EXPECT_EQ(lines[0]["m"], "restarts");
  // In the next window a step held rides on the key's next line.
  out->Clear();
  clock.Advance(20s);
  step(2, b, 2000);
  step(2, b, 4000);
  step(2, b, 8000);
  step(2, b, 16000);  // held
  clock.Advance(40s);
  step(2, b, 32000);
  lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3]["restarts"], 2);
  EXPECT_EQ(lines[3]["waited_ms"], 40000);  // the step held 40 s before
  EXPECT_EQ(lines[3]["pause_ms"], 32000);
}

// Four thousand keys each with a step every five minutes (spread over them) for an hour: the
// lines stay few, and every step is told.
TEST(KeyedLinesTest, ManyKeysStayWithinTheBound) {
  ManualClock clock;
  auto out = std::make_shared<StringWriter>();
  KeyedLines::Options o;
  o.summary = "restarts";
  o.count_field = "restarts";
  o.value_fields = {"pause_ms"};
  o.now = clock.Fn();
  KeyedLines book(Logger(out, Level::kInfo), o);
  const Logger key_log(out, Level::kInfo);
  constexpr int kKeys = 4096;
  uint64_t steps = 0;
  for (int second = 0; second < 3600; ++second) {
    for (int k = second % 300; k < kKeys; k += 300) {
      const int64_t pause[] = {300000};
      if (auto e = book.At(k, "device" + std::to_string(k), key_log, Level::kWarn, 1, pause)) {
        e->Msg("client ended");
      }
      ++steps;
    }
    if (second % 60 == 0) book.Flush();
    clock.Advance(1s);
  }
  const size_t in_the_hour = out->Lines().size();
  book.Close();
  uint64_t told = 0;
  size_t names = 0;
  for (const json& line : Parsed(*out)) {
    told += line["restarts"].get<uint64_t>();
    if (line.contains("keys")) names += line["keys"].size();
  }
  EXPECT_EQ(steps, 49152u);
  EXPECT_EQ(told, 49152u);
  // A line a step would be 49,152. Twenty of the keys' own lines and one naming keys a window,
  // the windows 10, 20, 40, 80 and 160 s and then 300 s long: 16 windows in the hour, 336 lines.
  EXPECT_LE(in_the_hour, 336u);
  EXPECT_GT(names, 0u);
}

// The table keeps at most its bound of keys whose counters no owner holds: the one with nothing
// left to tell goes first, then the one used least recently, whose untold count is told as
// "forgotten". A key whose counter is held stays.
TEST(KeyedLinesTest, BoundedTable) {
  ManualClock clock;
  auto out = std::make_shared<StringWriter>();
  KeyedLines::Options o = DropOptions(clock);
  o.max_keys = 2;
  KeyedLines book(Logger(out, Level::kInfo), o);
  auto held = book.Counter(1, "held", KeyLog(out, 1));  // its owner keeps it
  book.Counter(2, "told", KeyLog(out, 2))->fetch_add(5);
  clock.Advance(1s);
  book.Flush();                                             // key 1 has nothing, key 2 tells its 5
  book.Counter(3, "untold", KeyLog(out, 3))->fetch_add(4);  // key 2 makes room
  EXPECT_EQ(book.Keys(), 2u);
  clock.Advance(1s);
  book.Counter(4, "late", KeyLog(out, 4))->fetch_add(6);  // key 3, with 4 untold, makes room
  EXPECT_EQ(book.Keys(), 2u);
  held->fetch_add(2);
  out->Clear();
  book.Close();
  auto lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["devices"], json::parse(R"({"held":{"dropped":2},"late":{"dropped":6}})"));
  EXPECT_EQ(lines[0]["forgotten"], 4);
  EXPECT_EQ(lines[0]["dropped"], 12);
  EXPECT_EQ(book.Total(), 17u);
}

// The book's own task writes what is due without being asked.
TEST(KeyedLinesTest, TaskTellsWhatIsDue) {
  ManualClock clock;
  auto out = std::make_shared<StringWriter>();
  KeyedLines::Options o = DropOptions(clock);
  o.tick = 1ms;
  KeyedLines book(Logger(out, Level::kInfo), o);
  book.Counter(9, "d9", KeyLog(out, 9))->fetch_add(3);
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (out->Lines().empty() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(1ms);
  }
  auto lines = Parsed(*out);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["dropped"], 3);
}

}  // namespace
}  // namespace platform::zlog
