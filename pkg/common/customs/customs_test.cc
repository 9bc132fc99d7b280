/*
 * Checks the column index and the collected updates at three levels: the resolved entries, the
 * planned slots, and the list written into a record. The planning and writing tests are tables
 * whose cases each fill a new Updates through a callback, so one loop runs them all. Written lists
 * are read back through ReadList into plain Written values, which lets a whole list be compared at
 * once, order and union member included. Most write cases start from the same two-element record.
 */
#include "pkg/common/customs/customs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace customs {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The index holds one lower-case and one upper-case name, so the lookup in the wrong case must
// miss while the dump shows both in upper case.
TEST(CustomColumnTest, LookupIsExactAndDumpUpperCases) {
  auto index = NewCustomColumn({{"app_protocol", 7}, {"INT00", 9}});
  EXPECT_EQ(index->LookupColumn("APP_PROTOCOL"), std::nullopt);
  EXPECT_EQ(index->LookupColumn("app_protocol"), 7u);
  ColumnMap dump = index->Dump();
  EXPECT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump.at("APP_PROTOCOL"), 7u);
  EXPECT_EQ(index->LookupColumn("app_protocol"), 7u);  // the index itself is unchanged
}

// The writes are numbered 0 to 7. Column 1 keeps number 1, column 2 goes to the name (4 beats 3),
// column 3 to the id (6 beats 5), and column 10 has 7.
TEST(UpdatesTest, OneEntryPerColumnLatestWins) {
  auto index = NewCustomColumn({{"a", 1}, {"b", 2}, {"c", 3}});
  Updates u;
  u.Add("a", uint16_t{1});
  u.Add("a", uint16_t{2});             // same name: replaces
  u.Add("missing", std::string("x"));  // dropped
  u.AddId(2, uint32_t{5});
  u.Add("b", std::string("by name"));  // resolves to id 2, set later: wins
  u.Add("c", uint64_t{9});
  u.AddId(3, uint8_t{4});  // id 3 set later than name c: wins
  u.AddId(10, Address{{10, 0, 0, 1}});
  EXPECT_EQ(u.Get("a"), Value(uint16_t{2}));
  // Get does not consult an index, so it still returns a value that Resolve will drop.
  EXPECT_EQ(u.Get("missing"), Value(std::string("x")));
  EXPECT_EQ(u.Get("zzz"), std::nullopt);
  // ElementsAre also checks the order, here by the winning numbers 1, 4, 6, 7; that it matches
  // ascending column ids is a coincidence of this input.
  EXPECT_THAT(u.Resolve(*index),
              ElementsAre(Entry{1, uint16_t{2}}, Entry{2, std::string("by name")},
                          Entry{3, uint8_t{4}}, Entry{10, Address{{10, 0, 0, 1}}}));
}

