// A queue of equally sized, zero-filled byte buffers kept full by a task of its own, so that a
// datagram reader never allocates on its read path. A `BufferPool` buffer belongs to its taker for
// good; a `SharedBufferPool` buffer comes back to its pool when its last holder lets go of it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <thread>
#include <vector>

#include "platform/chan/chan.h"

namespace util {

using Buffer = std::vector<uint8_t>;

class BufferPool {
 public:
  // Holds up to n buffers of `size` bytes; the filler waits while the queue is full. When `stop`
  // is requested (or the pool is destroyed) the filler closes the queue and ends; the buffers
  // still queued can be taken, after them Take gives none.
  BufferPool(std::stop_token stop, size_t n, size_t size);
  ~BufferPool();
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  platform::Chan<Buffer>& Queue() { return queue_; }

 private:
  platform::Chan<Buffer> queue_;
  std::jthread filler_;
};

// The same with each buffer already held by a shared owner, so that a reader can hand the bytes
// on by reference. A buffer whose last holder lets go goes back to the pool (up to n are kept),
// and the filler hands it out again zero-filled: a steady stream reuses the same memory instead
// of making the allocator grow and trim its heap around every datagram.
class SharedBufferPool {
 public:
  SharedBufferPool(std::stop_token stop, size_t n, size_t size);
  ~SharedBufferPool();
  SharedBufferPool(const SharedBufferPool&) = delete;
  SharedBufferPool& operator=(const SharedBufferPool&) = delete;

  platform::Chan<std::shared_ptr<Buffer>>& Queue() { return queue_; }

 private:
  struct Returned;

  std::shared_ptr<Returned> returned_;  // shared with every buffer's deleter
  platform::Chan<std::shared_ptr<Buffer>> queue_;
  std::jthread filler_;
};

// The listener's form: a pool of n buffers of `size` bytes (4096 × 4096 per UDP socket).
std::unique_ptr<BufferPool> PreallocateBufferChannel(std::stop_token stop, size_t n, size_t size);

}  // namespace util
