#include "pkg/zyproxy/forwarder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <random>
#include <set>

#include "kit/legacy/metrics/meter.h"
#include "kit/legacy/metrics/registry.h"
#include "pkg/zyproxy/test_fakes.h"
#include "platform/zlog/writer.h"

namespace zyproxy {
namespace {

using namespace zyproxy::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

int64_t MeterCount(const std::string& name) {
  auto m = std::dynamic_pointer_cast<kit::legacy::metrics::Meter>(kit::legacy::metrics::Get(name));
  return m ? m->Count() : 0;
}

size_t CountLines(const platform::zlog::StringWriter& w, std::string_view needle) {
  size_t n = 0;
  for (const auto& line : w.Lines()) n += line.find(needle) != std::string::npos;
  return n;
}

// A forwarder over a fake registry and fake senders, with its meters.
struct Harness {
  explicit Harness(size_t forward_len = kForwardQueueLen,
                   platform::zlog::Throttle::Now log_now = {})
      : Harness([&] {
          ZyproxyForwarder::Deps deps;
          deps.forward_queue_len = forward_len;
          deps.log_now = std::move(log_now);
          return deps;
        }()) {}
  // Deps as given; an empty lookup or sender factory gets the fake one.
  explicit Harness(ZyproxyForwarder::Deps deps) {
    if (!deps.lookup) deps.lookup = registry.Func();
    if (!deps.new_sender) deps.new_sender = senders.Factory();
    // Not limited per call site: a test sees every line, whatever the tests before it in the
    // process wrote from the same sites.
    fwdr = std::make_unique<ZyproxyForwarder>(stop.get_token(), Logger(log).WithLineNet(nullptr),
                                              *metrics, SenderConfig{}, std::move(deps));
  }
  ~Harness() {
    fwdr.reset();
    stop.request_stop();
    metrics->Unregister();
  }
  std::shared_ptr<FakeDevice> AddDevice(const char* address, int64_t did) {
    auto d = std::make_shared<FakeDevice>(100, "edge" + std::to_string(did), did);
    registry.Add(address, d);
    return d;
  }

