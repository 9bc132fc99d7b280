/*
 * Keeps a table from host names to addresses that is refreshed from DNS, and dials hosts by racing
 * an ordinary dial against those addresses. A dial asks the map first, and the first lookup starts
 * the background loop and runs one refresh on the caller's thread. Entries are not edited once
 * they are in the table: a refresh swaps in new ones under the lock, so a reader may go on using
 * an entry after releasing it. Raced dials run on threads of their own that can outlast the call,
 * and the dialer joins them later.
 */
#include "zyagent-capability/reliable_host_map.h"

#include <algorithm>
#include <random>

#include "zyagent-capability/env.h"

namespace zyagent_capability {
namespace {

using Clock = std::chrono::steady_clock;
using platform::context::Context;

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into the text behind `s`, which must outlive them.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t from = 0;
  while (true) {
    const size_t at = s.find(sep, from);
    out.push_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return out;
    from = at + 1;
  }
}

// `n` must be above zero, since n - 1 would otherwise wrap to the largest size_t. The generator is
// shared by all callers and is not thread-safe by itself, hence the lock.
size_t DefaultRandom(size_t n) {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(gen);
}

std::string MakeAddr(const std::string& addr, const std::string& port, bool v4) {
  if (port.empty()) return addr;
  return v4 ? addr + ":" + port : "[" + addr + "]:" + port;
}

std::string ListText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) out += (i ? " " : "") + v[i];
  return out + "]";
}

std::string MapText(const HostMap& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [host, e] : m) {
    out += (first ? "" : " ") + host + ":{v4:" + ListText(e->v4) + " v6:" + ListText(e->v6) + "}";
    first = false;
  }
  return out + "]";
}

}  // namespace

ReliableHostMapConfig GetConfig() {
  ReliableHostMapConfig c;
  auto positive = [](std::chrono::nanoseconds v, std::chrono::nanoseconds def) {
    return v.count() > 0 ? v : def;
  };
  c.enabled = GetBoolFromEnv("TARVEX_RELIABLE_DNS_ENABLED", true);
  c.initial_refresh_timeout =
      positive(GetDurationFromEnv("TARVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT",
                                  DefaultInitialRefreshTimeout),
               DefaultInitialRefreshTimeout);
  c.refresh_interval = positive(
      GetDurationFromEnv("TARVEX_RELIABLE_DNS_REFRESH_INTERVAL", DefaultRefreshInterval),
      DefaultRefreshInterval);
  c.refresh_timeout =
      positive(GetDurationFromEnv("TARVEX_RELIABLE_DNS_REFRESH_TIMEOUT", DefaultRefreshTimeout),
               DefaultRefreshTimeout);
  c.delay = GetDurationFromEnv("TARVEX_RELIABLE_DNS_DELAY", DefaultDelay);
  if (c.delay.count() < 0) c.delay = DefaultDelay;
  const int64_t workers =
      GetIntFromEnv("TARVEX_RELIABLE_DNS_RESOLVE_WORKERS", DefaultResolveWorkers);
  // The clamp works on 64 bits before the narrowing cast, so a setting of 5000000000 ends at 1024
  // instead of being cut to some other number.
  c.resolve_workers = static_cast<int>(std::clamp<int64_t>(workers, 1, 1024));
  if (const char* extra = std::getenv("TARVEX_RELIABLE_DNS_EXTRA_HOSTS")) c.extra_hosts = extra;
  // This runs after both values have their defaults. An interval of 60 s with the default timeout
  // of 4 min gives a timeout of 48 s.
  if (c.refresh_timeout >= c.refresh_interval) {
    c.refresh_timeout = std::chrono::nanoseconds(c.refresh_interval.count() * 4 / 5);
  }
  return c;
}

