/*
 * Runs the host map, its refresh and the dial race over real loopback sockets, with dnsmasq as a
 * resolver that answers and a silent one as a resolver that never replies. In the race tests the
 * plain path and the mapped path lead to different loopback addresses, so the peer of the returned
 * descriptor tells which dial won. Log lines caught in memory show what went on inside, and
 * descriptor counts show that losing connections get closed. A losing dial can outlive
 * DialContext, so WaitIdle has to come before descriptors are counted or a log line is shown to be
 * absent.
 */
#include "zyagent-capability/reliable_host_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <tuple>

#include "platform/zlog/writer.h"
#include "zyagent-capability/testing_net.h"

namespace zyagent_capability {
namespace {

using platform::context::Context;
using testing::Dnsmasq;
using testing::Listener;
using testing::SilentDns;
using Clock = std::chrono::steady_clock;

// The logger shares ownership of the writer, so lines stay readable while the map still logs. out
// must be declared before log, whose initializer reads it.
struct Captured {
  std::shared_ptr<platform::zlog::StringWriter> out =
      std::make_shared<platform::zlog::StringWriter>();
  kit::v1::logger::Logger log{out};
  // Counts the lines that contain the text, not its occurrences: a line holding it twice adds one.
  int Count(const std::string& text) const {
    int n = 0;
    for (const auto& l : out->Lines()) n += l.find(text) != std::string::npos;
    return n;
  }
};

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable for the scope. The old value is copied before the change,
  // because the pointer from getenv may not survive setenv, and nullopt keeps "was absent" apart
  // from "was empty".
  ScopedEnv(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      saved_.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) {
        setenv(k, v, 1);
      } else {
        unsetenv(k);
      }
    }
  }
  // Restores in the order of saving, so a name may be listed only once: a second entry for it
  // would have saved the first entry's value and would put that back last.
  ~ScopedEnv() {
    for (auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

HostMap Table(std::initializer_list<std::pair<std::string, std::vector<std::string>>> hosts) {
  HostMap m;
  for (const auto& [host, addrs] : hosts) {
    std::string text = host + ":";
    for (size_t i = 0; i < addrs.size(); ++i) text += (i ? "," : "") + addrs[i];
    for (auto& [h, e] : ParseHostMap(text)) m[h] = e;
  }
  return m;
}

// Fields not set here keep the struct's defaults, whatever the environment says.
ReliableHostMapConfig Config(std::chrono::nanoseconds delay, bool enabled = true) {
  ReliableHostMapConfig c;
  c.delay = delay;
  c.enabled = enabled;
  c.initial_refresh_timeout = 2s;
  return c;
}

TEST(ParseHostMap, KeepsGoodItemsAndSkipsTheRest) {
  struct Case {
    std::string text;
    std::map<std::string, std::pair<std::vector<std::string>, std::vector<std::string>>> want;
  };
  const std::vector<Case> cases = {
      {"a.test: 127.0.0.2, 127.0.0.3;b.test:::1;nocolon;:1.2.3.4;c.test:bogus",
       {{"a.test", {{"127.0.0.2", "127.0.0.3"}, {}}}, {"b.test", {{}, {"::1"}}}}},
      {"", {}},
      {" d.test : ::ffff:10.1.2.3 , 2001:db8::1 ,, x", {{"d.test", {{"10.1.2.3"}, {"2001:db8::1"}}}}},
      {"e.test:192.0.2.1;e.test:192.0.2.2", {{"e.test", {{"192.0.2.2"}, {}}}}},
      {"f.test:[::1];g.test:1.2.3.4:80", {}},
      {"E.test:192.0.2.7", {{"E.test", {{"192.0.2.7"}, {}}}}},
  };
  for (const auto& c : cases) {
    HostMap got = ParseHostMap(c.text);
    // The sizes are compared first because the loop below visits only the wanted hosts and would
    // miss an extra one.
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (const auto& [host, want] : c.want) {
      ASSERT_TRUE(got.count(host)) << c.text << " " << host;
      EXPECT_EQ(got[host]->v4, want.first) << c.text;
      EXPECT_EQ(got[host]->v6, want.second) << c.text;
      EXPECT_EQ(got[host]->hostname, host);
    }
  }
}

TEST(GetConfig, ReadsTheEnvironmentWithDefaultsAndLimits) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    ReliableHostMapConfig want;
  };
  const char* kInterval = "TARVEX_RELIABLE_DNS_REFRESH_INTERVAL";
  const char* kTimeout = "TARVEX_RELIABLE_DNS_REFRESH_TIMEOUT";
  const char* kWorkers = "TARVEX_RELIABLE_DNS_RESOLVE_WORKERS";
  // Starts each expectation from the defaults and changes only what the case affects, so an
  // unexpected change in another field fails as well.
  auto with = [](auto f) {
    ReliableHostMapConfig c;
    f(c);
    return c;
  };
  // An interval of 10s brings the timeout to 8s although none is set, and a timeout of 6m comes
  // back as 4min while 1m passes unchanged. Durations that are zero, negative or without a unit
  // fall back to the defaults. Worker counts below one become 1, and "yes" leaves the enabled flag
  // at its default.
  const std::vector<Case> cases = {
      {{}, ReliableHostMapConfig{}},
      {{{kInterval, "10s"}}, with([](auto& c) {
         c.refresh_interval = 10s;
         c.refresh_timeout = 8s;
       })},
      {{{kTimeout, "6m"}}, with([](auto& c) { c.refresh_timeout = 4min; })},
      {{{kTimeout, "1m"}}, with([](auto& c) { c.refresh_timeout = 1min; })},
      {{{kInterval, "0s"}, {kTimeout, "-3s"}}, ReliableHostMapConfig{}},
      {{{kInterval, "300"}}, ReliableHostMapConfig{}},
      {{{kWorkers, "0"}}, with([](auto& c) { c.resolve_workers = 1; })},
      {{{kWorkers, "-4"}}, with([](auto& c) { c.resolve_workers = 1; })},
      {{{kWorkers, "3"}}, with([](auto& c) { c.resolve_workers = 3; })},
      {{{"TARVEX_RELIABLE_DNS_ENABLED", "false"}, {"TARVEX_RELIABLE_DNS_DELAY", "50ms"}},
       with([](auto& c) {
         c.enabled = false;
         c.delay = 50ms;
       })},
      {{{"TARVEX_RELIABLE_DNS_ENABLED", "yes"}, {"TARVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT", "2s"}},
       with([](auto& c) { c.initial_refresh_timeout = 2s; })},
      {{{"TARVEX_RELIABLE_DNS_EXTRA_HOSTS", "a.test:127.0.0.2"}},
       with([](auto& c) { c.extra_hosts = "a.test:127.0.0.2"; })},
  };
  for (const auto& c : cases) {
    // Unsets all seven variables so that the machine's own settings cannot leak into a case. It
    // also undoes the setenv calls below, since it has saved the state of each name they use.
    ScopedEnv clear({{kInterval, nullptr},
                     {kTimeout, nullptr},
                     {kWorkers, nullptr},
                     {"TARVEX_RELIABLE_DNS_ENABLED", nullptr},
                     {"TARVEX_RELIABLE_DNS_DELAY", nullptr},
                     {"TARVEX_RELIABLE_DNS_INITIAL_REFRESH_TIMEOUT", nullptr},
                     {"TARVEX_RELIABLE_DNS_EXTRA_HOSTS", nullptr}});
    for (auto [k, v] : c.env) setenv(k, v, 1);
    const ReliableHostMapConfig got = GetConfig();
    const std::string label = c.env.empty() ? "(none)" : std::string(c.env[0].first) + "=" + c.env[0].second;
    EXPECT_EQ(got.enabled, c.want.enabled) << label;
    EXPECT_EQ(got.initial_refresh_timeout, c.want.initial_refresh_timeout) << label;
    EXPECT_EQ(got.refresh_interval, c.want.refresh_interval) << label;
    EXPECT_EQ(got.refresh_timeout, c.want.refresh_timeout) << label;
    EXPECT_EQ(got.delay, c.want.delay) << label;
    EXPECT_EQ(got.resolve_workers, c.want.resolve_workers) << label;
    EXPECT_EQ(got.extra_hosts, c.want.extra_hosts) << label;
  }
}

