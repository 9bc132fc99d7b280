// A queue of fresh, equally sized, zero-filled byte buffers kept full by a task of its own, so
// that a datagram reader never allocates on its read path. A buffer taken belongs to the taker
// for good; the pool never takes one back.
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
// on by reference without allocating an owner per datagram.
class SharedBufferPool {
 public:
  SharedBufferPool(std::stop_token stop, size_t n, size_t size);
  ~SharedBufferPool();
  SharedBufferPool(const SharedBufferPool&) = delete;
  SharedBufferPool& operator=(const SharedBufferPool&) = delete;

  platform::Chan<std::shared_ptr<Buffer>>& Queue() { return queue_; }

 private:
  platform::Chan<std::shared_ptr<Buffer>> queue_;
  std::jthread filler_;
};

// The listener's form: a pool of n buffers of `size` bytes (4096 × 4096 per UDP socket).
std::unique_ptr<BufferPool> PreallocateBufferChannel(std::stop_token stop, size_t n, size_t size);

}  // namespace util
