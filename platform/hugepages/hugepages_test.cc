#include "platform/hugepages/hugepages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace platform::hugepages {
namespace {

TEST(MapHugeChunkTest, ChunksAreAlignedZeroedWritableAndApart) {
  std::vector<char*> chunks;
  for (int i = 0; i < 4; ++i) {
    auto* c = static_cast<char*>(MapHugeChunk());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(c) % kHugeChunk, 0u);
    for (size_t at : {size_t{0}, kHugeChunk / 2, kHugeChunk - 1}) EXPECT_EQ(c[at], 0);
    std::memset(c, 0x5A, kHugeChunk);
    chunks.push_back(c);
  }
  // Writing one chunk whole left the others as they were.
  for (char* c : chunks) {
    EXPECT_EQ(c[0], 0x5A);
    EXPECT_EQ(c[kHugeChunk - 1], 0x5A);
    for (char* other : chunks) {
      if (other != c) {
        EXPECT_GE(other > c ? other - c : c - other, static_cast<ptrdiff_t>(kHugeChunk));
      }
    }
  }
  for (char* c : chunks) EXPECT_EQ(::munmap(c, kHugeChunk), 0);
}

}  // namespace
}  // namespace platform::hugepages
