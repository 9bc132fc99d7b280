/*
 * Exercises the session through small template classes: lookup and replacement by key, concurrent
 * use, and the three bounds that cause evictions. The eviction tests fill a session to a bound,
 * add one more template, and check which keys are gone and that the counters agree. Some also
 * record the hook's calls to check the order of eviction.
 */
#include "netflow/session/session.h"

#include "kit/legacy/metrics/meter.h"
#include "kit/legacy/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace netflow::session {
namespace {

// Two template kinds that share the key space, as the IPFIX and NetFlow v9 records do.
struct KindA : Template {
  // FieldCount is not overridden, so it stays 0 and these templates never push a session over
  // total_fields.
  explicit KindA(uint16_t id) : id(id) {}
  uint16_t ID() const override { return id; }
  std::string_view KindName() const override { return "test.KindA"; }
  uint16_t id;
};
// A template of a given number of specifiers.
struct Sized : Template {
  Sized(uint16_t id, size_t fields) : id(id), fields(fields) {}
  uint16_t ID() const override { return id; }
  std::string_view KindName() const override { return "test.Sized"; }
  size_t FieldCount() const override { return fields; }
  uint16_t id;
  size_t fields;
};
struct KindB : Template {
  explicit KindB(uint16_t id) : id(id) {}
  uint16_t ID() const override { return id; }
  std::string_view KindName() const override { return "test.KindB"; }
  uint16_t id;
};

TEST(SessionTest, EmptySessionHasNoTemplate) {
  auto s = New();
  EXPECT_EQ(s->GetTemplate(0, 0), nullptr);
  EXPECT_EQ(s->GetTemplate(7, 256), nullptr);
}

TEST(SessionTest, SameKeyReplacesAcrossKinds) {
  BasicSession s;
  auto first = std::make_shared<KindA>(300);
  auto second = std::make_shared<KindB>(300);
  s.AddTemplate(5, first);
  s.AddTemplate(5, second);
  EXPECT_EQ(s.Size(), 1u);
  auto got = s.GetTemplate(5, 300);
  // Compares pointers: the session must hand back the very object stored last, not an equal one.
  EXPECT_EQ(got, second);
  EXPECT_EQ(got->KindName(), "test.KindB");
}

TEST(SessionTest, SourceIdAndTemplateIdFormTheKey) {
  BasicSession s;
  auto a = std::make_shared<KindA>(300);
  auto b = std::make_shared<KindA>(300);
  auto c = std::make_shared<KindA>(301);
  s.AddTemplate(1, a);
  s.AddTemplate(2, b);
  s.AddTemplate(1, c);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.GetTemplate(1, 300), a);
  EXPECT_EQ(s.GetTemplate(2, 300), b);
  EXPECT_EQ(s.GetTemplate(1, 301), c);
  EXPECT_EQ(s.GetTemplate(2, 301), nullptr);
  // A source id that differs only in its high bits must not alias another key.
  EXPECT_EQ(s.GetTemplate(0x10001, 300), nullptr);
}

// AddTemplate has to return before it calls ID() on the null pointer.
TEST(SessionTest, NullTemplateIsIgnored) {
  BasicSession s;
  s.AddTemplate(1, nullptr);
  EXPECT_EQ(s.Size(), 0u);
}

// Each task writes under its own source id, so no key is replaced. The 4 times 500 templates stay
// below the default bounds, so nothing is evicted and a lookup right after its add must succeed.
TEST(SessionTest, ConcurrentAddAndGet) {
  BasicSession s;
  std::vector<std::jthread> tasks;
  for (uint16_t t = 0; t < 4; ++t) {
    tasks.emplace_back([&s, t] {
      for (uint16_t id = 0; id < 500; ++id) {
        s.AddTemplate(t, std::make_shared<KindA>(id));
        auto got = s.GetTemplate(t, id);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->ID(), id);
      }
    });
  }
  // Destroying a jthread joins it, so the size is read only after all tasks have finished.
  tasks.clear();
  EXPECT_EQ(s.Size(), 2000u);
}

// Evictions of every session so far on the process meter; 0 before the first one.
int64_t ProcessEvictions() {
  namespace lm = kit::legacy::metrics;
  auto m = std::dynamic_pointer_cast<lm::Meter>(
      lm::DefaultRegistry().Get("client_NetflowTemplateEvictions"));
  return m == nullptr ? 0 : m->Count();
}