TEST(ReliableHostMap, LookupOrdersFamiliesAndShufflesEach) {
  Captured cap;
  ReliableHostMapOptions o;
  o.config = Config(300ms);
  // Always the last remaining position: [a b c] becomes [c a b].
  o.random = [](size_t n) { return n - 1; };
  ReliableHostMap rhm("t",
                      Table({{"a.test", {"127.0.0.2", "127.0.0.3", "127.0.0.4", "::1", "2001:db8::2"}},
                             {"b.test", {"::1"}}}),
                      false, cap.log, o);
  struct Case {
    std::string network, target;
    std::optional<std::vector<std::string>> want;
  };
  // Shuffling stays within a family: the three IPv4 addresses come out as .4, .2, .3 and the two
  // IPv6 ones swap. Of the networks tried, tcp6 puts IPv6 first, and none drops the other family,
  // so tcp4 still lists IPv6 last. IPv6 has brackets only when the target has a port. Names match
  // by exact case, so A.test misses just as an unknown host does.
  const std::vector<Case> cases = {
      {"tcp", "a.test:443",
       std::vector<std::string>{"127.0.0.4:443", "127.0.0.2:443", "127.0.0.3:443",
                                "[2001:db8::2]:443", "[::1]:443"}},
      {"tcp6", "a.test:443",
       std::vector<std::string>{"[2001:db8::2]:443", "[::1]:443", "127.0.0.4:443", "127.0.0.2:443",
                                "127.0.0.3:443"}},
      {"tcp4", "a.test:8443",
       std::vector<std::string>{"127.0.0.4:8443", "127.0.0.2:8443", "127.0.0.3:8443",
                                "[2001:db8::2]:8443", "[::1]:8443"}},
      {"tcp", "a.test",
       std::vector<std::string>{"127.0.0.4", "127.0.0.2", "127.0.0.3", "2001:db8::2", "::1"}},
      {"tcp6", "b.test:443", std::vector<std::string>{"[::1]:443"}},
      {"tcp", "A.test:443", std::nullopt},
      {"tcp", "c.test:443", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rhm.Lookup(Context::Background(), c.network, c.target), c.want)
        << c.network << " " << c.target;
  }
  // The stored lists keep their order.
  EXPECT_EQ(rhm.Snapshot()["a.test"]->v4,
            (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.4"}));
  EXPECT_EQ(cap.Count("ReliableHostMap(t) lookup c.test:443 -> not in map"), 1);
  // The config is enabled, but the false passed after the table keeps lookups from starting the
  // loop, so the map answers from its table alone.
  EXPECT_EQ(cap.Count("starting refresh loop"), 0);
}

TEST(ReliableHostMap, LookupWithTheDefaultSourceGivesEveryAddressOnce) {
  Captured cap;
  ReliableHostMapOptions o;
  o.config = Config(300ms);
  ReliableHostMap rhm("t", Table({{"a.test", {"127.0.0.2", "127.0.0.3"}}}), false, cap.log, o);
  // Collects whole orders, so a lost, repeated or foreign address would show up as an extra member
  // and fail the final comparison.
  std::set<std::vector<std::string>> orders;
  for (int i = 0; i < 200; ++i) {
    auto got = rhm.Lookup(Context::Background(), "tcp", "a.test:443");
    ASSERT_TRUE(got);
    orders.insert(*got);
  }
  const std::set<std::vector<std::string>> want = {{"127.0.0.2:443", "127.0.0.3:443"},
                                                   {"127.0.0.3:443", "127.0.0.2:443"}};
  // Both orders turn up (the chance of missing one in 200 tries is 2^-199).
  EXPECT_EQ(orders, want);
}

TEST(ReliableHostMap, RefreshReplacesAnsweredHostsAndKeepsTheOthers) {
  // bad.test gets no record, so its lookup fails while the other two are answered.
  auto dns = Dnsmasq::Start({"--host-record=good.test,127.0.0.9", "--host-record=v6.test,::2"});
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  Captured cap;
  ReliableHostMapOptions o;
  o.config = Config(300ms);
  // An hour keeps the periodic refresh out of the test, so the count of one refresh below can
  // hold.
  o.config->refresh_interval = 1h;
  o.resolver = std::make_shared<DnsResolver>(dns->Server());
  ReliableHostMap rhm("tarvex",
                      Table({{"good.test", {"192.0.2.1"}},
                             {"bad.test", {"192.0.2.2"}},
                             {"v6.test", {"192.0.2.3"}}}),
                      true, cap.log, o);
  // The first lookups start the loop once and wait for the first refresh.
  std::vector<std::jthread> callers;
  // Sized before the threads start and never resized; each thread writes only its own slot, so no
  // lock is needed.
  std::vector<std::optional<std::vector<std::string>>> got(4);
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&, i] { got[i] = rhm.Lookup(Context::Background(), "tcp", "good.test:443"); });
  }
  // Destroying the jthreads joins them. Reading got before this would race with the callers.
  callers.clear();
  for (const auto& g : got) EXPECT_EQ(g, std::vector<std::string>{"127.0.0.9:443"});
  EXPECT_EQ(cap.Count("ReliableHostMap(tarvex) starting refresh loop"), 1);
  // Four concurrent first lookups share a single refresh, and none of them returns the old
  // 192.0.2.1.
  EXPECT_EQ(cap.Count("\"m\":\"ReliableHostMap(tarvex) refreshed\""), 1);
  EXPECT_EQ(cap.Count("\"elapsed_ms\":"), 1);
  EXPECT_EQ(rhm.Lookup(Context::Background(), "tcp", "bad.test:443"),
            std::vector<std::string>{"192.0.2.2:443"});
  EXPECT_EQ(rhm.Lookup(Context::Background(), "tcp", "v6.test:443"),
            std::vector<std::string>{"[::2]:443"});
  EXPECT_EQ(cap.Count("ReliableHostMap(tarvex) resolveOne bad.test -> lookup bad.test:"), 1);

  // A later failure keeps the last answer.
  dns.reset();
  // The limit bounds the call in case nothing replies at all.
  auto [ctx, cancel] = Context::Background().WithTimeout(300ms);
  rhm.Refresh(ctx);
  cancel();
  EXPECT_EQ(rhm.Lookup(Context::Background(), "tcp", "good.test:443"),
            std::vector<std::string>{"127.0.0.9:443"});
  EXPECT_EQ(rhm.Lookup(Context::Background(), "tcp", "bad.test:443"),
            std::vector<std::string>{"192.0.2.2:443"});
  // A direct Refresh call does not start a second loop.
  EXPECT_EQ(cap.Count("starting refresh loop"), 1);
}

