#include "pkg/zyproxy_client/handed_reads.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace zyproxy_client {
namespace {

constexpr size_t kChunkBytes = 4096;

std::vector<uint8_t> Datagram(size_t len, uint8_t fill) { return std::vector<uint8_t>(len, fill); }

std::unique_ptr<HandedReads> Store(size_t chunks, size_t items, bool resident = false) {
  auto s = HandedReads::New(chunks, kChunkBytes, items, resident);
  EXPECT_TRUE(s) << s.error().What();
  return s ? std::move(*s) : nullptr;
}

// What a chunk holds: each datagram's first byte and length, and its multiplier.
struct Held {
  uint8_t first;
  size_t len;
  double rate;
  bool operator==(const Held&) const = default;
};
std::vector<Held> Contents(const HandedReads::Chunk& c) {
  std::vector<Held> out;
  for (const InlineDatagram& d : c.items) {
    // Every byte as written, inside the chunk's own room.
    EXPECT_GE(d.data.data(), c.room.data());
    EXPECT_LE(d.data.data() + d.data.size(), c.room.data() + c.used);
    for (uint8_t b : d.data) EXPECT_EQ(b, d.data[0]);
    out.push_back({d.data[0], d.data.size(), d.sampleRate});
  }
  return out;
}

// Datagrams added while no decode task looks fill each chunk up to its bytes or its count of
// datagrams, whichever comes first; the full chunks come out in the order filled, then the one
// being filled as it is, each datagram whole and with its multiplier, and nothing after the close.
TEST(HandedReadsTest, ChunksFillToTheirBytesOrCountAndComeOutInOrder) {
  struct Case {
    const char* name;
    size_t items;                      // datagrams a chunk holds at most
    std::vector<size_t> lens;          // the datagrams added, in order
    std::vector<size_t> chunk_counts;  // datagrams in each chunk taken, in order
  };
  const Case cases[] = {
      {"bytes first", 8, {1500, 1500, 1500, 1500, 100}, {2, 3}},
      {"count first", 2, {10, 20, 30, 40, 50}, {2, 2, 1}},
      {"exactly full", 4, {1024, 1024, 1024, 1024, 1}, {4, 1}},
      {"largest alone", 8, {4096, 4096, 1}, {1, 1, 1}},
      {"one", 8, {64}, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = Store(8, c.items);
    ASSERT_TRUE(store);
    std::vector<Held> added;
    for (size_t i = 0; i < c.lens.size(); ++i) {
      const auto d = Datagram(c.lens[i], static_cast<uint8_t>(i + 1));
      const double rate = 1.0 + static_cast<double>(i);
      store->Add(d, rate);
      added.push_back({static_cast<uint8_t>(i + 1), c.lens[i], rate});
    }
    EXPECT_EQ(store->Undecoded(), static_cast<int64_t>(c.lens.size()));
    store->Close();
    std::vector<Held> taken;
    std::vector<size_t> counts;
    while (HandedReads::Chunk* chunk = store->Next()) {
      counts.push_back(chunk->items.size());
      for (const Held& h : Contents(*chunk)) taken.push_back(h);
      store->Done(chunk);
    }
    EXPECT_EQ(counts, c.chunk_counts);
    EXPECT_EQ(taken, added);
    EXPECT_EQ(store->Undecoded(), 0);
  }
}

// A decode task with nothing to do takes a chunk as soon as it holds a datagram; one that is busy
// leaves the reads to gather, so that short reads do not use up the chunks one each. Once every
// chunk is taken up the adder waits, and goes on as soon as one is given back.
TEST(HandedReadsTest, IdleTasksTakeWhatThereIsBusyOnesLetChunksFill) {
  auto store = Store(2, 4);
  ASSERT_TRUE(store);
  std::atomic<HandedReads::Chunk*> first{nullptr};
  std::thread idle([&] { first = store->Next(); });
  // Most likely waiting by then; if not, it finds the datagram when it looks.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  store->Add(Datagram(10, 1), 1.0);
  idle.join();
  ASSERT_NE(first.load(), nullptr);
  EXPECT_EQ(first.load()->items.size(), 1u);

  // The one decode task is busy with the first chunk: the next adds gather in the second until it
  // is full, then the adder needs the first one back.
  for (uint8_t i = 2; i <= 5; ++i) store->Add(Datagram(10, i), 1.0);
  std::atomic<bool> added{false};
  std::thread adder([&] {
    store->Add(Datagram(10, 6), 1.0);
    added = true;
  });
  // The adder cannot finish while both chunks are taken up (the second is full and queued, the
  // first is with the decode task): give it time to reach its wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(added.load());
  store->Done(first.load());
  adder.join();
  EXPECT_TRUE(added.load());
  store->Close();
  std::vector<Held> rest;
  while (HandedReads::Chunk* chunk = store->Next()) {
    for (const Held& h : Contents(*chunk)) rest.push_back(h);
    store->Done(chunk);
  }
  ASSERT_EQ(rest.size(), 5u);
  for (size_t i = 0; i < rest.size(); ++i) EXPECT_EQ(rest[i].first, i + 2);
}

// Pages of [at, at + len) that the kernel reports resident.
size_t ResidentPages(const void* at, size_t len) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> in((len + page - 1) / page);
  EXPECT_EQ(::mincore(const_cast<void*>(at), len, in.data()), 0);
  size_t n = 0;
  for (unsigned char c : in) n += c & 1;
  return n;
}

// A resident store's chunks are resident before anything is written into them; another's are
// not, until a backlog first reaches them.
TEST(HandedReadsTest, AResidentStoreIsResidentBeforeItsFirstDatagram) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (const bool resident : {true, false}) {
    SCOPED_TRACE(resident ? "resident" : "faulted in as used");
    auto made = HandedReads::New(4, 4 * page, 4, resident);
    ASSERT_TRUE(made) << made.error().What();
    auto store = std::move(*made);
    EXPECT_EQ(store->Resident(), resident);
    store->Add(Datagram(1, 1), 1.0);
    store->Close();
    HandedReads::Chunk* chunk = store->Next();
    ASSERT_NE(chunk, nullptr);
    // The chunk's pages past the one its datagram went into.
    EXPECT_EQ(ResidentPages(chunk->room.data() + page, 3 * page), resident ? 3u : 0u);
    store->Done(chunk);
  }
}

TEST(HandedReadsTest, RefusesNoRoom) {
  EXPECT_FALSE(HandedReads::New(0, kChunkBytes, 4, false));
  EXPECT_FALSE(HandedReads::New(4, 0, 4, false));
  EXPECT_FALSE(HandedReads::New(4, kChunkBytes, 0, false));
}

}  // namespace
}  // namespace zyproxy_client
