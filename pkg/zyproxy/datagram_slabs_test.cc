#include "pkg/zyproxy/datagram_slabs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/chan/chan.h"

namespace zyproxy {
namespace {

using proxy::flow::SharedBytes;

// Bytes of `len` that tell datagram `seq` apart from every other.
std::vector<uint8_t> Pattern(uint32_t seq, size_t len) {
  std::vector<uint8_t> b(len);
  for (size_t i = 0; i < len; ++i) b[i] = static_cast<uint8_t>((seq * 131 + i * 7) ^ (seq >> 8));
  return b;
}

bool Holds(const SharedBytes& copy, uint32_t seq, size_t len) {
  const auto want = Pattern(seq, len);
  return copy.view.size() == len && std::equal(want.begin(), want.end(), copy.view.begin());
}

TEST(DatagramSlabsTest, CopiesAreExactWhateverTheLength) {
  DatagramSlabs slabs(1024);
  // Lengths around the slab's room: an empty copy, ones that fill a slab exactly, ones that do
  // not fit what is left, and longer than a slab (an allocation of its own).
  const size_t lengths[] = {0, 2, 1000, 24, 1024, 1, 1023, 1025, 4096, 3, 512, 512, 513};
  std::vector<SharedBytes> held;
  for (uint32_t i = 0; i < std::size(lengths); ++i) {
    const auto in = Pattern(i, lengths[i]);
    held.push_back(slabs.Copy(in));
  }
  for (uint32_t i = 0; i < std::size(lengths); ++i) {
    EXPECT_TRUE(Holds(held[i], i, lengths[i])) << "copy " << i << " of " << lengths[i];
  }
}

// A randomized stream: copies are held for random spans and let go of in random order; every
// copy must keep its bytes until it is let go of, while slabs are reused around it.
TEST(DatagramSlabsTest, HeldCopiesSurviveReuseOfTheirNeighbours) {
  DatagramSlabs slabs(4096, 8);
  std::mt19937 rng(12345);
  struct Held {
    SharedBytes copy;
    uint32_t seq;
    size_t len;
  };
  std::vector<Held> held;
  for (uint32_t seq = 0; seq < 20000; ++seq) {
    const size_t len = 2 + rng() % 1500;
    held.push_back({slabs.Copy(Pattern(seq, len)), seq, len});
    // Mostly let go of the oldest, sometimes of a random one; a few stay for long.
    while (held.size() > 40) {
      const size_t i = rng() % 4 == 0 ? rng() % held.size() : 0;
      ASSERT_TRUE(Holds(held[i].copy, held[i].seq, held[i].len)) << "datagram " << held[i].seq;
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }
  for (const auto& h : held) EXPECT_TRUE(Holds(h.copy, h.seq, h.len)) << "datagram " << h.seq;
  // 40 held datagrams of at most 1.5 KB need at most 40 slabs; reuse keeps it far below the
  // 20,000 copies made.
  EXPECT_LE(slabs.Slabs(), 48u);
}

TEST(DatagramSlabsTest, SteadyStreamReusesTheSameSlabsAndABacklogShrinksAfterwards) {
  DatagramSlabs slabs(16384, 16);
  const std::vector<uint8_t> dgram(1400, 0xab);  // 11 to a slab
  std::deque<SharedBytes> window;
  auto stream = [&](int n, size_t hold) {
    for (int i = 0; i < n; ++i) {
      window.push_back(slabs.Copy(dgram));
      while (window.size() > hold) window.pop_front();
    }
  };
  stream(10000, 110);  // about 10 slabs in use at a time
  const size_t steady = slabs.Slabs();
  EXPECT_LE(steady, 16u);
  stream(10000, 110);
  EXPECT_EQ(slabs.Slabs(), steady) << "a steady stream made new slabs";

  stream(5500, 5500);  // a backlog of 500 slabs
  EXPECT_GE(slabs.Slabs(), 500u);
  stream(20000, 110);  // passes; the extra slabs go back as the stream reuses slabs
  EXPECT_LE(slabs.Slabs(), 24u);
}

// Slabs are cut from 2 MiB blocks (larger slabs come from the heap): copies spread over several
// blocks keep their bytes after the store is gone, and whichever order they are let go of in, the
// blocks go with the last of them.
TEST(DatagramSlabsTest, CopiesOutliveTheStoreAcrossBlocks) {
  struct Case {
    size_t slab_size;
    size_t len;
    uint32_t copies;
  };
  for (const Case& c : {Case{16384, 16000, 400},   // one copy a slab, 128 slabs a block
                        Case{3 << 20, 100, 3}}) {  // slabs larger than a block
    std::vector<SharedBytes> held;
    {
      DatagramSlabs slabs(c.slab_size, 4);
      for (uint32_t seq = 0; seq < c.copies; ++seq) held.push_back(slabs.Copy(Pattern(seq, c.len)));
    }
    std::mt19937 random(7);
    std::vector<uint32_t> order(c.copies);
    std::iota(order.begin(), order.end(), 0u);
    std::shuffle(order.begin(), order.end(), random);
    for (uint32_t seq : order) {
      EXPECT_TRUE(Holds(held[seq], seq, c.len)) << c.slab_size << " " << seq;
      held[seq] = SharedBytes{};
    }
  }
}

// Copies let go of on another task, as the senders do, while the reader goes on copying.
TEST(DatagramSlabsTest, CopiesLetGoOfOnAnotherTask) {
  DatagramSlabs slabs(8192, 4);
  struct Item {
    SharedBytes copy;
    uint32_t seq;
    size_t len;
  };
  platform::Chan<Item> q(64);
  std::atomic<uint32_t> bad{0};
  std::thread consumer([&] {
    while (auto it = q.Receive()) {
      if (!Holds(it->copy, it->seq, it->len)) bad.fetch_add(1);
    }
  });
  for (uint32_t seq = 0; seq < 50000; ++seq) {
    const size_t len = 2 + (seq * 37) % 2000;
    q.Send(Item{slabs.Copy(Pattern(seq, len)), seq, len});
  }
  q.Close();
  consumer.join();
  EXPECT_EQ(bad.load(), 0u);
}

constexpr size_t kBlock = 2 << 20;
constexpr size_t kSlabsPerBlock = kBlock / 16384;

// The process's resident anonymous memory, from the kernel's own account.
size_t ResidentAnonBytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "RssAnon:") {
      size_t kib = 0;
      status >> kib;
      return kib << 10;
    }
    status.ignore(1 << 10, '\n');
  }
  ADD_FAILURE() << "no RssAnon in /proc/self/status";
  return 0;
}

