// A queue bounded twice: by the number of its items, as Chan is, and by their total weight (bytes,
// say). The count bound behaves as Chan's: TrySend refuses an item when the queue holds Capacity()
// items already, Send waits for room. The weight bound never refuses and never waits: to make room
// for a new item the oldest items are taken out, oldest first, and handed back to the caller (who
// counts them and frees what they hold). That suits a queue whose newest items are worth more than
// its oldest ones, like uploads held while their destination does not answer.
//
//   EvictingChan<Post, PostBytes> q(1500, 256 << 20);
//   std::vector<Post> evicted;
//   if (q.TrySend(std::move(post), &evicted) != SendStatus::kOk) ... the new item was refused
//   for (Post& p : evicted) ... count it dropped
//
// An item heavier than the whole weight limit is refused (kFull, nothing taken out), so the
// weight held never passes the limit. Close and Receive behave as Chan's: receivers still get
// what was queued before the close, then the end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/chan/chan.h"

namespace platform {

template <typename T, typename Weigh>
class EvictingChan {
 public:
  EvictingChan(std::size_t capacity, std::size_t weight_limit, Weigh weigh = {})
      : capacity_(capacity < 1 ? 1 : capacity),
        weight_limit_(weight_limit),
        weigh_(std::move(weigh)) {}

  EvictingChan(const EvictingChan&) = delete;
  EvictingChan& operator=(const EvictingChan&) = delete;

  // Queues `value` when the count bound has room now, first taking out as many of the oldest
  // items as its weight needs and appending them to `evicted` (oldest first; dropped when
  // `evicted` is null). A refused value (kFull, kClosed) is left untouched.
  SendStatus TrySend(T&& value, std::vector<T>* evicted = nullptr) {
    const std::size_t w = weigh_(value);
    std::unique_lock lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (items_.size() >= capacity_ || w > weight_limit_) return SendStatus::kFull;
    PushLocked(lock, std::move(value), w, evicted);
    return SendStatus::kOk;
  }

  // Queues `value`, waiting for the count bound to have room; makes room for its weight as
  // TrySend does. False, leaving `value` untouched, when the queue is closed, `stop` is
  // triggered first or the value is heavier than the whole limit.
  bool Send(T&& value, std::stop_token stop = {}, std::vector<T>* evicted = nullptr) {
    const std::size_t w = weigh_(value);
    std::unique_lock lock(mu_);
    if (w > weight_limit_ || stop.stop_requested()) return false;
    not_full_.wait(lock, stop, [this] { return items_.size() < capacity_ || closed_; });
    if (closed_ || items_.size() >= capacity_) return false;
    PushLocked(lock, std::move(value), w, evicted);
    return true;
  }

  // Takes the oldest item, waiting for one; empty on a stop or at the end of a closed queue.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    not_empty_.wait(lock, stop, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  // Takes the oldest item when there is one, without waiting.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    if (items_.empty()) return std::nullopt;
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }
  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Items held now.
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }
  // Weight held now.
  std::size_t Weight() const {
    std::lock_guard lock(mu_);
    return weight_;
  }
  std::size_t WeightLimit() const { return weight_limit_; }
  // Items taken out over the queue's life to make room for newer ones.
  uint64_t Evicted() const {
    std::lock_guard lock(mu_);
    return evicted_;
  }

 private:
  struct Entry {
    T value;
    std::size_t weight;
  };

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    Entry e = std::move(items_.front());
    items_.pop_front();
    weight_ -= e.weight;
    lock.unlock();
    not_full_.notify_one();
    return std::move(e.value);
  }

  void PushLocked(std::unique_lock<std::mutex>& lock, T&& value, std::size_t w,
                  std::vector<T>* evicted) {
    // w <= weight_limit_, so emptying the queue always makes room.
    while (weight_ > weight_limit_ - w) {
      Entry old = std::move(items_.front());
      items_.pop_front();
      weight_ -= old.weight;
      ++evicted_;
      if (evicted != nullptr) evicted->push_back(std::move(old.value));
    }
    items_.push_back(Entry{std::move(value), w});
    weight_ += w;
    lock.unlock();
    not_empty_.notify_one();
  }

  const std::size_t capacity_;
  const std::size_t weight_limit_;
  const Weigh weigh_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_, not_full_;
  std::deque<Entry> items_;
  std::size_t weight_ = 0;
  uint64_t evicted_ = 0;
  bool closed_ = false;
};

}  // namespace platform
