#include "platform/ocpath/ocpath.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::ocpath {
namespace {

TEST(OcPathTest, Accepted) {
  struct Case {
    std::string text;
    Path want;
  };
  const Case cases[] = {
      {"", {}},
      {"/", {}},
      {"/interfaces/interface/state/ifindex",
       {{"interfaces", {}}, {"interface", {}}, {"state", {}}, {"ifindex", {}}}},
      // No leading slash, and a trailing one (a Juniper prefix) is dropped.
      {"interfaces/interface[name='xe-0/0/1']/",
       {{"interfaces", {}}, {"interface", {{"name", "'xe-0/0/1'"}}}}},
      // Quoted values keep their quotes and may hold "/", "=" and "[".
      {"/interfaces/interface[name='ge-0/0/0']/subinterfaces/subinterface[index='0']/state/"
       "counters/in-octets",
       {{"interfaces", {}},
        {"interface", {{"name", "'ge-0/0/0'"}}},
        {"subinterfaces", {}},
        {"subinterface", {{"index", "'0'"}}},
        {"state", {}},
        {"counters", {}},
        {"in-octets", {}}}},
      {"/a[k=x=y[z]", {{"a", {{"k", "x=y[z"}}}}},
      // Several keys; an empty value is kept.
      {"/a[k1=v1][k2=]/b", {{"a", {{"k1", "v1"}, {"k2", ""}}}, {"b", {}}}},
      // Escapes take the next character literally.
      {"/a[k=x\\]y]/b\\/c", {{"a", {{"k", "x]y"}}}, {"b/c", {}}}},
      {"/address[ip='2001:db8::1']/state/prefix-length",
       {{"address", {{"ip", "'2001:db8::1'"}}}, {"state", {}}, {"prefix-length", {}}}},
  };
  for (const Case& c : cases) {
    auto got = StringToStructuredPath(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().What();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(OcPathTest, Refused) {
  const char* cases[] = {
      "//",             // empty element
      "/a//b",          // empty element in the middle
      "/a[k=v",         // unterminated key
      "/a[name='x/y'",  // unterminated, with a "/" inside
      "/a[kv]",         // key without "="
      "/a[=v]",         // empty key name
      "/a[k=1][k=2]",   // repeated key
      "/a[k=v]b",       // text after "]"
      "/a]b",           // "]" in a name
      "/a=b",           // "=" in a name
      "/[k=v]",         // keys without a name
      "/a\\",           // trailing backslash
      "/a[k=v\\",       // trailing backslash in a value
  };
  for (const char* text : cases) {
    auto got = StringToStructuredPath(text);
    EXPECT_FALSE(got.has_value()) << text;
    if (!got) {
      EXPECT_NE(got.error().What().find(text), std::string::npos) << got.error().What();
    }
  }
}

TEST(OcPathTest, ToStringParsesBack) {
  const Path paths[] = {
      {},
      {{"interfaces", {}}, {"interface", {{"name", "'xe-0/0/1'"}}}},
      {{"a/b", {{"k]", "v]\\"}, {"j=", "w/"}}}, {"c[d]", {}}},
  };
  for (const Path& p : paths) {
    std::string text = ToString(p);
    auto back = StringToStructuredPath(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, p) << text;
  }
  EXPECT_EQ(ToString({{"a", {{"k", "x/y"}}}, {"b", {}}}), "/a[k=x/y]/b");
}

}  // namespace
}  // namespace platform::ocpath
