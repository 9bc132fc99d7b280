/*
 * Turns a target text into address reports, from the host map when it is enabled and holds the
 * host, otherwise through DNS. Builders sit in a process-wide table keyed by scheme, and one mutex
 * guards it. A builder parses the target and makes a resolver, which pushes its results into an
 * AddressSink that it does not own and that must stay alive until the resolver is closed.
 * GrpcTarget takes the same path for a single report and writes it out as a fixed address list.
 */
#include "zyagent-capability/rhm_resolver.h"

#include <condition_variable>
#include <map>

#include "zyagent-capability/env.h"

namespace zyagent_capability {
namespace {

using platform::context::Context;

// A function-local static is built on first use, so registration also works during static
// initialization.
std::mutex& TableMu() {
  static std::mutex mu;
  return mu;
}

class DnsNameResolver final : public NameResolver {
 public:
  DnsNameResolver(std::string host, std::string port, AddressSink* sink)
      : host_(std::move(host)), port_(std::move(port)), sink_(sink) {}
  // Blocks for up to 30 seconds. resolve_mu_ is held throughout but mu_ only around the shared
  // fields, so Close() can get in and cancel. The lock order is resolve_mu_, then mu_.
  void ResolveNow() override {
    std::lock_guard once(resolve_mu_);
    platform::context::Context ctx;
    {
      std::lock_guard lock(mu_);
      // Checked under the same lock that stores cancel_: Close() either came first and stops the
      // lookup here, or comes later and finds the function to cancel it.
      if (closed_) return;
      auto [c, cancel] = Context::Background().WithTimeout(std::chrono::seconds(30));
      ctx = c;
      cancel_ = cancel;
    }
    auto addrs = DnsResolver().LookupHost(ctx, host_);
    std::lock_guard lock(mu_);
    cancel_();
    cancel_ = [] {};
    // A failed lookup reports nothing. The report below is made under mu_, so none can follow once
    // Close() has returned, and a sink must not call Close() from UpdateState.
    if (closed_ || !addrs) return;
    std::vector<std::string> out;
    for (const auto& a : *addrs) out.push_back(JoinHostPort(a, port_));
    (void)sink_->UpdateState(std::move(out));
  }
  // Ends a lookup under way at once.
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cancel_();
  }
  std::string Kind() const override { return "dns"; }

 private:
  std::string host_, port_;
  AddressSink* sink_;
  std::mutex resolve_mu_;  // one lookup at a time
  std::mutex mu_;          // guards closed_ and cancel_
  bool closed_ = false;
  platform::context::CancelFunc cancel_ = [] {};
};

class DnsBuilder final : public ResolverBuilder {
 public:
  // Starts no lookup: the first report needs a ResolveNow() call, whereas the map-backed resolver
  // already reports during Build.
  platform::Result<std::unique_ptr<NameResolver>> Build(const ResolverTarget& target,
                                                        AddressSink* sink) override {
    auto hp = ParseTarget(target, kDefaultTargetPort);
    if (!hp) return platform::Fail(hp.error());
    std::unique_ptr<NameResolver> r =
        std::make_unique<DnsNameResolver>(hp->first, hp->second, sink);
    return r;
  }
  std::string Scheme() const override { return "dns"; }
};

// Call with TableMu() held. The map is never deleted, so it stays usable while other statics are
// destroyed, and std::less<> lets find() take a string_view.
std::map<std::string, std::shared_ptr<ResolverBuilder>, std::less<>>& Table() {
  static auto* table = new std::map<std::string, std::shared_ptr<ResolverBuilder>, std::less<>>{
      {"dns", std::make_shared<DnsBuilder>()}};
  return *table;
}

class ReliableHostMapResolver final : public NameResolver {
 public:
  ReliableHostMapResolver(ReliableHostMap* rhm, std::string host, std::string port,
                          AddressSink* sink)
      : rhm_(rhm), host_(std::move(host)), port_(std::move(port)), sink_(sink) {}
  ~ReliableHostMapResolver() override { Close(); }

