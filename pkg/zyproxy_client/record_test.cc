#include "pkg/zyproxy_client/record.h"

#include <gtest/gtest.h>

#include <thread>

namespace zyproxy_client {
namespace {

// A group let go of on one task and taken again on another comes back empty, in its own arena,
// with records that start from zero: the pool clears it for its next user.
TEST(GroupPoolTest, ReturnedGroupComesBackEmptyWithZeroedRecords) {
  auto pool = GroupPool::New(4);
  RecordGroup* first = nullptr;
  std::thread user([&] {
    Group g = pool->Get();
    first = g.get();
    for (int i = 0; i < 200; ++i) {
      zyflow::BVF r = g->Add();
      r.SetInBytes(1000 + i);
      r.SetProtocol(6);
    }
  });
  user.join();
  ASSERT_EQ(pool->Idle(), 1u);

  Group again = pool->Get();
  EXPECT_EQ(again.get(), first);
  EXPECT_TRUE(again->empty());
  EXPECT_FALSE(again->HalfFull());
  for (int i = 0; i < 200; ++i) {
    zyflow::BVF r = again->Add();
    ASSERT_EQ(r.InBytes(), 0u) << i;
    ASSERT_EQ(r.Protocol(), 0u) << i;
  }
  EXPECT_EQ(again->size(), 200u);
}

}  // namespace
}  // namespace zyproxy_client
