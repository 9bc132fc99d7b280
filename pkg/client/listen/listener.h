// What the client's listeners hand on: datagrams of the flow port, each in storage of its own, on
// bounded queues, and the interface through which the client starts and stops its datagram source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "platform/chan/chan.h"

namespace client::listen {

// Datagrams read per system call at most (recvmmsg): a direct-delivery sink that gets this many
// at once knows that the socket held at least that many.
inline constexpr size_t kReadBatch = 64;
// Datagrams a direct-delivery source still reads from its socket once stopped, at most.
inline constexpr size_t kDrainOnStop = 10000;

// One datagram, owned by whoever takes it from the queue.
using Datagram = std::vector<uint8_t>;
using DatagramQueue = platform::Chan<Datagram>;
// Payloads of reassembled raw frames for the dial-out telemetry decoder.
using PayloadQueue = platform::Chan<std::vector<uint8_t>>;

// Datagram buffers kept for reuse: a reader of the datagram queue may give each datagram back
// once it is done with it, and the listener fills it again instead of allocating. Safe from
// several tasks.
class DatagramPool {
 public:
  explicit DatagramPool(size_t keep) : keep_(keep) {}
  // Moves up to `n` idle buffers (empty, with their capacity) to the end of `out`.
  size_t GetMany(std::vector<Datagram>& out, size_t n) {
    std::lock_guard lock(mu_);
    size_t got = 0;
    for (; got < n && !idle_.empty(); ++got) {
      out.push_back(std::move(idle_.back()));
      idle_.pop_back();
    }
    return got;
  }
  // Takes the buffers of `used` back (up to the pool's size) and clears `used`.
  void PutMany(std::vector<Datagram>& used) {
    {
      std::lock_guard lock(mu_);
      for (Datagram& d : used) {
        if (idle_.size() >= keep_) break;
        if (d.capacity() == 0) continue;
        d.clear();
        idle_.push_back(std::move(d));
      }
    }
    used.clear();
  }
  size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  const size_t keep_;
  mutable std::mutex mu_;
  std::vector<Datagram> idle_;
};

// The datagrams of one read, in arrival order; each view is valid only during the call it is
// passed to.
using DatagramBatch = std::span<const std::span<const uint8_t>>;
using DatagramSink = std::function<void(DatagramBatch)>;

// A source of the client's datagrams.
class UdpListener {
 public:
  virtual ~UdpListener() = default;
  // Starts handing each read's datagrams to `sink` on the source's own task, with no queue in
  // between: while the sink works the socket's receive buffer holds what arrives. Stop takes in
  // what the socket already holds (up to the bound of a queue of kDrainOnStop datagrams), waits
  // for the last call to return and then returns. A read that filled all kReadBatch slots is
  // followed by another call: an empty batch when the socket had nothing more. Start or
  // StartDirect, once.
  virtual void StartDirect(DatagramSink sink) = 0;
  // Where readers of the queue may return datagram buffers; null when the source keeps none.
  virtual std::shared_ptr<DatagramPool> Buffers() { return nullptr; }
  // Datagrams lost before delivery so far: dropped by the kernel on a full receive buffer (counted
  // as the reads learn of them) or on a full queue.
  virtual uint64_t Drops() const { return 0; }
  // The pauses the reader took after reads that left its socket dry, to let a steady stream
  // gather, and the datagrams the kernel dropped at the socket during them (of those Drops
  // counts, once the reads learn of them).
  struct ReadPauses {
    uint64_t pauses = 0;
    uint64_t dropped = 0;
  };
  virtual ReadPauses Pauses() const { return {}; }
  // The socket's receive buffer as the kernel reports it (twice what it accounts, capped by
  // net.core.rmem_max), or as a test judges it; 0 for a source without a socket.
  virtual int ReceiveBuffer() const { return 0; }
  // Makes the datagram queue with room for `queue_len` datagrams and starts filling it. The queue
  // is closed when delivery ends.
  virtual std::shared_ptr<DatagramQueue> Start(size_t queue_len) = 0;
  // Ends delivery and closes the queue; waits until the source has stopped. Safe to call twice.
  virtual void Stop() = 0;
};

// A listener that never delivers anything, for clients that read no datagrams.
class UdpNoop final : public UdpListener {
 public:
  void StartDirect(DatagramSink) override {}
  std::shared_ptr<DatagramQueue> Start(size_t queue_len) override;
  void Stop() override;

 private:
  std::shared_ptr<DatagramQueue> queue_;
};

}  // namespace client::listen