  std::shared_ptr<platform::zlog::StringWriter> log =
      std::make_shared<platform::zlog::StringWriter>();
  std::unique_ptr<common::metrics::ProxyMetrics> metrics = common::metrics::NewProxyMetrics(false);
  std::stop_source stop;
  FakeRegistry registry;
  SenderLog senders;
  std::unique_ptr<ZyproxyForwarder> fwdr;
};

// Returns once the routing task has taken every datagram forwarded before: a datagram of a source
// remembered as failed is counted as failed behind them, in order.
bool Drain(Harness& h) {
  const IpAddr marker = Addr("203.0.113.254");
  h.fwdr->failer().NewFail(marker, "marker");
  const int64_t before = h.metrics->Fails->Count();
  h.fwdr->Forward(marker, Bytes({0}));
  return Eventually([&] { return h.metrics->Fails->Count() == before + 1; });
}

// A new source keeps what it sends while it is looked up, up to a bound of its own. Once known it
// hands all of it to its sender in order, ahead of what it sends on meanwhile; a source that is
// not found has all of it dropped and counted as failed.
TEST(ForwarderTest, PendingSourceKeepsItsDatagramsWhileLookedUp) {
  struct Case {
    const char* name;
    bool registered;
    size_t source_bytes;  // the source's own bound
    size_t held;          // of the ten it sends while asked about
    uint8_t more;         // datagrams sent on as the lookup ends
  };
  // Room for four datagrams of two bytes and their bookkeeping.
  const size_t four = 4 * (2 + kPendingDatagramOverhead);
  const Case cases[] = {
      {"found", true, kMaxPendingSourceBytes, 10, 20},
      {"found, beyond its own bound", true, four, 4, 0},
      {"not found", false, kMaxPendingSourceBytes, 10, 0},
      {"not found, beyond its own bound", false, four, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZyproxyForwarder::Deps deps;
    deps.max_pending_source_bytes = c.source_bytes;
    Harness h(std::move(deps));
    if (c.registered) h.AddDevice("192.0.2.1", 11);
    h.registry.Gate(true);
    for (uint8_t i = 0; i < 10; ++i) h.fwdr->Forward(Addr("192.0.2.1"), Bytes({i, i}));
    ASSERT_TRUE(h.registry.AwaitCalls(1));
    ASSERT_TRUE(Drain(h));
    EXPECT_EQ(h.fwdr->PendingSources(), 1u);
    const auto dropped = static_cast<int64_t>(10 - c.held);
    EXPECT_EQ(h.fwdr->DroppedPending(), dropped);
    EXPECT_EQ(h.metrics->DroppedUnk->Count(), dropped);
    const int64_t fails = h.metrics->Fails->Count();  // the marker's
    h.registry.Gate(false);
    std::vector<std::vector<uint8_t>> want;
    for (uint8_t i = 0; i < c.held; ++i) want.push_back({i, i});
    for (uint8_t i = 10; i < 10 + c.more; ++i) {
      h.fwdr->Forward(Addr("192.0.2.1"), Bytes({i, i}));
      want.push_back({i, i});
    }
    if (c.registered) {
      ASSERT_TRUE(Eventually([&] {
        // The sender is counted once it is filed, after what was held went to it.
        return h.senders.Count() == 1 && h.senders.At(0)->Got().size() == want.size() &&
               h.metrics->Goods->Count() == static_cast<int64_t>(want.size()) &&
               h.metrics->Clients->Count() == 1;
      }));
      EXPECT_EQ(h.senders.At(0)->Got(), want);
      EXPECT_EQ(h.senders.At(0)->params.source, "192.0.2.1");
      EXPECT_EQ(h.metrics->Fails->Count(), fails);
      EXPECT_EQ(h.metrics->Unknown->Count(), 1);
    } else {
      ASSERT_TRUE(Eventually([&] {
        return h.fwdr->PendingSources() == 0 &&
               h.metrics->Fails->Count() == fails + static_cast<int64_t>(c.held);
      }));
      EXPECT_TRUE(h.fwdr->failer().IsFailed(Addr("192.0.2.1")));
      EXPECT_EQ(h.senders.Count(), 0u);
      EXPECT_EQ(h.metrics->Goods->Count(), 0);
    }
    EXPECT_EQ(h.fwdr->PendingSources(), 0u);
    EXPECT_EQ(h.fwdr->DroppedPending(), dropped);
    EXPECT_EQ(h.registry.Calls(), 1);
  }
}

// The pending table is bounded in sources and in the bytes it holds. At either bound a new source
// pushes out the sources that have sent the fewest datagrams (never the one being asked about),
// whatever the draws, as long as none has sent more than it, counting what it sent while turned
// away or pushed out; else it is turned away and none is pushed out. What sources hold after their
// first datagram takes at most half of the bytes. Sources turned away or pushed out are remembered
// with their counts (the least recently heard from forgotten first), those asked about are not.
TEST(ForwarderTest, FullTablePushesOutSourcesThatSentFewest) {
  struct Send {
    int src;
    size_t size;
  };
  struct Case {
    const char* name;
    size_t max_sources, max_bytes;
    std::vector<Send> sends;  // after source 1's datagram, while source 1 is asked about
    size_t pending;           // sources pending at the end
    std::vector<int> stay;    // those among them that no draw pushes out
    int64_t evicted, dropped_new, dropped_pending;
    int64_t held;  // datagrams the pending sources hold at the end
    size_t remembered;
    uint64_t forgotten;
    size_t max_remembered = kMaxRememberedSources;
  };
  // With their bookkeeping, datagrams of 100 bytes weigh 164 in the table, of 300 bytes 364.
  const Case cases[] = {
      {"sources: one-datagram sources make room",
       3,
       kMaxPendingBytes,
       {{2, 100}, {3, 100}, {4, 100}, {5, 100}},
       3,
       {1, 5},
       2,
       0,
       0,
       3,
       2,
       0},
      {"sources: one that sent twice stays",
       3,
       kMaxPendingBytes,
       {{2, 100}, {2, 100}, {3, 100}, {4, 100}, {5, 100}},
       3,
       {1, 2, 5},
       2,
       0,
       0,
       4,
       2,
       0},
      {"sources: all sent more",
       3,
       kMaxPendingBytes,
       {{2, 100}, {2, 100}, {3, 100}, {3, 100}, {4, 100}, {2, 100}},
       3,
       {1, 2, 3},
       0,
       1,
       0,
       6,
       1,
       0},
      {"bytes: as many as it takes make room",
       100,
       600,
       {{2, 100}, {3, 100}, {4, 300}},
       2,
       {1, 4},
       2,
       0,
       0,
       2,
       2,
       0},
      {"bytes: a newcomer that cannot fit pushes out none",
       100,
       500,
       {{2, 100}, {3, 100}, {4, 300}},
       3,
       {1, 2, 3},
       0,
       1,
       0,
       3,
       1,
       0},
      {"bytes: later datagrams take at most half",
       100,
       1000,
       {{2, 100}, {2, 100}, {2, 100}, {2, 100}, {2, 100}, {3, 100}},
       3,
       {1, 2, 3},
       0,
       0,
       1,
       6,
       0,
       0},
      {"sources: a source turned away comes back with its count",
       3,
       kMaxPendingBytes,
       {{2, 100}, {2, 100}, {3, 100}, {3, 100}, {4, 100}, {4, 100}},
       3,
       {1, 4},
       1,
       1,
       0,
       4,
       1,
       0},
      {"sources: a source pushed out comes back with its count",
       2,
       kMaxPendingBytes,
       {{2, 100}, {3, 100}, {2, 100}, {3, 100}, {2, 100}, {4, 100}, {4, 100}},
       2,
       {1, 2},
       4,
       2,
       0,
       2,
       2,
       0},
      {"sources: one pushed out and back outweighs a newcomer",
       2,
       kMaxPendingBytes,
       {{2, 100}, {3, 100}, {4, 100}, {2, 100}, {5, 100}},
       2,
       {1, 2},
       3,
       1,
       0,
       2,
       3,
       0},
      {"sources: the same, forgotten beyond the bound (least recently heard from first)",
       2,
       kMaxPendingBytes,
       {{2, 100}, {3, 100}, {4, 100}, {2, 100}, {5, 100}},
       2,
       {1, 5},
       4,
       0,
       0,
       2,
       1,
       3,
       1},
      {"bytes: fewest first, none that sent more than the newcomer",
       100,
       700,
       {{2, 100}, {3, 100}, {3, 100}, {4, 300}, {4, 300}},
       2,
       {1, 4},
       2,
       1,
       0,
       2,
       2,
       0},
  };
  const auto src = [](int i) { return fmt::format("198.51.100.{}", i); };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 7u, 2026u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      std::mt19937_64 gen(seed);
      ZyproxyForwarder::Deps deps;
      deps.max_pending_sources = c.max_sources;
      deps.max_pending_bytes = c.max_bytes;
      deps.random = [&gen] { return gen(); };
      deps.max_remembered_sources = c.max_remembered;
      deps.lookup_tasks = 1;  // the others wait while source 1 is asked about
      Harness h(std::move(deps));
      h.registry.Gate(true);
      const auto datagram = [](size_t n) { return SharedBytes::From(std::vector<uint8_t>(n, 7)); };
      h.fwdr->Forward(Addr(src(1).c_str()), datagram(100));
      ASSERT_TRUE(h.registry.AwaitCalls(1));
      for (const Send& s : c.sends) h.fwdr->Forward(Addr(src(s.src).c_str()), datagram(s.size));
      ASSERT_TRUE(Drain(h));
      EXPECT_EQ(h.fwdr->PendingSources(), c.pending);
      EXPECT_EQ(h.fwdr->EvictedPending(), c.evicted);
      EXPECT_EQ(h.fwdr->DroppedNewSources(), c.dropped_new);
      EXPECT_EQ(h.fwdr->DroppedPending(), c.dropped_pending);
      // Every datagram is held or dropped and counted.
      EXPECT_EQ(h.metrics->DroppedUnk->Count(), static_cast<int64_t>(c.sends.size()) + 1 - c.held);
      EXPECT_EQ(h.fwdr->RememberedSources().entries, c.remembered);
      EXPECT_EQ(h.fwdr->RememberedSources().evictions, c.forgotten);
      EXPECT_EQ(CountLines(*h.log, "too many sources pending lookup"), c.dropped_new > 0 ? 1u : 0u);
      EXPECT_EQ(CountLines(*h.log, "to make room for a new one"), c.evicted > 0 ? 1u : 0u);
      const int64_t fails = h.metrics->Fails->Count();
      h.registry.Gate(false);
      // Every source still pending is asked about and what it holds fails; those pushed out are
      // never asked about.
      ASSERT_TRUE(Eventually([&] {
        return h.fwdr->PendingSources() == 0 && h.metrics->Fails->Count() == fails + c.held;
      }));
      const std::vector<std::string> asked = h.registry.Asked();
      EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), c.pending);
      EXPECT_EQ(asked.size(), c.pending);
      for (int i : c.stay) EXPECT_THAT(asked, ::testing::Contains(src(i)));
      // Once they are asked about there is room again.
      h.fwdr->Forward(Addr(src(9).c_str()), datagram(100));
      ASSERT_TRUE(Eventually([&] { return h.fwdr->failer().IsFailed(Addr(src(9).c_str())); }));
      EXPECT_EQ(h.fwdr->DroppedNewSources(), c.dropped_new);
      EXPECT_EQ(h.fwdr->EvictedPending(), c.evicted);
      EXPECT_EQ(h.fwdr->RememberedSources().entries, c.remembered);
    }
  }
}

