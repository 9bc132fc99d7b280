/*
 * Runs YAML text through Load and a Decoder into a record whose items are decoded by a second
 * Decoder, and checks the outcome. One test takes a document with scalars, a sequence and a
 * mapping; the other compares whole error texts, so a change of wording or of line counting shows
 * up here.
 */
#include "platform/yamlstrict/yamlstrict.h"

#include <gtest/gtest.h>

namespace platform::yamlstrict {
namespace {

struct Item {
  std::string name;
  uint64_t n = 0;
  bool on = false;
};

// Has the signature that Seq and Map want for `each`, so it serves both the list and the mapping.
// The Decoder keeps references to the fields of `out`, and Run uses them before the expression
// ends.
Status DecodeItem(const YAML::Node& node, Item& out) {
  return Decoder("t.Item").Field("name", out.name).Field("n", out.n).Field("on", out.on).Run(node);
}

struct Doc {
  std::string title;
  std::vector<Item> items;
  std::map<std::string, Item> byKey;
};

Status DecodeDoc(std::string_view text, Doc& doc) {
  auto node = Load(text);
  // A text that does not parse ends here, before any field of `doc` is touched.
  if (!node) return tl::unexpected(node.error());
  return Decoder("t.Doc")
      .Field("title", doc.title)
      .Seq<Item>("items", doc.items, DecodeItem)
      .Map<Item>("by_key", doc.byKey, DecodeItem)
      .Run(*node);
}

TEST(Strict, Accepted) {
  Doc d;
  ASSERT_TRUE(
      DecodeDoc("title: 12\nitems:\n  - name: a\n    n: 7\n    on: true\n  - {name: b}\n"
                "by_key:\n  K1: {n: 3}\n  K2:\n",
                d));
  // The plain scalar 12 looks like a number but is text for a string target.
  EXPECT_EQ(d.title, "12");
  ASSERT_EQ(d.items.size(), 2u);
  EXPECT_EQ(d.items[0].n, 7u);
  EXPECT_TRUE(d.items[0].on);
  EXPECT_EQ(d.items[1].name, "b");
  EXPECT_EQ(d.byKey.at("K1").n, 3u);
  // K2 has a null value, which still makes an entry, with an Item left at its defaults.
  EXPECT_TRUE(d.byKey.contains("K2"));
  Doc empty;
  EXPECT_TRUE(DecodeDoc("", empty));
}

TEST(Strict, Rejected) {
  const std::pair<std::string, std::string> cases[] = {
      {"title: a\nunit: s\n",
       "yaml: unmarshal errors:\n  line 2: field unit not found in type t.Doc"},
      {"title: a\ntitle: b\n",
       "yaml: unmarshal errors:\n  line 2: mapping key \"title\" already defined at line 1"},
      {"items:\n  - name: a\n    name: b\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"name\" already defined at line 2"},
      {"by_key:\n  a: {}\n  a: {}\n",
       "yaml: unmarshal errors:\n  line 3: mapping key \"a\" already defined at line 2"},
      {"items:\n  - n: -1\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `-1` into uint64"},
      {"items:\n  - on: maybe\n",
       "yaml: unmarshal errors:\n  line 2: cannot unmarshal !!str `maybe` into bool"},
      {"items: 3\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `3` into []"},
      {"title: [a]\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into string"},
      {"- a\n", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!seq into t.Doc"},
  };
  for (const auto& [text, want] : cases) {
    Doc d;
    auto st = DecodeDoc(text, d);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().What(), want) << text;
  }
  Doc d;
  auto broken = DecodeDoc("title: [a\n", d);
  ASSERT_FALSE(broken);
  // Just the start is compared, since the rest is the parser's own reason.
  EXPECT_EQ(broken.error().What().rfind("yaml: line ", 0), 0u) << broken.error().What();
}

}  // namespace
}  // namespace platform::yamlstrict
