#include "pkg/zyproxy/datagram_slabs.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/hugepages/hugepages.h"

namespace zyproxy {
namespace {

// Filled slabs looked at for reuse before a new one is made. A slab still held is moved to the
// back, behind the others, so that one long-held datagram does not stop the reuse of the rest.
constexpr size_t kScan = 4;

constexpr size_t kBlockSize = platform::hugepages::kHugeChunk;

// Room for a slab's shared state (its reference counts and the slab) as std::allocate_shared lays
// it out.
constexpr size_t kSlabNodeSize = 128;

}  // namespace

// Slab-sized pieces of 2 MiB blocks. A piece given back is used again before the block's unused
// rest, the earliest block first, and blocks partly cut before the ready ones, so that later
// blocks empty out and the reserve is cut into last. A block with no piece in use goes back into
// the reserve while that is short, and is unmapped otherwise. Safe for concurrent use: the last
// holder of a slab may let go of it on any task. Slabs larger than a block, and all slabs when no
// block can be mapped, come from the heap.
//
// The lock is held only to pick or hand back a piece or a block: blocks are mapped, faulted in
// and unmapped outside it, so that the copier never waits on the kernel's work for another task.
class DatagramSlabs::Blocks {
 public:
  Blocks(size_t slab_size, size_t reserve)
      : slabSize_(slab_size),
        perBlock_(slab_size <= kBlockSize ? kBlockSize / slab_size : 0),
        reserve_(perBlock_ > 0 ? reserve : 0) {
    // Room for the reserve and a backlog several times as large, so that handing a block over
    // rarely grows the list under the lock.
    blocks_.reserve(std::max<size_t>(64, 4 * reserve_));
    // The slabs' shared state (a reference count and the slab) for every slab the reserve holds,
    // allocated and touched here.
    const size_t nodes = reserve_ * perBlock_;
    if (nodes > 0) {
      nodes_ = std::make_unique<std::byte[]>(nodes * kSlabNodeSize);
      std::memset(nodes_.get(), 0, nodes * kSlabNodeSize);
      nodesEnd_ = nodes_.get() + nodes * kSlabNodeSize;
      idleNodes_.reserve(nodes);
      for (size_t i = nodes; i > 0; --i)
        idleNodes_.push_back(nodes_.get() + (i - 1) * kSlabNodeSize);
    }
  }
  ~Blocks() {
    for (const Block& b : blocks_) ::munmap(b.base, kBlockSize);
  }

  // Makes the reserve whole on the calling task.
  void Fill() {
    while (Short()) {
      auto b = NewBlock();
      if (!b) return;
      Keep(std::move(*b), false);
    }
  }