  // Starts the periodic thread and then reports once on the caller's thread, so a host with
  // addresses has reached the sink before this returns.
  void Start() {
    rhm_->StartIfNeeded(Context::Background());
    watch_ = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      while (true) {
        std::unique_lock lock(m);
        // The predicate stays false, so the wait returns false on a timeout and on a stop alike,
        // and the next check tells them apart. The stop token wakes the wait, so Close() need not
        // sit out the interval.
        if (cv.wait_for(lock, st, rhm_->config().refresh_interval, [] { return false; })) return;
        if (st.stop_requested()) return;
        lock.unlock();
        ResolveNow();
      }
    });
    ResolveNow();
  }

  // Runs on the caller's thread and on the watch thread; refresh_mu_ keeps their reports from
  // overlapping.
  void ResolveNow() override {
    std::lock_guard lock(refresh_mu_);
    if (closed_) return;
    // The bare host: plain address texts, IPv4 first.
    auto found = rhm_->Lookup(Context::Background(), "tcp", host_);
    if (!found || found->empty()) return;
    std::vector<std::string> out;
    for (const auto& a : *found) out.push_back(JoinHostPort(a, port_));
    (void)sink_->UpdateState(std::move(out));
  }

  // Joins before taking refresh_mu_, which the watch thread needs in ResolveNow; the reverse order
  // could deadlock. A second call finds nothing to join, so the destructor may repeat it.
  void Close() override {
    if (watch_.joinable()) {
      watch_.request_stop();
      watch_.join();
    }
    std::lock_guard lock(refresh_mu_);
    closed_ = true;
  }
  std::string Kind() const override { return "reliable"; }

 private:
  ReliableHostMap* rhm_;
  std::string host_, port_;
  AddressSink* sink_;
  std::mutex refresh_mu_;
  bool closed_ = false;
  std::jthread watch_;
};

}  // namespace

ResolverTarget ParseResolverTarget(std::string_view text) {
  ResolverTarget t;
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    t.path = std::string(text);
    return t;
  }
  t.scheme = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    t.authority = std::string(rest.substr(0, slash));
    if (slash != std::string_view::npos) t.path = std::string(rest.substr(slash));
  } else if (rest.starts_with("/")) {
    t.path = std::string(rest);
  } else {
    t.opaque = std::string(rest);
  }
  return t;
}

// The path wins over opaque and loses one leading slash. "/a.test" gives a.test with the default
// port, ":80" gives localhost and 80, and "a.test:" is an error.
platform::Result<std::pair<std::string, std::string>> ParseTarget(const ResolverTarget& target,
                                                                  std::string_view default_port) {
  std::string endpoint = target.path.empty() ? target.opaque : target.path;
  if (!endpoint.empty() && endpoint.front() == '/') endpoint.erase(0, 1);
  if (endpoint.empty()) return platform::Fail("missing address");
  bool v4 = false;
  std::string canonical;
  // Tested before splitting, because the colons in a bare ::1 do not introduce a port.
  if (ParseIP(endpoint, &v4, &canonical)) {
    return std::pair{endpoint, std::string(default_port)};
  }
  auto hp = SplitHostPort(endpoint);
  if (!hp) {
    hp = SplitHostPort(endpoint + ":" + std::string(default_port));
    if (!hp) {
      return platform::Fail("invalid target address " + endpoint +
                            ", error info: " + hp.error().What());
    }
  }
  if (hp->second.empty()) return platform::Fail("address ends with ':'");
  if (hp->first.empty()) hp->first = "localhost";
  return *hp;
}

void RegisterResolver(std::shared_ptr<ResolverBuilder> builder) {
  std::lock_guard lock(TableMu());
  // The move is only a cast until the assignment runs, so Scheme() still reads a valid builder. A
  // later registration replaces an earlier one.
  Table()[builder->Scheme()] = std::move(builder);
}

// Shares ownership, so the builder stays valid after the lock is released even if its scheme is
// registered anew. An unknown scheme gives null.
std::shared_ptr<ResolverBuilder> LookupResolver(std::string_view scheme) {
  std::lock_guard lock(TableMu());
  auto it = Table().find(scheme);
  return it == Table().end() ? nullptr : it->second;
}

namespace {
// The "dns" builder as it was before any builder of ours was made.
std::shared_ptr<ResolverBuilder> CapturedDns() {
  // Fixed by the first call. The map-backed builder's constructor makes that call before it can be
  // registered, so under "dns" it does not fall back to itself.
  static const std::shared_ptr<ResolverBuilder> dns = LookupResolver("dns");
  return dns;
}
}  // namespace

