// What a device's rate limiter hands its sender: selected datagrams and the control notice of
// each sampling interval, with the datagrams they are written as; and the tracked queue that
// links the sender and the limiter.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <variant>

#include "pkg/common/metrics/pairs.h"
#include "pkg/common/proxyclient/proxyclient.h"
#include "pkg/common/raw/raw.h"
#include "pkg/proxy/flow/bytes.h"
#include "platform/chan/chan.h"

namespace zyproxy::sender {

using proxy::flow::SharedBytes;

// One datagram: the element of the sender's input queues.
struct Msg final : common::metrics::Markable {
  Msg() = default;
  explicit Msg(SharedBytes d) : data(std::move(d)) {}
  bool HTTP() const override { return false; }
  SharedBytes data;
};

// A selected datagram on its way out, with its flow count.
struct MsgWithFlags {
  Msg msg;
  uint64_t weight = 0;
};

// The control notice of one interval; only discard and total are written.
struct Discard {
  uint64_t packets = 0;
  uint64_t oversizedPackets = 0;
  uint64_t discard = 0;
  uint64_t total = 0;
  // The 24-byte control message: "TRVX", type 1, discard and total, big-endian.
  std::array<uint8_t, common::proxyclient::kControlMessageLen> Encode() const {
    return common::proxyclient::DiscardedFlowMsg(discard, total);
  }
};

// Everything the limiter puts on the sender's output queue.
class MsgOrDiscard final : public common::metrics::Markable {
 public:
  MsgOrDiscard() = default;
  MsgOrDiscard(MsgWithFlags m) : v_(std::move(m)) {}  // NOLINT: a kind of this item
  MsgOrDiscard(Discard d) : v_(d) {}                  // NOLINT: a kind of this item

  bool HTTP() const override { return false; }
  const MsgWithFlags* msg() const { return std::get_if<MsgWithFlags>(&v_); }
  const Discard* discard() const { return std::get_if<Discard>(&v_); }

  // Calls write(std::span<const uint8_t>) with each datagram of the item, in order: a complete
  // raw frame longer than 4,096 bytes as pieces of 4,096 bytes (the last holding the rest), any
  // other data as one datagram, the control notice as its 24 bytes. Allocates nothing.
  template <typename Write>
  void ToUdp(Write&& write) const {
    if (const Discard* d = discard()) {
      auto bytes = d->Encode();
      write(std::span<const uint8_t>(bytes));
      return;
    }
    const auto data = msg()->msg.data.view;
    if (data.size() <= common::raw::kMaxDatagram || !common::raw::IsRawPacket(data)) {
      write(data);
      return;
    }
    for (size_t off = 0; off < data.size(); off += common::raw::kMaxDatagram) {
      write(data.subspan(off, std::min(common::raw::kMaxDatagram, data.size() - off)));
    }
  }

 private:
  std::variant<MsgWithFlags, Discard> v_;
};

// Wakes one consumer that waits on several queues at once: every queue that shares the waker
// notifies it when an item arrives or the queue closes. An alert (a close of the consumer) also
// ends the waits that ordinary notices do not.
class Waker {
 public:
  void Notify() { Post(false); }
  void Alert() { Post(true); }
  // The count of notices (alerts included) so far; take it before looking at the queues.
  uint64_t Generation() const {
    std::lock_guard lock(mu_);
    return gen_;
  }
  // The count of alerts so far; take it before looking at what an alert stands for.
  uint64_t Alerts() const {
    std::lock_guard lock(mu_);
    return alerts_;
  }
  // Waits until a notice after `seen` or until `deadline`.
  template <typename Clock, typename Duration>
  void WaitUntil(uint64_t seen, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(mu_);
    waiting_ = Waiting::kAnyNotice;
    cv_.wait_until(lock, deadline, [&] { return gen_ != seen; });
    waiting_ = Waiting::kNo;
  }
  // Waits until an alert after `seen_alerts` or until `deadline`; ordinary notices neither end
  // the wait nor wake the waiter.
  template <typename Clock, typename Duration>
  void WaitAlertUntil(uint64_t seen_alerts,
                      const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock lock(mu_);
    waiting_ = Waiting::kAlert;
    cv_.wait_until(lock, deadline, [&] { return alerts_ != seen_alerts; });
    waiting_ = Waiting::kNo;
  }