  // Tops the reserve up whenever it is short, until `stop`. Waits a second after a block that
  // could not be made.
  void Refill(std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::unique_lock lock(mu_);
        if (!short_.wait(lock, stop, [this] { return ready_ < reserve_; })) return;
      }
      auto b = NewBlock();
      if (!b) {
        std::unique_lock lock(mu_);
        short_.wait_for(lock, stop, std::chrono::seconds(1), [] { return false; });
        continue;
      }
      Keep(std::move(*b), true);
    }
  }

  uint8_t* Take() {
    if (perBlock_ > 0) {
      {
        std::lock_guard lock(mu_);
        if (uint8_t* p = TakeLocked()) return p;
      }
      // The reserve ran out: map and fault a block here, the stall it is there to spare.
      if (auto b = NewBlock()) {
        std::lock_guard lock(mu_);
        ++mappedByCopier_;
        blocks_.push_back(std::move(*b));
        return Carve(blocks_.back());
      }
    }
    return new uint8_t[slabSize_];
  }

  void Give(uint8_t* p) {
    uint8_t* unmap = nullptr;
    {
      std::lock_guard lock(mu_);
      for (auto b = blocks_.begin(); b != blocks_.end(); ++b) {
        if (p < b->base || p >= b->base + kBlockSize) continue;
        if (--b->live > 0) {
          b->free.push_back(p);  // never grows: room for every piece was made with the block
        } else if (ready_ < reserve_) {
          // Resident already: ready to be cut again from the start.
          b->carved = 0;
          b->free.clear();
          ++ready_;
        } else {
          unmap = b->base;
          blocks_.erase(b);
        }
        p = nullptr;
        break;
      }
    }
    if (unmap != nullptr) ::munmap(unmap, kBlockSize);
    delete[] p;
  }

  // Storage for a slab's shared state: from those made with the reserve while there are, from the
  // heap otherwise.
  void* TakeNode(size_t bytes) {
    if (bytes <= kSlabNodeSize) {
      std::lock_guard lock(nodesMu_);
      if (!idleNodes_.empty()) {
        void* n = idleNodes_.back();
        idleNodes_.pop_back();
        return n;
      }
    }
    return ::operator new(bytes);
  }
  void GiveNode(void* n) {
    auto* b = static_cast<std::byte*>(n);
    if (b >= nodes_.get() && b < nodesEnd_) {
      std::lock_guard lock(nodesMu_);
      idleNodes_.push_back(n);  // never grows: room for every node was made with them
      return;
    }
    ::operator delete(n);
  }

  Stats GetStats() const {
    std::lock_guard lock(mu_);
    return {blocks_.size(), ready_, refilled_, mappedByCopier_};
  }

  bool Reserves() const { return reserve_ > 0; }

 private:
  struct Block {
    uint8_t* base;
    size_t carved = 0;  // bytes from the start cut into slabs so far
    size_t live = 0;    // slabs of the block in use
    std::vector<uint8_t*> free{};
  };

  // A mapped, resident block with room for its free list; none when the kernel has no memory.
  std::optional<Block> NewBlock() const {
    auto* base = static_cast<uint8_t*>(platform::hugepages::MapHugeChunk());
    if (base == nullptr) return std::nullopt;
    if (!platform::hugepages::Prefault(base, kBlockSize)) {
      ::munmap(base, kBlockSize);
      return std::nullopt;
    }
    Block b{base};
    b.free.reserve(perBlock_);
    return b;
  }

  bool Short() const {
    std::lock_guard lock(mu_);
    return ready_ < reserve_;
  }

  // Adds `b` to the reserve, or unmaps it when the reserve has been made whole meanwhile.
  void Keep(Block b, bool refilled) {
    {
      std::lock_guard lock(mu_);
      if (ready_ < reserve_) {
        blocks_.push_back(std::move(b));
        ++ready_;
        if (refilled) ++refilled_;
        return;
      }
    }
    ::munmap(b.base, kBlockSize);
  }

  uint8_t* TakeLocked() {
    for (Block& b : blocks_) {
      if (!b.free.empty()) {
        uint8_t* p = b.free.back();
        b.free.pop_back();
        ++b.live;
        return p;
      }
    }
    for (Block& b : blocks_) {
      if (b.carved > 0 && kBlockSize - b.carved >= slabSize_) return Carve(b);
    }
    for (Block& b : blocks_) {
      if (b.carved == 0) {
        --ready_;
        short_.notify_one();
        return Carve(b);
      }
    }
    return nullptr;
  }

  uint8_t* Carve(Block& b) {
    uint8_t* p = b.base + b.carved;
    b.carved += slabSize_;
    ++b.live;
    return p;
  }

  const size_t slabSize_;
  const size_t perBlock_;  // slabs cut from a block; 0: slabs come from the heap
  const size_t reserve_;
  mutable std::mutex mu_;
  std::condition_variable_any short_;  // the reserve fell short
  std::vector<Block> blocks_;
  size_t ready_ = 0;  // blocks with nothing cut from them
  uint64_t refilled_ = 0, mappedByCopier_ = 0;
  std::mutex nodesMu_;
  std::unique_ptr<std::byte[]> nodes_;
  std::byte* nodesEnd_ = nullptr;
  std::vector<void*> idleNodes_;
};

// Allocates the slabs' shared state from the blocks' nodes; each copy keeps the blocks alive, so
// that the last slab's state is given back to blocks that still exist.
template <typename T>
class DatagramSlabs::SlabAllocator {
 public:
  using value_type = T;
  explicit SlabAllocator(std::shared_ptr<Blocks> blocks) : blocks(std::move(blocks)) {}
  template <typename U>
  SlabAllocator(const SlabAllocator<U>& other) : blocks(other.blocks) {}  // NOLINT: rebinding
  T* allocate(size_t n) {
    static_assert(sizeof(T) <= kSlabNodeSize, "a slab's shared state outgrew its node");
    return static_cast<T*>(blocks->TakeNode(n * sizeof(T)));
  }
  void deallocate(T* p, size_t) { blocks->GiveNode(p); }
  template <typename U>
  bool operator==(const SlabAllocator<U>& other) const {
    return blocks == other.blocks;
  }

  std::shared_ptr<Blocks> blocks;
};

DatagramSlabs::Slab::Slab(std::shared_ptr<Blocks> from)
    : blocks(std::move(from)), bytes(blocks->Take()) {}

DatagramSlabs::Slab::~Slab() { blocks->Give(bytes); }

