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

// A stream that stops leaves its backlog's slabs behind, however many more than are kept: the
// store gives them back only once asked to (the copier gone quiet), those let go of at once and
// those still held once they are, each block emptied beyond the reserve unmapped with its last
// slab. The slabs kept serve the next stream.
TEST(DatagramSlabsReserveTest, ABacklogLeftByAStreamThatStoppedIsGivenBackWhenAsked) {
  DatagramSlabs slabs(16384, 16, 2);
  std::vector<SharedBytes> held;
  {
    auto backlog = FillSlabs(slabs, 6 * kSlabsPerBlock);
    // The copies in the last 100 slabs, all of the sixth block, are held on.
    held.assign(backlog.end() - 100, backlog.end());
  }
  // Six blocks cut, the reserve made whole again beside them, and nothing given back unasked.
  const auto before = AwaitStats(slabs, [](const auto& s) { return s.ready == 2; });
  EXPECT_EQ(before.blocks, 8u);
  EXPECT_EQ(slabs.Slabs(), 6 * kSlabsPerBlock);
  // The free ones go, and the five blocks they filled with them; the 100 held stay, more than
  // are kept, and are worth asking about again.
  EXPECT_TRUE(slabs.GiveBack());
  EXPECT_EQ(slabs.Slabs(), 100u);
  EXPECT_EQ(slabs.GetStats().blocks, 3u);
  for (uint32_t i = 0; i < held.size(); ++i) {
    ASSERT_TRUE(Holds(held[i], static_cast<uint32_t>(6 * kSlabsPerBlock - 100 + i), 16000)) << i;
  }
  held.clear();
  // Once let go of, they go too, down to the 16 kept, the current one among them; their block
  // stays mapped for them.
  EXPECT_FALSE(slabs.GiveBack());
  EXPECT_EQ(slabs.Slabs(), 16u);
  auto st = slabs.GetStats();
  EXPECT_EQ(st.blocks, 3u);
  EXPECT_EQ(st.ready, 2u);
  // Nothing more to give back: asking again changes nothing.
  EXPECT_FALSE(slabs.GiveBack());
  EXPECT_EQ(slabs.Slabs(), 16u);
  // The next stream fills the slabs kept before it takes any other.
  auto next = FillSlabs(slabs, 15);
  EXPECT_EQ(slabs.Slabs(), 16u);
  st = slabs.GetStats();
  EXPECT_EQ(st.blocks, 3u);
  EXPECT_EQ(st.ready, 2u);
  for (uint32_t i = 0; i < next.size(); ++i) ASSERT_TRUE(Holds(next[i], i, 16000)) << i;
}

// The slabs kept when a stream's slabs are given back are those of as few blocks as hold room for
// the slabs kept, whatever order the stream went through them in: first the blocks that slabs in
// use (or the current one) keep mapped anyway, then those with the most free slabs; the others'
// blocks are unmapped beyond the reserve of 2. Streams of copies of several sizes, some of them
// held across a first give-back and let go of before a second.
TEST(DatagramSlabsReserveTest, TheSlabsKeptLeaveTheFewestBlocksMapped) {
  struct Case {
    const char* what;
    size_t len;                        // of each copy
    uint32_t copies;                   // in the backlog, in order
    size_t keep;                       // slabs kept
    bool (*held)(uint32_t copy);       // held across the first give-back
    size_t blocks_before;              // cut, and the reserve's, before it
    bool again;                        // what the first give-back answers
    size_t slabs_held, blocks_held;    // after it
    size_t slabs_after, blocks_after;  // after the second
  } cases[] = {
      // 640 slabs of 5 blocks: 15 free ones of the current one's block are kept.
      {"four to a slab", 4000, 4 * 5 * kSlabsPerBlock, 16, [](uint32_t) { return false; }, 7, false,
       16, 3, 16, 3},
      // 768 slabs of 6 blocks: the current one's block whole, and 72 of one other.
      {"eleven to a slab", 1464, 11 * 6 * kSlabsPerBlock, 200, [](uint32_t) { return false; }, 8,
       false, 200, 4, 200, 4},
      // 256 slabs of 2 blocks, all of them kept.
      {"within those kept", 16000, 2 * kSlabsPerBlock, 1024, [](uint32_t) { return false; }, 4,
       false, 256, 4, 256, 4},
      // The last 600 held: more than are kept, so none of the 40 free ones is; the first block,
      // their own, stays for the 88 held in it. Then 63 of the current one's block.
      {"most held", 16000, 5 * kSlabsPerBlock, 64, [](uint32_t i) { return i >= 40; }, 7, true, 600,
       7, 64, 3},
      // 10 of the second block held: its free ones and those of the current one's block are kept
      // before those of any other block, 189 in all.
      {"a few held elsewhere", 16000, 5 * kSlabsPerBlock, 200,
       [](uint32_t i) { return i >= 128 && i < 138; }, 7, true, 200, 4, 200, 4},
      // The last 32 of each of 4 blocks held: 32 free ones of a block are kept beside them. Once
      // let go of, the 160 slabs left are spread over 4 blocks; 2 hold room for them, the current
      // one's and that with the 64.
      {"spread thin", 16000, 4 * kSlabsPerBlock, 160, [](uint32_t i) { return i % 128 >= 96; }, 6,
       true, 160, 6, 96, 4},
      // 20, 60, 40 and 30 of 4 blocks held, the current one among the last: more than are kept,
      // so the free ones go. Once let go of, the current one's block and that with 60 hold room
      // for the 140.
      {"held unevenly", 16000, 4 * kSlabsPerBlock, 140,
       [](uint32_t i) {
         constexpr uint32_t kFirst[] = {20, 60, 40};  // of the first three blocks' slabs
         return i / 128 < 3 ? i % 128 < kFirst[i / 128] : i % 128 >= 98;
       },
       6, true, 150, 6, 90, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DatagramSlabs slabs(16384, c.keep, 2);
    std::vector<std::pair<uint32_t, SharedBytes>> held;
    {
      std::vector<SharedBytes> backlog;
      for (uint32_t i = 0; i < c.copies; ++i) backlog.push_back(slabs.Copy(Pattern(i, c.len)));
      for (uint32_t i = 0; i < c.copies; ++i) {
        if (c.held(i)) held.emplace_back(i, std::move(backlog[i]));
      }
    }
    const auto before = AwaitStats(slabs, [](const auto& s) { return s.ready == 2; });
    EXPECT_EQ(before.blocks, c.blocks_before);
    EXPECT_EQ(slabs.GiveBack(), c.again);
    EXPECT_EQ(slabs.Slabs(), c.slabs_held);
    EXPECT_EQ(slabs.GetStats().blocks, c.blocks_held);
    for (const auto& [i, copy] : held) ASSERT_TRUE(Holds(copy, i, c.len)) << i;
    held.clear();
    EXPECT_FALSE(slabs.GiveBack());
    EXPECT_EQ(slabs.Slabs(), c.slabs_after);
    const auto st = slabs.GetStats();
    EXPECT_EQ(st.blocks, c.blocks_after);
    EXPECT_EQ(st.ready, 2u);
  }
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
