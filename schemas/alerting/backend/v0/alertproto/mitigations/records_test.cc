/*
 * Checks how the generated mitigation messages behave on the wire and in text. One test sets
 * several kinds of a oneof in turn and compares the serialised bytes, using Hex to make them
 * readable. The other fills in credentials at two places in a list and compares the one-line text
 * with the serialised form.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/schema/text.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/cfmt.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/method.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/platform.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/radware.pb.h"

namespace schemas::alerting::backend::v0::alertproto::mitigations {
namespace {

namespace gen = ::tarvex::api::alerting::v0::mitigations;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // The bytes are taken as unsigned: where char is signed, 0xC8 would be negative and its shift
  // would index before the digit table.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

TEST(KindChoiceTest, TheLastKindSetIsTheOnlyOne) {
  gen::Method method;
  method.set_id(7);
  method.mutable_a10()->set_priority(3);
  method.mutable_rtbh()->set_localpreference(200);
  EXPECT_EQ(method.method_case(), gen::Method::kRtbh);
  EXPECT_FALSE(method.has_a10());
  // Reading a kind that is not set returns the default message, so the 3 stored earlier is gone
  // and nothing is created by asking.
  EXPECT_EQ(method.a10().priority(), 0u);
  // id (2), rtbh (7) holding localPreference (4) = 200.
  EXPECT_EQ(Hex(method.SerializeAsString()), "10 07 3A 03 20 C8 01");

  gen::Platform platform;
  // Calling the mutable accessor alone already selects the kind, even with no field filled in.
  platform.mutable_cfmt();
  platform.mutable_adaptiveflowspec()->add_devices(1);
  EXPECT_EQ(platform.platform_case(), gen::Platform::kAdaptiveFlowspec);
  EXPECT_EQ(Hex(platform.SerializeAsString()), "7A 03 0A 01 01");

  gen::PlatformStatus status;
  (*status.mutable_flowspec()->mutable_connected_to_device())[1] = true;
  status.mutable_radware();
  status.set_health(gen::PLATFORM_STATUS_HEALTH_UNKNOWN);
  EXPECT_EQ(status.details_case(), gen::PlatformStatus::kRadware);
  // Choosing radware discards the flowspec map entry. The chosen kind is written even when empty,
  // as tag 32 (field 6) with length 0, while the health value adds no bytes.
  EXPECT_EQ(Hex(status.SerializeAsString()), "32 00");
}

TEST(SecretsTest, MaskedInTextAtAnyDepthOnly) {
  gen::Platform platform;
  platform.set_name("p");
  platform.mutable_radware()->set_password("rad-pw");
  gen::PlatformListResponse list;
  *list.add_platforms() = platform;
  list.add_platforms()->mutable_cfmt()->set_apipassword("cf-pw");
  list.mutable_platforms(1)->mutable_cfmt()->set_apitoken("cf-token");
  list.mutable_platforms(1)->mutable_cfmt()->set_accountid("acct");

  const std::string text = schema::OneLine(list);
  // Both halves matter: the secrets must be absent from the text but still present in the
  // serialised bytes, since masking there would destroy the stored values.
  for (const char* secret : {"rad-pw", "cf-pw", "cf-token"}) {
    EXPECT_THAT(text, Not(HasSubstr(secret)));
    EXPECT_THAT(list.SerializeAsString(), HasSubstr(secret));
  }
  // The mask is five stars whatever the length of the secret, so the text does not give the length
  // away.
  EXPECT_THAT(text, HasSubstr("password: \"*****\""));
  EXPECT_THAT(text, HasSubstr("apiPassword: \"*****\" apiToken: \"*****\""));
  EXPECT_THAT(text, HasSubstr("accountID: \"acct\""));
}

}  // namespace
}  // namespace schemas::alerting::backend::v0::alertproto::mitigations
