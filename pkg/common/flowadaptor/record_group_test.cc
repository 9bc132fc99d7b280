#include "pkg/common/flowadaptor/record_group.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace common::flowadaptor {
namespace {

TEST(RecordGroupTest, RecordsStayValidAcrossBlocksAndSegments) {
  // A small first segment, so that the records and their texts spill into further segments.
  RecordGroup group(64);
  for (uint32_t i = 0; i < 300; ++i) {
    zyflow::BVF r = group.Add();
    r.SetInBytes(i);
    r.SetDstBgpAsPath("64512 " + std::to_string(i));
    zyflow::Custom_List c = r.InitCustom(1);
    c.At(0).SetId(i);
  }
  ASSERT_EQ(group.size(), 300u);
  for (uint32_t i = 0; i < 300; ++i) {
    EXPECT_EQ(group[i].InBytes(), i);
    EXPECT_EQ(group[i].DstBgpAsPath(), "64512 " + std::to_string(i));
    EXPECT_EQ(group[i].Custom().At(0).Id(), i);
  }
}

TEST(RecordGroupTest, TruncateRemoveIfAndSampleRates) {
  RecordGroup group;
  for (uint32_t i = 0; i < 6; ++i) group.Add().SetInPkts(i);
  group.SetSampleRate(2.0);
  group.Truncate(5);
  group.Add().SetInPkts(50);  // a fresh record, not the one truncated away
  group.SetSampleRate(3.0, 5);
  EXPECT_EQ(group.RemoveIf([](const GroupEntry& e) { return e.record.InPkts() % 2 == 1; }), 2u);
  ASSERT_EQ(group.size(), 4u);
  const uint32_t want_pkts[] = {0, 2, 4, 50};
  const double want_rates[] = {2.0, 2.0, 2.0, 3.0};
  for (size_t i = 0; i < group.size(); ++i) {
    EXPECT_EQ(group[i].InPkts(), want_pkts[i]);
    EXPECT_EQ(group.entries()[i].sample_rate, want_rates[i]);
  }
}

TEST(RecordGroupTest, ClearedGroupBuildsFromZeroedMemory) {
  RecordGroup group(256);
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 40; ++i) {
      zyflow::BVF r = group.Add();
      EXPECT_EQ(r.InBytes(), 0u) << round;
      EXPECT_EQ(r.SrcBgpAsPath(), "") << round;
      EXPECT_EQ(r.Custom().Len(), 0) << round;
      r.SetInBytes(1000 + i);
      r.SetSrcBgpAsPath("64512 3356");
      r.InitCustom(2);
    }
    group.Clear();
    EXPECT_TRUE(group.empty());
  }
}

TEST(RecordGroupTest, CopiesAndAdoptsIntoTheArena) {
  zyflow::Record outside = zyflow::NewBVF();
  outside->SetL4DstPort(443);
  outside->SetSrcBgpAsPath("65000");
  RecordGroup group;
  zyflow::BVF copy = group.Add(*outside);
  outside->SetL4DstPort(80);  // the copy is its own
  EXPECT_EQ(copy.L4DstPort(), 443u);
  EXPECT_EQ(copy.SrcBgpAsPath(), "65000");
  // A list made in the arena is adopted by a record of the group, as enrichment does.
  zyflow::Custom_List list = zyflow::NewCustomList(group.arena(), 1);
  list.At(0).SetId(7);
  list.At(0).Value().SetStrVal("edge");
  copy.SetCustom(list);
  ASSERT_EQ(group[0].Custom().Len(), 1);
  EXPECT_EQ(group[0].Custom().At(0).Value().StrVal(), "edge");
}

TEST(RecordGroupTest, DestroyedGroupsHandTheirArenaOnZeroed) {
  // Arenas of whole pages come from a shared store and are reused by the next group without
  // being cleared again; others from the heap. Either way a new group must build from zero,
  // over every word the group before it wrote, in its first segment and beyond.
  // 4096 words are 32 KiB, 64 blocks to a 2 MiB chunk of the store; the largest size is more
  // than a chunk.
  for (size_t words : {size_t{512}, size_t{4096}, size_t{1000}, size_t{(2 << 20) / 8 + 512}}) {
    SCOPED_TRACE(words);
    for (int round = 0; round < 3; ++round) {
      RecordGroup group(words);
      // Enough records (with texts and lists) to fill the first segment and spill past it.
      const uint32_t n = static_cast<uint32_t>(words / 40);
      for (uint32_t i = 0; i < n; ++i) {
        zyflow::BVF r = group.Add();
        EXPECT_EQ(r.InBytes(), 0u);
        EXPECT_EQ(r.L4DstPort(), 0u);
        EXPECT_EQ(r.DstBgpAsPath(), "");
        EXPECT_EQ(r.Custom().Len(), 0);
        r.SetInBytes(0xFFFFFFFFu - i);
        r.SetL4DstPort(443);
        r.SetDstBgpAsPath("64512 3356 " + std::to_string(i));
        r.InitCustom(2).At(1).Value().SetStrVal("edge");
      }
      ASSERT_EQ(group.size(), n);
      EXPECT_TRUE(group.HalfFull());
      if (::testing::Test::HasFailure()) return;
    }
  }
  // Many groups alive at once take blocks across chunks; each comes back zeroed for the next.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::unique_ptr<RecordGroup>> groups;
    for (int g = 0; g < 150; ++g) {
      groups.push_back(std::make_unique<RecordGroup>());
      for (int i = 0; i < 40; ++i) {
        zyflow::BVF r = groups.back()->Add();
        ASSERT_EQ(r.InBytes(), 0u);
        ASSERT_EQ(r.Custom().Len(), 0);
        r.SetInBytes(1000u + static_cast<uint32_t>(i));
        r.InitCustom(3).At(2).SetId(7);
      }
    }
  }
}

// A block of 32 records takes 32 x 44 words plus its list tag: with a first segment of 4096 words
// the first block leaves the group under half full, the second takes it past half.
TEST(RecordGroupTest, HalfFullFollowsTheFirstSegment) {
  RecordGroup group(4096);
  EXPECT_FALSE(group.HalfFull());
  for (int i = 0; i < 32; ++i) group.Add().SetInBytes(i);
  EXPECT_FALSE(group.HalfFull());
  group.Add();
  EXPECT_TRUE(group.HalfFull());
  group.Clear();
  EXPECT_FALSE(group.HalfFull());
}

}  // namespace
}  // namespace common::flowadaptor
