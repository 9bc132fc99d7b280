// Sources whose device lookup failed, remembered for a while so that their datagrams are dropped
// instead of asking the web API again for each one. Entries older than the prune age are removed
// once a minute; at most max_entries are held, and a new one beyond them takes the place of the
// oldest (counted, and logged at most once an interval).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <iterator>
#include <list>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "platform/zlog/throttle.h"

namespace common::failer {

using Logger = kit::v1::logger::Logger;

inline constexpr std::chrono::seconds CHECK_FAIL_DURATION{60};
inline constexpr std::chrono::minutes PRUNE_FAIL_DURATION_AGENT{30};
inline constexpr std::chrono::minutes PRUNE_FAIL_DURATION{10};
// Entries held at most. The proxy's failed lookups come at most at the rate of its budget of
// new-source lookups (10 a second): 18,000 in the 30 minutes an entry lives. 20,000 holds all of
// those, and some hundred bytes each make it a few megabytes at most.
inline constexpr size_t kMaxFails = 20000;

// When an entry was made: wall time for the text, steady time for the age.
struct Stamp {
  std::chrono::system_clock::time_point wall;
  std::chrono::steady_clock::time_point mono;
};

// The clock of a failer; tests give a manual one.
using NowFunc = std::function<Stamp()>;
Stamp RealNow();

struct Fail {
  std::string Source;
  Stamp Added;
  // "* Unregistered: <source>. Added <time>", the time as
  // "2006-01-02 15:04:05.123 -0700 MST m=+12.000000001".
  std::string GetClientInfo() const;
};

// A wall time in the local zone with the steady clock's reading since process start:
// "2026-12-14 21:05:07.25 +0000 UTC m=+3.500000001" (fraction without trailing zeros).
std::string FormatStamp(const Stamp& s);

template <typename Key, typename Hash = std::hash<Key>>
class Failer {
 public:
  // `log_now` is the clock of the throttled lines (the steady clock when empty).
  Failer(Logger l, bool is_agent, NowFunc now = RealNow, size_t max_entries = kMaxFails,
         platform::zlog::Throttle::Now log_now = {})
      : l_(std::move(l)),
        isAgent_(is_agent),
        now_(std::move(now)),
        maxEntries_(max_entries > 0 ? max_entries : 1),
        newFailLog_(platform::zlog::Throttle::kDefaultInterval, log_now),
        evictLog_(platform::zlog::Throttle::kDefaultInterval, log_now) {}

  // Remembers `key` as failed now, renewing an existing entry. A new entry beyond max_entries
  // takes the place of the oldest.
  void NewFail(const Key& key, const std::string& source) {
    bool evicted = false;
    {
      std::unique_lock lock(lock_);
      const Stamp now = now_();
      auto it = failed_.find(key);
      if (it != failed_.end()) {
        it->second.fail = Fail{source, now};
        order_.splice(order_.end(), order_, it->second.pos);
      } else {
        if (failed_.size() >= maxEntries_) {
          failed_.erase(order_.front());
          order_.pop_front();
          evicted = true;
        }
        order_.push_back(key);
        failed_.emplace(key, Entry{Fail{source, now}, std::prev(order_.end())});
      }
    }
    if (evicted) {
      evicted_.fetch_add(1, std::memory_order_relaxed);
      if (auto e = evictLog_.At(l_, kit::v1::logger::Level::kWarn)) {
        e->Int("max_entries", static_cast<int64_t>(maxEntries_))
            .Msg("failed-source table full, oldest entry dropped");
      }
    }
    if (auto e = newFailLog_.At(l_, kit::v1::logger::Level::kDebug)) e->Msg("New fail: " + source);
  }

  bool IsFailed(const Key& key) const {
    std::shared_lock lock(lock_);
    return failed_.count(key) > 0;
  }

  // Oldest first.
  std::vector<Fail> GetFails() const {
    std::shared_lock lock(lock_);
    std::vector<Fail> out;
    out.reserve(failed_.size());
    for (const Key& k : order_) out.push_back(failed_.at(k).fail);
    return out;
  }

  // Entries dropped to make room over the failer's life.
  uint64_t Evicted() const { return evicted_.load(std::memory_order_relaxed); }
  size_t MaxEntries() const { return maxEntries_; }

  // The `limit` most recent entries, oldest first among them.
  std::vector<Fail> GetRecentFails(size_t limit) const {
    std::shared_lock lock(lock_);
    const size_t n = std::min(limit, order_.size());
    std::vector<Fail> out;
    out.reserve(n);
    auto k = order_.end();
    std::advance(k, -static_cast<std::ptrdiff_t>(n));
    for (; k != order_.end(); ++k) out.push_back(failed_.at(*k).fail);
    return out;
  }

  std::vector<std::string> GetCurrentFails() const {
    std::vector<std::string> out;
    for (const Fail& f : GetFails()) out.push_back(f.GetClientInfo());
    return out;
  }
  // GetCurrentFails of the `limit` most recent entries.
  std::vector<std::string> GetRecentCurrentFails(size_t limit) const {
    std::vector<std::string> out;
    for (const Fail& f : GetRecentFails(limit)) out.push_back(f.GetClientInfo());
    return out;
  }

  size_t Size() const {
    std::shared_lock lock(lock_);
    return failed_.size();
  }

  std::chrono::minutes PruneAge() const {
    return isAgent_ ? PRUNE_FAIL_DURATION_AGENT : PRUNE_FAIL_DURATION;
  }

  // Removes the entries added before now minus the prune age; returns how many.
  size_t Prune() {
    auto cutoff = now_().mono - PruneAge();
    std::unique_lock lock(lock_);
    size_t n = 0;
    for (auto k = order_.begin(); k != order_.end();) {
      auto it = failed_.find(*k);
      if (it->second.fail.Added.mono < cutoff) {
        failed_.erase(it);
        k = order_.erase(k);
        ++n;
      } else {
        ++k;
      }
    }
    return n;
  }

  // Prunes every CHECK_FAIL_DURATION until `stop` is requested.
  void Run(std::stop_token stop, std::chrono::nanoseconds period = CHECK_FAIL_DURATION) {
    l_.Info().Msg("Failer online, duration of " + DurationText(PruneAge()));
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    while (!cv.wait_for(lk, stop, period, [] { return false; })) {
      if (stop.stop_requested()) break;
      Prune();
    }
    l_.Info().Msg("Failer shut down");
  }

 private:
  static std::string DurationText(std::chrono::nanoseconds d);

  struct Entry {
    Fail fail;
    typename std::list<Key>::iterator pos;  // in order_
  };

  Logger l_;
  // The entries, and their keys from the least recently failed to the most.
  std::unordered_map<Key, Entry, Hash> failed_;
  std::list<Key> order_;
  bool isAgent_;
  NowFunc now_;
  const size_t maxEntries_;
  std::atomic<uint64_t> evicted_{0};
  platform::zlog::Throttle newFailLog_, evictLog_;
  mutable std::shared_mutex lock_;
};

std::string FailerDurationText(std::chrono::nanoseconds d);

template <typename Key, typename Hash>
std::string Failer<Key, Hash>::DurationText(std::chrono::nanoseconds d) {
  return FailerDurationText(d);
}

}  // namespace common::failer