DatagramSlabs::DatagramSlabs(size_t slab_size, size_t keep_slabs, size_t reserve_blocks)
    : slabSize_(std::max<size_t>(slab_size, 1)),
      keepSlabs_(std::max<size_t>(keep_slabs, 1)),
      blocks_(std::make_shared<Blocks>(slabSize_, reserve_blocks)) {
  if (!blocks_->Reserves()) return;
  // The ring has room for every slab of the reserve: it grows only past it.
  ring_.resize(std::min(keepSlabs_, reserve_blocks * (kBlockSize / slabSize_)));
  blocks_->Fill();
  refill_ = std::jthread([blocks = blocks_.get()](std::stop_token stop) { blocks->Refill(stop); });
}

DatagramSlabs::~DatagramSlabs() {
  refill_.request_stop();
  if (refill_.joinable()) refill_.join();
}

DatagramSlabs::Stats DatagramSlabs::GetStats() const { return blocks_->GetStats(); }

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
  current_ = std::allocate_shared<Slab>(SlabAllocator<Slab>(blocks_), blocks_);
}

bool DatagramSlabs::GiveBack() {
  if (count_ == 0) return false;
  std::vector<std::shared_ptr<Slab>> held, free;
  held.reserve(count_);
  free.reserve(count_);
  while (count_ > 0) {
    std::shared_ptr<Slab> slab = PopFront();
    (Free(slab) ? free : held).push_back(std::move(slab));
  }
  // The slabs in use and the current one are counted among those kept, as Copy counts them.
  const size_t busy = held.size() + (current_ ? 1 : 0);
  const size_t room = keepSlabs_ > busy ? keepSlabs_ - busy : 0;
  // A block is unmapped only once none of its slabs is kept or in use, and a block kept serves
  // the next stream as well from its unused room as from its free slabs. So the blocks kept are
  // those that slabs in use keep anyway, then those with the most free slabs, until they have
  // room for the slabs kept; the free slabs of the others go, the kept ones in that order.
  const size_t per_block = std::max<size_t>(kBlockSize / slabSize_, 1);
  auto block_of = [](const Slab& slab) {
    return reinterpret_cast<uintptr_t>(slab.bytes) & ~(uintptr_t{kBlockSize} - 1);
  };
  struct Block {
    uintptr_t base;
    bool pinned = false;
    size_t free = 0;
  };
  std::vector<Block> blocks;
  auto find = [&](uintptr_t base) {
    auto at = std::lower_bound(blocks.begin(), blocks.end(), base,
                               [](const Block& b, uintptr_t x) { return b.base < x; });
    return at != blocks.end() && at->base == base ? at : blocks.end();
  };
  for (const auto& slab : free) blocks.push_back({block_of(*slab)});
  for (const auto& slab : held) blocks.push_back({block_of(*slab)});
  if (current_) blocks.push_back({block_of(*current_)});
  std::sort(blocks.begin(), blocks.end(),
            [](const Block& a, const Block& b) { return a.base < b.base; });
  blocks.erase(std::unique(blocks.begin(), blocks.end(),
                           [](const Block& a, const Block& b) { return a.base == b.base; }),
               blocks.end());
  for (const auto& slab : free) ++find(block_of(*slab))->free;
  for (const auto& slab : held) find(block_of(*slab))->pinned = true;
  if (current_) find(block_of(*current_))->pinned = true;
  std::vector<Block> order = blocks;
  std::sort(order.begin(), order.end(), [](const Block& a, const Block& b) {
    return std::tuple(!a.pinned, -static_cast<ptrdiff_t>(a.free), a.base) <
           std::tuple(!b.pinned, -static_cast<ptrdiff_t>(b.free), b.base);
  });
  // Each block's rank in `order`, or none for those whose free slabs go.
  constexpr size_t kGoes = ~size_t{0};
  std::vector<size_t> rank(blocks.size(), kGoes);
  size_t capacity = 0;
  for (size_t i = 0; i < order.size(); ++i) {
    if (!order[i].pinned && capacity >= keepSlabs_) break;
    capacity += per_block;
    rank[static_cast<size_t>(find(order[i].base) - blocks.begin())] = i;
  }
  auto rank_of = [&](const Slab& slab) {
    return rank[static_cast<size_t>(find(block_of(slab)) - blocks.begin())];
  };
  std::stable_sort(free.begin(), free.end(),
                   [&](const auto& a, const auto& b) { return rank_of(*a) < rank_of(*b); });
  size_t kept = 0;
  while (kept < free.size() && kept < room && rank_of(*free[kept]) != kGoes) ++kept;
  // The others go now, each block with its last slab (into the reserve while that is short).
  free.resize(kept);
  // The free ones first, the next to be used again.
  for (auto& slab : free) PushBack(std::move(slab));
  for (auto& slab : held) PushBack(std::move(slab));
  return !held.empty();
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
