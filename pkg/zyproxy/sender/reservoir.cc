/*
 * Picks a random set of an interval's datagrams whose flow counts fit a target weight, then hands
 * it out once, control notice first. Add and AddMust share the running weight and discard counts
 * that Next reports. Next moves payloads out, so filling has to be finished before draining
 * starts.
 */
#include "pkg/zyproxy/sender/reservoir.h"

#include <random>

#include "kit/legacy/metrics/metric.h"

namespace zyproxy::sender {
namespace {

// One fast generator per thread, seeded from the system.
class ThreadRandom final : public RandomSource {
 public:
  uint64_t UniformInclusive(uint64_t max) override {
    kit::legacy::metrics::FastRandom& r = Local();
    // At the largest max, max + 1 would wrap to 0, so the raw draw is used.
    return max == UINT64_MAX ? r.Next() : r.Below(max + 1);
  }

 private:
  static kit::legacy::metrics::FastRandom& Local() {
    thread_local kit::legacy::metrics::FastRandom random([] {
      std::random_device rd;
      return (uint64_t{rd()} << 32) ^ rd();
    }());
    return random;
  }
};

}  // namespace

RandomSource& DefaultRandom() {
  static ThreadRandom random;
  return random;
}

Reservoir::Reservoir(uint64_t target_weight, RandomSource& random, size_t musts_capacity,
                     size_t winners_capacity)
    : random_(&random), targetWeight_(target_weight) {
  musts_.reserve(musts_capacity);
  winners_.reserve(winners_capacity);
}

// Fills the gap with the last winner, which avoids shifting but changes the order; the index must
// be below the winner count.
void Reservoir::Evict(size_t i) {
  const uint64_t v = winners_[i].weight;
  currentWeight_ -= v;
  discardFlows_ += v;
  discardPackets_ += 1;
  if (i != winners_.size() - 1) winners_[i] = std::move(winners_.back());
  winners_.pop_back();
}

void Reservoir::Add(Msg data, uint64_t w) {
  if (w > targetWeight_) {
    discardFlows_ += w;
    discardPackets_ += 1;
    oversizedPackets_ += 1;
    return;
  }
  if (currentWeight_ + w <= targetWeight_) {
    winners_.push_back({w, std::move(data)});
    currentWeight_ += w;
    return;
  }
  while (!winners_.empty()) {
    // The extra slot beyond the winners stands for the discards so far and the newcomer. An
    // eviction moves one from winners to discards, so the range stays the same across rounds.
    const uint64_t i = random_->UniformInclusive(discardPackets_ + winners_.size());
    if (i >= winners_.size()) {
      discardFlows_ += w;
      discardPackets_ += 1;
      return;
    }
    const uint64_t v = winners_[i].weight;
    // With target 30, a kept 20 and a new 25, drawing 0 swaps them (20 + 25 - 20 = 25) and drawing
    // 1 discards the newcomer.
    if (currentWeight_ + w - v <= targetWeight_) {
      currentWeight_ = currentWeight_ + w - v;
      discardFlows_ += v;
      discardPackets_ += 1;
      winners_[i] = {w, std::move(data)};
      return;
    }
    Evict(i);
  }
  // Reached when the musts alone leave too little room for w.
  discardFlows_ += w;
  discardPackets_ += 1;
}

// A must is kept even if it exceeds the target; random winners make way for it.
void Reservoir::AddMust(Msg data, uint64_t w) {
  currentWeight_ += w;
  musts_.push_back({w, std::move(data)});
  while (!winners_.empty() && currentWeight_ > targetWeight_) {
    Evict(random_->UniformInclusive(winners_.size() - 1));
  }
}

size_t Reservoir::Size() const {
  const size_t n = musts_.size() + winners_.size();
  if (n == 0 && fallback_) return 1;
  return n;
}

std::optional<MsgOrDiscard> Reservoir::Next() {
  const size_t size = Size();
  if (!discardSent_ && size > 0) {
    discardSent_ = true;
    // The total is discarded plus kept flows, musts included.
    return MsgOrDiscard(
        Discard{discardPackets_, oversizedPackets_, discardFlows_, discardFlows_ + currentWeight_});
  }
  if (current_ >= size) return std::nullopt;
  // Each item is handed out once, and the reservoir lets go of its datagram then: a datagram's
  // bytes are held until it is sent, not until the interval after it has ended.
  if (musts_.empty() && winners_.empty()) {
    ++current_;
    return MsgOrDiscard(MsgWithFlags{std::move(*fallback_), 0});
  }
  const size_t i = current_++;
  reservoirSample& s = i < musts_.size() ? musts_[i] : winners_[i - musts_.size()];
  return MsgOrDiscard(MsgWithFlags{std::move(s.payload), s.weight});
}

}  // namespace zyproxy::sender
