#include "pellum/batch_builder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace pellum {
namespace {

// Head of a first part without sender, replace-all off, TTL 360: 60 bytes.
constexpr std::string_view kHead =
    R"({"guid":"","replace_all":false,"ttl_minutes":360,"upserts":[)";

std::string Build(BatchBuilder& b, int64_t* count = nullptr) {
  auto r = b.BuildBatchRequest();
  EXPECT_TRUE(r) << r.error().What();
  if (!r || !r->body) return "<none>";
  if (count != nullptr) *count = r->upserts;
  return std::string(*r->body);
}

TEST(BatchBuilderTest, EmptyBatches) {
  BatchBuilder none = NewBatchBuilder(3000000, false, 360);
  auto r = none.BuildBatchRequest();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->body);
  EXPECT_EQ(r->upserts, 0);

  BatchBuilder replace = NewBatchBuilder(3000000, true, 360);
  const std::string body = Build(replace);
  EXPECT_EQ(body,
            R"({"guid":"","replace_all":true,"ttl_minutes":360,"upserts":[],"complete":true})");
  EXPECT_EQ(body.size(), 77u);
  replace.SetBatchGUID("G");
  EXPECT_EQ(Build(replace), "<none>");
}

TEST(BatchBuilderTest, PacksLongestThenShortest) {
  struct Case {
    const char* name;
    int64_t room;  // space after the head
    std::vector<size_t> lengths;
    std::vector<std::string> parts;  // what each body holds between the brackets, and its flag
  };
  auto t = [](size_t n, char c) { return std::string(n, c); };
  const Case cases[] = {
      // 60 fits and leaves 10; 50 does not, 5 does after a comma (4 left); 6 no longer does.
      {"5 6 50 60 in 70",
       70,
       {5, 6, 50, 60},
       {t(60, 'd') + "," + t(5, 'a') + "|false", t(50, 'c') + "," + t(6, 'b') + "|true"}},
      // 40 leaves 30; the 30-byte text still goes after a comma, and the room ends at -1.
      {"room ending at -1",
       70,
       {2, 30, 40},
       {t(40, 'c') + "," + t(30, 'b') + "|false", t(2, 'a') + "|true"}},
      // A text longer than an empty part travels alone, and may exceed the desired size.
      {"lone oversized", 70, {200}, {t(200, 'a') + "|true"}},
      // The short one goes first; the long one, too long for what is left, waits for its own.
      {"oversized after a short one", 70, {3, 200}, {t(3, 'a') + "|false", t(200, 'b') + "|true"}},
      // Equal lengths: the long end takes the last added first, the short end the first added.
      {"equal lengths",
       9,
       {4, 4, 4},
       {t(4, 'c') + "," + t(4, 'b') + "|false", t(4, 'a') + "|true"}},
  };
  for (const Case& c : cases) {
    // The head of a later part is one byte longer (GUID "G"); keep the room the same.
    BatchBuilder b = NewBatchBuilder(static_cast<int64_t>(kHead.size()) + c.room + 40, false, 360);
    char fill = 'a';
    for (size_t n : c.lengths) ASSERT_TRUE(b.AddSerializedUpsert(std::string(n, fill++)));
    std::vector<std::string> got;
    for (int i = 0; i < 10; ++i) {
      b.SetBatchGUID(i == 0 ? "" : "G");
      auto r = b.BuildBatchRequest();
      ASSERT_TRUE(r) << c.name;
      if (!r->body) break;
      std::string body(*r->body);
      const std::string head =
          i == 0 ? std::string(kHead) : R"({"guid":"G",)" + std::string(kHead.substr(11));
      ASSERT_TRUE(body.starts_with(head)) << c.name << ": " << body;
      body.erase(0, head.size());
      const auto close = body.rfind(R"(],"complete":)");
      ASSERT_NE(close, std::string::npos) << body;
      const std::string flag = body.substr(close + 13, body.size() - close - 14);
      got.push_back(body.substr(0, close) + "|" + flag);
      if (i == 0) b.SetBatchGUID("G");
    }
    EXPECT_EQ(got, c.parts) << c.name;
  }
}

TEST(BatchBuilderTest, OrderAndStateRules) {
  BatchBuilder b = NewBatchBuilder(250, false, 0);
  b.SetSenderInfo(TagBatchPartSender{"", "", "h"});
  EXPECT_TRUE(b.isSenderInfoSet());
  ASSERT_TRUE(b.AddUpsert(TagUpsert{"long value to fill a part on its own, more or less", {}}));
  ASSERT_TRUE(b.AddUpsert(TagUpsert{"b", std::vector<TagCriteria>{}}));
  ASSERT_TRUE(b.AddUpsert(TagUpsert{"another value that is long enough for a part", {}}));
  int64_t count = 0;
  EXPECT_EQ(
      Build(b, &count),
      R"({"guid":"","replace_all":false,"ttl_minutes":0,"sender":{"host_name":"h"},)"
      R"("upserts":[{"value":"long value to fill a part on its own, more or less","criteria":null},)"
      R"({"value":"b","criteria":[]}],"complete":false})");
  EXPECT_EQ(count, 2);
  // A second part needs the GUID; nothing changes without it.
  auto again = b.BuildBatchRequest();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), "Only first batch may be sent without batch GUID");
  auto late = b.AddUpsert(TagUpsert{"late", {}});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().What(), "Cannot add upsert after a batch has been built");
  ASSERT_EQ(b.serializedUpserts().size(), 1u);
  // The GUID is written as a JSON string.
  b.SetBatchGUID(R"(G-1","x":")");
  EXPECT_EQ(
      Build(b, &count),
      R"({"guid":"G-1\",\"x\":\"","replace_all":false,"ttl_minutes":0,"sender":{"host_name":"h"},)"
      R"("upserts":[{"value":"another value that is long enough for a part","criteria":null}],)"
      R"("complete":true})");
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Build(b), "<none>");
  EXPECT_EQ(b.builtBatchesCount(), 2);
}

TEST(BatchBuilderTest, HeadWithoutRoomStillEnds) {
  // A GUID that leaves no room: each part still takes one upsert, and the last completes.
  BatchBuilder b = NewBatchBuilder(100, false, 360);
  for (const char* v : {"a", "bb", "ccc"}) ASSERT_TRUE(b.AddUpsert(TagUpsert{v, {}}));
  ASSERT_TRUE(b.BuildBatchRequest());
  b.SetBatchGUID(std::string(90, 'g'));
  std::vector<int64_t> counts;
  std::string last;
  for (int i = 0; i < 5; ++i) {
    auto r = b.BuildBatchRequest();
    ASSERT_TRUE(r);
    if (!r->body) break;
    counts.push_back(r->upserts);
    last = std::string(*r->body);
  }
  EXPECT_EQ(counts, (std::vector<int64_t>{1, 1}));
  EXPECT_THAT(last, ::testing::EndsWith(R"(],"complete":true})"));
}

}  // namespace
}  // namespace pellum