HostMap ParseHostMap(std::string_view text) {
  HostMap out;
  if (text.empty()) return out;
  for (std::string_view item : Split(text, ';')) {
    // Cutting at the first colon leaves those of an IPv6 address alone: "h: ::1" gives the host
    // "h" and the piece " ::1".
    const size_t colon = item.find(':');
    if (colon == std::string_view::npos) continue;
    std::string host = Trim(item.substr(0, colon));
    if (host.empty()) continue;
    auto entry = std::make_shared<HostMapEntry>();
    entry->hostname = host;
    for (std::string_view piece : Split(item.substr(colon + 1), ',')) {
      bool v4 = false;
      std::string canonical;
      if (!ParseIP(Trim(piece), &v4, &canonical)) continue;
      (v4 ? entry->v4 : entry->v6).push_back(canonical);
    }
    // Keeps the rule that a stored entry has an address. As the item is dropped before the
    // assignment, it does not displace an earlier good entry for the same host.
    if (entry->v4.empty() && entry->v6.empty()) continue;
    out[host] = std::move(entry);
  }
  return out;
}

ReliableHostMap::ReliableHostMap(std::string name, HostMap base, bool run_refresh,
                                 kit::v1::logger::Logger log, ReliableHostMapOptions options)
    : log_(std::move(log)),
      name_(std::move(name)),
      cfg_(options.config ? *options.config : GetConfig()),
      resolver_(options.resolver ? options.resolver : std::make_shared<DnsResolver>()),
      random_(options.random ? options.random : DefaultRandom),
      run_refresh_(run_refresh),
      map_(std::move(base)) {}

// The loop thread uses the map, the locks and the resolver, so it must be joined before they are
// destroyed. If no lookup ever started it, there is nothing to join.
ReliableHostMap::~ReliableHostMap() {
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
}

bool ReliableHostMap::Has(const std::string& host) const {
  std::shared_lock lock(mu_);
  return map_.count(host) > 0;
}

HostMap ReliableHostMap::Snapshot() const {
  std::shared_lock lock(mu_);
  return map_;
}

// Each position swaps with a random one from itself to the end. Three addresses draw below 3, then
// below 2; one or none draws nothing. Lookup calls this without holding `mu_`, so a supplied
// `random` must cope with concurrent lookups.
std::vector<std::string> ReliableHostMap::Shuffled(const std::vector<std::string>& in) const {
  std::vector<std::string> out = in;
  for (size_t i = 0; i + 1 < out.size(); ++i) {
    const size_t j = i + random_(out.size() - i);
    std::swap(out[i], out[j]);
  }
  return out;
}

std::optional<std::vector<std::string>> ReliableHostMap::Lookup(const Context& ctx,
                                                                std::string_view network,
                                                                std::string_view target) {
  // Comes before the table is read, so that the first lookup already sees the refreshed addresses.
  StartIfNeeded(ctx);
  std::string host(target), port;
  // If the target does not split, it is taken whole as the host and the port stays empty, which
  // makes MakeAddr return bare addresses.
  if (auto hp = SplitHostPort(target)) std::tie(host, port) = *hp;
  std::shared_ptr<const HostMapEntry> entry;
  {
    // Only the pointer is copied under the lock; the shared ownership keeps the entry alive if a
    // refresh replaces it meanwhile.
    std::shared_lock lock(mu_);
    if (auto it = map_.find(host); it != map_.end()) entry = it->second;
  }
  if (!entry) {
    log_.Debug().Msgf("ReliableHostMap({}) lookup {} -> not in map", name_, target);
    return std::nullopt;
  }
  const bool v6_first = !network.empty() && network.back() == '6';
  std::vector<std::string> out;
  auto add = [&](const std::vector<std::string>& family, bool v4) {
    for (const auto& a : Shuffled(family)) out.push_back(MakeAddr(a, port, v4));
  };
  if (v6_first) {
    add(entry->v6, false);
    add(entry->v4, true);
  } else {
    add(entry->v4, true);
    add(entry->v6, false);
  }
  return out;
}