// Compares only the shape of the plan: which old element each slot comes from and which column, if
// any, gets a new value there. An empty second member means a plain copy.
TEST(UpdatesTest, PlanKeepsOldEntriesAndReplacesSameColumnInPlace) {
  auto index = NewCustomColumn({{"a", 1}, {"b", 2}, {"c", 3}});
  struct Case {
    const char* name;
    std::vector<uint32_t> old_ids;
    std::function<void(Updates&)> fill;
    std::vector<std::pair<int, std::optional<uint32_t>>> want;  // old index, new column id
  };
  const Case cases[] = {
      {"nothing pending: equal copy", {4, 5}, [](Updates&) {}, {{0, {}}, {1, {}}}},
      {"two old, three names (one unknown), one id",
       {4, 5},
       [](Updates& u) {
         u.Add("a", uint16_t{1});
         u.Add("b", uint16_t{1});
         // The index has no x, so four writes give only three appended slots after the two copies.
         u.Add("x", uint16_t{1});
         u.AddId(9, uint16_t{1});
       },
       {{0, {}}, {1, {}}, {-1, 1}, {-1, 2}, {-1, 9}}},
      {"old column set again: replaced in place",
       {2, 4},
       [](Updates& u) {
         // Name b resolves to column 2, which is old element 0, so its slot keeps index 0 and
         // gains a value; c is not in the old list and goes to the end with index -1.
         u.Add("b", uint16_t{1});
         u.Add("c", uint16_t{1});
       },
       {{0, 2}, {1, {}}, {-1, 3}}},
  };
  for (const Case& c : cases) {
    Updates u;
    c.fill(u);
    auto plan = u.PlanList(c.old_ids, *index);
    std::vector<std::pair<int, std::optional<uint32_t>>> got;
    for (const auto& slot : plan) {
      got.emplace_back(slot.old_index,
                       slot.value ? std::optional(slot.value->column_id) : std::nullopt);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// One entry of a written custom list, in a comparable form.
struct Written {
  // The kind is compared as well as the text, so a uint32 7 and a uint64 7 count as different.
  uint32_t id;
  zyflow::CustomValue_Which kind;
  std::string value;  // the member's value as text
  bool dimension;
  friend bool operator==(const Written&, const Written&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Written& w) {
    return os << "{" << w.id << " kind " << w.kind << " " << w.value << " dim " << w.dimension
              << "}";
  }
};

// Reads only the member that Which() reports as set, and turns it into text so that numbers,
// strings and addresses fit one field.
std::vector<Written> ReadList(const zyflow::BVF& record) {
  std::vector<Written> out;
  for (const zyflow::Custom& c : record.Custom().ToArray()) {
    zyflow::CustomValue v = c.Value();
    std::string text;
    switch (v.Which()) {
      case zyflow::CUSTOMVALUE_UINT32VAL:
        text = std::to_string(v.Uint32Val());
        break;
      case zyflow::CUSTOMVALUE_UINT64VAL:
        text = std::to_string(v.Uint64Val());
        break;
      case zyflow::CUSTOMVALUE_UINT16VAL:
        text = std::to_string(v.Uint16Val());
        break;
      case zyflow::CUSTOMVALUE_UINT8VAL:
        text = std::to_string(v.Uint8Val());
        break;
      case zyflow::CUSTOMVALUE_STRVAL:
        text = std::string(v.StrVal());
        break;
      case zyflow::CUSTOMVALUE_ADDRVAL:
        for (uint8_t b : v.AddrVal()) text += std::to_string(b) + ".";
        break;
      default:
        text = "?";
    }
    out.push_back({c.Id(), v.Which(), text, c.IsDimension()});
  }
  return out;
}

// A record carrying two values: column 4 as a dimension text, column 2 as uint32 7.
zyflow::Record RecordWithTwoValues() {
  zyflow::Record r = zyflow::NewBVF();
  // The ids are in descending order, 4 before 2, so a rewrite that sorted by column id would show
  // up as a failure.
  zyflow::Custom_List list = r->InitCustom(2);
  list.At(0).SetId(4);
  list.At(0).Value().SetStrVal("old text");
  list.At(0).SetIsDimension(true);
  list.At(1).SetId(2);
  list.At(1).Value().SetUint32Val(7);
  return r;
}

// Covers both early exits of Set, the appending of every value type, and replacement in place.
TEST(UpdatesTest, SetWritesEachKindAndKeepsOldEntries) {
  using W = Written;
  auto index = NewCustomColumn({{"a", 1}, {"b", 2}, {"c", 3}});
  struct Case {
    const char* name;
    std::function<void(Updates&)> fill;
    std::vector<Written> want;
  };
  const Case cases[] = {
      {"nothing pending",
       [](Updates&) {},
       {W{4, zyflow::CUSTOMVALUE_STRVAL, "old text", true},
        W{2, zyflow::CUSTOMVALUE_UINT32VAL, "7", false}}},
      {"only names the index lacks",
       [](Updates& u) { u.Add("nope", uint32_t{1}); },
       {W{4, zyflow::CUSTOMVALUE_STRVAL, "old text", true},
        W{2, zyflow::CUSTOMVALUE_UINT32VAL, "7", false}}},
      {"every kind appended after the old entries",
       [](Updates& u) {
         // 2 to the power 40 does not fit in 32 bits, so a value cut short on the way would not
         // read back as 1099511627776.
         u.Add("a", uint64_t{1} << 40);
         u.Add("c", std::string("hello"));
         u.AddId(9, uint16_t{443});
         u.AddId(10, uint8_t{6});
         u.AddId(11, Address{{10, 0, 0, 1}});
         u.AddId(12, uint32_t{99});
       },
       {W{4, zyflow::CUSTOMVALUE_STRVAL, "old text", true},
        W{2, zyflow::CUSTOMVALUE_UINT32VAL, "7", false},
        W{1, zyflow::CUSTOMVALUE_UINT64VAL, "1099511627776", false},
        W{3, zyflow::CUSTOMVALUE_STRVAL, "hello", false},
        W{9, zyflow::CUSTOMVALUE_UINT16VAL, "443", false},
        W{10, zyflow::CUSTOMVALUE_UINT8VAL, "6", false},
        W{11, zyflow::CUSTOMVALUE_ADDRVAL, "10.0.0.1.", false},
        W{12, zyflow::CUSTOMVALUE_UINT32VAL, "99", false}}},
      {"a column the record has is replaced in place, never doubled",
       [](Updates& u) {
         u.Add("b", uint64_t{5});
         // The new element is built from scratch and its dimension flag is not set, so column 4
         // goes from dimension true to false along with its new text.
         u.AddId(4, std::string("new text"));
         u.AddId(2, uint32_t{8});  // same column as "b", set later: wins
       },
       {W{4, zyflow::CUSTOMVALUE_STRVAL, "new text", false},
        W{2, zyflow::CUSTOMVALUE_UINT32VAL, "8", false}}},
  };
  for (const Case& c : cases) {
    // Set changes the record, so each case needs its own.
    zyflow::Record r = RecordWithTwoValues();
    Updates u;
    c.fill(u);
    u.Set(*index, r);
    EXPECT_EQ(ReadList(*r), c.want) << c.name;
  }
}

// Uses both overloads of Set: the one that takes the message from the Record, and the one given a
// message that the caller holds.
TEST(UpdatesTest, SetOnRecordWithoutListAndOnRecordInSharedMessage) {
  auto index = NewCustomColumn({{"a", 1}});
  Updates u;
  u.Add("a", uint32_t{3});

  zyflow::Record bare = zyflow::NewBVF();
  // With no old elements the plan consists of the appended value alone.
  u.Set(*index, bare);
  EXPECT_EQ(ReadList(*bare),
            (std::vector<Written>{{1, zyflow::CUSTOMVALUE_UINT32VAL, "3", false}}));

  // A record made inside a batch message, and written again: still one entry per column.
  zyflow::Message message;
  zyflow::BVF in_batch = zyflow::NewBVF(message);
  u.Set(*index, in_batch, message);
  // The second call finds column 1 already in the list and replaces it in place, so the length
  // stays 1 although the same updates are written twice.
  u.Set(*index, in_batch, message);
  EXPECT_EQ(ReadList(in_batch),
            (std::vector<Written>{{1, zyflow::CUSTOMVALUE_UINT32VAL, "3", false}}));
}

}  // namespace
}  // namespace customs