// Waits, within a bound, for `done` to hold of the store's figures; the figures last seen.
template <typename Pred>
DatagramSlabs::Stats AwaitStats(const DatagramSlabs& slabs, Pred done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  DatagramSlabs::Stats st = slabs.GetStats();
  while (!done(st) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
    st = slabs.GetStats();
  }
  return st;
}

// Holds one copy of 16,000 bytes in each of `n` slabs.
std::vector<SharedBytes> FillSlabs(DatagramSlabs& slabs, size_t n) {
  std::vector<SharedBytes> held;
  for (uint32_t i = 0; i < n; ++i) held.push_back(slabs.Copy(Pattern(i, 16000)));
  return held;
}

// The reserve is resident before the first copy: the kernel counts its blocks in the process's
// memory at once, and copies that fit in it never have the copier map a block.
TEST(DatagramSlabsReserveTest, ResidentAtStartAndCopiesFitInIt) {
  const size_t before = ResidentAnonBytes();
  DatagramSlabs slabs(16384, 1024, 4);
  EXPECT_GE(ResidentAnonBytes() - before, 4 * kBlock);
  const DatagramSlabs::Stats st = slabs.GetStats();
  EXPECT_EQ(st.blocks, 4u);
  EXPECT_EQ(st.ready, 4u);
  auto held = FillSlabs(slabs, 4 * kSlabsPerBlock);
  EXPECT_EQ(slabs.GetStats().blocks_mapped_by_copier, 0u);
  for (uint32_t i = 0; i < held.size(); ++i) ASSERT_TRUE(Holds(held[i], i, 16000)) << i;
}

// Once copies use the reserve up, the refill task makes it whole again while the copier does
// nothing; the store then ends at once, whatever the task is doing, and its copies live on.
TEST(DatagramSlabsReserveTest, RefilledOffTheCopierAfterADrain) {
  std::vector<SharedBytes> held;
  {
    DatagramSlabs slabs(16384, 1024, 2);
    held = FillSlabs(slabs, 2 * kSlabsPerBlock);
    const auto st = AwaitStats(slabs, [](const auto& s) { return s.ready == 2; });
    EXPECT_EQ(st.ready, 2u);
    EXPECT_EQ(st.blocks, 4u);
    EXPECT_EQ(st.blocks_refilled, 2u);
    EXPECT_EQ(st.blocks_mapped_by_copier, 0u);
    // Drained again, and gone while the refill is under way.
    auto more = FillSlabs(slabs, 2 * kSlabsPerBlock);
    held.insert(held.end(), more.begin(), more.end());
  }
  for (uint32_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(Holds(held[i], i % (2 * kSlabsPerBlock), 16000)) << i;
  }
}

// A backlog far beyond the reserve passes: the blocks it emptied are kept up to the reserve,
// ready for the next one however long the quiet after it, and unmapped beyond it.
TEST(DatagramSlabsReserveTest, KeptThroughQuietSpellsAndNoMore) {
  DatagramSlabs slabs(16384, 1, 2);
  {
    auto backlog = FillSlabs(slabs, 6 * kSlabsPerBlock);
    EXPECT_GE(slabs.GetStats().blocks, 6u);
  }
  // A slow stream, each copy let go of before the next: the store gives back a slab for each one
  // it reuses.
  for (uint32_t i = 0; i < 4 * 6 * kSlabsPerBlock; ++i) slabs.Copy(Pattern(i, 16000));
  const auto st = AwaitStats(slabs, [](const auto& s) { return s.ready == 2; });
  EXPECT_EQ(st.ready, 2u);
  // The reserve, and the block or two that the slabs the stream still holds were cut from.
  EXPECT_LE(st.blocks, 4u);
}

// Without a reserve (or beyond it), the copier maps the blocks it needs itself, each counted.
TEST(DatagramSlabsReserveTest, BlocksTheCopierMapsAreCounted) {
  DatagramSlabs slabs(16384, 1024, 0);
  EXPECT_EQ(slabs.GetStats().blocks, 0u);
  auto held = FillSlabs(slabs, 2 * kSlabsPerBlock + 1);
  const auto st = slabs.GetStats();
  EXPECT_EQ(st.blocks, 3u);
  EXPECT_EQ(st.blocks_mapped_by_copier, 3u);
  EXPECT_EQ(st.blocks_refilled, 0u);
  for (uint32_t i = 0; i < held.size(); ++i) ASSERT_TRUE(Holds(held[i], i, 16000)) << i;
}

}  // namespace
}  // namespace zyproxy
