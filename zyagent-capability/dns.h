// Name resolution on c-ares, bounded by a context: every wait ends when the context ends, and the
// queries still under way are cancelled. By default the resolver reads the system's
// configuration (resolv.conf and the hosts file); tests point it at a server of their own.
#pragma once

#include <string>
#include <vector>

#include "platform/context/context.h"
#include "platform/result/result.h"

namespace zyagent_capability {

// The addresses of one host, as texts in their canonical form.
using AddrList = std::vector<std::string>;

class DnsResolver {
 public:
  // The system resolver.
  DnsResolver() = default;
  // Only the given servers ("ip:port" items separated by ","), without the hosts file.
  explicit DnsResolver(std::string servers) : servers_(std::move(servers)) {}

  // All addresses of `host`, IPv4 and IPv6, in the order the answers give them. Fails with the
  // resolver's reason, or with the context's error when the context ends first.
  platform::Result<AddrList> LookupHost(const platform::context::Context& ctx,
                                        const std::string& host) const;

  // Resolves every host, at most `parallel` queries outstanding at a time (at least one), and
  // answers one result per host, in the order of `hosts`. Hosts still unanswered when the context
  // ends fail with the context's error.
  std::vector<platform::Result<AddrList>> LookupHosts(const platform::context::Context& ctx,
                                                      const std::vector<std::string>& hosts,
                                                      int parallel) const;

  const std::string& servers() const { return servers_; }

 private:
  std::string servers_;
};

}  // namespace zyagent_capability
