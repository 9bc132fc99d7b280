// Reverse DNS for naming auto-created devices: the system's resolver configuration, or every
// query sent to one given server.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result/result.h"

namespace zyproxy::lookup {

class AddrResolver {
 public:
  virtual ~AddrResolver() = default;
  // The names of an address (PTR), ending within `limit` or when `stop` is requested.
  virtual platform::Result<std::vector<std::string>> LookupAddr(
      std::stop_token stop, std::string_view address, std::chrono::milliseconds limit) = 0;
};

// "host:port" of a resolver setting: a text without a port gets port 53, and a host that holds a
// colon is put in square brackets ("::1" gives "[::1]:53", "[::1]:5353" stays).
std::string ResolverHostPort(std::string_view setting);

// A resolver that sends every query to `host_port` (an address or a name, resolved once at
// construction) over UDP and TCP; fails for a server that cannot be resolved.
platform::Result<std::unique_ptr<AddrResolver>> NewServerResolver(const std::string& host_port);
// The system's resolver configuration (/etc/hosts and /etc/resolv.conf).
std::unique_ptr<AddrResolver> NewSystemResolver();

}  // namespace zyproxy::lookup
