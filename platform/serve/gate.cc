#include "platform/serve/gate.h"

namespace platform::serve {

struct Gate::State {
  std::mutex mu;
  std::list<Entry> entries;                 // in the order admitted
  std::map<std::string, size_t> by_source;  // entries not being ended, by source
  size_t live = 0;                          // entries not being ended
  uint64_t refused = 0;
  uint64_t evicted = 0;
  bool closed = false;

  // Marks an entry as being ended and calls its end function; under the lock.
  void EndLocked(Entry& e) {
    if (e.ending) return;
    e.ending = true;
    --live;
    auto it = by_source.find(e.source);
    if (it != by_source.end() && --it->second == 0) by_source.erase(it);
    if (e.end) e.end();
  }
};

Gate::Gate(Limits limits) : limits_(limits), state_(std::make_shared<State>()) {}

std::optional<Gate::Slot> Gate::Admit(const std::string& source, std::function<void()> end) {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto refuse = [&]() -> std::optional<Slot> {
    ++s.refused;
    return std::nullopt;
  };
  if (s.closed) return refuse();
  if (limits_.per_source > 0) {
    auto it = s.by_source.find(source);
    if (it != s.by_source.end() && it->second >= limits_.per_source) return refuse();
  }
  if (s.live >= limits_.max_connections) {
    Entry* victim = nullptr;
    for (Phase want : {Phase::kWaiting, Phase::kReading}) {
      for (Entry& e : s.entries) {
        if (!e.ending && e.phase == want) {
          victim = &e;
          break;
        }
      }
      if (victim != nullptr) break;
    }
    if (victim == nullptr) return refuse();
    ++s.evicted;
    s.EndLocked(*victim);
  }
  s.entries.push_back(Entry{source, Phase::kWaiting, false, std::move(end)});
  ++s.live;
  ++s.by_source[source];
  return Slot(state_, std::prev(s.entries.end()));
}

void Gate::Close() {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  s.closed = true;
  for (Entry& e : s.entries) s.EndLocked(e);
}

Gate::Stats Gate::GetStats() const {
  State& s = *state_;
  std::lock_guard lock(s.mu);
  return Stats{s.entries.size(), s.refused, s.evicted};
}

Gate::Slot& Gate::Slot::operator=(Slot&& o) noexcept {
  if (this != &o) {
    Leave();
    state_ = std::move(o.state_);
    it_ = o.it_;
  }
  return *this;
}

Gate::Slot::~Slot() { Leave(); }

void Gate::Slot::Leave() {
  if (!state_) return;
  State& s = *state_;
  std::lock_guard lock(s.mu);
  if (!it_->ending) {
    --s.live;
    auto it = s.by_source.find(it_->source);
    if (it != s.by_source.end() && --it->second == 0) s.by_source.erase(it);
  }
  s.entries.erase(it_);
  state_.reset();
}

void Gate::Slot::Set(Phase phase) {
  std::lock_guard lock(state_->mu);
  it_->phase = phase;
}

bool Gate::Slot::Ending() const {
  std::lock_guard lock(state_->mu);
  return it_->ending;
}

}  // namespace platform::serve
