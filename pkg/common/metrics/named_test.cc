/*
 * Checks the metric helpers against lm::DefaultRegistry, the one registry that the tests of a
 * process share. For that reason tests use names of their own and take them out again before they
 * end. Counts are read through the holder under test, while lm::Get and NamesWith show what the
 * registry itself has. The threaded tests join their markers before reading, so their totals can
 * be compared exactly.
 */
#include "pkg/common/metrics/named.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pkg/common/metrics/names.h"
#include "pkg/common/metrics/pairs.h"
#include "platform/zlog/writer.h"

namespace common::metrics {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Names in DefaultRegistry that contain `tag`.
std::set<std::string> NamesWith(std::string_view tag) {
  // A set gives sorted names, so comparisons do not depend on the order in which the registry
  // visits its entries.
  std::set<std::string> out;
  lm::DefaultRegistry().Each([&](const std::string& name, const lm::MetricPtr&) {
    // Matches anywhere in the name, not only at its start, so a tag has to be specific enough to
    // leave out the names of other tests.
    if (name.find(tag) != std::string::npos) out.insert(name);
  });
  return out;
}

// A Markable with a fixed answer: Item(true) steers a mark to the HTTP meter of a pair,
// Item(false) to the direct one.
struct Item final : Markable {
  explicit Item(bool http) : http(http) {}
  bool HTTP() const override { return http; }
  bool http;
};

// Tags is a std::map, so the order in which a case lists its tags is lost: b, a comes out as a, b.
// Spaces and slashes in values pass through unescaped.
TEST(TagsTest, AsTagString) {
  struct Case {
    Tags tags;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"b", "2"}, {"a", "1"}}, "^a=1^b=2"},
      {{{"ft", "HTTP/zyflow"}}, "^ft=HTTP/zyflow"},
      {{{"k", "a value"}}, "^k=a value"},
      {{{"did", "2002"}, {"device_subtype", "router"}, {"cid", "1001"}},
       "^cid=1001^device_subtype=router^did=2002"},
      {{{"a", "1"}, {"B", "2"}}, "^B=2^a=1"},  // byte order puts capitals first
  };
  for (const Case& c : cases) EXPECT_EQ(AsTagString(c.tags), c.want);
  EXPECT_EQ(MkCidDidTags(int64_t{-1}, int64_t{5}), "^cid=-1^did=5");
  // 4000000000 is above the signed 32-bit maximum of 2147483647; a detour through int32_t would
  // print -294967296. The explicit argument types also pick the overload, as a plain int would be
  // ambiguous between the two.
  EXPECT_EQ(MkCidDidTags(int64_t{1001}, uint32_t{4000000000u}), "^cid=1001^did=4000000000");
}

TEST(DeferredMeterTest, EntersTheRegistryOnFirstMark) {
  DeferredMeter d("deferred^t=1");
  EXPECT_EQ(d.Count(), 0);
  EXPECT_EQ(d.Rate1(), 0);
  EXPECT_EQ(d.Snapshot()->Count(), 0);
  EXPECT_NE(std::dynamic_pointer_cast<lm::NilMeter>(d.Snapshot()), nullptr);
  // The three kinds of reading above must not have registered the name as a side effect.
  EXPECT_EQ(lm::Get(d.Name), nullptr);

  d.Mark(3);
  EXPECT_EQ(d.Count(), 3);
  EXPECT_NE(lm::Get(d.Name), nullptr);

  d.Unregister();
  EXPECT_EQ(lm::Get(d.Name), nullptr);
  // Count is 1 afterwards, not 4: the earlier 3 marks went away with the removed meter.
  d.Mark(1);  // a fresh meter
  EXPECT_EQ(d.Count(), 1);
  d.Unregister();
}