TEST(ReliableHostMap, SilentResolverBoundsTheFirstRefreshByItsTimeout) {
  SilentDns silent;
  Captured cap;
  ReliableHostMapOptions o;
  o.config = Config(300ms);
  // Shorter than the 2s set by Config, so the test waits only this long for the resolver that
  // never answers.
  o.config->initial_refresh_timeout = 200ms;
  o.resolver = std::make_shared<DnsResolver>(silent.Server());
  ReliableHostMap rhm("t", Table({{"a.test", {"192.0.2.1"}}}), true, cap.log, o);
  const auto start = Clock::now();
  EXPECT_EQ(rhm.Lookup(Context::Background(), "tcp", "a.test:1"),
            std::vector<std::string>{"192.0.2.1:1"});
  // The first lookup waits out the refresh and then falls back to the stored address. Only the
  // lower bound is checked, since a busy machine may take longer.
  EXPECT_GE(Clock::now() - start, 200ms);
  EXPECT_EQ(cap.Count("resolveOne a.test -> lookup a.test: context deadline exceeded"), 1);
}

TEST(ReliableHostMap, DisabledNeverRefreshes) {
  SilentDns silent;
  Captured cap;
  ReliableHostMapOptions o;
  // The refresh flag given to the map below is true, so it is the disabled config alone that has
  // to stop the loop.
  o.config = Config(300ms, false);
  o.resolver = std::make_shared<DnsResolver>(silent.Server());
  ReliableHostMap rhm("t", Table({{"a.test", {"192.0.2.1"}}}), true, cap.log, o);
  EXPECT_TRUE(rhm.Lookup(Context::Background(), "tcp", "a.test:1"));
  // The bare word matches the loop's start line as well as its result line.
  EXPECT_EQ(cap.Count("refresh"), 0);
}

