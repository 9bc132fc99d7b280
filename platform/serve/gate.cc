#include "platform/serve/gate.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace platform::serve {

struct Gate::State {
  std::mutex mu;
  std::list<Entry> entries;                 // in the order admitted
  std::map<std::string, size_t> by_source;  // entries not being ended, by source
  size_t live = 0;                          // entries not being ended
  uint64_t refused = 0;
  uint64_t evicted = 0;
  bool closed = false;
  std::atomic<uint64_t> activity{0};  // the last activity's sequence number, of any entry

  uint64_t Next() { return activity.fetch_add(1, std::memory_order_relaxed) + 1; }

  size_t Held(const std::string& source) const {
    auto it = by_source.find(source);
    return it == by_source.end() ? 0 : it->second;
  }

  // Marks an entry as being ended and calls its end function; under the lock.
  void EndLocked(Entry& e) {
    if (e.ending) return;
    e.ending = true;
    --live;
    auto it = by_source.find(e.source);
    if (it != by_source.end() && --it->second == 0) by_source.erase(it);
    if (e.end) e.end();
  }

  // The connection to end so that one from `source` can be admitted, or null; under the lock.
  Entry* VictimLocked(const std::string& source) {
    const size_t after = Held(source) + 1;  // the newcomer's source once admitted
    size_t most = 0;
    for (const auto& [key, n] : by_source) most = std::max(most, n);
    // A source that holds more than the newcomer's would: any of its connections may go, the
    // established ones last. Otherwise a waiting or reading connection of a source that would
    // hold at least as many (the newcomer's own included).
    const bool heavy = most > after;
    auto may_end = [&](const Entry& e) {
      if (e.ending) return false;
      if (heavy) return Held(e.source) == most;
      if (e.phase == Phase::kEstablished) return false;
      return e.source == source || Held(e.source) >= after;
    };
    auto rank = [](Phase p) { return p == Phase::kWaiting ? 0 : p == Phase::kReading ? 1 : 2; };
    Entry* victim = nullptr;
    for (Entry& e : entries) {
      if (!may_end(e)) continue;
      if (victim == nullptr || rank(e.phase) < rank(victim->phase)) {
        victim = &e;  // the first of a phase is the oldest admitted
      } else if (e.phase == Phase::kEstablished && victim->phase == Phase::kEstablished &&
                 e.active.load(std::memory_order_relaxed) <
                     victim->active.load(std::memory_order_relaxed)) {
        victim = &e;
      }
    }
    return victim;
  }
};

std::string Gate::SourceKey(std::string_view address) {
  std::string text(address.substr(0, address.find('%')));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  char out[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    ::inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out);
    return out;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

Gate::Gate(Limits limits) : limits_(limits), state_(std::make_shared<State>()) {}

std::optional<Gate::Slot> Gate::Admit(const std::string& address, std::function<void()> end) {
  const std::string source = SourceKey(address);
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto refuse = [&]() -> std::optional<Slot> {
    ++s.refused;
    return std::nullopt;
  };
  if (s.closed) return refuse();
  if (limits_.per_source > 0 && s.Held(source) >= limits_.per_source) return refuse();
  if (s.live >= limits_.max_connections) {
    Entry* victim = s.VictimLocked(source);
    if (victim == nullptr) return refuse();
    ++s.evicted;
    s.EndLocked(*victim);
  }
  s.entries.emplace_back(source, s.Next(), std::move(end));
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
  it_->active.store(state_->Next(), std::memory_order_relaxed);
}

void Gate::Slot::Touch() {
  // The entry stays in the list while this slot holds it: no lock is needed to reach it.
  if (state_) it_->active.store(state_->Next(), std::memory_order_relaxed);
}

bool Gate::Slot::Ending() const {
  std::lock_guard lock(state_->mu);
  return it_->ending;
}

}  // namespace platform::serve