// The table full of spoofed sources that each send one or two datagrams, a stream of new ones
// pushing out sources drawn at random, and an exporter that sends once for every five of them: the
// exporter gets in on its second datagram at the latest (its third against two-datagram sources),
// stays once it has sent more than they, is asked about within three lookups, and what it held
// reaches its sender in order, up to its last datagram.
TEST(ForwarderTest, SteadySourceGetsIntoAFullTable) {
  const char* kSteady = "192.0.2.50";
  constexpr uint8_t kSent = 20;
  struct Case {
    const char* name;
    int each;  // datagrams each spoofed source sends
    int64_t dropped_new;
    size_t got;  // of the exporter's datagrams, at least
  };
  const Case cases[] = {
      // Every spoofed source after the table filled and the exporter's first datagram push one
      // out each.
      {"one-datagram sources", 1, 0, kSent - 1},
      // The first datagram of each is turned away, as is the exporter's.
      {"two-datagram sources", 2, 101, kSent - 2},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 7u, 2026u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      std::mt19937_64 gen(seed);
      ZyproxyForwarder::Deps deps;
      deps.max_pending_sources = 10;
      deps.random = [&gen] { return gen(); };
      deps.lookup_tasks = 1;
      Harness h(std::move(deps));
      h.AddDevice(kSteady, 50);
      h.registry.Gate(true);
      int spoofed = 0;
      const auto spoof = [&] {
        ++spoofed;
        for (int i = 0; i < c.each; ++i) {
          h.fwdr->Forward(Addr(fmt::format("10.0.{}.{}", spoofed / 250, spoofed % 250).c_str()),
                          Bytes({0}));
        }
      };
      spoof();
      ASSERT_TRUE(h.registry.AwaitCalls(1));  // asked about, held there
      for (int i = 0; i < 9; ++i) spoof();
      for (uint8_t s = 0; s < kSent; ++s) {
        h.fwdr->Forward(Addr(kSteady), Bytes({s}));
        for (int i = 0; i < 5; ++i) spoof();
      }
      ASSERT_TRUE(Drain(h));
      EXPECT_EQ(h.fwdr->PendingSources(), 10u);
      EXPECT_EQ(h.fwdr->DroppedNewSources(), c.dropped_new);
      EXPECT_GE(h.fwdr->EvictedPending(), 101);
      h.registry.Gate(false);
      ASSERT_TRUE(Eventually([&] {
        return h.senders.Count() == 1 && h.metrics->Goods->Count() > 0 &&
               h.fwdr->PendingSources() == 0;
      }));
      const std::vector<std::vector<uint8_t>> got = h.senders.At(0)->Got();
      ASSERT_GE(got.size(), c.got);
      ASSERT_LE(got.size(), kSent);
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], std::vector<uint8_t>({static_cast<uint8_t>(kSent - got.size() + i)}));
      }
      const std::vector<std::string> asked = h.registry.Asked();
      EXPECT_LT(std::find(asked.begin(), asked.end(), kSteady) - asked.begin(), 3);
    }
  }
}

