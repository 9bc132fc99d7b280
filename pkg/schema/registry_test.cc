/*
 * Checks the registry against small descriptors parsed from text protos: registration order,
 * repeated registration and each kind of name conflict. Pools supplies the descriptors and owns
 * them, so each test declares it before the Registry, which keeps only pointers and views. Most
 * checks start from the shared file kA and then register a second file beside it.
 */
#include "pkg/schema/registry.h"

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace schema {
namespace {

namespace pb = ::google::protobuf;
using ::testing::HasSubstr;

// Each file is built in a pool of its own, so that two files may claim one name.
class Pools {
 public:
  // The returned descriptor belongs to the new pool and lives as long as this Pools object.
  const pb::FileDescriptor* Build(const std::string& text) {
    pb::FileDescriptorProto proto;
    // EXPECT is used because ASSERT returns from the function without a value, which a function
    // returning a pointer cannot do.
    EXPECT_TRUE(pb::TextFormat::ParseFromString(text, &proto)) << text;
    pools_.push_back(std::make_unique<pb::DescriptorPool>());
    const pb::FileDescriptor* f = pools_.back()->BuildFile(proto);
    // BuildFile returns null on an invalid file, for example one with an unresolved type.
    EXPECT_NE(f, nullptr) << text;
    return f;
  }

 private:
  std::vector<std::unique_ptr<pb::DescriptorPool>> pools_;
};

// Puts zy.p.Shared, zy.p.Shared.Inner, zy.p.Kind and zy.p.KIND_ZERO among the declarations, and zy
// and zy.p among the packages. The conflict cases are written against these names.
constexpr char kA[] = R"pb(
  name: "zy/a.proto"
  package: "zy.p"
  syntax: "proto3"
  message_type {
    name: "Shared"
    nested_type { name: "Inner" }
  }
  enum_type {
    name: "Kind"
    value { name: "KIND_ZERO" number: 0 }
  }
)pb";

// Both files use the package zy.p, so this also shows that sharing a package is no conflict.
TEST(RegistryTest, RegistersDeclarationsInOrder) {
  Pools pools;
  Registry r;
  const pb::FileDescriptor* a = pools.Build(kA);
  const pb::FileDescriptor* b = pools.Build(R"pb(
    name: "zy/b.proto"
    package: "zy.p"
    syntax: "proto3"
    message_type { name: "Other" }
  )pb");
  ASSERT_TRUE(r.Register(a).has_value());
  ASSERT_TRUE(r.Register(b).has_value());
  ASSERT_EQ(r.Files().size(), 2u);
  EXPECT_EQ(r.Files()[0], a);
  EXPECT_EQ(r.Files()[1], b);
  EXPECT_EQ(r.FindFile("zy/a.proto"), a);
  EXPECT_NE(r.FindMessage("zy.p.Shared.Inner"), nullptr);
  EXPECT_NE(r.FindEnum("zy.p.Kind"), nullptr);
  // The value is found beside its enum, not under zy.p.Kind.
  EXPECT_EQ(r.OwnerOf("zy.p.KIND_ZERO"), "zy/a.proto");
  EXPECT_EQ(r.OwnerOf("zy.p.Other"), "zy/b.proto");
  EXPECT_EQ(r.FindMessage("zy.p.Missing"), nullptr);
}

TEST(RegistryTest, SameFileAgainChangesNothing) {
  Pools pools;
  Registry r;
  const pb::FileDescriptor* a = pools.Build(kA);
  ASSERT_TRUE(r.Register(a).has_value());
  ASSERT_TRUE(r.Register(a).has_value());
  // The same content from another pool is the same file too.
  ASSERT_TRUE(r.Register(pools.Build(kA)).has_value());
  EXPECT_EQ(r.Files().size(), 1u);
  // The descriptor registered first is still the one returned, not the equal one from the second
  // pool.
  EXPECT_EQ(r.FindFile("zy/a.proto"), a);
}

// Each row gets a fresh registry holding only kA, then offers a second file that must be refused.
TEST(RegistryTest, ConflictsStopWithBothFilesNamed) {
  struct Case {
    const char* name;
    const char* file;
    const char* want;
  };
  // The rows reach the different checks in Register. In the nested message row the package
  // zy.p.Shared is also a held name, but declarations are checked before packages, so the error is
  // about Inner. The next row declares the unused name Fresh, so it gets as far as the package
  // check. The last row stops at the path comparison, before any name is looked at.
  const Case cases[] = {
      {"message taken", R"pb(name: "zy/c.proto"
                             package: "zy.p"
                             message_type { name: "Shared" })pb",
       "schema file zy/c.proto declares zy.p.Shared, which schema file zy/a.proto already "
       "declares"},
      {"nested message taken", R"pb(name: "zy/c.proto"
                                    package: "zy.p.Shared"
                                    message_type { name: "Inner" })pb",
       "declares zy.p.Shared.Inner, which schema file zy/a.proto already declares"},
      {"package equals a message", R"pb(name: "zy/c.proto"
                                        package: "zy.p.Shared"
                                        message_type { name: "Fresh" })pb",
       "schema file zy/c.proto has the package zy.p.Shared, which schema file zy/a.proto "
       "declares as a name"},
      {"enum value taken",
       R"pb(name: "zy/c.proto"
            package: "zy.p"
            enum_type {
              name: "Other"
              value { name: "KIND_ZERO" number: 0 }
            })pb",
       "declares zy.p.KIND_ZERO, which schema file zy/a.proto already declares"},
      {"name equals a package", R"pb(name: "zy/c.proto"
                                     package: "zy"
                                     message_type { name: "p" })pb",
       "schema file zy/c.proto declares zy.p, which is a package of schema file zy/a.proto"},
      {"path taken by other content", R"pb(name: "zy/a.proto"
                                           package: "zy.q"
                                           message_type { name: "Else" })pb",
       "schema file zy/a.proto is already registered from another definition"},
  };
  for (const Case& c : cases) {
    Pools pools;
    Registry r;
    ASSERT_TRUE(r.Register(pools.Build(kA)).has_value());
    auto st = r.Register(pools.Build(c.file));
    ASSERT_FALSE(st.has_value()) << c.name;
    // A substring match lets a row give only the part of the message that matters to it.
    EXPECT_THAT(st.error().What(), HasSubstr(c.want)) << c.name;
    // Nothing of the refused file is registered; the earlier declarations stay.
    EXPECT_EQ(r.Files().size(), 1u) << c.name;
    EXPECT_EQ(r.OwnerOf("zy.p.Shared"), "zy/a.proto") << c.name;
    // Only the last row declares zy.q.Else, so that is the row this line tests.
    EXPECT_EQ(r.FindMessage("zy.q.Else"), nullptr) << c.name;
  }
}

}  // namespace
}  // namespace schema