// ---- the dial race ----

struct RaceFixture {
  // The plain dial's resolver answers race.test with 127.0.0.1; the map holds 127.0.0.3.
  std::unique_ptr<Listener> plain;
  std::unique_ptr<Listener> mapped;
  int port = 0;
  bool Listen() {
    for (int i = 0; i < 20; ++i) {
      plain = std::make_unique<Listener>("127.0.0.1", 0);
      mapped = std::make_unique<Listener>("127.0.0.3", plain->port());
      if (plain->valid() && mapped->valid()) {
        port = plain->port();
        return true;
      }
    }
    return false;
  }
  // Holds a name instead of an address, so each path has to resolve it in its own way.
  std::string Target() const { return "race.test:" + std::to_string(port); }
};

// ReliableDialer takes a raw pointer to the map and cannot keep it alive. Declare the map before
// the dialer, so that it is destroyed after it.
std::unique_ptr<ReliableHostMap> RaceMap(const Captured& cap, std::chrono::nanoseconds delay,
                                         std::vector<std::string> addrs, bool enabled = true) {
  ReliableHostMapOptions o;
  o.config = Config(delay, enabled);
  return std::make_unique<ReliableHostMap>("tarvex", Table({{"race.test", addrs}}), false, cap.log,
                                           o);
}