// Mark keeps the meter it found; a removal by anyone (the registry itself, another holder of the
// name) must send the next Mark to the meter registered now, not to the removed one.
TEST(DeferredMeterTest, KeptMeterFollowsRemovalsByAnyone) {
  DeferredMeter d("deferred^t=2");
  d.Mark(2);
  d.Mark(3);
  EXPECT_EQ(lm::Get(d.Name)->Kind(), lm::MetricKind::kMeter);
  EXPECT_EQ(d.Count(), 5);

  lm::Unregister(d.Name);  // behind the holder's back
  d.Mark(4);
  ASSERT_NE(lm::Get(d.Name), nullptr);
  // 4 rather than 9, because the count belongs to the registered meter and the 5 earlier marks
  // stayed with the removed one.
  EXPECT_EQ(d.Count(), 4);

  DeferredMeter other("deferred^t=3");  // an unrelated removal: same meter found again
  other.Mark(1);
  other.Unregister();
  d.Mark(1);
  EXPECT_EQ(d.Count(), 5);

  DeferredMeter twin("deferred^t=2");  // a second holder of the same name
  twin.Mark(10);
  // Both holders mark the single meter registered under the name: 5 from d plus 10 from twin.
  EXPECT_EQ(d.Count(), 15);
  twin.Unregister();
  d.Mark(1);
  EXPECT_EQ(d.Count(), 1);

  std::vector<std::thread> markers;
  for (int t = 0; t < 4; ++t) {
    markers.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) d.Mark(1);
    });
  }
  for (auto& m : markers) m.join();
  // 4 threads of 5000 marks each, on top of the 1 marked before they started. A mark lost between
  // threads would make this fall short.
  EXPECT_EQ(d.Count(), 20001);
  d.Unregister();
}

// A proxy's meter marked between the comings and goings of many devices keeps one cache entry;
// only its own name taken out and marked again makes another.
TEST(DeferredMeterTest, CacheStaysBoundedWhileOtherNamesComeAndGo) {
  DeferredMeter d("deferred^t=4");
  d.Mark(1);
  // Each round changes the registry twice, by adding and removing a foreign name, and then marks d
  // again. That gives 1 + 1000 marks on one unchanged meter.
  for (int device = 0; device < 1000; ++device) {
    auto meter = RegisterMeter("device_meter^did=" + std::to_string(device));
    meter->Mark(1);
    meter->Unregister();
    d.Mark(1);
  }
  EXPECT_EQ(d.Count(), 1001);
  EXPECT_EQ(d.CacheEntries(), 1u);

  lm::Unregister(d.Name);
  d.Mark(2);
  EXPECT_EQ(d.Count(), 2);
  // The entry for the removed meter still counts beside the one for its replacement, so the number
  // grows with removals of this name only.
  EXPECT_EQ(d.CacheEntries(), 2u);
  d.Unregister();
}

TEST(LogOnceLoggerTest, LogsOnceCountsAlways) {
  auto writer = std::make_shared<platform::zlog::StringWriter>();
  // Even at panic level the one line is written without ending the process.
  Logger base = Logger(writer).AtLevel(LogLevel::kPanic).With().Int("company_id", 7).Logger();
  auto l = NewLogOnceLogger("client_BGP", "BadAdverts^cid=1", base, LogLevel::kPanic);
  // The arguments of the first call end up in the line (i is 0), while all three calls reach the
  // meter.
  for (int i = 0; i < 3; ++i) l->LogOnceAndUpdateMetric("bad advert {} from {}", i, "peer");
  std::vector<std::string> lines = writer->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr(R"("l":"panic")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("company_id":7)"));
  EXPECT_THAT(lines[0], HasSubstr(R"("m":"bad advert 0 from peer")"));
  // Prefix and name are joined with nothing between them, so a separator has to be part of one of
  // them.
  EXPECT_EQ(l->GetDeferredMeter().Name, "client_BGPBadAdverts^cid=1");
  EXPECT_EQ(l->GetDeferredMeter().Count(), 3);
  l->Unregister();
  EXPECT_EQ(lm::Get("client_BGPBadAdverts^cid=1"), nullptr);
}

TEST(LogOnceLoggerTest, ConcurrentFirstCallersLogOneLine) {
  auto writer = std::make_shared<platform::zlog::StringWriter>();
  auto l = NewLogOnceLogger("p_", "race", Logger(writer), LogLevel::kWarn);
  {
    // The jthread destructors join at the closing brace of this scope, so the checks below run
    // after all 800 calls.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 100; ++i) l->LogOnceAndUpdateMetric("queue full");
      });
    }
  }
  EXPECT_EQ(writer->Lines().size(), 1u);
  EXPECT_EQ(l->GetDeferredMeter().Count(), 800);
  l->Unregister();
}

