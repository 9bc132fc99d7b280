/*
 * Resolves a batch of hosts over one c-ares channel, driven by the calling thread. LookupHosts
 * starts queries up to the limit and repeats AresStep until they are answered or the context ends.
 * OnAnswer runs inside those c-ares calls and fills the Query that its argument points to.
 * Destroying the channel settles what is still open, and only then are the results gathered in the
 * order of the hosts.
 */
#include "zyagent-capability/dns.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

namespace zyagent_capability {
namespace {

using Clock = std::chrono::steady_clock;

void InitAresOnce() {
  // ares_library_init is not thread-safe, so the first lookup runs it alone while concurrent ones
  // wait.
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// An empty result means that no answer has come yet; the count of outstanding queries rests on
// this.
struct Query {
  std::optional<platform::Result<AddrList>> result;
  std::string host;
};

void OnAnswer(void* arg, int status, int /*timeouts*/, ares_addrinfo* info) {
  auto* q = static_cast<Query*>(arg);
  if (status != ARES_SUCCESS) {
    q->result = platform::Fail("lookup " + q->host + ": " + ares_strerror(status));
    if (info != nullptr) ares_freeaddrinfo(info);
    return;
  }
  AddrList out;
  for (ares_addrinfo_node* n = info != nullptr ? info->nodes : nullptr; n != nullptr;
       n = n->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr = nullptr;
    if (n->ai_family == AF_INET) {
      addr = &reinterpret_cast<const sockaddr_in*>(n->ai_addr)->sin_addr;
    } else if (n->ai_family == AF_INET6) {
      addr = &reinterpret_cast<const sockaddr_in6*>(n->ai_addr)->sin6_addr;
    } else {
      continue;
    }
    if (inet_ntop(n->ai_family, addr, text, sizeof text) == nullptr) continue;
    // An address that several nodes repeat is kept once, at its first place.
    if (std::find(out.begin(), out.end(), text) == out.end()) out.emplace_back(text);
  }
  if (info != nullptr) ares_freeaddrinfo(info);
  // An answer without a usable address is a failure, so a successful result holds at least one.
  if (out.empty()) {
    q->result = platform::Fail("lookup " + q->host + ": no such host");
  } else {
    q->result = std::move(out);
  }
}

// One channel for one batch of queries; destroyed (cancelling what is left) on the way out.
struct Channel {
  ares_channel ch = nullptr;
  ~Channel() {
    if (ch != nullptr) ares_destroy(ch);
  }
};

platform::Status Open(Channel& c, const std::string& servers) {
  InitAresOnce();
  ares_options opts{};
  int mask = 0;
  char lookups[] = "b";
  // With servers given, "b" limits c-ares to DNS, so that a hosts-file entry cannot answer in
  // their place.
  if (!servers.empty()) {
    opts.lookups = lookups;
    mask |= ARES_OPT_LOOKUPS;
  }
  if (int rc = ares_init_options(&c.ch, &opts, mask); rc != ARES_SUCCESS) {
    // Keeps the destructor from destroying a channel that was not set up.
    c.ch = nullptr;
    return platform::Fail(std::string("resolver: ") + ares_strerror(rc));
  }
  if (!servers.empty()) {
    if (int rc = ares_set_servers_ports_csv(c.ch, servers.c_str()); rc != ARES_SUCCESS) {
      return platform::Fail(std::string("resolver: ") + ares_strerror(rc));
    }
  }
  return platform::Ok();
}

// How often a wait looks at the context.
constexpr std::chrono::milliseconds kWaitSlice{10};

}  // namespace

platform::Result<AddrList> DnsResolver::LookupHost(const platform::context::Context& ctx,
                                                   const std::string& host) const {
  // One host gives exactly one result, also when the channel cannot be opened, so front() exists.
  auto all = LookupHosts(ctx, {host}, 1);
  return std::move(all.front());
}

std::vector<platform::Result<AddrList>> DnsResolver::LookupHosts(
    const platform::context::Context& ctx, const std::vector<std::string>& hosts,
    int parallel) const {
  std::vector<platform::Result<AddrList>> out;
  out.reserve(hosts.size());
  if (hosts.empty()) return out;
  // Sized once and not grown afterwards: c-ares holds pointers to the elements until the channel
  // is destroyed. Declared before the channel, they also outlive it.
  std::vector<Query> queries(hosts.size());
  for (size_t i = 0; i < hosts.size(); ++i) queries[i].host = hosts[i];
  Channel c;
  if (auto ok = Open(c, servers_); !ok) {
    for (size_t i = 0; i < hosts.size(); ++i) out.emplace_back(tl::unexpected(ok.error()));
    return out;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // A limit of 0 would start no query and leave the loop running until the context ends.
  const size_t limit = static_cast<size_t>(std::max(parallel, 1));
  size_t next = 0;
  auto outstanding = [&] {
    size_t n = 0;
    for (size_t i = 0; i < next; ++i) n += queries[i].result ? 0 : 1;
    return n;
  };
  while (true) {
    if (ctx.Done()) break;
    // A query may answer at once (a hosts-file hit), so count again after each start.
    while (next < queries.size() && outstanding() < limit) {
      ares_getaddrinfo(c.ch, queries[next].host.c_str(), nullptr, &hints, OnAnswer,
                       &queries[next]);
      ++next;
    }
    if (next == queries.size() && outstanding() == 0) break;
    AresStep(c.ch, kWaitSlice);
  }
  // Destroying the channel answers what is left with ARES_EDESTRUCTION; the context's error
  // replaces that answer.
  ares_destroy(c.ch);
  // Keeps the destructor from destroying the channel a second time.
  c.ch = nullptr;
  for (auto& q : queries) {
    // Addresses that arrived before the context ended are kept; once it has ended, any failure is
    // reported as the context's error.
    if (!q.result || (!*q.result && ctx.Done())) {
      const auto err = ctx.Err();
      out.emplace_back(platform::Fail("lookup " + q.host + ": " +
                                      (err ? err->What() : std::string("not answered"))));
    } else {
      out.push_back(std::move(*q.result));
    }
  }
  return out;
}

}  // namespace zyagent_capability