// Sends the plain dial's lookups to the given server instead of the machine's own, so a test
// decides whether and when the name resolves.
std::shared_ptr<Dialer> PlainVia(const std::string& server) {
  PlainDialerOptions o;
  o.resolver = std::make_shared<DnsResolver>(server);
  return std::make_shared<PlainDialer>(o);
}

TEST(ReliableDialer, HealthyResolverWinsWithoutDiallingTheMap) {
  RaceFixture f;
  ASSERT_TRUE(f.Listen());
  auto dns = Dnsmasq::Start({"--host-record=race.test,127.0.0.1"});
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  Captured cap;
  // A 300ms head start leaves ample time for a local DNS answer and a loopback connect, so the
  // mapped dial should not begin.
  auto rhm = RaceMap(cap, 300ms, {"127.0.0.3"});
  ReliableDialer d(PlainVia(dns->Server()), rhm.get());
  auto fd = d.DialContext(Context::Background(), "tcp", f.Target());
  ASSERT_TRUE(fd) << fd.error().What();
  EXPECT_EQ(testing::PeerOf(fd->get()), "127.0.0.1:" + std::to_string(f.port));
  // Waiting first makes the two zero checks below meaningful: a mapped dial still under way would
  // otherwise go unseen.
  ASSERT_TRUE(d.WaitIdle(5s));
  EXPECT_EQ(cap.Count("ReliableDialer(tarvex) dialing"), 0);
  EXPECT_EQ(f.mapped->accepted(), 0);
}

TEST(ReliableDialer, SilentResolverLetsTheMapWinAfterTheDelay) {
  RaceFixture f;
  ASSERT_TRUE(f.Listen());
  SilentDns silent;
  Captured cap;
  // A dead address first: the mapped dial goes on to the next one.
  Listener closed("127.0.0.4", 0);
  ASSERT_TRUE(closed.valid());
  ReliableHostMapOptions o;
  o.config = Config(300ms);
  o.random = [](size_t) { return 0; };  // keeps the stored order
  ReliableHostMap rhm("tarvex", Table({{"race.test", {"127.0.0.5", "127.0.0.3"}}}), false, cap.log,
                      o);
  ReliableDialer d(PlainVia(silent.Server()), &rhm);
  const auto start = Clock::now();
  auto fd = d.DialContext(Context::Background(), "tcp", f.Target());
  const auto took = Clock::now() - start;
  ASSERT_TRUE(fd) << fd.error().What();
  EXPECT_EQ(testing::PeerOf(fd->get()), "127.0.0.3:" + std::to_string(f.port));
  // The plain dial neither fails nor succeeds while its resolver is silent, so the map must wait
  // for the full head start.
  EXPECT_GE(took, 300ms);
  const std::string target = f.Target();
  EXPECT_EQ(cap.Count("ReliableDialer(tarvex) dialing " + target + ", trying 127.0.0.5:"), 1);
  EXPECT_EQ(cap.Count("ReliableDialer(tarvex) dialing " + target + ", failed 127.0.0.5:"), 1);
  EXPECT_EQ(cap.Count("ReliableDialer(tarvex) dialing " + target + ", trying 127.0.0.3:"), 1);
  // The plain dial was cancelled and has ended.
  EXPECT_TRUE(d.WaitIdle(5s));
  // Without an address from its resolver, the plain dial never reaches its listener.
  EXPECT_EQ(f.plain->accepted(), 0);
}

