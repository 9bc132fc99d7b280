/*
 * Checks OneLine through its output: secrets must be absent, their masked form present and
 * ordinary values still readable. One test uses a generated message, and another builds a schema
 * at run time so that many spellings of field names sit in one type that also contains itself. The
 * last covers data under a field number the type does not declare.
 */
#include "pkg/schema/text.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <gtest/gtest.h>

#include <memory>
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
  // "s3cret" is also part of "deeper-s3cret", so this one check covers both passwords.
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));
  EXPECT_THAT(text, Not(HasSubstr("tok-123")));
  EXPECT_THAT(text, HasSubstr("password: \"*****\""));
  EXPECT_THAT(text, HasSubstr("apiToken: \"*****\""));
  EXPECT_THAT(text, HasSubstr("child { password: \"*****\" }"));
  // A map entry prints as a nested message with fields named key and value; "key" alone is not a
  // credential name, so it stays readable.
  EXPECT_THAT(text, HasSubstr("key: \"x\""));
  EXPECT_EQ(text.find('\n'), std::string::npos);

  // The wire form keeps the secret.
  EXPECT_THAT(a.SerializeAsString(), HasSubstr("s3cret"));
}

// Every credential field shows masked, whatever its spelling, and near-miss names show their
// values. One message holds a field of each name, a bytes field and a child of its own type.
TEST(OneLineTest, MasksCredentialFieldsByName) {
  struct Case {
    const char* field;
    bool masked;
  };
  const Case cases[] = {
      {"password", true},
      {"apiPassword", true},
      {"apiToken", true},
      {"community", true},
      {"SNMPCommunity", true},
      {"private_key", true},
      {"privateKey", true},
      {"passphrase", true},
      {"token", true},
      {"provisioning_token", true},
      {"client_secret", true},
      {"auth_key", true},
      {"priv_key", true},
      {"authPassphrase", true},
      {"priv_passphrase", true},
      {"api_key", true},
      {"credentials", true},
      {"pageToken", false},
      {"public_key", false},
      {"credential_name", false},
      {"username", false},
      {"email", false},
      {"authentication_type", false},
      {"privacy_type", false},
      {"key", false},
      {"communities", false},
  };
  namespace pb = ::google::protobuf;
  pb::FileDescriptorProto file;
  file.set_name("onelinetest/creds.proto");
  file.set_package("onelinetest");
  // private_key and privateKey share the JSON name privateKey; proto3 rejects such a pair in one
  // message, proto2 does not.
  file.set_syntax("proto2");
  pb::DescriptorProto* type = file.add_message_type();
  type->set_name("Creds");
  // Numbers run on from the table through the two fields added after it, so a new row needs no
  // renumbering.
  int number = 1;
  for (const Case& c : cases) {
    pb::FieldDescriptorProto* f = type->add_field();
    f->set_name(c.field);
    f->set_number(number++);
    f->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
    f->set_type(pb::FieldDescriptorProto::TYPE_STRING);
  }
  pb::FieldDescriptorProto* blob = type->add_field();
  blob->set_name("secret");
  blob->set_number(number++);
  blob->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  // A bytes field goes through the printer's PrintBytes, which the string rows never reach.
  blob->set_type(pb::FieldDescriptorProto::TYPE_BYTES);
  pb::FieldDescriptorProto* child = type->add_field();
  child->set_name("child");
  child->set_number(number++);
  child->set_label(pb::FieldDescriptorProto::LABEL_OPTIONAL);
  child->set_type(pb::FieldDescriptorProto::TYPE_MESSAGE);
  // The leading dot marks a fully qualified name. Since the type refers to itself, the walk over
  // types has to stop at one it has already seen.
  child->set_type_name(".onelinetest.Creds");

  // The pool, the factory and the message are declared in this order because destruction runs in
  // reverse: the message uses the factory's prototype, and the factory uses the pool's
  // descriptors.
  pb::DescriptorPool pool;
  const pb::FileDescriptor* built = pool.BuildFile(file);
  // BuildFile returns null for an invalid schema, such as one with a repeated field name in the
  // table.
  ASSERT_NE(built, nullptr);
  const pb::Descriptor* creds = built->message_type(0);
  pb::DynamicMessageFactory factory(&pool);
  std::unique_ptr<pb::Message> m(factory.GetPrototype(creds)->New());
  const pb::Reflection* r = m->GetReflection();
  for (const Case& c : cases) {
    // Each value carries its field's name, as in "v-email", so a value that shows up can be traced
    // to one field.
    r->SetString(m.get(), creds->FindFieldByName(c.field), std::string("v-") + c.field);
  }
  // The explicit length of 10 keeps the zero byte and what follows it; without it the string would
  // end after "blob".
  r->SetString(m.get(), creds->FindFieldByName("secret"), std::string("blob\0bytes", 10));
  pb::Message* inner = r->MutableMessage(m.get(), creds->FindFieldByName("child"));
  inner->GetReflection()->SetString(inner, creds->FindFieldByName("passphrase"), "inner-phrase");

  const std::string text = OneLine(*m);
  for (const Case& c : cases) {
    const std::string shown = std::string(c.field) + ": \"v-" + c.field + "\"";
    const std::string hidden = std::string(c.field) + ": \"*****\"";
    if (c.masked) {
      EXPECT_THAT(text, HasSubstr(hidden)) << c.field;
      // The masked text alone is weak proof: `token: "*****"` also occurs inside the entry for
      // provisioning_token. This check shows that the field's own value is gone.
      EXPECT_THAT(text, Not(HasSubstr(shown))) << c.field;
    } else {
      EXPECT_THAT(text, HasSubstr(shown)) << c.field;
    }
  }
  EXPECT_THAT(text, HasSubstr("secret: \"*****\""));
  // No field name contains "blob", so a match could come only from the bytes value.
  EXPECT_THAT(text, Not(HasSubstr("blob")));
  EXPECT_THAT(text, HasSubstr("child { passphrase: \"*****\" }"));
  EXPECT_THAT(text, Not(HasSubstr("inner-phrase")));
}

TEST(OneLineTest, ShowsUndeclaredFields) {
  order::Alpha a;
  // Field 9 (varint 5), which Alpha does not declare.
  ASSERT_TRUE(a.ParseFromString(std::string("\x48\x05", 2)));
  // 0x48 is 9 * 8 + 0, that is field 9 with wire type 0. The exact comparison also shows that no
  // trailing space is left.
  EXPECT_EQ(OneLine(a), "9: 5");
}

}  // namespace
}  // namespace schema
