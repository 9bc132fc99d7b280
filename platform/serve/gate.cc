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
  uint64_t released = 0;
  size_t closing = 0;  // released entries not yet left
  bool closed = false;
  std::atomic<uint64_t> activity{0};  // the last activity's sequence number, of any entry

  uint64_t Next() { return activity.fetch_add(1, std::memory_order_relaxed) + 1; }

  size_t Held(const std::string& source) const {
    auto it = by_source.find(source);
    return it == by_source.end() ? 0 : it->second;
  }

  // Stops counting an entry (it is being ended, or finishes uncounted); under the lock.
  void UncountLocked(const Entry& e) {
    --live;
    auto it = by_source.find(e.source);
    if (it != by_source.end() && --it->second == 0) by_source.erase(it);
  }

  // Marks an entry as being ended and calls its end function; under the lock.
  void EndLocked(Entry& e) {
    if (e.ending) return;
    e.ending = true;
    if (!e.released) UncountLocked(e);
    if (e.end) e.end();
  }

  // Gives up the place of a connection of `source` whose peer has closed, so that a newcomer of
  // the source takes it; false when there is none, or `max` are finishing so already.
  bool ReleaseClosedLocked(const std::string& source, size_t max) {
    if (closing >= max) return false;
    for (Entry& e : entries) {
      if (e.ending || e.released || e.source != source || !e.peer_closed || !e.peer_closed()) {
        continue;
      }
      e.released = true;
      UncountLocked(e);
      ++closing;
      ++released;
      return true;
    }
    return false;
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
      if (e.ending || e.released) return false;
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

namespace {

// The IPv4 address an IPv6 one carries in its last 32 bits, as text.
std::string CarriedIpv4(const in6_addr& a) {
  char out[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.s6_addr[12], out, sizeof out);
  return out;
}

bool ZeroBytes(const in6_addr& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (a.s6_addr[i] != 0) return false;
  }
  return true;
}

}  // namespace

std::string Gate::SourceKey(std::string_view address) {
  const size_t percent = address.find('%');
  const std::string text(address.substr(0, percent));
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    char out[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &v4, out, sizeof out);
    return out;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return std::string(address);
  // IPv4 hosts in IPv6 forms, each counted as the IPv4 host: IPv4-mapped (::ffff:a.b.c.d),
  // IPv4-compatible (::a.b.c.d, a.b.c.d outside 0.0.0.0/8, so not :: or ::1) and the NAT64
  // well-known prefix (64:ff9b::a.b.c.d).
  static constexpr uint8_t kNat64[12] = {0, 0x64, 0xff, 0x9b};
  const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6);
  const bool compatible = ZeroBytes(v6, 0, 12) && v6.s6_addr[12] != 0;
  const bool nat64 = std::memcmp(v6.s6_addr, kNat64, sizeof kNat64) == 0;
  if (mapped || compatible || nat64) return CarriedIpv4(v6);
  char out[INET6_ADDRSTRLEN] = {};
  // A link-local address is one host on one link whatever its /64 (every link's is fe80::/64),
  // and the same address may be another host on another link: the whole address and its zone.
  // The rest of ::/64 (::1, ::) holds no hosts' subnets either: the whole address.
  if (IN6_IS_ADDR_LINKLOCAL(&v6) || ZeroBytes(v6, 0, 8)) {
    ::inet_ntop(AF_INET6, &v6, out, sizeof out);
    std::string key(out);
    if (IN6_IS_ADDR_LINKLOCAL(&v6) && percent != std::string_view::npos &&
        percent + 1 < address.size()) {
      key += address.substr(percent);
    }
    return key;
  }
  std::memset(&v6.s6_addr[8], 0, 8);
  ::inet_ntop(AF_INET6, &v6, out, sizeof out);
  return std::string(out) + "/64";
}

Gate::Gate(Limits limits) : limits_(limits), state_(std::make_shared<State>()) {}

std::optional<Gate::Slot> Gate::Admit(const std::string& address, std::function<void()> end,
                                      std::function<bool()> peer_closed) {
  const std::string source = SourceKey(address);
  State& s = *state_;
  std::lock_guard lock(s.mu);
  auto refuse = [&]() -> std::optional<Slot> {
    ++s.refused;
    return std::nullopt;
  };
  if (s.closed) return refuse();
  // A place of the source's own whose peer has closed goes first, before a refusal or another's
  // connection.
  if (limits_.per_source > 0 && s.Held(source) >= limits_.per_source &&
      !s.ReleaseClosedLocked(source, limits_.max_closing)) {
    return refuse();
  }
  if (s.live >= limits_.max_connections && !s.ReleaseClosedLocked(source, limits_.max_closing)) {
    Entry* victim = s.VictimLocked(source);
    if (victim == nullptr) return refuse();
    ++s.evicted;
    s.EndLocked(*victim);
  }
  s.entries.emplace_back(source, s.Next(), std::move(end), std::move(peer_closed));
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
  return Stats{s.entries.size(), s.refused, s.evicted, s.released, s.closing};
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
  if (it_->released) {
    --s.closing;
  } else if (!it_->ending) {
    s.UncountLocked(*it_);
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