void ReliableHostMap::StartIfNeeded(const Context& ctx) {
  if (!cfg_.enabled || !run_refresh_) return;
  std::call_once(start_once_, [&] {
    log_.Info().Msgf("ReliableHostMap({}) starting refresh loop", name_);
    // The loop waits a full interval before its own first refresh, so the initial one is done
    // here, on the calling thread.
    loop_ = std::jthread([this](std::stop_token st) { Loop(st); });
    auto [first, cancel] = ctx.WithTimeout(cfg_.initial_refresh_timeout);
    Refresh(first);
    cancel();
  });
}

void ReliableHostMap::Loop(std::stop_token st) {
  while (true) {
    {
      std::unique_lock lock(loop_mu_);
      // The predicate is constantly false, so a spurious wake-up does not end the wait; only the
      // interval or a stop request does, and the check below tells the two apart.
      if (loop_cv_.wait_for(lock, st, cfg_.refresh_interval, [] { return false; })) return;
      if (st.stop_requested()) return;
    }
    // Built on the background context because the lookup that started the loop may have ended long
    // ago. The stop token lets the destructor cut a running refresh short.
    auto [ctx, cancel] = Context::Background().WithStopToken(st).WithTimeout(cfg_.refresh_timeout);
    Refresh(ctx);
    cancel();
  }
}

// Copies the host names under a shared lock, resolves them with no lock held so that lookups go on
// during slow DNS, and then publishes the results together. It only replaces entries of hosts
// already in the table; none is added or removed.
void ReliableHostMap::Refresh(const Context& ctx) {
  log_.Debug().Msgf("ReliableHostMap({}) refreshing", name_);
  const auto start = Clock::now();
  std::vector<std::string> hosts;
  {
    std::shared_lock lock(mu_);
    for (const auto& [host, e] : map_) hosts.push_back(host);
  }
  const int workers = std::min<int>(cfg_.resolve_workers, static_cast<int>(hosts.size()));
  auto answers = resolver_->LookupHosts(ctx, hosts, workers);
  HostMap fresh;
  for (size_t i = 0; i < hosts.size(); ++i) {
    // Answers are matched to `hosts` by index. A failed one is left out of `fresh`, so the host
    // keeps its old entry.
    if (!answers[i]) {
      log_.Debug().Msgf("ReliableHostMap({}) resolveOne {} -> {}", name_, hosts[i],
                        answers[i].error().What());
      continue;
    }
    log_.Debug().Msgf("ReliableHostMap({}) resolveOne {} -> {}", name_, hosts[i],
                      ListText(*answers[i]));
    auto entry = std::make_shared<HostMapEntry>();
    entry->hostname = hosts[i];
    for (const auto& a : *answers[i]) {
      bool v4 = false;
      std::string canonical;
      if (ParseIP(a, &v4, &canonical)) (v4 ? entry->v4 : entry->v6).push_back(canonical);
    }
    // An answer without a usable address must not replace addresses that may still work.
    if (entry->v4.empty() && entry->v6.empty()) continue;
    fresh[hosts[i]] = std::move(entry);
  }
  std::string text;
  {
    std::unique_lock lock(mu_);
    for (auto& [host, e] : fresh) map_[host] = std::move(e);
    // The text is built under the lock because it reads `map_`, and only at debug level because it
    // walks the whole table.
    if (log_.GetLevel() <= kit::v1::logger::Level::kDebug) text = MapText(map_);
  }
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  log_.Info().Int("elapsed_ms", elapsed).Msgf("ReliableHostMap({}) refreshed", name_);
  log_.Debug().Msgf("ReliableHostMap({}) liveMap: {}", name_, text);
}