// A flood of new sources and one exporter that sends a datagram while each lookup runs (one at a
// time): the exporter waits for the flood sources that sent more than one datagram before it
// first sent, each asked about once, and for none of the others. Sources that sent one datagram
// wait behind it once it sends again, as does a source that always has sent more than it (a
// "hog", a fresh one once the last is asked about) but started after it. Its first datagram
// reaches its sender.
TEST(ForwarderTest, SteadySourceIsNotStarvedByAFlood) {
  const char* kSteady = "192.0.2.50";
  struct Case {
    const char* name;
    int flood;  // flood sources
    int each;   // datagrams each flood source sends before the lookups start
    bool hog;
    int bound;  // lookups at most until the exporter's
  };
  const Case cases[] = {
      {"one-datagram sources", 1000, 1, false, 4},
      // Each of these is asked about before the exporter: fewer keep the test short.
      {"sources that sent three before it", 200, 3, false, 201},
      {"a source that always has sent more, starting after it", 1000, 1, true, 4},
  };
  for (const Case& c : cases) {
    for (uint64_t seed : {1u, 7u, 2026u}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", seed " << seed);
      std::mt19937_64 gen(seed);
      ZyproxyForwarder* fwdr = nullptr;
      std::atomic<int> asked{0}, steady_at{0};
      int steady_sent = 0, hogs = 0;
      bool hog_pending = false;
      int64_t drops = 0;  // datagrams of pending sources forwarded, expected dropped
      std::promise<void> ready;
      std::shared_future<void> go = ready.get_future().share();
      auto device = std::make_shared<FakeDevice>(100, "steady", 50);
      auto hog_addr = [&] { return fmt::format("172.16.{}.{}", hogs / 250, hogs % 250); };
      ZyproxyForwarder::Deps deps;
      deps.random = [&gen] { return gen(); };
      deps.lookup_tasks = 1;
      // Room for a source's first datagram only: the test follows the lookups by the datagrams
      // dropped after it.
      deps.max_pending_source_bytes = 1 + kPendingDatagramOverhead;
      deps.lookup =
          [&](const std::string& address,
              std::stop_token) -> platform::Result<std::shared_ptr<const util::DeviceInfo>> {
        // The first lookup starts once the whole flood is pending.
        if (!Await(go)) return platform::Fail("the flood was never in place");
        const int n = ++asked;
        if (address == kSteady) {
          steady_at = n;
          return std::shared_ptr<const util::DeviceInfo>(device);
        }
        if (c.hog && address == hog_addr()) hog_pending = false;
        if (steady_at == 0) {
          // While the lookup takes its time the exporter sends again, and the hog more; the
          // lookup ends once the forwarder has taken those datagrams.
          fwdr->Forward(Addr(kSteady), Bytes({static_cast<uint8_t>(n)}));
          drops += steady_sent++ > 0;
          if (c.hog) {
            int more = 1;
            if (!hog_pending) {
              ++hogs;
              hog_pending = true;
              more = steady_sent + 2;
              drops -= 1;  // its first datagram pends
            }
            for (int i = 0; i < more; ++i) fwdr->Forward(Addr(hog_addr().c_str()), Bytes({0}));
            drops += more;
          }
          const bool taken = Eventually([&] {
            if (!c.hog && steady_sent == 1) {
              // The exporter's first datagram pends beside the sources not yet asked about.
              return fwdr->PendingSources() == static_cast<size_t>(c.flood - n + 2);
            }
            return fwdr->DroppedPending() == drops;
          });
          if (!taken) return platform::Fail("datagrams not taken");
        }
        return platform::Fail(lookup::kNotFound);
      };
      Harness h(std::move(deps));
      fwdr = h.fwdr.get();
      for (int i = 0; i < c.flood; ++i) {
        for (int k = 0; k < c.each; ++k) {
          h.fwdr->Forward(Addr(fmt::format("10.{}.{}.1", i / 250, i % 250).c_str()), Bytes({0}));
        }
      }
      drops = static_cast<int64_t>(c.flood) * (c.each - 1);
      ASSERT_TRUE(Eventually([&] {
        return h.fwdr->PendingSources() == static_cast<size_t>(c.flood) &&
               h.fwdr->DroppedPending() == drops;
      }));
      ready.set_value();
      ASSERT_TRUE(Eventually([&] { return steady_at.load() > 0; }, 60s));
      EXPECT_LE(steady_at.load(), c.bound);
      ASSERT_TRUE(Eventually([&] { return h.senders.Count() == 1; }));
      ASSERT_TRUE(Eventually([&] { return h.senders.At(0)->Got().size() == 1; }));
      EXPECT_EQ(h.senders.At(0)->Got()[0], std::vector<uint8_t>({1}));  // its first datagram
    }
  }
}

