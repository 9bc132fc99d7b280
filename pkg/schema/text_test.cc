#include "pkg/schema/text.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "zy/schematest/order/alpha.pb.h"

namespace schema {
namespace {

namespace order = ::zy::schematest::order;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(OneLineTest, MasksSecretsAtAnyDepthOnOneLine) {
  order::Alpha a;
  a.set_password("s3cret");
  a.set_apitoken("tok-123");
  a.mutable_child()->set_password("deeper-s3cret");
  (*a.mutable_inner()->mutable_counts())["x"] = 2;
  std::string text = OneLine(a);
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, Not(HasSubstr("tok-123")));
  EXPECT_THAT(text, HasSubstr("password: \"*****\""));
  EXPECT_THAT(text, HasSubstr("apiToken: \"*****\""));
  EXPECT_THAT(text, HasSubstr("child { password: \"*****\" }"));
  EXPECT_THAT(text, HasSubstr("key: \"x\""));
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // The wire form keeps the secret.
  EXPECT_THAT(a.SerializeAsString(), HasSubstr("s3cret"));
}

TEST(OneLineTest, ShowsUndeclaredFields) {
  order::Alpha a;
  // Field 9 (varint 5), which Alpha does not declare.
  ASSERT_TRUE(a.ParseFromString(std::string("\x48\x05", 2)));
  EXPECT_EQ(OneLine(a), "9: 5");
}

}  // namespace
}  // namespace schema
