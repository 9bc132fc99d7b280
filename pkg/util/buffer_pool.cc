#include "pkg/util/buffer_pool.h"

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
  filler_.request_stop();
  filler_.join();
}

SharedBufferPool::SharedBufferPool(std::stop_token stop, size_t n, size_t size) : queue_(n) {
  filler_ = std::jthread([this, stop, size](std::stop_token own) {
    std::stop_source either;
    std::stop_callback on_stop(stop, [&either] { either.request_stop(); });
    std::stop_callback on_own(own, [&either] { either.request_stop(); });
    while (!either.stop_requested()) {
      auto b = std::make_shared<Buffer>(size);  // zero-filled
      if (!queue_.Send(std::move(b), either.get_token())) break;
    }
    queue_.Close();
  });
}

SharedBufferPool::~SharedBufferPool() {
  filler_.request_stop();
  filler_.join();
}

std::unique_ptr<BufferPool> PreallocateBufferChannel(std::stop_token stop, size_t n, size_t size) {
  return std::make_unique<BufferPool>(std::move(stop), n, size);
}

}  // namespace util
