// Sources whose device lookup failed, remembered for a while so that their datagrams are dropped
// instead of asking the web API again for each one. Entries older than the prune age are removed
// once a minute.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <vector>

#include "kit/v1/logger/logger.h"

namespace common::failer {

using Logger = kit::v1::logger::Logger;

inline constexpr std::chrono::seconds CHECK_FAIL_DURATION{60};
inline constexpr std::chrono::minutes PRUNE_FAIL_DURATION_AGENT{30};
inline constexpr std::chrono::minutes PRUNE_FAIL_DURATION{10};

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
  Failer(Logger l, bool is_agent, NowFunc now = RealNow)
      : l_(std::move(l)), isAgent_(is_agent), now_(std::move(now)) {}

  // Remembers `key` as failed now, renewing an existing entry.
  void NewFail(const Key& key, const std::string& source) {
    {
      std::unique_lock lock(lock_);
      failed_[key] = Fail{source, now_()};
    }
    l_.Debug().Msg("New fail: " + source);
  }

  bool IsFailed(const Key& key) const {
    std::shared_lock lock(lock_);
    return failed_.count(key) > 0;
  }

  std::vector<Fail> GetFails() const {
    std::shared_lock lock(lock_);
    std::vector<Fail> out;
    out.reserve(failed_.size());
    for (const auto& [k, f] : failed_) out.push_back(f);
    return out;
  }

  std::vector<std::string> GetCurrentFails() const {
    std::vector<std::string> out;
    for (const Fail& f : GetFails()) out.push_back(f.GetClientInfo());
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
    return std::erase_if(failed_, [&](const auto& kv) { return kv.second.Added.mono < cutoff; });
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

  Logger l_;
  std::unordered_map<Key, Fail, Hash> failed_;
  bool isAgent_;
  NowFunc now_;
  mutable std::shared_mutex lock_;
};

std::string FailerDurationText(std::chrono::nanoseconds d);

template <typename Key, typename Hash>
std::string Failer<Key, Hash>::DurationText(std::chrono::nanoseconds d) {
  return FailerDurationText(d);
}

}  // namespace common::failer
