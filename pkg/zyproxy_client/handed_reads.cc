/*
 * Moves datagrams from one adding task to several decode tasks through a fixed set of chunks, all
 * guarded by one mutex. A chunk cycles from the free stack to the one being filled, then through
 * the ring of full chunks or straight to a decode task, and back to the stack. It sits in one of
 * these places at a time, so its holder reads it without the lock.
 */
#include "pkg/zyproxy_client/handed_reads.h"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/hugepages/hugepages.h"

namespace zyproxy_client {

platform::Result<std::unique_ptr<HandedReads>> HandedReads::New(size_t chunks, size_t chunk_bytes,
                                                                size_t chunk_items, bool resident) {
  if (chunks == 0 || chunk_bytes == 0 || chunk_items == 0) {
    return platform::Fail("handed reads: no room asked for");
  }
  const size_t bytes = chunks * chunk_bytes;
  void* m = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    return platform::Fail("handed reads: mapping " + std::to_string(bytes) +
                          " bytes: " + std::strerror(errno));
  }
  // Where the kernel cannot provide it all now (a memory limit), the store serves as one faulted
  // in as used: Resident() tells.
  if (resident && !platform::hugepages::Prefault(m, bytes)) resident = false;
  return std::unique_ptr<HandedReads>(
      new HandedReads(m, bytes, chunks, chunk_bytes, chunk_items, resident));
}

HandedReads::HandedReads(void* memory, size_t bytes, size_t chunks, size_t chunk_bytes,
                         size_t chunk_items, bool resident)
    : memory_(memory),
      bytes_(bytes),
      chunk_bytes_(chunk_bytes),
      chunk_items_(chunk_items),
      resident_(resident),
      chunks_(chunks),
      full_(chunks) {
  // Room for every chunk, so giving one back never allocates under the lock. Pointers into chunks_
  // stay valid because it is never resized.
  free_.reserve(chunks);
  auto* at = static_cast<uint8_t*>(memory_);
  for (Chunk& c : chunks_) {
    c.room = {at, chunk_bytes_};
    at += chunk_bytes_;
    if (resident_) {
      // Written once, so that the list's pages are resident too.
      c.items.resize(chunk_items_);
      c.items.clear();
    } else {
      c.items.reserve(chunk_items_);
    }
    free_.push_back(&c);
  }
}

// Every span handed out points into this mapping, so the tasks must be finished with their chunks
// by now.
HandedReads::~HandedReads() { ::munmap(memory_, bytes_); }

void HandedReads::Add(std::span<const uint8_t> datagram, double sample_rate) {
  if (datagram.size() > chunk_bytes_) return;  // longer than the listener passes on
  std::unique_lock lock(mu_);
  // A chunk is queued only when the next datagram does not fit: with 4096 bytes, two reads of 1500
  // leave 1096, so a third sends it on.
  if (current_ != nullptr && (current_->items.size() == chunk_items_ ||
                              current_->room.size() - current_->used < datagram.size())) {
    // The ring has a slot per chunk, so it cannot overflow. With 8 slots, head 6 and count 3, the
    // slot is 1.
    full_[(full_head_ + full_count_++) % full_.size()] = current_;
    current_ = nullptr;
    if (idle_ > 0) work_cv_.notify_one();
  }
  if (current_ == nullptr) {
    // Waits only while every chunk is taken up: the socket holds what arrives meanwhile.
    adder_waiting_ = true;
    free_cv_.wait(lock, [this] { return !free_.empty(); });
    adder_waiting_ = false;
    current_ = free_.back();
    free_.pop_back();
  }
  uint8_t* to = current_->room.data() + current_->used;
  std::memcpy(to, datagram.data(), datagram.size());
  current_->used += datagram.size();
  current_->items.push_back({std::span<const uint8_t>(to, datagram.size()), sample_rate});
  ++undecoded_;
  // A decode task with nothing to do takes the chunk as it is.
  if (current_->items.size() == 1 && idle_ > 0) work_cv_.notify_one();
}

HandedReads::Chunk* HandedReads::Next() {
  std::unique_lock lock(mu_);
  for (;;) {
    if (full_count_ > 0) {
      Chunk* c = full_[full_head_];
      full_head_ = (full_head_ + 1) % full_.size();
      --full_count_;
      return c;
    }
    if (current_ != nullptr && !current_->items.empty()) {
      Chunk* c = current_;
      current_ = nullptr;
      return c;
    }
    // Tested only after both sources of chunks, so closing still drains what was added.
    if (closed_) return nullptr;
    ++idle_;
    // Another task may take the chunk first, or the wake may be spurious, so the loop looks again.
    work_cv_.wait(lock);
    --idle_;
  }
}

void HandedReads::Done(Chunk* chunk) {
  std::lock_guard lock(mu_);
  // Counted before the clear below empties the list.
  undecoded_ -= static_cast<int64_t>(chunk->items.size());
  chunk->used = 0;
  chunk->items.clear();
  free_.push_back(chunk);
  if (adder_waiting_) free_cv_.notify_one();
}

void HandedReads::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  work_cv_.notify_all();
}

int64_t HandedReads::Undecoded() const {
  std::lock_guard lock(mu_);
  return undecoded_;
}

}  // namespace zyproxy_client