 private:
  enum class Waiting { kNo, kAnyNotice, kAlert };

  void Post(bool alert) {
    {
      std::lock_guard lock(mu_);
      ++gen_;
      if (alert) ++alerts_;
      if (waiting_ == Waiting::kNo || (waiting_ == Waiting::kAlert && !alert)) return;
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
  uint64_t alerts_ = 0;
  Waiting waiting_ = Waiting::kNo;
};

// A bounded queue that never blocks its producer: an item that finds it full is lost and
// counted. It also keeps the largest length it has seen.
template <typename T>
class TrackedChan {
 public:
  // `dropped` may be null (nothing counts the refusals); `tally`, when given, counts them too
  // (the device's counter of the lines about its drops).
  TrackedChan(size_t capacity, std::shared_ptr<common::metrics::MeterPair> dropped,
              std::shared_ptr<std::atomic<uint64_t>> tally = nullptr)
      : c(capacity), dropped_(std::move(dropped)), tally_(std::move(tally)) {}

  // Raises the high-water mark to the present length, then queues the item without waiting.
  void add(T item) {
    const uint64_t len = c.Size();
    uint64_t seen = highwater_.load(std::memory_order_relaxed);
    while (len > seen && !highwater_.compare_exchange_weak(seen, len, std::memory_order_relaxed)) {
    }
    if (c.TrySend(std::move(item)) != platform::SendStatus::kOk) {
      dropped_count_.fetch_add(1, std::memory_order_relaxed);
      if (tally_) tally_->fetch_add(1, std::memory_order_relaxed);
      if (dropped_) dropped_->Mark(1, item);
      return;
    }
    if (waker_) waker_->Notify();
  }
  // add for each item in order, under one lock and with one notice; the items are moved from.
  void addMany(std::span<T> items) {
    if (items.empty()) return;
    const uint64_t len = c.Size();
    const size_t queued = c.TrySendSome(items.begin(), items.end());
    // The mark add would reach: the length before the last item, the capacity when some found
    // the queue full, the unchanged length when it was closed.
    uint64_t mark = len + items.size() - 1;
    if (queued < items.size()) mark = c.Closed() ? len + queued : c.Capacity();
    uint64_t seen = highwater_.load(std::memory_order_relaxed);
    while (mark > seen &&
           !highwater_.compare_exchange_weak(seen, mark, std::memory_order_relaxed)) {
    }
    if (queued < items.size()) {
      dropped_count_.fetch_add(items.size() - queued, std::memory_order_relaxed);
      if (tally_) tally_->fetch_add(items.size() - queued, std::memory_order_relaxed);
    }
    for (size_t i = queued; dropped_ && i < items.size(); ++i) dropped_->Mark(1, items[i]);
    if (queued > 0 && waker_) waker_->Notify();
  }
  // Closes the queue and alerts the waker.
  void Close() {
    c.Close();
    if (waker_) waker_->Alert();
  }
  // Set before the queue is shared.
  void SetWaker(std::shared_ptr<Waker> waker) { waker_ = std::move(waker); }
  uint64_t highwater() const { return highwater_.load(std::memory_order_relaxed); }
  uint64_t dropped() const { return dropped_count_.load(std::memory_order_relaxed); }

  platform::Chan<T> c;

 private:
  std::shared_ptr<common::metrics::MeterPair> dropped_;
  std::shared_ptr<std::atomic<uint64_t>> tally_;
  std::shared_ptr<Waker> waker_;
  std::atomic<uint64_t> highwater_{0};
  std::atomic<uint64_t> dropped_count_{0};
};

}  // namespace zyproxy::sender
