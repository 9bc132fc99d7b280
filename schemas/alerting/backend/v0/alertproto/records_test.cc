// The generated accessors of the alerting records where the schema's names or choices need
// care in C++: oneofs, names that are reserved words, and the widths of ids.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>

#include "pkg/schema/enums.h"
#include "pkg/schema/text.h"
#include "tarvex/alerting/backend/v0/alertproto/alarms.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigation.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/policy.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/subpolicy.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/threshold.pb.h"

namespace schemas::alerting::backend::v0::alertproto {
namespace {

namespace gen = ::tarvex::api::alerting::v0;

// Prints bytes as upper-case hex pairs with single spaces between them, so 0x3C becomes 3C. The
// unsigned char keeps c >> 4 within 0 to 15; a negative char would index before the table.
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

TEST(OneofTest, SettingOneMemberClearsTheOther) {
  gen::PolicyMuteRequest mute;
  EXPECT_EQ(mute.time_case(), gen::PolicyMuteRequest::TIME_NOT_SET);
  mute.mutable_until()->set_seconds(10);
  // Setting a field inside for selects that member and discards until with its 10 seconds. On the
  // wire just for remains: tag 1A is field 3, length 2, then seconds 60 as 08 3C.
  mute.mutable_for_()->set_seconds(60);
  EXPECT_EQ(mute.time_case(), gen::PolicyMuteRequest::kFor);
  EXPECT_FALSE(mute.has_until());
  EXPECT_EQ(mute.until().seconds(), 0);
  EXPECT_EQ(Hex(mute.SerializeAsString()), "1A 02 08 3C");
  // The mutable accessor alone selects until, even with nothing written into it, so an empty
  // message goes out as 12 00.
  mute.mutable_until();
  EXPECT_EQ(mute.time_case(), gen::PolicyMuteRequest::kUntil);
  EXPECT_FALSE(mute.has_for_());
  EXPECT_EQ(Hex(mute.SerializeAsString()), "12 00");

  gen::MitigationsBGPUpdateDetails details;
  details.mutable_flowspec();
  details.mutable_rtbh();
  EXPECT_EQ(details.update_case(), gen::MitigationsBGPUpdateDetails::kRtbh);
  EXPECT_FALSE(details.has_flowspec());
  details.mutable_flowspec();
  EXPECT_EQ(details.update_case(), gen::MitigationsBGPUpdateDetails::kFlowspec);
  EXPECT_FALSE(details.has_rtbh());

  gen::Mitigation mitigation;
  mitigation.set_id(1);
  EXPECT_EQ(mitigation.details_case(), gen::Mitigation::DETAILS_NOT_SET);
  mitigation.mutable_flowspec();
  EXPECT_EQ(mitigation.details_case(), gen::Mitigation::kFlowspec);
}

TEST(NamesTest, ReservedWordsKeepTheirSchemaNames) {
  // (value in code, its name in the schema)
  EXPECT_EQ(schema::EnumText(gen::auto_), "auto");
  EXPECT_EQ(schema::EnumText(gen::static_), "static");
  EXPECT_EQ(schema::EnumText(gen::ThresholdCondition::static_), "static");
  EXPECT_EQ(schema::EnumText(gen::ThresholdFallback::none), "none");
  // field() takes a zero-based position in the declaration, not the wire number: for is at
  // position 2 but has number 3.
  EXPECT_EQ(gen::PolicyMuteRequest::descriptor()->field(2)->name(), "for");
  EXPECT_EQ(gen::FieldMigration::descriptor()->field(0)->name(), "from");

  gen::PolicyMuteRequest mute;
  // The text form prints for, the schema name, although the accessor carries a trailing
  // underscore.
  mute.mutable_for_()->set_seconds(5);
  EXPECT_EQ(schema::OneLine(mute), "for { seconds: 5 }");
}

TEST(WidthTest, IdsKeepTheirDeclaredTypes) {
  // A sub-policy's ids are 32-bit, a policy's 64-bit: a policy id above 32 bits has no
  // sub-policy form.
  static_assert(std::is_same_v<decltype(gen::Subpolicy().parentid()), uint32_t>);
  // decltype does not evaluate its operand, so a change of width stops the build instead of
  // failing at run time.
  static_assert(std::is_same_v<decltype(gen::Policy().id()), int64_t>);
  static_assert(std::is_same_v<decltype(gen::PolicyDeleteRequest().id()), uint64_t>);
  static_assert(std::is_same_v<decltype(gen::AlarmAckRequest().id()), uint64_t>);
  static_assert(std::is_same_v<decltype(gen::AlarmGetRequest().id()), int64_t>);
  gen::Subpolicy sub;
  // Tag 08 is field 1. The four 80 bytes carry 28 zero bits and the last byte adds 16 << 28, which
  // is 2^32; the parse still succeeds.
  ASSERT_TRUE(sub.ParseFromString(std::string("\x08\x80\x80\x80\x80\x10", 6)));
  EXPECT_EQ(sub.parentid(), 0u);  // 2^32 truncated to 32 bits, as the wire rules say
}

}  // namespace
}  // namespace schemas::alerting::backend::v0::alertproto