// Sources that send as often as a new exporter, in patterns a spoofer can choose: the exporter is
// asked about once the sources that started before it have been, each once, and no later. Time
// goes in ticks: every source that sends, sends once a tick, the exporter last, and a tick passes
// every ten lookups (ten sources a second at the registry's budget, a datagram a second each).
// Asked by the datagrams each has sent, sources with a head start would take every lookup before
// it; put at the back of the line when let in again, it would wait behind sources newer than it.
TEST(ForwarderTest, EarlierSourcesHoldANewExporterBackOnePassAtMost) {
  const char* kSteady = "192.0.2.50";
  const char* kMarker = "192.0.2.99";
  constexpr int kLookupsPerTick = 10;
  struct Case {
    const char* name;
    int steady;          // sources sending every tick from the start
    int fresh_per_tick;  // new sources each tick, sending every tick from then on
    int once_per_tick;   // new sources each tick, sending one datagram ever
    size_t max_sources;  // the table's bound
    int asked_at;        // the lookup that asks about the exporter, at most
  };
  // The exporter sends from tick 5 on (the lookups up to the 50th come before).
  const Case cases[] = {
      // 50 of them are looked up before it first sends; the other 150 go before it, each once.
      {"head start", 200, 0, 0, kMaxPendingSources, 201},
      // 120 new ones up to its first datagram go first; the 20 a tick after it, not.
      {"head start and new ones every tick", 200, 20, 0, kMaxPendingSources, 321},
      // The table holds half of them: sources that sent more push the others out, and those come
      // back. Each keeps the place of its first datagram, the exporter too while turned away.
      {"pushed out and let back in", 200, 0, 0, 100, 201},
      // Sources that sent one datagram wait behind its second (tick 6, after the 60th lookup).
      {"a flood of one-datagram sources", 0, 0, 100, kMaxPendingSources, 61},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> ready;
    std::shared_future<void> go = ready.get_future().share();
    auto device = std::make_shared<FakeDevice>(100, "steady", 50);
    auto marker = std::make_shared<FakeDevice>(100, "marker", 99);
    Harness* h = nullptr;
    ZyproxyForwarder* fwdr = nullptr;  // stays valid while the forwarder closes
    // Written by the one lookup task; read once it asked about the exporter.
    std::vector<std::string> asked;
    std::atomic<int> asked_at{0};
    int tick = 0, fresh = 0;
    uint8_t marks = 0;
    // Sends one tick's datagrams, then a datagram of the marker device: once its sender has that
    // one, the forwarder has taken the tick's.
    const auto send_tick = [&] {
      const auto send = [&](const std::string& addr, uint8_t b) {
        fwdr->Forward(Addr(addr.c_str()), Bytes({b}));
      };
      for (int i = 0; i < c.steady; ++i) send(fmt::format("10.1.{}.{}", i / 250, i % 250), 0);
      fresh += c.fresh_per_tick;
      for (int i = 0; i < fresh; ++i) send(fmt::format("10.2.{}.{}", i / 250, i % 250), 0);
      for (int i = 0; i < c.once_per_tick; ++i) {
        const int n = tick * c.once_per_tick + i;
        send(fmt::format("10.3.{}.{}", n / 250, n % 250), 0);
      }
      if (tick >= 5) send(kSteady, static_cast<uint8_t>(tick));
      ++tick;
      send(kMarker, ++marks);
      return Eventually([&] {
        const auto got = h->senders.At(0)->Got();
        return !got.empty() && got.back() == std::vector<uint8_t>{marks};
      });
    };
    ZyproxyForwarder::Deps deps;
    deps.lookup_tasks = 1;
    deps.max_pending_sources = c.max_sources;
    std::mt19937_64 gen(7);
    deps.random = [&gen] { return gen(); };
    deps.lookup =
        [&](const std::string& address,
            std::stop_token stop) -> platform::Result<std::shared_ptr<const util::DeviceInfo>> {
      if (address == kMarker) return std::shared_ptr<const util::DeviceInfo>(marker);
      if (!Await(go)) return platform::Fail("the first tick was never sent");
      // Time stops once the exporter was asked about, or the forwarder closes.
      if (asked_at.load() > 0 || stop.stop_requested()) return platform::Fail(lookup::kNotFound);
      asked.push_back(address);
      const int n = static_cast<int>(asked.size());
      if (address == kSteady) {
        asked_at = n;
        return std::shared_ptr<const util::DeviceInfo>(device);
      }
      if (n % kLookupsPerTick == 0 && !send_tick()) return platform::Fail("a tick not taken");
      return platform::Fail(lookup::kNotFound);
    };
    Harness harness(std::move(deps));
    h = &harness;
    fwdr = harness.fwdr.get();
    harness.fwdr->Forward(Addr(kMarker), Bytes({0}));
    ASSERT_TRUE(Eventually([&] { return harness.senders.Count() == 1; }));
    ASSERT_TRUE(send_tick());
    ready.set_value();
    ASSERT_TRUE(Eventually([&] { return asked_at.load() > 0; }, 60s));
    EXPECT_LE(asked_at.load(), c.asked_at);
    // Each source was asked about once at most.
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
    // What the exporter sent reaches its sender in order.
    ASSERT_TRUE(Eventually(
        [&] { return harness.senders.Count() == 2 && !harness.senders.At(1)->Got().empty(); }));
    const auto got = harness.senders.At(1)->Got();
    for (size_t i = 1; i < got.size(); ++i) EXPECT_LT(got[i - 1][0], got[i][0]);
  }
}

// Several lookups run at once, as many as the lookup tasks and never two of one source: while the
// web API holds them, the sources first in line are asked about, and what they send meanwhile
// asks nothing more. Once it answers, every source is asked about once.
TEST(ForwarderTest, LookupsRunInParallelOnePerSource) {
  struct Case {
    const char* name;
    size_t tasks;
    int sources;
  };
  const Case cases[] = {
      {"one task", 1, 6},
      {"four tasks", 4, 6},
      {"more tasks than sources", 8, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZyproxyForwarder::Deps deps;
    deps.lookup_tasks = c.tasks;
    Harness h(std::move(deps));
    const auto src = [](int i) { return fmt::format("198.51.100.{}", i); };
    h.registry.Gate(true);
    // Each source sends twice: its place in line is its first datagram's.
    for (int i = 1; i <= c.sources; ++i) h.fwdr->Forward(Addr(src(i).c_str()), Bytes({1}));
    for (int i = 1; i <= c.sources; ++i) h.fwdr->Forward(Addr(src(i).c_str()), Bytes({2}));
    const int in_flight = std::min(static_cast<int>(c.tasks), c.sources);
    ASSERT_TRUE(h.registry.AwaitCalls(in_flight));
    ASSERT_TRUE(Drain(h));
    EXPECT_EQ(h.registry.Calls(), in_flight);
    std::vector<std::string> first;
    for (int i = 1; i <= in_flight; ++i) first.push_back(src(i));
    std::vector<std::string> asked = h.registry.Asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, first);
    // Sources asked about send on; nothing is asked again.
    for (int i = 1; i <= in_flight; ++i) h.fwdr->Forward(Addr(src(i).c_str()), Bytes({3}));
    ASSERT_TRUE(Drain(h));
    EXPECT_EQ(h.registry.Calls(), in_flight);
    h.registry.Gate(false);
    ASSERT_TRUE(Eventually([&] { return h.fwdr->PendingSources() == 0; }));
    asked = h.registry.Asked();
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(),
              static_cast<size_t>(c.sources));
    EXPECT_EQ(asked.size(), static_cast<size_t>(c.sources));
  }
}

// Two addresses of one device looked up at once start one sender, which gets both addresses'
// datagrams.
TEST(ForwarderTest, AddressesOfOneDeviceLookedUpAtOnceShareASender) {
  Harness h;
  auto d = h.AddDevice("192.0.2.1", 11);
  h.registry.Add("192.0.2.2", d);
  h.registry.Gate(true);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({1}));
  h.fwdr->Forward(Addr("192.0.2.2"), Bytes({2}));
  ASSERT_TRUE(h.registry.AwaitCalls(2));
  h.registry.Gate(false);
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 2; }));
  EXPECT_EQ(h.senders.Count(), 1u);
  EXPECT_EQ(h.metrics->Clients->Count(), 1);
  auto got = h.senders.At(0)->Got();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::vector<uint8_t>>{{1}, {2}}));
  EXPECT_EQ(h.senders.At(0)->Sources().size(), 1u);
}