TEST(MultiMeterTest, MarksParentAndRegistersOnce) {
  // The parent stays outside the registry; it only receives the marks passed on by the multi
  // meter.
  auto parent = lm::NewMeter();
  auto m = RegisterMultiMeter("multi^t=1", parent);
  m->Mark(2);
  EXPECT_EQ(parent->Count(), 2);
  EXPECT_EQ(m->Count(), 2);
  EXPECT_EQ(lm::Get("multi^t=1"), m);

  testing::internal::CaptureStderr();
  // A taken name is reported on stderr, yet the caller still gets a meter that can be marked, here
  // even without a parent. Its 5 marks must not show up in m, which keeps both the name and its
  // count of 2.
  auto dup = RegisterMultiMeter("multi^t=1", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error on metric registration multi^t=1: duplicate metric: multi^t=1\n");
  dup->Mark(5);
  EXPECT_EQ(m->Count(), 2);

  Unregister(m);
  EXPECT_EQ(lm::Get("multi^t=1"), nullptr);
  EXPECT_EQ(parent->Count(), 2);
}

TEST(UnregisterTest, SkipsAbsentAndForeignValues) {
  auto named = RegisterMeter("named^t=2");
  // Held as a plain lm::Meter, yet its name must be gone at the end, so the static type of an
  // argument does not decide whether it is unregistered.
  std::shared_ptr<lm::Meter> as_meter = RegisterMeter("named^t=3");
  std::shared_ptr<NamedGauge> absent;
  auto plain = lm::NewCounter();  // not an Unregisterer
  // Arguments that cannot be unregistered stand before and between the real ones, which shows that
  // skipping one does not end the walk.
  Unregister(absent, 42, plain, named, "text", as_meter, static_cast<Unregisterer*>(nullptr));
  EXPECT_EQ(lm::Get("named^t=2"), nullptr);
  EXPECT_EQ(lm::Get("named^t=3"), nullptr);
}

TEST(MeterPairTest, SplitsByTransport) {
  auto pair = NewMeterPair("x", 1, 2, 3, "UDP");
  // The ft tag sorts between did and planid, as the tags are ordered by key and not by when they
  // were added.
  EXPECT_EQ(pair->direct_name(), "x^cid=1^did=2^ft=UDP^planid=3");
  EXPECT_EQ(pair->http_name(), "x^cid=1^did=2^ft=HTTP/zyflow^planid=3");
  pair->Mark(2, Item(false));
  pair->Mark(3, Item(true));
  EXPECT_EQ(pair->direct()->Count(), 2);
  EXPECT_EQ(pair->http()->Count(), 3);
  EXPECT_EQ(pair->Count(), 5);

  // A second pair of the same names shares the registered meters.
  auto twin = NewMeterPair("x", 1, 2, 3, "UDP");
  EXPECT_EQ(twin->direct(), pair->direct());

  // One call removes both transports' names, and with them those of twin, which shares the names.
  pair->Unregister();
  EXPECT_THAT(NamesWith("x^cid=1"), IsEmpty());
}

TEST(MeterPairTest, FurtherLabelsJoinAndReplace) {
  // The label cid=9 replaces the company id 1, whereas ft=y is lost because the transport is
  // written into ft last.
  auto pair = NewMeterPairWithLabels("x", 1, 2, 3, "UDP", {{"ft", "y"}, {"cid", "9"}});
  EXPECT_EQ(pair->direct_name(), "x^cid=9^did=2^ft=UDP^planid=3");
  EXPECT_EQ(pair->http_name(), "x^cid=9^did=2^ft=HTTP/zyflow^planid=3");
  pair->Unregister();
}

TEST(MeterPairByAppProtocolTest, RegistersAPairPerProtocol) {
  // Compared by difference, since meters from elsewhere in the process may already be on the
  // arbiter.
  const size_t arbiter_before = lm::DefaultArbiter()->Size();
  auto m = NewMeterPairByAppProtocol("proxy_MessagesIn", 1001, 2002, 7, "UDP");
  EXPECT_THAT(NamesWith("proxy_MessagesIn"), IsEmpty());
  m->Mark(0, 1, Item(false));
  m->Mark(0, 1, Item(false));
  m->Mark(500, 1, Item(true));  // beyond the lock-free table
  EXPECT_EQ(m->Count(), 3);
  // Protocol 500 was marked over HTTP only, yet its UDP name is here too: the first mark of a
  // protocol registers both meters of its pair.
  EXPECT_EQ(NamesWith("proxy_MessagesIn"),
            (std::set<std::string>{
                "proxy_MessagesIn^app_protocol=0^cid=1001^did=2002^ft=HTTP/zyflow^planid=7",
                "proxy_MessagesIn^app_protocol=0^cid=1001^did=2002^ft=UDP^planid=7",
                "proxy_MessagesIn^app_protocol=500^cid=1001^did=2002^ft=HTTP/zyflow^planid=7",
                "proxy_MessagesIn^app_protocol=500^cid=1001^did=2002^ft=UDP^planid=7",
            }));
  EXPECT_EQ(
      lm::GetOrRegisterMeter("proxy_MessagesIn^app_protocol=0^cid=1001^did=2002^ft=UDP^planid=7")
          ->Count(),
      2);
  m->Unregister();
  EXPECT_THAT(NamesWith("proxy_MessagesIn"), IsEmpty());
  // Back to the starting size only if the unregistered total was stopped as well as the meters of
  // both pairs.
  EXPECT_EQ(lm::DefaultArbiter()->Size(), arbiter_before);
  m->Mark(0, 1, Item(false));  // goes on counting, unregistered
  EXPECT_EQ(m->Count(), 4);
  EXPECT_THAT(NamesWith("proxy_MessagesIn"), IsEmpty());
}

TEST(ProtocolMeterTest, TotalAndPerProtocolMeters) {
  auto m = RegisterProtocolMeterWithTotal("client_DownsampleFPS^cid=1001^did=2002", lm::NewMeter());
  m->Mark(4);
  EXPECT_EQ(m->Count(), 4);
  EXPECT_THAT(NamesWith("client_DownsampleFPS"), IsEmpty());
  m->MarkAppProtocol(5, 2);
  m->MarkAppProtocol(5, 1);
  EXPECT_EQ(m->Count(), 7);
  // Here app_protocol is appended after the given name instead of being sorted in before cid.
  EXPECT_THAT(NamesWith("client_DownsampleFPS"),
              ElementsAre("client_DownsampleFPS^cid=1001^did=2002^app_protocol=5"));
  // 2 + 1 from the protocol marks; the plain Mark(4) went to the total alone.
  EXPECT_EQ(std::dynamic_pointer_cast<lm::Meter>(
                lm::Get("client_DownsampleFPS^cid=1001^did=2002^app_protocol=5"))
                ->Count(),
            3);
  m->Unregister();
  EXPECT_THAT(NamesWith("client_DownsampleFPS"), IsEmpty());
}

TEST(ProtocolMeterTest, ConcurrentFirstMarksMakeOneMeter) {
  auto m = RegisterProtocolMeterWithTotal("pm^t=race", lm::NewMeter());
  testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        // i % 3 makes all threads race for the first mark of the same three protocols, 0, 1 and 2.
        for (int i = 0; i < 1000; ++i) m->MarkAppProtocol(static_cast<AppProtocolID>(i % 3), 1);
      });
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no duplicate registration
  EXPECT_EQ(m->Count(), 8000);
  // Marks that went to a meter other than the registered one would be missing from this sum,
  // though the total would still read 8000.
  int64_t sum = 0;
  for (const std::string& name : NamesWith("pm^t=race")) {
    sum += std::dynamic_pointer_cast<lm::Meter>(lm::Get(name))->Count();
  }
  EXPECT_EQ(sum, 8000);
  m->Unregister();
}

}  // namespace
}  // namespace common::metrics