namespace {

// `g_rhm` is assigned only inside the call_once, so once SetupGlobal has returned it can be
// dereferenced without a lock.
std::once_flag g_rhm_once;
std::unique_ptr<ReliableHostMap> g_rhm;

void SetupGlobal(const kit::v1::logger::Logger* given) {
  std::call_once(g_rhm_once, [&] {
    kit::v1::logger::Logger log = given ? *given : *kit::v1::logger::Default();
    if (given == nullptr) {
      log.Warn().Msg("Global ReliableHostMap is not initialized, using default logger");
    }
    HostMap table = BuiltinHostMap();
    const ReliableHostMapConfig cfg = GetConfig();
    if (!cfg.extra_hosts.empty()) {
      HostMap extra = ParseHostMap(cfg.extra_hosts);
      log.Info().Msgf("Added {} extra hosts from config", extra.size());
      for (auto& [host, e] : extra) {
        log.Debug().Str("host", host).Strs("ipv4", e->v4).Strs("ipv6", e->v6).Msg(
            "Added extra host");
        // An extra host takes the place of a built-in entry of the same name; the two address
        // lists are not merged.
        table[host] = e;
      }
    }
    ReliableHostMapOptions o;
    o.config = cfg;
    g_rhm = std::make_unique<ReliableHostMap>("tarvex", std::move(table), true, log, o);
  });
}

}  // namespace

ReliableHostMap& SetupGlobalReliableHostMap(const kit::v1::logger::Logger& log) {
  SetupGlobal(&log);
  return *g_rhm;
}

ReliableHostMap& GetGlobalReliableHostMap() {
  SetupGlobal(nullptr);
  return *g_rhm;
}

// ---- the dialer ----

namespace {

// Held by shared pointer in the caller and in both dial threads, since the losing dial may report
// after the caller has gone. `mu` guards the fields, and once `returned` is set no more results
// are queued.
struct Race {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::Result<UniqueFd>> results;  // at most 2
  int reported = 0;
  bool returned = false;
};

// Hands a dial's outcome to the race; a connection that comes after the race returned is closed.
void Report(Race& r, platform::Result<UniqueFd> res) {
  std::lock_guard lock(r.mu);
  ++r.reported;
  if (r.returned) return;  // `res` closes its descriptor when dropped
  r.results.push_back(std::move(res));
  r.cv.notify_all();
}

}  // namespace

// `rhm` is not owned and dial threads use it too, so it must outlive the dialer.
ReliableDialer::ReliableDialer(std::shared_ptr<Dialer> plain, ReliableHostMap* rhm)
    : plain_(std::move(plain)), rhm_(rhm) {}

ReliableDialer::~ReliableDialer() {
  std::lock_guard lock(tasks_mu_);
  tasks_.clear();  // each race cancelled its dials when it returned; joins them
}

// A task sets `done` as its last step, so the join made by removing it waits only for the thread
// to exit.
void ReliableDialer::Reap() {
  std::lock_guard lock(tasks_mu_);
  tasks_.remove_if([](const Task& t) { return t.done->load(); });
}

size_t ReliableDialer::Running() {
  // Has to come before the lock below, because Reap takes the same non-recursive mutex.
  Reap();
  std::lock_guard lock(tasks_mu_);
  return tasks_.size();
}

