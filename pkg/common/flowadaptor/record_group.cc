#include "pkg/common/flowadaptor/record_group.h"

#include <kj/exception.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/hugepages/hugepages.h"

namespace common::flowadaptor {

namespace {

// Blocks of one size, carved from anonymous mappings, that are all zero whenever they are free.
//
// A Cap'n Proto message wants its first segment zeroed, and a group's arena is sized for the
// largest run of records it may take, so zeroing a fresh arena with memset would write every one
// of its pages although a typical group uses half of it or less. Pages of a new
// mapping are zero without being touched; and the message zeroes the words it used when it is
// destroyed, so a block comes back as zero as it left. Taking blocks in LIFO order reuses the
// pages already resident first. Blocks are never unmapped: like the heap, the store keeps what
// the busiest moment needed.
class ZeroedBlocks {
 public:
  explicit ZeroedBlocks(size_t block_bytes) : block_bytes_(block_bytes) {}

  // A block of block_bytes zero bytes, or nullptr when no mapping could be made.
  void* Take() {
    std::lock_guard lock(mu_);
    if (free_.empty() && !MapChunk()) return nullptr;
    void* block = free_.back();
    free_.pop_back();
    return block;
  }

  // Takes back a block that is all zero again.
  void Give(void* block) {
    std::lock_guard lock(mu_);
    free_.push_back(block);
  }

 private:
  // Maps a chunk of blocks at a time; only the address space is taken until used. Blocks that fit
  // one come from a huge-page chunk: the records of a dump interval fill megabytes of blocks
  // before any is used again, and with pages of 4 KiB a stream that warms up takes a page fault
  // every few records. The chunk is resident whole once touched, which the blocks it saves
  // faults for fill anyway.
  bool MapChunk() {
    using platform::hugepages::kHugeChunk;
    char* chunk = nullptr;
    size_t per_chunk = 1;
    if (block_bytes_ <= kHugeChunk) {
      chunk = static_cast<char*>(platform::hugepages::MapHugeChunk());
      per_chunk = kHugeChunk / block_bytes_;
    }
    if (chunk == nullptr) {
      void* m = mmap(nullptr, per_chunk * block_bytes_, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (m == MAP_FAILED) return false;
      chunk = static_cast<char*>(m);
    }
    // Pushed in reverse, so the first block of the chunk is the first taken.
    for (size_t i = per_chunk; i-- > 0;) free_.push_back(chunk + i * block_bytes_);
    return true;
  }

  const size_t block_bytes_;
  std::mutex mu_;
  std::vector<void*> free_;
};

// The store for blocks of `bytes`, one per size, for the life of the process; nullptr for sizes
// that are not whole pages, which the heap serves better.
ZeroedBlocks* BlocksOf(size_t bytes) {
  static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  if (bytes % page != 0) return nullptr;
  static std::mutex mu;
  static auto* stores = new std::map<size_t, ZeroedBlocks>();  // never destroyed
  std::lock_guard lock(mu);
  return &stores->try_emplace(bytes, bytes).first->second;
}

}  // namespace

RecordGroup::RecordGroup(size_t arena_words) {
  const size_t words = arena_words < 64 ? 64 : arena_words;
  const size_t bytes = words * sizeof(capnp::word);
  void* block = nullptr;
  if (ZeroedBlocks* store = BlocksOf(bytes)) block = store->Take();
  if (block != nullptr) {
    pooled_segment_ = true;
  } else {
    block = new capnp::word[words];
    std::memset(block, 0, bytes);
  }
  first_segment_ = kj::arrayPtr(static_cast<capnp::word*>(block), words);
  entries_.reserve(kBlockRecords);
  NewArena();
}

RecordGroup::~RecordGroup() {
  entries_.clear();
  block_ = {};
  // The message zeroes the part of the first segment it used, so the block goes back zeroed.
  arena_.reset();
  if (pooled_segment_) {
    BlocksOf(first_segment_.asBytes().size())->Give(first_segment_.begin());
  } else {
    delete[] first_segment_.begin();
  }
}

void RecordGroup::NewArena() {
  // The old message zeroes the part of the first segment it used as it goes.
  block_ = {};
  block_used_ = 0;
  arena_.reset();
  arena_.emplace(first_segment_);
  arena_dirty_ = false;
}

zyflow::BVF RecordGroup::Add() {
  if (block_used_ == block_.Len()) {
    block_ = zyflow::NewBVFList(*arena_, kBlockRecords);
    block_used_ = 0;
    arena_dirty_ = true;
  }
  zyflow::BVF record = block_.At(block_used_++);
  entries_.push_back({record, 1.0});
  return record;
}

zyflow::BVF RecordGroup::Add(const zyflow::BVF& record) {
  if (block_used_ == block_.Len()) {
    block_ = zyflow::NewBVFList(*arena_, kBlockRecords);
    block_used_ = 0;
    arena_dirty_ = true;
  }
  const int at = block_used_++;
  block_.Set(at, record);
  zyflow::BVF copy = block_.At(at);
  entries_.push_back({copy, 1.0});
  return copy;
}

void RecordGroup::Truncate(size_t n) {
  if (n < entries_.size()) entries_.resize(n);
}

void RecordGroup::SetSampleRate(double sample_rate, size_t from) {
  for (size_t i = from; i < entries_.size(); ++i) entries_[i].sample_rate = sample_rate;
}

void RecordGroup::Clear() {
  entries_.clear();
  if (arena_dirty_) NewArena();
}

}  // namespace common::flowadaptor