TEST(SessionTest, PerSourceCapEvictsThatSourcesOldest) {
  // The meter is shared by every session in the process, so only the difference from this starting
  // count can be checked.
  const int64_t process_evictions = ProcessEvictions();
  std::vector<std::pair<uint32_t, uint16_t>> evicted;
  BasicSession s({.per_source = 3, .total = 100},
                 [&](uint32_t source, uint16_t id) { evicted.emplace_back(source, id); });
  for (uint16_t id : {256, 257, 258}) s.AddTemplate(1, std::make_shared<KindA>(id));
  s.AddTemplate(2, std::make_shared<KindA>(256));
  // Re-sending 256 makes it the youngest of source 1, so 257 is the oldest now.
  s.AddTemplate(1, std::make_shared<KindA>(256));
  s.AddTemplate(1, std::make_shared<KindA>(259));
  EXPECT_EQ(s.GetTemplate(1, 257), nullptr);
  for (uint16_t id : {256, 258, 259}) EXPECT_NE(s.GetTemplate(1, id), nullptr) << id;
  // Source 2 holds the same template id, and the eviction in source 1 must not touch it.
  EXPECT_NE(s.GetTemplate(2, 256), nullptr);
  EXPECT_EQ(s.SourceSize(1), 3u);
  EXPECT_EQ(s.Size(), 4u);
  EXPECT_EQ(s.Evictions(), 1u);
  EXPECT_EQ(evicted, (std::vector<std::pair<uint32_t, uint16_t>>{{1, 257}}));
  EXPECT_EQ(ProcessEvictions(), process_evictions + 1);
}

TEST(SessionTest, TotalCapEvictsOldestOfAll) {
  BasicSession s({.per_source = 10, .total = 3});
  s.AddTemplate(1, std::make_shared<KindA>(256));
  s.AddTemplate(2, std::make_shared<KindA>(256));
  s.AddTemplate(3, std::make_shared<KindA>(256));
  // Source 4 is far below its own cap, but three templates are stored in all, so the oldest one,
  // from source 1, goes.
  s.AddTemplate(4, std::make_shared<KindA>(256));
  EXPECT_EQ(s.GetTemplate(1, 256), nullptr);
  EXPECT_EQ(s.SourceSize(1), 0u);
  EXPECT_EQ(s.Size(), 3u);
  EXPECT_EQ(s.Evictions(), 1u);
  // Replacing a stored key evicts nothing.
  s.AddTemplate(2, std::make_shared<KindB>(256));
  // The session is full here, yet a key already stored takes the replacement branch, which skips
  // both count caps.
  EXPECT_EQ(s.Evictions(), 1u);
  EXPECT_EQ(s.GetTemplate(2, 256)->KindName(), "test.KindB");
}

TEST(SessionTest, CapOfOneKeepsTheLatest) {
  BasicSession s({.per_source = 1, .total = 1});
  for (uint16_t id = 256; id < 300; ++id) s.AddTemplate(7, std::make_shared<KindA>(id));
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_NE(s.GetTemplate(7, 299), nullptr);
  // The ids 256 to 299 make 44 adds; the first finds room and each of the other 43 evicts its
  // predecessor.
  EXPECT_EQ(s.Evictions(), 43u);
}

TEST(SessionTest, SpecifierBoundEvictsOldestButNeverTheNewest) {
  std::vector<uint16_t> evicted;
  BasicSession s({.per_source = 100, .total = 100, .total_fields = 1000},
                 [&](uint32_t, uint16_t id) { evicted.push_back(id); });
  for (uint16_t id = 256; id < 260; ++id) s.AddTemplate(1, std::make_shared<Sized>(id, 250));
  // Four times 250 exactly meets the bound, and only a sum above it evicts.
  EXPECT_EQ(s.FieldCount(), 1000u);
  EXPECT_EQ(s.Evictions(), 0u);
  // 600 more specifiers push out the three oldest.
  s.AddTemplate(2, std::make_shared<Sized>(256, 600));
  EXPECT_EQ(evicted, (std::vector<uint16_t>{256, 257, 258}));
  // The sum rises to 1600 and falls by 250 per eviction, through 1350 and 1100 to 850, the first
  // value within the bound.
  EXPECT_EQ(s.FieldCount(), 850u);
  EXPECT_EQ(s.Evictions(), 3u);
  // A replacement that grows a template counts its new size.
  s.AddTemplate(2, std::make_shared<Sized>(256, 700));
  // The old size is taken off before the new one is added: 850 - 600 + 700.
  EXPECT_EQ(s.FieldCount(), 950u);
  // One template above the bound on its own is kept, alone.
  s.AddTemplate(3, std::make_shared<Sized>(300, 5000));
  EXPECT_EQ(s.Size(), 1u);
  EXPECT_NE(s.GetTemplate(3, 300), nullptr);
  // The sum reaches 5950, so both older templates go. The new key is then at the front of the age
  // list, which ends the loop although 5000 is still above 1000.
  EXPECT_EQ(s.FieldCount(), 5000u);
}

TEST(SessionTest, FloodOfSourcesStaysWithinTotal) {
  auto s = NewBasic({.per_source = 4096, .total = 1000});
  for (uint32_t source = 0; source < 5000; ++source) {
    s->AddTemplate(source, std::make_shared<KindA>(256));
  }
  EXPECT_EQ(s->Size(), 1000u);
  // Each source holds a single template, so only the total cap acts: the first 1000 adds fit and
  // the other 4000 evict one each. Sources 0 to 3999 are gone, which makes 3999 the last one
  // evicted and 4000 the oldest kept.
  EXPECT_EQ(s->Evictions(), 4000u);
  EXPECT_NE(s->GetTemplate(4999, 256), nullptr);
  EXPECT_EQ(s->GetTemplate(3999, 256), nullptr);
}

}  // namespace
}  // namespace netflow::session
