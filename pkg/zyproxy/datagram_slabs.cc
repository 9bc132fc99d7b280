#include "pkg/zyproxy/datagram_slabs.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/hugepages/hugepages.h"

namespace zyproxy {
namespace {

// Filled slabs looked at for reuse before a new one is made. A slab still held is moved to the
// back, behind the others, so that one long-held datagram does not stop the reuse of the rest.
constexpr size_t kScan = 4;

constexpr size_t kBlockSize = platform::hugepages::kHugeChunk;

}  // namespace

// Slab-sized pieces of 2 MiB blocks. A piece given back is used again before the block's unused
// rest, the earliest block first, so that later blocks empty out; a block with no piece in use
// is unmapped. Safe for concurrent use: the last holder of a slab may let go of it on any task.
// Slabs larger than a block, and all slabs when no block can be mapped, come from the heap.
class DatagramSlabs::Blocks {
 public:
  explicit Blocks(size_t slab_size) : slabSize_(slab_size) {}
  ~Blocks() {
    for (const Block& b : blocks_) ::munmap(b.base, kBlockSize);
  }

  uint8_t* Take() {
    if (slabSize_ <= kBlockSize) {
      std::lock_guard lock(mu_);
      for (Block& b : blocks_) {
        if (!b.free.empty()) {
          uint8_t* p = b.free.back();
          b.free.pop_back();
          ++b.live;
          return p;
        }
      }
      for (Block& b : blocks_) {
        if (kBlockSize - b.carved >= slabSize_) return Carve(b);
      }
      if (auto* base = static_cast<uint8_t*>(platform::hugepages::MapHugeChunk())) {
        blocks_.push_back(Block{base});
        return Carve(blocks_.back());
      }
    }
    return new uint8_t[slabSize_];
  }

  void Give(uint8_t* p) {
    {
      std::lock_guard lock(mu_);
      for (auto b = blocks_.begin(); b != blocks_.end(); ++b) {
        if (p < b->base || p >= b->base + kBlockSize) continue;
        if (--b->live == 0) {
          ::munmap(b->base, kBlockSize);
          blocks_.erase(b);
        } else {
          b->free.push_back(p);
        }
        return;
      }
    }
    delete[] p;
  }

 private:
  struct Block {
    uint8_t* base;
    size_t carved = 0;  // bytes from the start cut into slabs so far
    size_t live = 0;    // slabs of the block in use
    std::vector<uint8_t*> free{};
  };

  uint8_t* Carve(Block& b) {
    uint8_t* p = b.base + b.carved;
    b.carved += slabSize_;
    ++b.live;
    return p;
  }

  const size_t slabSize_;
  std::mutex mu_;
  std::vector<Block> blocks_;
};

DatagramSlabs::Slab::Slab(std::shared_ptr<Blocks> from)
    : blocks(std::move(from)), bytes(blocks->Take()) {}

DatagramSlabs::Slab::~Slab() { blocks->Give(bytes); }

DatagramSlabs::DatagramSlabs(size_t slab_size, size_t keep_slabs)
    : slabSize_(std::max<size_t>(slab_size, 1)),
      keepSlabs_(std::max<size_t>(keep_slabs, 1)),
      blocks_(std::make_shared<Blocks>(slabSize_)) {}

bool DatagramSlabs::Free(const std::shared_ptr<Slab>& slab) {
  if (slab.use_count() != 1) return false;
  // The last other holder let go with a releasing decrement of the count just read; the fence
  // orders its reads of the slab's bytes before the writes of the slab's next use.
  std::atomic_thread_fence(std::memory_order_acquire);
  return true;
}

void DatagramSlabs::PushBack(std::shared_ptr<Slab> slab) {
  if (count_ == ring_.size()) {
    std::vector<std::shared_ptr<Slab>> grown(std::max<size_t>(8, ring_.size() * 2));
    for (size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  ring_[(head_ + count_) % ring_.size()] = std::move(slab);
  ++count_;
}

std::shared_ptr<DatagramSlabs::Slab> DatagramSlabs::PopFront() {
  std::shared_ptr<Slab> slab = std::move(ring_[head_]);
  head_ = (head_ + 1) % ring_.size();
  --count_;
  return slab;
}

void DatagramSlabs::NextSlab() {
  used_ = 0;
  if (current_) PushBack(std::move(current_));
  for (size_t tries = 0; tries < kScan && count_ > 0; ++tries) {
    std::shared_ptr<Slab> oldest = PopFront();
    if (!Free(oldest)) {
      PushBack(std::move(oldest));
      continue;
    }
    current_ = std::move(oldest);
    // A backlog that has passed leaves more free slabs than a steady stream needs: give one back
    // for each one reused until the count is down to what is kept.
    if (count_ + 1 > keepSlabs_ && count_ > 0 && Free(ring_[head_])) PopFront();
    return;
  }
  current_ = std::make_shared<Slab>(blocks_);
}

proxy::flow::SharedBytes DatagramSlabs::Copy(std::span<const uint8_t> bytes) {
  if (bytes.size() > slabSize_) {
    return proxy::flow::SharedBytes::From(std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  if (!current_ || slabSize_ - used_ < bytes.size()) NextSlab();
  uint8_t* at = current_->bytes + used_;
  if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
  used_ += bytes.size();
  // Shares the slab's reference count: the slab is free again once every copy is gone.
  std::shared_ptr<const void> owner(current_, at);
  return proxy::flow::SharedBytes{std::move(owner), std::span<const uint8_t>(at, bytes.size())};
}

}  // namespace zyproxy