// The datagrams sources hold after their first share half of the table's bytes. When it is full,
// a source that holds less than the biggest holder takes room from it, that holder's latest
// datagrams going first; one that holds as much as any has its own dropped. Datagrams of 100 bytes
// weigh 164, of 300 bytes 364; the shared half is 984 bytes, six of 100 bytes.
TEST(ForwarderTest, SharedPendingBytesGoFirstFromTheBiggestHolder) {
  struct Case {
    const char* name;
    // The datagrams in the order they are sent, each its source's letter: 100 bytes, or 300
    // bytes when the letter is a capital.
    std::string sends;
    std::map<char, std::vector<uint8_t>> held;  // the sequence numbers each source holds
    int64_t dropped;
  };
  const Case cases[] = {
      {"a newcomer takes from the biggest holder",
       "aaaaabbbcc",
       {{'a', {0, 1, 2, 3}}, {'b', {0, 1, 2}}, {'c', {0, 1}}},
       1},
      {"a source starting late at the same rate ends up with as much",
       "aaaaaaabbababb",
       {{'a', {0, 1, 2, 3}}, {'b', {0, 1, 2, 3}}},
       6},
      {"a big datagram takes as many as it needs",
       "aaaaaaabB",
       {{'a', {0, 1, 2, 3}}, {'b', {0, 1}}},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZyproxyForwarder::Deps deps;
    deps.lookup_tasks = 1;
    deps.max_pending_bytes = 2 * 984;
    Harness h(std::move(deps));
    const auto addr = [](char src) {
      return Addr(src == 'x' ? "192.0.2.100" : fmt::format("192.0.2.{}", src - 'a' + 1).c_str());
    };
    std::map<char, int64_t> device_of;
    for (const auto& [src, seqs] : c.held) {
      device_of[src] = src - 'a' + 11;
      h.AddDevice(fmt::format("192.0.2.{}", src - 'a' + 1).c_str(), device_of[src]);
    }
    // The lookup task waits on the first source; the others wait in line.
    h.registry.Gate(true);
    h.fwdr->Forward(addr('x'), SharedBytes::From(std::vector<uint8_t>(100, 0)));
    ASSERT_TRUE(h.registry.AwaitCalls(1));
    std::map<char, uint8_t> seq;
    for (const char letter : c.sends) {
      const char src = static_cast<char>(std::tolower(letter));
      std::vector<uint8_t> data(std::isupper(letter) ? 300 : 100, 0);
      data[0] = static_cast<uint8_t>(src);
      data[1] = seq[src]++;
      h.fwdr->Forward(addr(src), SharedBytes::From(std::move(data)));
    }
    ASSERT_TRUE(Drain(h));
    EXPECT_EQ(h.fwdr->DroppedPending(), c.dropped);
    h.registry.Gate(false);
    size_t held = 0;
    for (const auto& [src, seqs] : c.held) held += seqs.size();
    ASSERT_TRUE(Eventually([&] {
      return h.senders.Count() == c.held.size() &&
             h.metrics->Goods->Count() == static_cast<int64_t>(held);
    }));
    for (size_t i = 0; i < h.senders.Count(); ++i) {
      const auto got = h.senders.At(i)->Got();
      ASSERT_FALSE(got.empty());
      const char src = static_cast<char>(got[0][0]);
      SCOPED_TRACE(src);
      std::vector<uint8_t> seqs;
      for (const auto& d : got) seqs.push_back(d[1]);
      EXPECT_EQ(seqs, c.held.at(src));
    }
  }
}

TEST(ForwarderTest, UnknownSourceIsRememberedAndItsDatagramsDropped) {
  Harness h;
  h.fwdr->Forward(Addr("198.51.100.9"), Bytes({1, 2}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Fails->Count() == 1; }));
  for (int i = 0; i < 3; ++i) h.fwdr->Forward(Addr("198.51.100.9"), Bytes({1, 2}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Fails->Count() == 4; }));
  EXPECT_EQ(h.registry.Calls(), 1);
  EXPECT_EQ(h.metrics->Goods->Count(), 0);
  EXPECT_EQ(h.metrics->Total->Count(), 4);
  EXPECT_EQ(CountLines(*h.log, "could not find device by IP"), 1u);
  EXPECT_THAT(h.log->Text(), HasSubstr(R"("ip_address":"198.51.100.9")"));
  auto fails = h.fwdr->GetCurrentFails();
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_THAT(fails[0], ::testing::StartsWith("* Unregistered: 198.51.100.9. Added "));
  EXPECT_EQ(h.senders.Count(), 0u);
}

// Spoofed sources, each one new: the line about an unknown source goes out once an interval,
// telling of those held back, while every source is still remembered.
TEST(ForwarderTest, UnknownSourceLinesAreThrottled) {
  std::atomic<int64_t> now_s{1000};
  Harness h(kForwardQueueLen, [&] {
    return platform::zlog::Throttle::Clock::time_point(std::chrono::seconds(now_s.load()));
  });
  for (int i = 1; i <= 5; ++i)
    h.fwdr->Forward(Addr(("198.51.100." + std::to_string(i)).c_str()), Bytes({1, 2}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Fails->Count() == 5; }));
  EXPECT_EQ(h.registry.Calls(), 5);
  EXPECT_EQ(h.fwdr->GetCurrentFails().size(), 5u);
  EXPECT_EQ(CountLines(*h.log, "could not find device by IP"), 1u);
  now_s += 10;
  h.fwdr->Forward(Addr("198.51.100.6"), Bytes({1, 2}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Fails->Count() == 6; }));
  EXPECT_EQ(CountLines(*h.log, "could not find device by IP"), 2u);
  EXPECT_EQ(CountLines(*h.log, R"("suppressed":4,"ip_address":"198.51.100.6")"), 1u);
}

