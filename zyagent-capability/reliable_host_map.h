// The reliable host map and the reliable dialer.
//
// The map is a table from the maker's host names to addresses: it starts from the built-in table
// (builtin_hosts.cc) with the hosts of TARVEX_RELIABLE_DNS_EXTRA_HOSTS merged in, and is refreshed
// from DNS in the background once the first lookup has started it. A DNS answer replaces a host's
// entry; a failed resolution keeps what the host had. The dialer races a plain dial (the system
// resolver) against dials to the map's addresses, the latter after a head start of `Delay`.
//
//   auto& rhm = SetupGlobalReliableHostMap(log);
//   ReliableDialer d(NewOptimalDialer(), &rhm);
//   auto fd = d.DialContext(ctx, "tcp", "api.example:443");
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kit/v1/logger/logger.h"
#include "platform/context/context.h"
#include "zyagent-capability/dial.h"
#include "zyagent-capability/dns.h"

namespace zyagent_capability {

using namespace std::chrono_literals;

// The addresses of one host. Every stored entry has at least one address.
struct HostMapEntry {
  std::vector<std::string> v4;  // addresses with a 4-byte form (IPv4-mapped literals included)
  std::vector<std::string> v6;  // all others
  std::string hostname;         // set in entries from DNS answers and from the extra hosts
};

// Host name (compared exactly) to its addresses.
using HostMap = std::map<std::string, std::shared_ptr<const HostMapEntry>>;

// The built-in table: the hosts of the program's region defaults (API and flow per region).
HostMap BuiltinHostMap();

inline constexpr std::chrono::nanoseconds DefaultInitialRefreshTimeout = 30s;
inline constexpr std::chrono::nanoseconds DefaultRefreshInterval = 5min;
inline constexpr std::chrono::nanoseconds DefaultRefreshTimeout = 4min;
inline constexpr std::chrono::nanoseconds DefaultDelay = 300ms;
inline constexpr int DefaultResolveWorkers = 16;

struct ReliableHostMapConfig {
  bool enabled = true;
  std::chrono::nanoseconds initial_refresh_timeout = DefaultInitialRefreshTimeout;
  std::chrono::nanoseconds refresh_interval = DefaultRefreshInterval;
  std::chrono::nanoseconds refresh_timeout = DefaultRefreshTimeout;
  std::chrono::nanoseconds delay = DefaultDelay;
  int resolve_workers = DefaultResolveWorkers;
  std::string extra_hosts;
};

// The settings from TARVEX_RELIABLE_DNS_*: unset or unparsable values take their defaults, as do
// periods that are not positive (a zero delay is kept: the mapped dial then starts at once);
// fewer than one worker becomes one; a refresh time-out not shorter than the interval becomes
// four fifths of the interval.
ReliableHostMapConfig GetConfig();

// "host: ip, ip; host: ip": items separated by ";", the host before the first ":", addresses
// separated by ","; IPv6 addresses without brackets. Items without a colon or a host, and
// addresses that do not parse, are skipped; a host without any good address is left out; a later
// item for a host replaces an earlier one.
HostMap ParseHostMap(std::string_view text);

struct ReliableHostMapOptions {
  // Resolves the refresh's host names; the system resolver when null.
  std::shared_ptr<const DnsResolver> resolver;
  // A number uniformly below `n` (n > 0); a process-wide pseudo-random source when empty.
  std::function<size_t(size_t n)> random;
  // Settings; GetConfig() when empty.
  std::optional<ReliableHostMapConfig> config;
};

class ReliableHostMap {
 public:
  // A map over `base` (both the consulted and the refreshed table), named `name` in its log
  // lines. With `run_refresh`, the first lookup starts the refresh.
  ReliableHostMap(std::string name, HostMap base, bool run_refresh, kit::v1::logger::Logger log,
                  ReliableHostMapOptions options = {});
  // Ends the refresh loop (its waits end at once) and joins it.
  ~ReliableHostMap();
  ReliableHostMap(const ReliableHostMap&) = delete;
  ReliableHostMap& operator=(const ReliableHostMap&) = delete;

  // The dial addresses of the target's host ("host:port", or a bare host for plain address
  // texts): the preferred family first (IPv6 when `network` ends in "6", else IPv4), each family
  // shuffled; none when the host is not in the map. Starts the refresh first if needed, which for
  // the first lookup of the process runs the first refresh here (bounded by the initial refresh
  // time-out and by `ctx`; concurrent first lookups wait for it).
  std::optional<std::vector<std::string>> Lookup(const platform::context::Context& ctx,
                                                 std::string_view network,
                                                 std::string_view target);
  // Whether `host` has an entry, without starting the refresh.
  bool Has(const std::string& host) const;
  // Starts the refresh loop once, when enabled and run_refresh.
  void StartIfNeeded(const platform::context::Context& ctx);
  // One refresh now, bounded by `ctx`.
  void Refresh(const platform::context::Context& ctx);
  // A copy of the table.
  HostMap Snapshot() const;

  const ReliableHostMapConfig& config() const { return cfg_; }
  const std::string& name() const { return name_; }
  const kit::v1::logger::Logger& log() const { return log_; }

 private:
  void Loop(std::stop_token st);
  std::vector<std::string> Shuffled(const std::vector<std::string>& in) const;

  kit::v1::logger::Logger log_;
  std::string name_;
  ReliableHostMapConfig cfg_;
  std::shared_ptr<const DnsResolver> resolver_;
  std::function<size_t(size_t)> random_;
  bool run_refresh_;

  mutable std::shared_mutex mu_;  // guards map_
  HostMap map_;

  std::once_flag start_once_;
  std::mutex loop_mu_;
  std::condition_variable_any loop_cv_;
  std::jthread loop_;
};

// The process-wide map (name "tarvex", the built-in table with the extra hosts, refresh on),
// built by the first caller with its logger; later callers get the same map.
ReliableHostMap& SetupGlobalReliableHostMap(const kit::v1::logger::Logger& log);
// The same, built on the process-wide default logger with the warning "Global ReliableHostMap is
// not initialized, using default logger" when no one has built it yet.
ReliableHostMap& GetGlobalReliableHostMap();

// Races a plain dial of the target against dials to the map's addresses of its host.
class ReliableDialer final : public Dialer {
 public:
  ReliableDialer(std::shared_ptr<Dialer> plain, ReliableHostMap* rhm);
  // Cancels and joins the dial tasks still running.
  ~ReliableDialer() override;

  // Disabled map or unmapped host: the plain dial alone. Otherwise the plain dial starts at once
  // and the mapped addresses (tried one after the other) after the map's delay, or at once when
  // the plain dial failed before; the first connection wins and the other dial is cancelled; a
  // connection made after the winner is closed. Both failing: the error of the one that reported
  // last. The context ending first: its error.
  platform::Result<UniqueFd> DialContext(const platform::context::Context& ctx,
                                         std::string_view network,
                                         std::string_view address) override;

  // Dial tasks not yet ended (the loser of a race may run on briefly).
  size_t Running();
  // Waits until every dial task has ended or `limit` passes; true when none runs.
  bool WaitIdle(std::chrono::milliseconds limit);

 private:
  struct Task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void Reap();
  platform::Result<UniqueFd> DoDial(const platform::context::Context& ctx, std::string_view network,
                                    std::string_view target, const std::vector<std::string>& addrs);

  std::shared_ptr<Dialer> plain_;
  ReliableHostMap* rhm_;
  std::mutex tasks_mu_;
  std::list<Task> tasks_;
};

}  // namespace zyagent_capability