TEST(ReliableDialer, OutcomesOfTheRace) {
  auto dns = Dnsmasq::Start({"--host-record=race.test,127.0.0.1"});
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  SilentDns silent;
  struct Case {
    std::string name;
    bool resolver_answers;  // else it says the name does not exist (or is silent)
    bool silent;
    bool plain_listens;
    bool mapped_listens;
    std::chrono::nanoseconds delay;
    bool enabled;
    std::chrono::milliseconds ctx_limit;
    std::string want_peer;  // "plain", "mapped" or "" for an error
    std::string want_error;
  };
  const std::vector<Case> cases = {
      // The plain dial fails at once: the mapped dial does not wait for the long delay.
      {"plain fails early", false, false, false, true, 60s, true, 10000ms, "mapped", ""},
      // Both fail: the mapped dial reports last.
      {"both fail", false, false, false, false, 60s, true, 10000ms, "", "Connection refused"},
      // The plain dial is refused after resolving; the mapped dial succeeds.
      {"plain refused", true, false, false, true, 0s, true, 10000ms, "mapped", ""},
      // A disabled map: only the plain dial, which the silent resolver holds until the context ends.
      {"disabled", false, true, false, true, 0s, false, 300ms, "", "context deadline exceeded"},
      // The caller's context ends during the delay.
      {"context ends", false, true, false, true, 60s, true, 300ms, "", "context deadline exceeded"},
  };
  for (const auto& c : cases) {
    RaceFixture f;
    ASSERT_TRUE(f.Listen());
    // Closing a listener makes connections to it fail, while f.port keeps the number for building
    // the target.
    if (!c.plain_listens) f.plain.reset();
    if (!c.mapped_listens) f.mapped.reset();
    Captured cap;
    auto rhm = RaceMap(cap, c.delay, {"127.0.0.3"}, c.enabled);
    std::string server = c.silent ? silent.Server() : dns->Server();
    auto plain = PlainVia(server);
    std::string target = c.resolver_answers ? f.Target() : "unknown.test:" + std::to_string(f.port);
    // dnsmasq has no record for unknown.test, so there the plain dial ends with an error instead
    // of resolving. The map is rebuilt under that name, or the mapped dial would have no address
    // to try.
    if (!c.resolver_answers) {
      rhm = std::make_unique<ReliableHostMap>(
          "tarvex", Table({{"unknown.test", {"127.0.0.3"}}}), false, cap.log,
          ReliableHostMapOptions{nullptr, {}, Config(c.delay, c.enabled)});
    }
    // Made after rhm has its final value: replacing the map destroys the one an earlier dialer
    // would point to.
    ReliableDialer d(plain, rhm.get());
    // In "plain fails early" the delay is 60s but the limit only 10s, so a connection proves that
    // the failure cut the delay short.
    auto [ctx, cancel] = Context::Background().WithTimeout(c.ctx_limit);
    auto fd = d.DialContext(ctx, "tcp", target);
    // Cancelled before the peer is read, so a returned connection must not depend on the context
    // staying alive.
    cancel();
    if (c.want_peer.empty()) {
      ASSERT_FALSE(fd) << c.name;
      EXPECT_NE(fd.error().What().find(c.want_error), std::string::npos)
          << c.name << ": " << fd.error().What();
    } else {
      ASSERT_TRUE(fd) << c.name << ": " << fd.error().What();
      const std::string ip = c.want_peer == "plain" ? "127.0.0.1" : "127.0.0.3";
      EXPECT_EQ(testing::PeerOf(fd->get()), ip + ":" + std::to_string(f.port)) << c.name;
    }
    // With the map disabled the call is a plain dial only, so the dialer must not log a single
    // line.
    if (!c.enabled) {
      EXPECT_EQ(cap.Count("ReliableDialer"), 0) << c.name;
    }
    // Holds for errors too: a dial that the caller no longer waits for must still come to an end.
    EXPECT_TRUE(d.WaitIdle(5s)) << c.name;
  }
}

