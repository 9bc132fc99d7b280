// Right-sized copies of received datagrams, packed one after another into fixed-size slabs that
// are used again once every copy in them has been let go of.
//
// Why: a datagram may be held for a whole sampling interval (or two) in its device's reservoir,
// so thousands are held at once. Holding each in the 4 KiB buffer it was read into costs about
// three times its size, and a stream that outgrows any fixed set of buffers makes the allocator
// grow and trim its heap around every datagram (page faults on fresh memory, zero-filling). Here
// a datagram costs its own length, and a steady stream cycles through the same warm slabs:
// after the slabs a stream's backlog needs exist, nothing is allocated.
//
// The slabs themselves are cut from blocks of 2 MiB that the kernel is asked to back with huge
// pages: a datagram is held for up to two sampling intervals, so a stream first fills megabytes
// of fresh slabs before any is used again, and with 4 KiB pages that is a page fault (tens of
// microseconds on a virtual machine) every three datagrams.
//
// A huge page's one fault still has the kernel clear 2 MiB, milliseconds in which a reader
// copying into it reads nothing and a burst overflows a small receive buffer. So the copier never
// writes into memory the kernel has yet to provide: the store keeps a reserve of blocks that are
// mapped and resident (prefaulted) before they are needed, made on the constructing task and
// topped up by a task of the store's own whenever a block is taken from it. Blocks whose slabs
// are all let go of go back into the reserve (so it is kept through quiet spells); beyond the
// reserve they are unmapped. Only when a flood outruns the reserve and its refill does the copier
// map and fault a block itself (counted: Stats::blocks_mapped_by_copier).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "pkg/proxy/flow/bytes.h"

namespace zyproxy {

class DatagramSlabs {
 public:
  // A slab holds several datagrams of a common size (about 1,400 bytes), and one of the largest
  // accepted (4,096 bytes). Kept small, so that one datagram held long (a reservoir that keeps
  // few of many) pins little memory.
  static constexpr size_t kDefaultSlabSize = 16384;
  // Free slabs are given back while more than this many exist (in use or free), as the stream
  // passes them and once it has gone quiet (GiveBack).
  static constexpr size_t kDefaultKeepSlabs = 1024;
  // Resident blocks of 2 MiB held ready, 16 MiB: some 11,000 datagrams of 1,464 bytes (the
  // largest NetFlow v5) in 16 KiB slabs, twice a burst of 5,000 beyond what a steady stream
  // holds. The refill makes a block in 0.1 ms, or up to 9 ms where the kernel must first find a
  // huge page, while a reader copying at 1.7 us a datagram fills one in 2.4 ms: the reserve, not
  // the refill, is what a burst is copied into.
  static constexpr size_t kDefaultReserveBlocks = 8;

  // Makes the reserve's blocks resident before it returns (about 2 ms a block) and starts the
  // task that keeps it topped up; `reserve_blocks` 0: no reserve and no task, every block is
  // mapped by the copier as it needs one.
  explicit DatagramSlabs(size_t slab_size = kDefaultSlabSize, size_t keep_slabs = kDefaultKeepSlabs,
                         size_t reserve_blocks = kDefaultReserveBlocks);
  // Ends the refill task (waiting at most for the block it is making); the blocks stay mapped
  // until the last copy cut from them is let go of.
  ~DatagramSlabs();
  DatagramSlabs(const DatagramSlabs&) = delete;
  DatagramSlabs& operator=(const DatagramSlabs&) = delete;

  // Copies `bytes` into the current slab; the result keeps its slab from being used again for as
  // long as it (or a copy of it) lives. Bytes longer than a slab get an allocation of their own.
  // Not safe for concurrent use; the copies it hands out may be held and let go of anywhere.
  proxy::flow::SharedBytes Copy(std::span<const uint8_t> bytes);

  // Gives back the free slabs that a steady stream does not need: of `keep_slabs` slabs (those in
  // use and the current one counted among them), those of as few blocks as hold room for them,
  // the blocks that slabs in use keep mapped anyway first. Each block whose slabs all go returns
  // to the reserve while that is short and is unmapped otherwise. Copy gives back one slab for
  // each one it reuses, so that a stream that goes on sheds what its backlog left, but a stream
  // that stops leaves its slabs, spread over as many blocks as its last seconds used: the copier
  // calls this once it has gone quiet. True while some slabs are in use (call again once they may
  // have been let go of). From the copier's task; no system call but to unmap what it empties.
  bool GiveBack();

  // Slabs in existence (in use or free).
  size_t Slabs() const { return count_ + (current_ ? 1 : 0); }
  size_t SlabSize() const { return slabSize_; }

  struct Stats {
    size_t blocks = 0;                     // blocks mapped, the reserve's included
    size_t ready = 0;                      // of those, resident with no slab cut from them
    uint64_t blocks_refilled = 0;          // blocks the refill task made
    uint64_t blocks_mapped_by_copier = 0;  // blocks Copy had to map itself: the reserve ran out
  };
  // Safe from any task.
  Stats GetStats() const;

 private:
  class Blocks;
  template <typename T>
  class SlabAllocator;
  struct Slab {
    explicit Slab(std::shared_ptr<Blocks> from);
    ~Slab();
    Slab(const Slab&) = delete;
    Slab& operator=(const Slab&) = delete;
    std::shared_ptr<Blocks> blocks;  // kept alive by every slab cut from them
    uint8_t* bytes;
  };
  // True when nothing but this store holds the slab.
  static bool Free(const std::shared_ptr<Slab>& slab);
  // Makes a free slab (an old one, or a new one) the current slab.
  void NextSlab();
  void PushBack(std::shared_ptr<Slab> slab);
  std::shared_ptr<Slab> PopFront();

  const size_t slabSize_;
  const size_t keepSlabs_;
  std::shared_ptr<Blocks> blocks_;
  // The slab being filled; copies handed out share its reference count.
  std::shared_ptr<Slab> current_;
  size_t used_ = 0;  // bytes of the current slab handed out
  // The filled slabs, oldest first (a circular queue of count_ slabs from head_), so that the
  // slab looked at for reuse is the one whose datagrams were most likely let go of already.
  std::vector<std::shared_ptr<Slab>> ring_;
  size_t head_ = 0;
  size_t count_ = 0;
  // Keeps the reserve topped up; ended (and joined) before the store's reference to the blocks
  // goes.
  std::jthread refill_;
};

}  // namespace zyproxy
