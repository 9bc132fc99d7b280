/*
 * Drives BoundedMap through short scripts of puts, lookups and erases, then compares the surviving
 * keys, the byte total and the eviction and refusal counts with the expected ones. A second test
 * covers in-place changes, a long run of fresh keys, UpdateEach and moving a table. Expected sizes
 * are built from the map's own per-entry overhead, so they hold whatever the node sizes are on a
 * platform.
 */
#include "platform/bounded/bounded_map.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::bounded {
namespace {

using Map = BoundedMap<std::string, std::string>;
// Holds for string keys and values only, as the overhead includes their inline sizes.
constexpr size_t kOver = Map::kEntryOverhead;

// One step on the table: put a value of `size` bytes, or look a key up, or erase it.
struct Op {
  enum Kind { kPut, kFind, kErase } kind;
  std::string key;
  size_t size = 0;
};
Op Put(std::string k, size_t size) { return {Op::kPut, std::move(k), size}; }
Op Find(std::string k) { return {Op::kFind, std::move(k)}; }
Op Erase(std::string k) { return {Op::kErase, std::move(k)}; }

// A script run on a fresh table, with the state it must leave. Limits a case doesn't name keep
// their defaults, which these small scripts never reach.
struct Case {
  std::string name;
  Limits limits;
  std::vector<Op> ops;
  std::vector<std::string> kept;  // in key order
  uint64_t evictions;
  uint64_t refused;
};

// In the case that evicts as many as needed, a, b and c fill the 3 * kOver + 303 bytes exactly.
// Adding d makes 4 * kOver + 554; dropping a still leaves 3 * kOver + 453, so b goes too and c and
// d remain. An entry too large on its own is refused before any eviction, which is why its
// neighbours stay.
TEST(BoundedMapTest, Bounds) {
  // Keys of one byte; a value of n bytes makes an entry of kOver + 1 + n bytes.
  const std::vector<Case> cases = {
      {"entry bound evicts the oldest",
       {.max_entries = 3},
       {Put("a", 0), Put("b", 0), Put("c", 0), Put("d", 0), Put("e", 0)},
       {"c", "d", "e"},
       2,
       0},
      {"a lookup keeps an entry",
       {.max_entries = 3},
       {Put("a", 0), Put("b", 0), Put("c", 0), Find("a"), Put("d", 0)},
       {"a", "c", "d"},
       1,
       0},
      {"an update keeps an entry",
       {.max_entries = 2},
       {Put("a", 0), Put("b", 0), Put("a", 1), Put("c", 0)},
       {"a", "c"},
       1,
       0},
      {"byte bound evicts as many as needed",
       {.max_bytes = 3 * kOver + 3 + 300},
       {Put("a", 100), Put("b", 100), Put("c", 100), Put("d", 250)},
       {"c", "d"},
       2,
       0},
      {"a value that grows pushes others out",
       {.max_bytes = 3 * kOver + 3 + 30},
       {Put("a", 10), Put("b", 10), Put("c", 10), Put("b", 20)},
       {"b", "c"},
       1,
       0},
      {"an entry alone over the byte bound is refused, the others stay",
       {.max_bytes = 2 * kOver + 2 + 100},
       {Put("a", 50), Put("b", 50), Put("c", 2 * kOver + 100)},
       {"a", "b"},
       0,
       1},
      {"an entry that grows past the byte bound is removed",
       {.max_bytes = 2 * kOver + 2 + 100},
       {Put("a", 50), Put("b", 50), Put("a", 2 * kOver + 100)},
       {"b"},
       0,
       1},
      {"a key over the key bound is refused",
       {.max_key_bytes = 3},
       {Put("abc", 0), Put("abcd", 0), Put("a", 0)},
       {"a", "abc"},
       0,
       1},
      {"erased entries free their room",
       {.max_entries = 2},
       {Put("a", 0), Put("b", 0), Erase("a"), Put("c", 0), Erase("zz")},
       {"b", "c"},
       0,
       0},
      {"a lookup of an absent key changes nothing",
       {.max_entries = 2},
       {Put("a", 0), Find("x"), Put("b", 0), Put("c", 0)},
       {"b", "c"},
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The hook counts a value's length, so the sizes in the scripts are the bytes charged.
    Map m(c.limits, [](const std::string& v) { return v.size(); });
    for (const Op& op : c.ops) {
      switch (op.kind) {
        case Op::kPut:
          m.Put(op.key, std::string(op.size, 'x'));
          break;
        case Op::kFind:
          // The result is ignored; the lookup matters for moving a present key to the front of the
          // eviction order.
          m.Find(op.key);
          break;
        case Op::kErase:
          m.Erase(op.key);
          break;
      }
      // Both bounds must hold after every step, not just at the end of a script.
      ASSERT_LE(m.size(), c.limits.max_entries);
      ASSERT_LE(m.bytes(), c.limits.max_bytes);
    }
    std::vector<std::string> kept;
    size_t bytes = 0;
    // Recounts the bytes from the entries themselves, to catch a running total that drifted
    // through replacements, evictions or removals. Iteration follows key order, as the expected
    // list does.
    for (const auto& [k, v] : m) {
      kept.push_back(k);
      bytes += kOver + k.size() + v.size();
    }
    EXPECT_EQ(kept, c.kept);
    EXPECT_EQ(m.size(), c.kept.size());
    EXPECT_EQ(m.bytes(), bytes);
    EXPECT_EQ(m.evictions(), c.evictions);
    EXPECT_EQ(m.refused(), c.refused);
  }
}

TEST(BoundedMapTest, UpsertAndFindSeeTheSameValue) {
  BoundedMap<uint32_t, int> m({.max_entries = 4});
  // An absent key starts from a zero value, so the two changes add up to 5.
  ASSERT_NE(m.Upsert(7, [](int& v) { v += 2; }), nullptr);
  ASSERT_NE(m.Upsert(7, [](int& v) { v += 3; }), nullptr);
  ASSERT_NE(m.Find(7), nullptr);
  EXPECT_EQ(*m.Find(7), 5);
  EXPECT_EQ(m.Find(8), nullptr);
  EXPECT_EQ(*m.GetOrInsert(8), 0);
  EXPECT_EQ(*m.Peek(7), 5);
  // Ten thousand fresh keys leave the last four.
  for (uint32_t k = 100; k < 10100; ++k) m.Put(k, static_cast<int>(k));
  EXPECT_EQ(m.size(), 4u);
  // Keys 7 and 8 plus the ten thousand make 10002 inserts, of which four stay.
  EXPECT_EQ(m.evictions(), 9998u);
  EXPECT_EQ(*m.Peek(10099), 10099);
  EXPECT_EQ(m.Peek(7), nullptr);
  // UpdateEach changes values in place, drops those it is told to and keeps the bounds when
  // values grow.
  BoundedMap<std::string, std::string> grow({.max_bytes = 3 * kOver + 3 + 30},
                                            [](const std::string& v) { return v.size(); });
  for (const char* k : {"a", "b", "c"}) grow.Put(k, "");
  grow.Find("a");  // b is now the least recently used
  // Values for a and b grow to entries of 2 * kOver + 21 bytes, each within the bound alone but
  // not together. Eviction waits until the whole pass is done, then drops b from the back and
  // leaves a.
  grow.UpdateEach([](const std::string& k, std::string& v) {
    v.assign(k == "c" ? 0 : kOver + 20, 'x');
    return k != "c";
  });
  EXPECT_EQ(grow.size(), 1u);
  EXPECT_NE(grow.Peek("a"), nullptr);
  // Only b counts as an eviction; c was removed at the callback's request.
  EXPECT_EQ(grow.evictions(), 1u);
  EXPECT_LE(grow.bytes(), grow.limits().max_bytes);

  // A moved table keeps its entries and its counts.
  BoundedMap<uint32_t, int> moved = std::move(m);
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved.evictions(), 9998u);
  // The oldest of the four survivors, 10096 to 10099, is still found through the moved index.
  EXPECT_EQ(*moved.Find(10096), 10096);
  moved.Clear();
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(moved.bytes(), 0u);
}

}  // namespace
}  // namespace platform::bounded
