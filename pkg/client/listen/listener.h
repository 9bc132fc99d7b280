// What the client's listeners hand on: datagrams of the flow port, each in storage of its own, on
// bounded queues, and the interface through which the client starts and stops its datagram source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/chan/chan.h"

namespace client::listen {

// One datagram, owned by whoever takes it from the queue.
using Datagram = std::vector<uint8_t>;
using DatagramQueue = platform::Chan<Datagram>;
// Payloads of reassembled raw frames for the dial-out telemetry decoder.
using PayloadQueue = platform::Chan<std::vector<uint8_t>>;

// A source of the client's datagrams.
class UdpListener {
 public:
  virtual ~UdpListener() = default;
  // Makes the datagram queue with room for `queue_len` datagrams and starts filling it. The queue
  // is closed when delivery ends.
  virtual std::shared_ptr<DatagramQueue> Start(size_t queue_len) = 0;
  // Ends delivery and closes the queue; waits until the source has stopped. Safe to call twice.
  virtual void Stop() = 0;
};

// A listener that never delivers anything, for clients that read no datagrams.
class UdpNoop final : public UdpListener {
 public:
  std::shared_ptr<DatagramQueue> Start(size_t queue_len) override;
  void Stop() override;

 private:
  std::shared_ptr<DatagramQueue> queue_;
};

}  // namespace client::listen