TEST(ReliableDialer, ManyRacesLeaveNoDescriptorOpen) {
  RaceFixture f;
  ASSERT_TRUE(f.Listen());
  auto dns = Dnsmasq::Start({"--host-record=race.test,127.0.0.1"});
  ASSERT_NE(dns, nullptr) << "dnsmasq did not start";
  Captured cap;
  // No head start: both dials run, and often both connect.
  auto rhm = RaceMap(cap, 0s, {"127.0.0.3"});
  ReliableDialer d(PlainVia(dns->Server()), rhm.get());
  ASSERT_TRUE(d.WaitIdle(1s));
  // Taken while both listeners are open and no dial is running, so it includes two listening
  // descriptors.
  const int before = testing::OpenFds();
  for (int i = 0; i < 1000; ++i) {
    // The winner closes at the end of each pass, so only losers could pile up: a leak in every
    // race would leave 1000 descriptors.
    auto fd = d.DialContext(Context::Background(), "tcp", f.Target());
    ASSERT_TRUE(fd) << i << ": " << fd.error().What();
  }
  ASSERT_TRUE(d.WaitIdle(10s));
  // The listeners end first (their accepting task holds a descriptor for a moment), taking their
  // two listening descriptors with them.
  f.plain.reset();
  f.mapped.reset();
  // The two listening descriptors were part of the baseline and are closed now: if it was 10, 8
  // must remain.
  EXPECT_EQ(testing::OpenFds(), before - 2);
}

// Dials race.test only when released, whatever its context says, so that its connection comes
// after the race has returned; other addresses at once.
class LateDialer final : public Dialer {
 public:
  explicit LateDialer(int port) : port_(port) {}
  // For race.test the wait heeds neither deadline nor cancellation. A test has to call Release(),
  // or this dial and any WaitIdle on it cannot finish.
  platform::Result<UniqueFd> DialContext(const Context& ctx, std::string_view network,
                                         std::string_view address) override {
    // The mapped addresses go through as usual.
    if (!address.starts_with("race.test")) {
      return PlainDialer().DialContext(ctx, network, address);
    }
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return released_; });
    // Unlocked before connecting, so a slow connect does not hold up Release() or another dial.
    lock.unlock();
    // Uses a background context because the race's own may be cancelled by now, which could make
    // this dial fail instead of connecting late.
    auto fd = PlainDialer().DialContext(Context::Background(), network,
                                        "127.0.0.1:" + std::to_string(port_));
    connected_ = fd.has_value();
    return fd;
  }
  // The flag changes under the lock, so a waiter cannot test it, miss the notification and sleep
  // on. It stays set, so later dials do not wait.
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Atomic because the dialing thread writes it and the test reads it. It is written before
  // DialContext returns, so it is final once the dialer is idle.
  std::atomic<bool> connected_{false};

 private:
  int port_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST(ReliableDialer, LateConnectionIsClosed) {
  RaceFixture f;
  ASSERT_TRUE(f.Listen());
  Captured cap;
  auto rhm = RaceMap(cap, 0s, {"127.0.0.3"});
  auto late = std::make_shared<LateDialer>(f.port);
  // Counted with both listeners open and no dial begun, hence the minus two at the end.
  const int before = testing::OpenFds();
  {
    ReliableDialer d(late, rhm.get());
    auto fd = d.DialContext(Context::Background(), "tcp", f.Target());
    ASSERT_TRUE(fd) << fd.error().What();
    EXPECT_EQ(testing::PeerOf(fd->get()), "127.0.0.3:" + std::to_string(f.port));
    // Closes the winner, so a dial descriptor left over at the end could only belong to the late
    // connection.
    fd->Reset();
    // The race already has its winner, so no caller is left to take this connection and the dialer
    // itself must close it.
    late->Release();
    ASSERT_TRUE(d.WaitIdle(5s));
    EXPECT_TRUE(late->connected_.load());
  }
  f.plain.reset();
  f.mapped.reset();
  EXPECT_EQ(testing::OpenFds(), before - 2);
}

