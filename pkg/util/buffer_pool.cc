/*
 * Keeps a queue stocked with zeroed byte buffers from a background thread. BufferPool allocates
 * each one anew; SharedBufferPool hands out shared pointers whose deleter puts the buffer into
 * Returned, where its filler looks before allocating. Both fillers end on the caller's token or on
 * destruction and close the queue as they leave.
 */
#include "pkg/util/buffer_pool.h"

#include <algorithm>
#include <mutex>
#include <stop_token>

namespace util {

BufferPool::BufferPool(std::stop_token stop, size_t n, size_t size) : queue_(n) {
  filler_ = std::jthread([this, stop, size](std::stop_token own) {
    // Ends on the caller's stop or on the pool's own (destruction).
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    while (!either.stop_requested()) {
      Buffer b(size);  // zero-filled
      if (!queue_.Send(std::move(b), either.get_token())) break;
    }
    queue_.Close();
  });
}

BufferPool::~BufferPool() {
  // The filler uses queue_, so it must have ended before the members are destroyed.
  filler_.request_stop();
  filler_.join();
}

// Buffers let go of by their last holder, waiting to be handed out again. It outlives the pool
// while buffers are held; once the pool is gone a returning buffer is freed.
struct SharedBufferPool::Returned {
  std::mutex mu;
  std::vector<std::unique_ptr<Buffer>> buffers;
  size_t keep = 0;
  bool closed = false;

  void Put(Buffer* b) {
    // Taken over before the lock, so a buffer that is not kept is freed after the mutex is
    // released.
    std::unique_ptr<Buffer> owned(b);
    std::lock_guard lock(mu);
    if (!closed && buffers.size() < keep) buffers.push_back(std::move(owned));
  }

  std::unique_ptr<Buffer> Take() {
    std::lock_guard lock(mu);
    if (buffers.empty()) return nullptr;
    auto b = std::move(buffers.back());
    buffers.pop_back();
    return b;
  }

  void Close() {
    // Declared before the lock for the same reason: the buffers are freed once it is released.
    std::vector<std::unique_ptr<Buffer>> freed;
    std::lock_guard lock(mu);
    closed = true;
    freed.swap(buffers);
  }
};

SharedBufferPool::SharedBufferPool(std::stop_token stop, size_t n, size_t size)
    : returned_(std::make_shared<Returned>()), queue_(n) {
  returned_->keep = n;
  filler_ = std::jthread([this, stop, size](std::stop_token own) {
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    while (!either.stop_requested()) {
      std::unique_ptr<Buffer> b = returned_->Take();
      if (b) {
        // A returned buffer still holds its last user's bytes.
        std::fill(b->begin(), b->end(), uint8_t{0});
      } else {
        b = std::make_unique<Buffer>(size);  // zero-filled
      }
      // The deleter owns a share of Returned and does not touch the pool, so a holder may let go
      // after the pool is destroyed.
      std::shared_ptr<Buffer> shared(b.release(),
                                     [back = returned_](Buffer* p) { back->Put(p); });
      if (!queue_.Send(std::move(shared), either.get_token())) break;
    }
    queue_.Close();
  });
}

SharedBufferPool::~SharedBufferPool() {
  filler_.request_stop();
  filler_.join();
  returned_->Close();
}

std::unique_ptr<BufferPool> PreallocateBufferChannel(std::stop_token stop, size_t n, size_t size) {
  return std::make_unique<BufferPool>(std::move(stop), n, size);
}

}  // namespace util