// A source whose lookup the registry deferred (its budget spent) is not remembered as failed: it
// stays pending with its datagram, is asked again after a pause (by no other lookup task
// meanwhile), and once known its first datagram is routed.
TEST(ForwarderTest, DeferredLookupStaysPendingAndIsAskedAgain) {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> pauses;
  FakeRegistry* registry = nullptr;
  ZyproxyForwarder::Deps deps;
  deps.pause = [&](std::chrono::milliseconds d, std::stop_token) {
    std::lock_guard lock(mu);
    pauses.push_back(d);
    // The budget refills during the third pause.
    if (pauses.size() == 3) registry->Defer("192.0.2.7", false);
  };
  Harness h(std::move(deps));
  registry = &h.registry;
  h.AddDevice("192.0.2.7", 17);
  h.registry.Defer("192.0.2.7", true);
  h.fwdr->Forward(Addr("192.0.2.7"), Bytes({0, 1}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 1; }));
  EXPECT_EQ(h.fwdr->DeferredLookups(), 3);
  EXPECT_EQ(h.registry.Calls(), 4);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(100)));
  }
  EXPECT_EQ(CountLines(*h.log, "device lookup deferred, too many new sources at once"), 1u);
  ASSERT_EQ(h.senders.Count(), 1u);
  EXPECT_EQ(h.senders.At(0)->Got(), std::vector<std::vector<uint8_t>>({{0, 1}}));
  EXPECT_EQ(h.fwdr->failer().Size(), 0u);
  EXPECT_EQ(h.metrics->Fails->Count(), 0);
}

// A batch mixing two devices, a source that failed and an invalid address: each sender gets its
// own datagrams in their order, the failed source's are counted as fails.
TEST(ForwarderTest, ForwardManyRoutesEachSourceInOrder) {
  Harness h;
  h.AddDevice("192.0.2.1", 11);
  h.AddDevice("192.0.2.2", 12);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({0, 1}));
  h.fwdr->Forward(Addr("192.0.2.2"), Bytes({0, 2}));
  h.fwdr->Forward(Addr("192.0.2.9"), Bytes({0, 9}));  // not registered
  ASSERT_TRUE(
      Eventually([&] { return h.metrics->Goods->Count() == 2 && h.fwdr->failer().Size() == 1; }));
  std::vector<Datagram> batch;
  for (uint8_t i = 1; i <= 30; ++i) {
    const uint8_t src = i % 3 == 0 ? 9 : 1 + i % 2;
    batch.push_back({Addr(fmt::format("192.0.2.{}", src).c_str()), Bytes({i, src})});
    if (i == 15) batch.push_back({IpAddr(), Bytes({i, 0})});
  }
  h.fwdr->ForwardMany(batch);
  // A pass counts its routed datagrams before the failed sources' (and the invalid address goes
  // through the unknown-source task), so both counts are waited for.
  Eventually([&] { return h.metrics->Goods->Count() == 22 && h.metrics->Fails->Count() == 11; });
  EXPECT_EQ(h.metrics->Goods->Count(), 22);
  EXPECT_EQ(h.metrics->Fails->Count(), 11);  // the first and ten in the batch
  ASSERT_EQ(h.senders.Count(), 2u);
  for (size_t s = 0; s < 2; ++s) {
    const uint8_t src = h.senders.At(s)->Got()[0][1];
    std::vector<std::vector<uint8_t>> want = {{0, src}};
    for (uint8_t i = 1; i <= 30; ++i) {
      if (i % 3 != 0 && 1 + i % 2 == src) want.push_back({i, src});
    }
    EXPECT_EQ(h.senders.At(s)->Got(), want);
  }
}

TEST(ForwarderTest, SecondAddressOfADeviceJoinsItsSender) {
  Harness h;
  auto d = h.AddDevice("192.0.2.1", 11);
  h.registry.Add("192.0.2.2", d);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({1, 1}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 1; }));
  h.fwdr->Forward(Addr("192.0.2.2"), Bytes({2, 2}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 2; }));
  h.fwdr->Forward(Addr("192.0.2.2"), Bytes({3, 3}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 3; }));
  EXPECT_EQ(h.senders.Count(), 1u);
  EXPECT_EQ(h.metrics->Clients->Count(), 1);
  EXPECT_THAT(h.senders.At(0)->Sources(), ElementsAre("192.0.2.2"));
  EXPECT_EQ(h.senders.At(0)->Got().size(), 3u);
  // Only the first datagram of each address asked the registry.
  EXPECT_EQ(h.registry.Calls(), 2);
}

TEST(ForwarderTest, CloseSenderAndTheNextDatagram) {
  Harness h;
  h.AddDevice("192.0.2.1", 11);
  EXPECT_EQ(h.fwdr->CloseSender(11).error().What(), "sender not found");
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({1, 1}));
  // A sender is made before the forwarder files it under its device: wait for both.
  ASSERT_TRUE(
      Eventually([&] { return h.senders.Count() == 1 && !h.fwdr->GetDeviceIDs().empty(); }));
  EXPECT_EQ(h.fwdr->GetHostPortForDeviceId(11), "");  // client not started yet
  h.senders.At(0)->SetPort(40010);
  EXPECT_EQ(h.fwdr->GetHostPortForDeviceId(11), "127.0.0.1:40010");
  EXPECT_THAT(h.fwdr->GetDeviceIDs(), ElementsAre("11"));

  // The fake sender's Forward ends on Close; its task finds another sender or none registered.
  ASSERT_TRUE(h.fwdr->CloseSender(11));
  EXPECT_TRUE(h.senders.At(0)->Closed());
  ASSERT_TRUE(Eventually([&] { return CountLines(*h.log, "Fwdr: sender exited") == 1; }));
  EXPECT_THAT(h.log->Text(), HasSubstr(R"("active_sender":false)"));
  EXPECT_TRUE(h.fwdr->GetDeviceIDs().empty());

  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({2, 2}));
  ASSERT_TRUE(
      Eventually([&] { return h.senders.Count() == 2 && !h.fwdr->GetDeviceIDs().empty(); }));
  EXPECT_THAT(h.fwdr->GetDeviceIDs(), ElementsAre("11"));
  EXPECT_EQ(h.fwdr->failer().Size(), 0u);  // a closed device is not remembered as failed
}

