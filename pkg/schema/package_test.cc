/*
 * Runs the start-up of a four-file test package into a registry local to each test, then reads
 * back its files, enum tables, patterns and filters. The package spec is built anew on each call,
 * so a test can change a count or the file order without touching the others. The file handles are
 * shared by the whole program, unlike the registries, and keep their values from one test to the
 * next.
 */
#include "pkg/schema/package.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zy/schematest/order/alpha.pb.h"
#include "zy/schematest/order/beta.pb.h"
#include "zy/schematest/order/charlie.pb.h"
#include "zy/schematest/order/delta.pb.h"

namespace schema {
namespace {

namespace pb = ::google::protobuf;
namespace order = ::zy::schematest::order;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each instantiation is a plain function without arguments, which is what FileSpec::descriptor
// takes.
template <typename M>
const pb::FileDescriptor* FileOf() {
  return M::descriptor()->file();
}

FileHandle alpha_handle, beta_handle, charlie_handle, delta_handle;

// Listed out of file-name order on purpose: start-up sorts them.
PackageSpec OrderPackage() {
  // The fields are positional: path, message count, enum count, accessor, handle. Alpha's 3 and 1
  // include nested types and the map entry. File order is left at its default, by name.
  return PackageSpec{
      "zy.schematest.order",
      {
          {"zy/schematest/order/delta.proto", 1, 0, FileOf<order::Delta>, &delta_handle},
          {"zy/schematest/order/beta.proto", 1, 0, FileOf<order::Beta>, &beta_handle},
          {"zy/schematest/order/alpha.proto", 3, 1, FileOf<order::Alpha>, &alpha_handle},
          {"zy/schematest/order/charlie.proto", 6, 2, FileOf<order::Order>, &charlie_handle},
      },
      {"zy.schematest.order.Untabled"},
      FilterRule::kFirstComponent};
}

std::vector<std::string> Paths(const Registry& r) {
  std::vector<std::string> out;
  for (const pb::FileDescriptor* f : r.Files()) out.push_back(f->name());
  return out;
}

TEST(StartPackageTest, RegistersEachFileAfterTheFilesItImports) {
  Registry r;
  // By name the turns are alpha, beta, charlie, delta. Alpha goes in first; beta's step brings
  // charlie, then delta, then beta itself; the last two turns find their files present.
  ASSERT_TRUE(StartPackage(OrderPackage(), r).has_value());
  // beta imports delta (which imports charlie), then alpha.
  EXPECT_THAT(Paths(r),
              ElementsAre("zy/schematest/order/alpha.proto", "zy/schematest/order/charlie.proto",
                          "zy/schematest/order/delta.proto", "zy/schematest/order/beta.proto"));
  EXPECT_EQ(beta_handle.get(), FileOf<order::Beta>());
  EXPECT_EQ(charlie_handle.get(), FileOf<order::Order>());

  // A second start-up and a single step change nothing.
  ASSERT_TRUE(StartPackage(OrderPackage(), r).has_value());
  ASSERT_TRUE(RegisterFile(OrderPackage(), "zy/schematest/order/beta.proto", r).has_value());
  EXPECT_EQ(r.Files().size(), 4u);
}

// The same package taken in the order of its list: delta pulls charlie in first, beta finds
// delta done and pulls alpha in.
TEST(StartPackageTest, ListedOrderKeepsTheListAndImportsStillComeFirst) {
  PackageSpec spec = OrderPackage();
  spec.file_order = FileOrder::kListed;
  Registry r;
  ASSERT_TRUE(StartPackage(spec, r).has_value());
  EXPECT_THAT(Paths(r),
              ElementsAre("zy/schematest/order/charlie.proto", "zy/schematest/order/delta.proto",
                          "zy/schematest/order/alpha.proto", "zy/schematest/order/beta.proto"));
}

TEST(StartPackageTest, OneStepFirstRegistersItsImportsDepthFirst) {
  Registry r;
  ASSERT_TRUE(RegisterFile(OrderPackage(), "zy/schematest/order/beta.proto", r).has_value());
  // Alpha comes third here, as beta's second import, because no earlier turn took it.
  EXPECT_THAT(Paths(r),
              ElementsAre("zy/schematest/order/charlie.proto", "zy/schematest/order/delta.proto",
                          "zy/schematest/order/alpha.proto", "zy/schematest/order/beta.proto"));
  EXPECT_FALSE(RegisterFile(OrderPackage(), "zy/schematest/order/none.proto", r).has_value());
}

TEST(StartPackageTest, EnumTablesHoldTheDeclaredValues) {
  Registry r;
  ASSERT_TRUE(StartPackage(OrderPackage(), r).has_value());
  const EnumTable* colour = r.FindEnumTable("zy.schematest.order.Colour");
  ASSERT_NE(colour, nullptr);
  // An alias shares its number: the number maps to the first declared name.
  EXPECT_EQ(colour->names.size(), 2u);
  EXPECT_EQ(colour->names.at(1), "COLOUR_RED");
  // Three names over two numbers: COLOUR_RED and COLOUR_CRIMSON are both 1, so values has one
  // entry more than names.
  EXPECT_EQ(colour->values.size(), 3u);
  EXPECT_EQ(colour->values.at("COLOUR_CRIMSON"), 1);
  EXPECT_NE(r.FindEnumTable("zy.schematest.order.Alpha.Inner.Kind"), nullptr);
  // Listed in enums_without_tables, yet still one of charlie.proto's two enums in the slot count,
  // which looks at the descriptor alone.
  EXPECT_EQ(r.FindEnumTable("zy.schematest.order.Untabled"), nullptr);
}

TEST(StartPackageTest, PatternsAndFiltersOfEveryBinding) {
  Registry r;
  ASSERT_TRUE(StartPackage(OrderPackage(), r).has_value());
  std::vector<NamedPattern> patterns = r.Patterns();
  std::vector<std::string> names;
  for (const NamedPattern& p : patterns) names.push_back(p.name);
  // The order follows the file turns, then declaration order; Update's additional binding comes
  // straight after its primary one, with the number 1.
  EXPECT_THAT(names, ElementsAre("pattern_Orders_Get_0", "pattern_Orders_Update_0",
                                 "pattern_Orders_Update_1", "pattern_Orders_List_0",
                                 "pattern_Orders_Ping_0"));
  const Pattern& replace = patterns[2].pattern;
  EXPECT_THAT(replace.Literals(), ElementsAre("v1", "items"));
  EXPECT_THAT(replace.Variables(), ElementsAre("order.id"));
  // This verb is split off the path template; it is not the HTTP method, which is not passed to
  // the registered pattern.
  EXPECT_EQ(replace.verb, "replace");

  // Update's body-"*" binding and Ping (a request without fields) get no filter.
  std::vector<NamedFilter> filter_list = r.Filters();
  std::vector<std::string> filters;
  for (const NamedFilter& f : filter_list) filters.push_back(f.name);
  EXPECT_THAT(filters,
              ElementsAre("filter_Orders_Get_0", "filter_Orders_Update_0", "filter_Orders_List_0"));
  ASSERT_EQ(filter_list.size(), 3u);
  EXPECT_THAT(filter_list[0].filter.Paths(), ElementsAre("id"));
  EXPECT_THAT(filter_list[1].filter.tokens, ElementsAre("order", "parent_id", "id"));
  // List gets a filter even though there are no paths to put in it, whereas Ping gets none at all.
  EXPECT_THAT(filter_list[2].filter.paths, IsEmpty());
}

TEST(StartPackageTest, SlotCountsMustMatchTheDescriptor) {
  PackageSpec spec = OrderPackage();
  // The index is the place in the listed order, before sorting.
  spec.files[2].messages = 2;  // alpha.proto has Alpha, Alpha.Inner and its map entry
  Registry r;
  auto st = StartPackage(spec, r);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(),
            "schema file zy/schematest/order/alpha.proto has 3 message types and 1 enums, its "
            "package expects 2 and 1");
  // Every file must pass the count check before the first one is registered, so a mismatch in any
  // of them leaves this list empty.
  EXPECT_THAT(r.Files(), IsEmpty());
}

TEST(StartPackageTest, AFailedPatternStopsBeforeAnythingAfterIt) {
  Registry r;
  auto st = StartPackage(OrderPackage(), r, {{"pattern_Test_Bad_0", OpCodes{2, {}, {}, ""}}});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().What(), "Pattern initialization failed: invalid pattern");
  EXPECT_TRUE(st.error().Is(kPatternInitFailed));
  // Extra patterns are compiled before any file is loaded, so nothing of the package has reached
  // the registry.
  EXPECT_THAT(r.Files(), IsEmpty());
  EXPECT_THAT(r.Patterns(), IsEmpty());
}

}  // namespace
}  // namespace schema
