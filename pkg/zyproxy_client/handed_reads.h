// Room for the reads that the listener's task hands to decode tasks while its socket is backed up.
//
// A burst can outrun every decode task by thousands of datagrams, and a socket with the receive
// buffer a host grants by default holds only some 90 of them (under a millisecond of a burst). So
// the reading task must not wait while a burst lasts, for the decode tasks nor for the kernel: it
// copies each read into a chunk of this store, hands on the chunks it fills and goes back to the
// socket. The chunks are cut from one mapping made at start. A resident store has every page of
// it (and of its datagram lists) faulted in before the first read, so that no copy ever waits for
// the kernel to provide memory; it costs its size for as long as the client runs. Free chunks are
// used again last given back first, so that a stream the decode tasks keep up with cycles through
// a few warm ones.
//
// The reading task fills chunks (Add); decode tasks take them (Next) and give them back (Done). A
// chunk goes on once full, or as it is, to a decode task that has nothing else to do: while the
// decode tasks are busy a burst's reads gather in full chunks, however short each read, and
// nothing waits in a chunk while a decode task is idle. The full chunks are taken in the order
// filled, the one being filled last. Only when every chunk is taken up does Add wait, for the
// first one given back. Every call holds the store's lock only briefly (Add for one datagram's
// copy).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "pkg/zyproxy_client/decoders.h"
#include "platform/result/result.h"

namespace zyproxy_client {

class HandedReads {
 public:
  struct Chunk {
    std::span<uint8_t> room;
    size_t used = 0;                    // bytes of `room` holding datagrams
    std::vector<InlineDatagram> items;  // views into `room`, in arrival order
  };

  // `chunks` chunks of `chunk_bytes` bytes (a multiple of the page size), each holding at most
  // `chunk_items` datagrams; `resident`: every page is made resident before this returns, as far
  // as the kernel can provide them (else the store is not Resident()). Fails only where the
  // mapping cannot be made.
  static platform::Result<std::unique_ptr<HandedReads>> New(size_t chunks, size_t chunk_bytes,
                                                            size_t chunk_items, bool resident);
  ~HandedReads();
  HandedReads(const HandedReads&) = delete;
  HandedReads& operator=(const HandedReads&) = delete;

  // Copies `datagram` (at most a chunk's size) with its multiplier into the chunk being filled,
  // handing that chunk on first when it has no room left. From one task at a time.
  void Add(std::span<const uint8_t> datagram, double sample_rate);

  // The oldest full chunk, else the one being filled if it holds anything, waiting for either;
  // null once closed and drained. Decode tasks.
  Chunk* Next();
  // Gives back a chunk taken with Next, once its datagrams are decoded.
  void Done(Chunk* chunk);
  // Ends the decode tasks' Next once every chunk that holds datagrams is taken. After the last
  // Add.
  void Close();

  // Datagrams added and not yet decoded.
  int64_t Undecoded() const;
  bool Resident() const { return resident_; }
  // Bytes of memory the store was made with.
  size_t Bytes() const { return bytes_; }
  size_t ChunkBytes() const { return chunk_bytes_; }

 private:
  HandedReads(void* memory, size_t bytes, size_t chunks, size_t chunk_bytes, size_t chunk_items,
              bool resident);

  void* const memory_;
  const size_t bytes_;
  const size_t chunk_bytes_;
  const size_t chunk_items_;
  const bool resident_;
  std::vector<Chunk> chunks_;
  mutable std::mutex mu_;
  std::condition_variable work_cv_;  // a chunk is full or started, or the store is closed
  std::condition_variable free_cv_;  // a chunk was given back
  // Guarded by mu_: the free chunks (a stack), the full ones in the order filled (a circular queue
  // of `full_count_` from `full_head_`), the one being filled, and the decode tasks waiting.
  std::vector<Chunk*> free_;
  std::vector<Chunk*> full_;
  size_t full_head_ = 0;
  size_t full_count_ = 0;
  Chunk* current_ = nullptr;
  int idle_ = 0;
  bool adder_waiting_ = false;
  bool closed_ = false;
  int64_t undecoded_ = 0;
};

}  // namespace zyproxy_client
