// A bounded queue with close, in the manner of a buffered Go channel.
//
// Chan<T> holds at most Capacity() items. Send blocks while the queue is full, Receive while it
// is empty; both give up when their stop token is triggered. TrySend never blocks and reports a
// full or closed queue. Close is idempotent: afterwards every send fails, and receivers still get
// the items that were queued before it, then see the end (an empty optional).
//
// A failed send does not consume its argument: Send and TrySend move from the value only when they
// queue it, so a move-only item handed to a full or closed queue stays with the caller.
//
// Capacities below one are raised to one; a rendezvous (unbuffered) channel is not offered.
//
// The ring's slots are raw storage, constructed when an item is queued and destroyed when it is
// taken, and the ring starts over at its first slot whenever it empties. A queue sized for bursts
// (ten thousand records) therefore touches only the memory its actual backlog needs: a queue a
// process never uses costs no resident memory, and one that drains between bursts keeps reusing
// the same few warm slots.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace platform {

enum class SendStatus {
  kOk,      // queued
  kFull,    // no room; nothing was queued
  kClosed,  // the queue is closed; nothing was queued
};

template <typename T>
class Chan {
 public:
  explicit Chan(std::size_t capacity)
      : capacity_(capacity < 1 ? 1 : capacity), slots_(std::allocator<T>().allocate(capacity_)) {}

  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Makes the storage of the first `n` slots (at most all) resident now, on the calling task,
  // rather than page by page under the lock as a backlog first reaches them: since the ring starts
  // over whenever it empties, a backlog of up to `n` items then never waits for the kernel. For a
  // queue a task that must not stall sends to; only while the queue is empty (else a no-op).
  void Prefault(std::size_t n) {
    std::lock_guard lock(mu_);
    if (count_ != 0) return;
    std::memset(static_cast<void*>(slots_), 0, std::min(n, capacity_) * sizeof(T));
  }

  ~Chan() {
    for (; count_ > 0; --count_) {
      std::destroy_at(slots_ + head_);
      if (++head_ == capacity_) head_ = 0;
    }
    std::allocator<T>().deallocate(slots_, capacity_);
  }

  // Queues `value`, waiting for room. Returns false, leaving `value` untouched, when the queue is
  // closed (before or during the wait) or `stop` is triggered first.
  bool Send(T&& value, std::stop_token stop = {}) { return SendImpl(std::move(value), stop); }
  bool Send(const T& value, std::stop_token stop = {}) { return SendImpl(value, stop); }

  // Queues `value` when there is room right now.
  SendStatus TrySend(T&& value) { return TrySendImpl(std::move(value)); }
  SendStatus TrySend(const T& value) { return TrySendImpl(value); }

