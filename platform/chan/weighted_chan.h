// A bounded queue whose bound counts the weight of its items rather than their number: a queue
// of groups of records holds at most Capacity() records, however they are grouped.
//
// Same contract as Chan (chan.h) otherwise: Send waits for room, TrySend never waits, Close ends
// the queue and receivers still get what was queued before it. An item weighs what `Weigh`
// says, at least 1. An item heavier than the whole capacity still enters an empty queue, so no
// item can block forever.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "platform/chan/chan.h"

namespace platform {

template <typename T, typename Weigh>
class WeightedChan {
 public:
  explicit WeightedChan(std::size_t capacity, Weigh weigh = {})
      : capacity_(capacity < 1 ? 1 : capacity), weigh_(std::move(weigh)) {}

  WeightedChan(const WeightedChan&) = delete;
  WeightedChan& operator=(const WeightedChan&) = delete;

  // Queues `value`, waiting for room. Returns false, leaving `value` untouched, when the queue is
  // closed or `stop` is triggered first.
  bool Send(T&& value, std::stop_token stop = {}) {
    const std::size_t w = WeightOf(value);
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return false;
    if (!Fits(w) && !closed_) {
      ++senders_waiting_;
      if (batch_weight_ > 0) enough_.notify_all();
      not_full_.wait(lock, stop, [&] { return Fits(w) || closed_; });
      --senders_waiting_;
    }
    if (closed_ || !Fits(w)) return false;
    PushLocked(lock, std::move(value), w);
    return true;
  }

  // Queues `value` when there is room for its weight right now.
  SendStatus TrySend(T&& value) {
    const std::size_t w = WeightOf(value);
    std::unique_lock lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (!Fits(w)) return SendStatus::kFull;
    PushLocked(lock, std::move(value), w);
    return SendStatus::kOk;
  }

  // Takes the oldest item, waiting for one; empty on a stop or at the end of a closed queue.
  std::optional<T> Receive(std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    if (items_.empty() && !closed_) {
      ++receivers_waiting_;
      not_empty_.wait(lock, stop, [this] { return !items_.empty() || closed_; });
      --receivers_waiting_;
    }
    return PopLocked(lock);
  }

  // Like Receive, but also gives up at `deadline`. Closed() tells the end from a time-out.
  template <typename Clock, typename Duration>
  std::optional<T> ReceiveUntil(const std::chrono::time_point<Clock, Duration>& deadline,
                                std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return std::nullopt;
    if (items_.empty() && !closed_) {
      ++receivers_waiting_;
      not_empty_.wait_until(lock, stop, deadline, [this] { return !items_.empty() || closed_; });
      --receivers_waiting_;
    }
    return PopLocked(lock);
  }

  // Waits until the queued weight reaches `min_weight` (held to half the capacity), the queue is
  // closed, a sender waits for room, `deadline` passes or `stop` is triggered, then moves every
  // queued item to the end of `out`; returns how many. Senders wake this receiver only once the
  // weight is reached, so a batching reader sleeps through small sends. One such receiver at a
  // time.
  template <typename Clock, typename Duration>
  std::size_t ReceiveAllUntil(std::vector<T>& out, std::size_t min_weight,
                              const std::chrono::time_point<Clock, Duration>& deadline,
                              std::stop_token stop = {}) {
    std::unique_lock lock(mu_);
    if (stop.stop_requested()) return 0;
    min_weight = std::max<std::size_t>(1, std::min(min_weight, capacity_ / 2));
    auto ready = [&] { return weight_ >= min_weight || closed_ || senders_waiting_ > 0; };
    if (!ready()) {
      batch_weight_ = min_weight;
      enough_.wait_until(lock, stop, deadline, ready);
      batch_weight_ = 0;
    }
    const std::size_t n = items_.size();
    for (Slot& slot : items_) out.push_back(std::move(slot.value));
    items_.clear();
    weight_ = 0;
    const bool wake = senders_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return n;
  }

  std::optional<T> TryReceive() {
    std::unique_lock lock(mu_);
    return PopLocked(lock);
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    not_empty_.notify_all();
    not_full_.notify_all();
    enough_.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The weight queued right now (a gauge reading).
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return weight_;
  }
  // The number of items queued right now.
  std::size_t Items() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  struct Slot {
    T value;
    std::size_t weight;
  };

  std::size_t WeightOf(const T& value) const {
    const std::size_t w = weigh_(value);
    return w < 1 ? 1 : w;
  }
  bool Fits(std::size_t w) const { return weight_ == 0 || weight_ + w <= capacity_; }

  void PushLocked(std::unique_lock<std::mutex>& lock, T&& value, std::size_t w) {
    items_.push_back(Slot{std::move(value), w});
    weight_ += w;
    const bool wake = receivers_waiting_ > 0;
    const bool enough = batch_weight_ > 0 && weight_ >= batch_weight_;
    lock.unlock();
    if (wake) not_empty_.notify_one();
    if (enough) enough_.notify_all();
  }

  std::optional<T> PopLocked(std::unique_lock<std::mutex>& lock) {
    if (items_.empty()) return std::nullopt;
    std::optional<T> out(std::move(items_.front().value));
    weight_ -= items_.front().weight;
    items_.pop_front();
    // Room freed by a heavy item may let several light senders in.
    const bool wake = senders_waiting_ > 0;
    lock.unlock();
    if (wake) not_full_.notify_all();
    return out;
  }

  const std::size_t capacity_;
  Weigh weigh_;
  mutable std::mutex mu_;
  std::condition_variable_any not_empty_;
  std::condition_variable_any not_full_;
  std::condition_variable_any enough_;  // the batching receiver's weight is reached
  std::deque<Slot> items_;
  std::size_t weight_ = 0;
  std::size_t receivers_waiting_ = 0;
  std::size_t senders_waiting_ = 0;
  std::size_t batch_weight_ = 0;  // what a waiting ReceiveAllUntil needs, 0 when none waits
  bool closed_ = false;
};

}  // namespace platform
