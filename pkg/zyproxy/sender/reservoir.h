// One sampling interval's selection of whole datagrams by weighted reservoir sampling, and the
// random source its draws use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "pkg/zyproxy/sender/output.h"

namespace zyproxy::sender {

// Uniform random integers; implementations are safe for concurrent use.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform integer from 0 to `max`, both included.
  virtual uint64_t UniformInclusive(uint64_t max) = 0;
};

// The process-wide source: a pseudo-random generator per thread, seeded unpredictably. Not
// cryptographic.
RandomSource& DefaultRandom();

struct reservoirSample {
  uint64_t weight = 0;
  Msg payload;
};

class Reservoir {
 public:
  // An empty selection for an interval of `target_weight` flows; the lists reserve the given
  // capacities (those of the previous interval's lists).
  Reservoir(uint64_t target_weight, RandomSource& random, size_t musts_capacity = 0,
            size_t winners_capacity = 0);

  // Offers a sampling candidate of `weight` flows.
  void Add(Msg data, uint64_t weight);
  // Keeps a datagram whatever the budget; winners are evicted at random while the held flows
  // exceed the quota.
  void AddMust(Msg data, uint64_t weight);
  // The datagram sent when nothing else is (the latest datagram without flows).
  void SetFallback(Msg data) { fallback_ = std::move(data); }

  // Musts plus winners, or 1 when both are empty and a fallback exists.
  size_t Size() const;
  // The next item to send: the control notice first (when anything is to be sent), then the
  // musts in arrival order, then the winners; nothing once all are out. The datagram handed out
  // is moved out of the reservoir.
  std::optional<MsgOrDiscard> Next();

  uint64_t targetWeight() const { return targetWeight_; }
  uint64_t currentWeight() const { return currentWeight_; }
  uint64_t discardFlows() const { return discardFlows_; }
  uint64_t discardPackets() const { return discardPackets_; }
  uint64_t oversizedPackets() const { return oversizedPackets_; }
  size_t current() const { return current_; }
  const std::vector<reservoirSample>& musts() const { return musts_; }
  const std::vector<reservoirSample>& winners() const { return winners_; }

 private:
  void Evict(size_t i);

  RandomSource* random_;
  uint64_t targetWeight_;
  uint64_t currentWeight_ = 0;
  std::vector<reservoirSample> musts_;
  std::vector<reservoirSample> winners_;
  std::optional<Msg> fallback_;
  uint64_t discardFlows_ = 0;
  uint64_t discardPackets_ = 0;
  uint64_t oversizedPackets_ = 0;
  size_t current_ = 0;
  bool discardSent_ = false;
};

}  // namespace zyproxy::sender
