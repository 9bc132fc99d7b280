#include "platform/hugepages/hugepages.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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

// Pages of [at, at + len) that the kernel reports resident.
size_t ResidentPages(void* at, size_t len) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((len + page - 1) / page);
  EXPECT_EQ(::mincore(at, len, in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A fresh mapping is resident whole once prefaulted, before anything is written into it, and
// still reads as zeros; a huge chunk and one of ordinary pages alike.
TEST(PrefaultTest, FreshMemoryIsResidentAndStillZero) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    bool huge;
    size_t len;
  };
  for (const Case& c :
       {Case{"huge chunk", true, kHugeChunk}, Case{"ordinary pages", false, 64 * page},
        Case{"ordinary pages, ragged end", false, 5 * page + 17}}) {
    SCOPED_TRACE(c.name);
    const size_t pages = (c.len + page - 1) / page;
    char* m = nullptr;
    if (c.huge) {
      m = static_cast<char*>(MapHugeChunk());
    } else {
      void* v =
          ::mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      m = v == MAP_FAILED ? nullptr : static_cast<char*>(v);
      // Kept to ordinary pages, so that residency is counted page by page.
      if (m != nullptr) ::madvise(m, pages * page, MADV_NOHUGEPAGE);
    }
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ResidentPages(m, c.len), 0u);
    ASSERT_TRUE(Prefault(m, c.len));
    EXPECT_EQ(ResidentPages(m, c.len), pages);
    for (size_t at = 0; at < c.len; at += page / 2) ASSERT_EQ(m[at], 0) << at;
    EXPECT_EQ(m[c.len - 1], 0);
    EXPECT_EQ(::munmap(m, c.huge ? kHugeChunk : pages * page), 0);
  }
}

}  // namespace
}  // namespace platform::hugepages
