/*
 * Checks which choices and zero values of the newer target, pagination and sorting messages reach
 * the wire. The tests set members one after another and compare the selected case and the bytes
 * along the way. Pagination is also set against the older v202303 message, which has plain fields
 * where the newer one has a oneof.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvex/alerting/types/v202303/types.pb.h"
#include "tarvex/alerting/types/v202506/mitigation.pb.h"
#include "tarvex/alerting/types/v202506/pagination.pb.h"
#include "tarvex/alerting/types/v202506/sorting.pb.h"

namespace schemas::alerting::types::v202506 {
namespace {

namespace gen = ::tarvex::alerting::types::v202506;
namespace old = ::tarvex::alerting::types::v202303;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(MitigationTargetTest, EmptyCidrIsSetUntilAnotherMemberIs) {
  gen::MitigationTarget target;
  EXPECT_EQ(target.SerializeAsString(), "");
  target.set_ip_cidr("");
  EXPECT_EQ(target.target_case(), gen::MitigationTarget::kIpCidr);
  EXPECT_EQ(Hex(target.SerializeAsString()), "0A 00");
  // Writing inside flowspec selects it and drops the empty CIDR: 12 03 is field 2 with 3 bytes,
  // then dst_prefix x as 0A 01 78.
  target.mutable_flowspec()->set_dst_prefix("x");
  EXPECT_EQ(target.target_case(), gen::MitigationTarget::kFlowspec);
  EXPECT_FALSE(target.has_ip_cidr());
  EXPECT_EQ(Hex(target.SerializeAsString()), "12 03 0A 01 78");
  target.mutable_adaptive_flowspec();
  EXPECT_EQ(Hex(target.SerializeAsString()), "1A 00");
}

TEST(PaginationInfoTest, SetMemberIsWrittenEvenWhenZero) {
  gen::PaginationInfo info;
  info.set_total_count(0);
  EXPECT_EQ(Hex(info.SerializeAsString()), "08 00");
  // total_count and has_more_results share a oneof, so setting one to false still removes the
  // other: 08 00 gives way to 10 00.
  info.set_has_more_results(false);
  EXPECT_EQ(info.info_case(), gen::PaginationInfo::kHasMoreResults);
  EXPECT_EQ(Hex(info.SerializeAsString()), "10 00");

  info.set_total_count(5);
  EXPECT_EQ(info.info_case(), gen::PaginationInfo::kTotalCount);
  EXPECT_FALSE(info.has_more_results());

  // The older form: two plain fields, neither written while zero.
  old::PaginationInfo plain;
  plain.set_total_count(0);
  plain.set_has_more_results(false);
  EXPECT_EQ(plain.SerializeAsString(), "");
}

TEST(SortingConfigTest, ZeroKeyStaysInTheListAndUndeclaredKeysSurvive) {
  gen::SortingConfig sorting;
  // An entry left at its defaults has no bytes of its own, but the list still records it as 0A 00,
  // so the position of later keys is kept.
  sorting.add_fields();
  sorting.add_fields()->set_by(gen::SortingConfig::Field::BY_ALARM_STATE);
  EXPECT_EQ(sorting.fields(0).SerializeAsString(), "");
  EXPECT_EQ(Hex(sorting.SerializeAsString()), "0A 00 0A 02 08 65");

  gen::SortingConfig::Field field;
  ASSERT_TRUE(field.ParseFromString(std::string("\x08\x32\x10\x02", 4)));  // by 50
  EXPECT_EQ(static_cast<int>(field.by()), 50);
  EXPECT_EQ(field.order(), gen::SortingConfig::ORDER_DESCENDING);
  EXPECT_EQ(Hex(field.SerializeAsString()), "08 32 10 02");
}

}  // namespace
}  // namespace schemas::alerting::types::v202506