bool ReliableDialer::WaitIdle(std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  // The count is checked before the limit, so even a zero limit returns true when nothing runs.
  while (Running() > 0) {
    if (Clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

platform::Result<UniqueFd> ReliableDialer::DoDial(const Context& ctx, std::string_view network,
                                                  std::string_view target,
                                                  const std::vector<std::string>& addrs) {
  const auto& log = rhm_->log();
  const auto& name = rhm_->name();
  platform::Error last("no addresses");
  for (const auto& a : addrs) {
    log.Debug().Msgf("ReliableDialer({}) dialing {}, trying {}", name, target, a);
    auto fd = plain_->DialContext(ctx, network, a);
    if (fd) return fd;
    log.Debug().Msgf("ReliableDialer({}) dialing {}, failed {}: {}", name, target, a,
                     fd.error().What());
    last = fd.error();
    // Once the race is lost or the caller has given up, the remaining addresses are not tried.
    if (ctx.Done()) break;
  }
  return platform::Fail(last);
}

// Runs up to two dial threads and waits for their reports. With a delay of 300 ms, a plain dial
// that fails after 50 ms brings the mapped dial forward to that moment, while one that is still
// silent is joined by it at 300 ms.
platform::Result<UniqueFd> ReliableDialer::DialContext(const Context& ctx,
                                                       std::string_view network,
                                                       std::string_view address) {
  Reap();
  std::optional<std::vector<std::string>> mapped;
  if (rhm_->config().enabled) mapped = rhm_->Lookup(ctx, network, address);
  if (!mapped) return plain_->DialContext(ctx, network, address);

  auto race = std::make_shared<Race>();
  auto [plain_ctx, cancel_plain] = ctx.WithCancel();
  auto [mapped_ctx, cancel_mapped] = ctx.WithCancel();
  // Runs on every return path below, so the loser is told to stop even when the caller's context
  // or an error ends the race.
  struct Cancel {
    platform::context::CancelFunc a, b;
    ~Cancel() {
      a();
      b();
    }
  } cancel_both{cancel_plain, cancel_mapped};
  // The threads may outlive this call and with it the text behind the views, so they get copies.
  const std::string net(network), target(address);

  auto start = [&](std::function<platform::Result<UniqueFd>()> dial,
                   platform::context::CancelFunc cancel_other) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::jthread t([race, dial = std::move(dial), cancel_other, done] {
      auto res = dial();
      // Cancelling comes before reporting, so the other dial's error may arrive first. The caller
      // then just counts it and goes on waiting for the connection.
      if (res) cancel_other();
      Report(*race, std::move(res));
      done->store(true);
    });
    std::lock_guard lock(tasks_mu_);
    tasks_.push_back(Task{std::move(t), done});
  };
  std::shared_ptr<Dialer> plain = plain_;
  start(
      [plain, plain_ctx = plain_ctx, net, target] {
        return plain->DialContext(plain_ctx, net, target);
      },
      cancel_mapped);

  // Takes the next result; none when the caller's context ended first.
  auto finish = [&](platform::Result<UniqueFd> res) {
    // Setting the flag and clearing the queue under one lock leaves no gap: a connection is either
    // closed here or dropped by Report.
    std::lock_guard lock(race->mu);
    race->returned = true;
    race->results.clear();  // closes a second connection that is waiting
    return res;
  };
  int received = 0;
  std::optional<platform::Error> last_err;
  auto take = [&](std::optional<Clock::time_point> until) -> std::optional<platform::Result<UniqueFd>> {
    std::unique_lock lock(race->mu);
    // Queued results are looked at before the context and the deadline, so a connection that is
    // already there wins over an expiry.
    while (race->results.empty()) {
      if (ctx.Done()) return std::nullopt;
      if (until && Clock::now() >= *until) return std::nullopt;
      // Nothing signals `cv` when the context ends, so the wait is cut into steps of at most 10 ms
      // to notice it.
      auto wake = Clock::now() + std::chrono::milliseconds(10);
      if (until && *until < wake) wake = *until;
      race->cv.wait_until(lock, wake);
    }
    auto res = std::move(race->results.front());
    race->results.erase(race->results.begin());
    return res;
  };

  const auto delay_end = Clock::now() + rhm_->config().delay;
  if (auto res = take(delay_end)) {
    ++received;
    if (*res) return finish(std::move(*res));
    last_err = res->error();
  } else if (auto err = ctx.Err()) {
    return finish(platform::Fail(*err));
  }

  std::vector<std::string> addrs = std::move(*mapped);
  start(
      [this, mapped_ctx = mapped_ctx, net, target, addrs] {
        return DoDial(mapped_ctx, net, target, addrs);
      },
      cancel_plain);
  // An early failure of the plain dial is already counted, which leaves one report to wait for;
  // otherwise there are two.
  while (received < 2) {
    auto res = take(std::nullopt);
    // Without a deadline, `take` comes back empty only when the context is done, so its error is
    // set.
    if (!res) return finish(platform::Fail(*ctx.Err()));
    ++received;
    if (*res) return finish(std::move(*res));
    last_err = res->error();
  }
  // Reached only after two failures, so `last_err` holds a value.
  return finish(platform::Fail(*last_err));
}

}  // namespace zyagent_capability