TEST(ForwarderTest, SenderEndingByItself) {
  struct Case {
    const char* name;
    bool remember_failed;
    size_t fails;
  };
  for (const Case& c : {Case{"detection failed", true, 2}, Case{"client exited", false, 0}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    auto d = h.AddDevice("192.0.2.1", 11);
    h.registry.Add("192.0.2.2", d);
    h.fwdr->Forward(Addr("192.0.2.1"), Bytes({1, 1}));
    h.fwdr->Forward(Addr("192.0.2.2"), Bytes({1, 1}));
    ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 2; }));
    h.senders.At(0)->Finish(c.remember_failed);
    ASSERT_TRUE(Eventually([&] { return CountLines(*h.log, "Fwdr: sender exited") == 1; }));
    EXPECT_THAT(h.log->Text(), HasSubstr(R"("active_sender":true)"));
    auto fails = h.fwdr->failer().GetFails();
    ASSERT_EQ(fails.size(), c.fails);
    for (const auto& f : fails) EXPECT_EQ(f.Source, "100:edge11:11");
    EXPECT_TRUE(h.fwdr->GetDeviceIDs().empty());
  }
}

TEST(ForwarderTest, FullQueueDropsAndLogsOnce) {
  Harness h(/*forward_len=*/3);
  h.AddDevice("192.0.2.1", 11);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({0, 0}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 1; }));
  // The routing task blocks in the sender with the next datagram; three more fill the queue.
  h.senders.At(0)->Hold(true);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({1, 1}));
  ASSERT_TRUE(Eventually([&] { return h.fwdr->QueuedUdp() == 0; }));
  const int64_t fwd_drops = MeterCount("proxy_FwdDrops");
  for (int i = 0; i < 3; ++i) h.fwdr->Forward(Addr("192.0.2.1"), Bytes({2, 2}));
  EXPECT_EQ(h.fwdr->DroppedUdp(), 0);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({3, 3}));
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({4, 4}));
  EXPECT_EQ(h.fwdr->DroppedUdp(), 2);
  EXPECT_EQ(h.metrics->DroppedUDP->Count(), 2);
  EXPECT_EQ(MeterCount("proxy_FwdDrops") - fwd_drops, 2);
  EXPECT_EQ(CountLines(*h.log,
                       "fwdr dropping UDP flow from 192.0.2.1 (probably while waiting for "
                       "handoff to finish)"),
            1u);
  // An invalid address counts nothing.
  h.fwdr->Forward(IpAddr(), Bytes({5, 5}));
  EXPECT_EQ(h.fwdr->DroppedUdp(), 2);
  // A batch finds the queue full as well: each valid datagram counts, the invalid one not.
  std::vector<Datagram> batch = {{Addr("192.0.2.1"), Bytes({6, 6})},
                                 {IpAddr(), Bytes({7, 7})},
                                 {Addr("192.0.2.1"), Bytes({8, 8})}};
  h.fwdr->ForwardMany(batch);
  EXPECT_EQ(h.fwdr->DroppedUdp(), 4);
  EXPECT_EQ(h.metrics->DroppedUDP->Count(), 4);
  h.senders.At(0)->Hold(false);
}

// Closing routes what is queued for known sources but does not wait for lookups: those in flight
// are cancelled, and the pending sources are dropped.
TEST(ForwarderTest, CloseSendersCancelsAHangingLookup) {
  ZyproxyForwarder::Deps deps;
  deps.lookup_tasks = 2;
  Harness h(std::move(deps));
  h.AddDevice("192.0.2.1", 11);
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({0, 0}));
  ASSERT_TRUE(Eventually([&] { return h.metrics->Goods->Count() == 1; }));
  h.registry.Gate(true);  // the web API hangs from now on
  h.fwdr->Forward(Addr("198.51.100.1"), Bytes({1, 1}));
  h.fwdr->Forward(Addr("198.51.100.2"), Bytes({2, 2}));
  h.fwdr->Forward(Addr("198.51.100.3"), Bytes({3, 3}));
  ASSERT_TRUE(h.registry.AwaitCalls(3));  // the known source's and two of the new ones
  ASSERT_TRUE(Eventually([&] { return h.fwdr->PendingSources() == 3; }));
  for (uint8_t i = 1; i <= 4; ++i) h.fwdr->Forward(Addr("192.0.2.1"), Bytes({i, i}));
  auto closed = std::async(std::launch::async, [&] { h.fwdr->CloseSenders(); });
  const bool prompt = closed.wait_for(10s) == std::future_status::ready;
  h.registry.Gate(false);  // lets a forwarder that waits finish, so the test ends either way
  closed.wait();
  EXPECT_TRUE(prompt);
  EXPECT_EQ(h.registry.Cancelled(), 2);
  EXPECT_EQ(h.registry.Calls(), 3);  // the third pending source is never asked about
  ASSERT_EQ(h.senders.Count(), 1u);
  EXPECT_EQ(h.senders.At(0)->Got().size(), 5u);
  EXPECT_TRUE(h.senders.At(0)->Closed());
  EXPECT_EQ(h.fwdr->PendingSources(), 0u);
  EXPECT_EQ(h.fwdr->failer().Size(), 0u);  // a cancelled lookup concludes nothing
  EXPECT_THAT(h.log->Text(), HasSubstr("Unknowns pending lookup: 3"));
  EXPECT_THAT(h.log->Text(), HasSubstr("ZyproxyForwarder.CloseSenders: Closed 1 senders"));
  // After closing, Forward drops without counting.
  h.fwdr->Forward(Addr("192.0.2.1"), Bytes({9, 9}));
  EXPECT_EQ(h.fwdr->DroppedUdp(), 0);
  EXPECT_EQ(h.metrics->Goods->Count(), 5);
}

}  // namespace
}  // namespace zyproxy