TEST(GlobalReliableHostMap, BuiltOnceWithTheExtraHosts) {
  // Must be set before the first setup call, because the map is built once and later calls return
  // the same object.
  ScopedEnv env({{"TARVEX_RELIABLE_DNS_EXTRA_HOSTS",
                  "a.test: 127.0.0.2, 127.0.0.3;b.test:::1;nocolon;:1.2.3.4;c.test:bogus"},
                 {"TARVEX_RELIABLE_DNS_ENABLED", "false"}});
  Captured first, second;
  ReliableHostMap& rhm = SetupGlobalReliableHostMap(first.log);
  EXPECT_EQ(&SetupGlobalReliableHostMap(second.log), &rhm);
  EXPECT_EQ(&GetGlobalReliableHostMap(), &rhm);
  EXPECT_EQ(rhm.name(), "tarvex");
  // Of the five items in the text, only a.test and b.test have both a host and an address that
  // parses.
  EXPECT_EQ(first.Count("\"m\":\"Added 2 extra hosts from config\""), 1);
  EXPECT_EQ(first.Count("\"host\":\"a.test\",\"ipv4\":[\"127.0.0.2\",\"127.0.0.3\"],\"ipv6\":[]"),
            1);
  // The second setup call built nothing, so its logger received no line.
  EXPECT_EQ(second.out->Lines().size(), 0u);
  EXPECT_EQ(first.Count("Global ReliableHostMap is not initialized"), 0);
  // The built-in table (6 names) with the two extra hosts.
  EXPECT_EQ(rhm.Snapshot().size(), 8u);
  EXPECT_TRUE(rhm.Has("api.tarvex.com"));
  // The map is disabled here and still answers: the flag stops refreshing and the dial race, not
  // lookups.
  EXPECT_EQ(rhm.Lookup(Context::Background(), "tcp6", "b.test:443"),
            std::vector<std::string>{"[::1]:443"});
}

TEST(BuiltinHostMap, HasAnApiAndAFlowEntryPerRegion) {
  HostMap m = BuiltinHostMap();
  ASSERT_EQ(m.size(), 6u);
  std::map<const HostMapEntry*, int> names;
  for (const auto& [host, e] : m) {
    // Keyed by pointer, so names sharing one entry are counted together, while separate entries
    // with equal contents stay apart.
    ++names[e.get()];
    EXPECT_FALSE(e->v4.empty() && e->v6.empty()) << host;
  }
  // A multiset, since two entries have the same shape {2, 1, 1} and a set would merge them.
  std::multiset<std::tuple<int, size_t, size_t>> shape;  // names, v4, v6 per entry
  for (const auto& [e, n] : names) shape.insert({n, e->v4.size(), e->v6.size()});
  // The name counts add up to the map's size: 2 + 1 + 2 + 1 = 6.
  const std::multiset<std::tuple<int, size_t, size_t>> want = {
      {2, 1, 1}, {1, 16, 0}, {2, 1, 1}, {1, 10, 0}};
  EXPECT_EQ(shape, want);
  // The web API and the gRPC API of a region share their entry; flow has its own.
  EXPECT_EQ(m.at("api.tarvex.com"), m.at("grpc.api.tarvex.com"));
  EXPECT_EQ(m.at("api.tarvex.eu"), m.at("grpc.api.tarvex.eu"));
  EXPECT_NE(m.at("api.tarvex.com"), m.at("flow.tarvex.com"));
}

}  // namespace
}  // namespace zyagent_capability
