/*
 * Checks the type table in both directions, then the minimum lengths. The pinned map size of 20
 * catches a duplicated name, because a second emplace of the same key would add nothing.
 */
#include "netflow/translate/field_type.h"

#include <gtest/gtest.h>

namespace netflow::translate {
namespace {

TEST(FieldTypeTest, NamesRoundTripAndUnknownNamesAreUnknown) {
  EXPECT_EQ(FieldTypes().size(), 20u);
  for (int t = 1; t <= 20; ++t) {
    SCOPED_TRACE(t);
    auto name = TypeName(FieldType(t));
    ASSERT_FALSE(name.empty());
    EXPECT_EQ(UnmarshalText(name), FieldType(t));
  }
  // "octetarray" and "Unsigned8" differ from real names just in letter case, which shows that
  // lookup is case-sensitive.
  for (const char* name : {"", "octetarray", "unsigned24", "basicList", "ip4_addr", "Unsigned8",
                           "subTemplateMultiList", "unsigned256"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(UnmarshalText(name), FieldType::kUnknown);
  }
  // 21 is the first value past the last row.
  EXPECT_EQ(TypeName(FieldType(21)), "");
}

TEST(FieldTypeTest, MinimumLengths) {
  // The 0 for kUnknown is read from row 0, while the 0 for 200 comes from the bounds check.
  const struct {
    FieldType type;
    size_t min;
  } cases[] = {
      {FieldType::kUnknown, 0},
      {FieldType::kUint8, 1},
      {FieldType::kUint64, 1},
      {FieldType::kInt64, 1},
      {FieldType::kFloat32, 4},
      {FieldType::kFloat64, 4},
      {FieldType::kBoolean, 1},
      {FieldType::kMacAddress, 6},
      {FieldType::kOctetArray, 0},
      {FieldType::kString, 0},
      {FieldType::kDateTimeSeconds, 4},
      {FieldType::kDateTimeMilliseconds, 8},
      {FieldType::kDateTimeNanoseconds, 8},
      {FieldType::kIpv4Address, 4},
      {FieldType::kIpv6Address, 16},
      {FieldType(200), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MinLength(c.type), c.min) << static_cast<int>(c.type);
  }
}

}  // namespace
}  // namespace netflow::translate
