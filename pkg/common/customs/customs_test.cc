#include "pkg/common/customs/customs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace customs {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

TEST(CustomColumnTest, LookupIsExactAndDumpUpperCases) {
  auto index = NewCustomColumn({{"app_protocol", 7}, {"INT00", 9}});
  EXPECT_EQ(index->LookupColumn("APP_PROTOCOL"), std::nullopt);
  EXPECT_EQ(index->LookupColumn("app_protocol"), 7u);
  ColumnMap dump = index->Dump();
  EXPECT_EQ(dump.size(), 2u);
  EXPECT_EQ(dump.at("APP_PROTOCOL"), 7u);
  EXPECT_EQ(index->LookupColumn("app_protocol"), 7u);  // the index itself is unchanged
}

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
  EXPECT_EQ(u.Get("missing"), Value(std::string("x")));
  EXPECT_EQ(u.Get("zzz"), std::nullopt);
  EXPECT_THAT(u.Resolve(*index),
              ElementsAre(Entry{1, uint16_t{2}}, Entry{2, std::string("by name")},
                          Entry{3, uint8_t{4}}, Entry{10, Address{{10, 0, 0, 1}}}));
}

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
         u.Add("x", uint16_t{1});
         u.AddId(9, uint16_t{1});
       },
       {{0, {}}, {1, {}}, {-1, 1}, {-1, 2}, {-1, 9}}},
      {"old column set again: replaced in place",
       {2, 4},
       [](Updates& u) {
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

}  // namespace
}  // namespace customs