  // Takes the oldest item, waiting for one. Empty when `stop` is triggered first, or when the
  // queue is closed and holds nothing more. A stop requested before the call wins over queued
  // items, so a stopped consumer loop ends even under a steady stream of input.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    if (count_ == 0 && !closed_) {
      ++receivers_waiting_;
      not_empty_.wait(lock, stop, [this] { return count_ > 0 || closed_; });
      --receivers_waiting_;
    }
    return PopLocked(lock);
  }

  // Like Receive, but also gives up at `deadline`. Use Closed() to tell the end of the queue
  // from a time-out or a stop.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                                std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    if (count_ == 0 && !closed_) {
      ++receivers_waiting_;
      not_empty_.wait_until(lock, stop, deadline, [this] { return count_ > 0 || closed_; });
      --receivers_waiting_;
    }
    return PopLocked(lock);
  }

  template <typename Rep, typename Period>
  std::optional<T> ReceiveFor(const std::chrono::duration<Rep, Period>& timeout,
                              std::stop_token stop = {}) {
    return ReceiveUntil(std::chrono::steady_clock::now() + timeout, stop);
  }

  // Waits like Receive for at least one item, then moves up to `max` of the oldest into `out`
  // (cleared first) under one lock. False, with `out` empty, where Receive would give nothing.
  bool ReceiveSome(std::vector<T>& out, std::size_t max, std::stop_token stop = {}) {
    out.clear();
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    if (count_ == 0 && !closed_) {
      ++receivers_waiting_;
      not_empty_.wait(lock, stop, [this] { return count_ > 0 || closed_; });
      --receivers_waiting_;
    }
    return PopSomeLocked(lock, out, max);
  }

  // ReceiveSome that also gives up at `deadline`; false, with `out` empty, where ReceiveUntil
  // would give nothing.
  template <typename Clock, typename Duration>
  bool ReceiveSomeUntil(std::vector<T>& out, std::size_t max,
                        const std::chrono::time_point<Clock, Duration>& deadline,
                        std::stop_token stop = {}) {
    out.clear();
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    if (count_ == 0 && !closed_) {
      ++receivers_waiting_;
      not_empty_.wait_until(lock, stop, deadline, [this] { return count_ > 0 || closed_; });
      --receivers_waiting_;
    }
    return PopSomeLocked(lock, out, max);
  }

  // Moves up to `max` of the oldest items into `out` (cleared first) without waiting; false when
  // there were none.
  bool TryReceiveSome(std::vector<T>& out, std::size_t max) {
    out.clear();
    std::unique_lock lock(mu_);
    return PopSomeLocked(lock, out, max);
  }

  // Queues, in order and under one lock, as many of the items from `first` to `last` as there is
  // room for right now, and gives their number; only those are moved from. Nothing is queued
  // once the queue is closed.
  template <typename It>
  std::size_t TrySendSome(It first, It last) {
    std::unique_lock lock(mu_);
    if (closed_) return 0;
    std::size_t n = 0;
    for (; first != last && count_ < capacity_; ++first, ++n) {
      std::construct_at(slots_ + TailLocked(), std::move(*first));
      ++count_;
    }
    const bool wake = n > 0 && receivers_waiting_ > 0;
    lock.unlock();
    if (wake) {
      if (n == 1) {
        not_empty_.notify_one();
      } else {
        not_empty_.notify_all();
      }
    }
    return n;
  }

  // Takes the oldest item if there is one, without waiting.
  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  // Ends the queue: wakes every waiter; later sends fail; queued items can still be received.
  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Number of items queued right now (a gauge reading; it may change at once).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return count_;
  }

  std::size_t Capacity() const { return capacity_; }

 private:
  template <typename U>
  bool SendImpl(U&& value, std::stop_token& stop) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    if (count_ == capacity_ && !closed_) {
      ++senders_waiting_;
      not_full_.wait(lock, stop, [this] { return count_ < capacity_ || closed_; });
      --senders_waiting_;
    }
    if (closed_ || count_ == capacity_) return false;
    PushLocked(lock, std::forward<U>(value));
    return true;
  }

  template <typename U>
  SendStatus TrySendImpl(U&& value) {
    std::unique_lock lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (count_ == capacity_) return SendStatus::kFull;
    PushLocked(lock, std::forward<U>(value));
    return SendStatus::kOk;
  }

  // Both helpers release the lock before waking a waiter, so the woken thread does not
  // immediately block on the mutex; a waiter counted under the lock cannot miss the wake-up.
  template <typename U>
  void PushLocked(std::unique_lock<std::mutex>& lock, U&& value) {
    std::construct_at(slots_ + TailLocked(), std::forward<U>(value));
    ++count_;
    const bool wake = receivers_waiting_ > 0;
    lock.unlock();
    if (wake) not_empty_.notify_one();
  }

  bool PopSomeLocked(std::unique_lock<std::mutex>& lock, std::vector<T>& out, std::size_t max) {
    if (count_ == 0) return false;
    const std::size_t n = count_ < max ? count_ : (max < 1 ? 1 : max);
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(TakeHeadLocked());
      --count_;
    }
    if (count_ == 0) head_ = 0;
    const bool wake = senders_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return true;
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (count_ == 0) return std::nullopt;
    std::optional<T> out(TakeHeadLocked());
    if (--count_ == 0) head_ = 0;
    const bool wake = senders_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_one();
    return out;
  }

  // The free slot after the newest item.
  std::size_t TailLocked() const {
    std::size_t tail = head_ + count_;
    return tail >= capacity_ ? tail - capacity_ : tail;
  }

  // Moves the oldest item out, ends its slot's lifetime and advances the head; the caller
  // lowers the count at once.
  T TakeHeadLocked() {
    T* slot = slots_ + head_;
    T out(std::move(*slot));
    std::destroy_at(slot);
    if (++head_ == capacity_) head_ = 0;
    return out;
  }

  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  const std::size_t capacity_;
  T* const slots_;        // ring of capacity_ slots; only the count_ from head_ on hold live items
  std::size_t head_ = 0;  // oldest item
  std::size_t count_ = 0;
  std::size_t receivers_waiting_ = 0;
  std::size_t senders_waiting_ = 0;
  bool closed_ = false;
};

}  // namespace platform