ReliableHostMapResolverBuilder::ReliableHostMapResolverBuilder(ReliableHostMap* rhm,
                                                               std::string scheme)
    : rhm_(rhm), scheme_(std::move(scheme)), dns_(CapturedDns()) {}

platform::Result<std::unique_ptr<NameResolver>> ReliableHostMapResolverBuilder::Build(
    const ResolverTarget& target, AddressSink* sink) {
  if (rhm_ == nullptr) return platform::Fail("reliable host map is not initialized");
  auto hp = ParseTarget(target, kDefaultTargetPort);
  if (!hp) return platform::Wrap("failed to parse target", hp.error());
  // A host the map lacks, or a disabled map, goes to DNS with the target as it came.
  if (rhm_->config().enabled && rhm_->Has(hp->first)) {
    auto r = std::make_unique<ReliableHostMapResolver>(rhm_, hp->first, hp->second, sink);
    r->Start();
    return std::unique_ptr<NameResolver>(std::move(r));
  }
  return dns_->Build(target, sink);
}

std::shared_ptr<ResolverBuilder> NewReliableHostMapResolverBuilder(ReliableHostMap* rhm,
                                                                   std::string scheme) {
  return std::make_shared<ReliableHostMapResolverBuilder>(rhm, std::move(scheme));
}

void RegisterReliableHostMapResolver(ReliableHostMap* rhm, std::string scheme) {
  RegisterResolver(NewReliableHostMapResolverBuilder(rhm, std::move(scheme)));
}

void RegisterGlobalReliableHostMapResolver() {
  RegisterReliableHostMapResolver(&GetGlobalReliableHostMap(), kReliableScheme);
}

// Reads the environment on the first call only; later changes have no effect.
const RhmGRPCConfig& GetRhmGRPCConfig() {
  static const RhmGRPCConfig cfg = [] {
    RhmGRPCConfig c;
    c.auto_register = GetBoolFromEnv("TARVEX_RELIABLE_DNS_GRPC_AUTO_REGISTER", false);
    c.override_ = GetBoolFromEnv("TARVEX_RELIABLE_DNS_GRPC_OVERRIDE", true);
    c.override_global = GetBoolFromEnv("TARVEX_RELIABLE_DNS_GRPC_OVERRIDE_GLOBAL", false);
    return c;
  }();
  return cfg;
}

void InitReliableResolverRegistration() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)CapturedDns();
    if (GetRhmGRPCConfig().auto_register) RegisterGlobalReliableHostMapResolver();
  });
}

platform::Result<std::string> GrpcTarget(std::string_view text) {
  const ResolverTarget t = ParseResolverTarget(text);
  if (t.scheme != kReliableScheme) return std::string(text);
  auto builder = LookupResolver(kReliableScheme);
  if (!builder) return platform::Fail("unknown scheme " + t.scheme);
  // Build a resolver once and take its first report.
  struct Sink final : AddressSink {
    std::vector<std::string> got;
    platform::Status UpdateState(std::vector<std::string> a) override {
      if (got.empty()) got = std::move(a);
      return platform::Ok();
    }
  } sink;
  auto hp = ParseTarget(t, kDefaultTargetPort);
  if (!hp) return platform::Wrap("failed to parse target", hp.error());
  auto* reliable = dynamic_cast<ReliableHostMapResolverBuilder*>(builder.get());
  // Another kind of builder may be registered under this scheme; the target then goes to DNS.
  if (reliable == nullptr) return "dns:///" + JoinHostPort(hp->first, hp->second);
  auto r = reliable->Build(t, &sink);
  if (!r) return platform::Fail(r.error());
  // Close() after this joins the watch thread, so nothing writes to sink.got while it is read
  // below.
  const bool mapped = (*r)->Kind() == "reliable";
  (*r)->Close();
  if (!mapped || sink.got.empty()) return "dns:///" + JoinHostPort(hp->first, hp->second);
  std::string v4, v6;
  for (const auto& a : sink.got) {
    // A leading bracket marks a joined IPv6 address.
    std::string& list = a.front() == '[' ? v6 : v4;
    list += (list.empty() ? "" : ",") + a;
  }
  // The result names one family only, so IPv6 addresses are used just when there is no IPv4 one.
  return v4.empty() ? "ipv6:" + v6 : "ipv4:" + v4;
}

}  // namespace zyagent_capability
