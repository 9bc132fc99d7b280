/*
 * Turns an IP address into host names through c-ares, wrapping its callback interface in a
 * blocking call. Each lookup parses the address, opens a channel of its own, starts the query and
 * then steps the channel until the callback has filled the answer, the limit has passed or a stop
 * is requested. Lookups share only the one-time library set-up and the server text, which they
 * read but do not change. The two factories differ in that text: an empty one leaves c-ares on the
 * system configuration, and NewServerResolver first reduces its setting to an address and port.
 */
#include "pkg/zyproxy/lookup/resolver.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "zyagent-capability/ares_step.h"

namespace zyproxy::lookup {
namespace {

using Clock = std::chrono::steady_clock;

void InitAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// Sits on the stack of LookupAddr and is filled by OnHost through a raw pointer, so it must stay
// alive for as long as the query is pending.
struct Answer {
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> names;
};

// c-ares may call this from inside ares_gethostbyaddr, from a later step or from ares_destroy. The
// host entry belongs to c-ares and is gone after the return, so the names are copied out, the main
// name first and then the aliases, with duplicates kept.
void OnHost(void* arg, int status, int /*timeouts*/, struct hostent* host) {
  auto* a = static_cast<Answer*>(arg);
  a->done = true;
  a->status = status;
  if (status == ARES_SUCCESS && host != nullptr) {
    if (host->h_name != nullptr) a->names.emplace_back(host->h_name);
    for (char** alias = host->h_aliases; alias != nullptr && *alias != nullptr; ++alias) {
      a->names.emplace_back(*alias);
    }
  }
}

class AresResolver final : public AddrResolver {
 public:
  // `servers`: c-ares server list ("ip:port"), or empty for the system configuration.
  explicit AresResolver(std::string servers) : servers_(std::move(servers)) {}

  platform::Result<std::vector<std::string>> LookupAddr(std::stop_token stop,
                                                        std::string_view address,
                                                        std::chrono::milliseconds limit) override {
    InitAresOnce();
    // inet_pton needs a terminated string, which a string_view does not promise.
    const std::string text(address);
    unsigned char addr[sizeof(in6_addr)];
    int family = AF_INET;
    size_t len = sizeof(in_addr);
    // IPv4 is tried first, and the buffer is sized for the longer IPv6 form. A host name or a
    // bracketed address fails both and returns before a channel is opened.
    if (inet_pton(AF_INET, text.c_str(), addr) != 1) {
      family = AF_INET6;
      len = sizeof(in6_addr);
      if (inet_pton(AF_INET6, text.c_str(), addr) != 1) {
        return platform::Fail("unrecognized address: " + text);
      }
    }
    ares_options opts{};
    int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES;
    // The time for one try, not for the lookup: a limit of 500 ms gives 500, a limit of 5 s gives
    // 2000. The deadline below bounds the whole.
    opts.timeout = static_cast<int>(std::min<int64_t>(limit.count(), 2000));
    opts.tries = 2;
    char lookups[] = "b";
    if (!servers_.empty()) {
      // Only the given server: no hosts file.
      opts.lookups = lookups;
      mask |= ARES_OPT_LOOKUPS;
    }
    ares_channel channel = nullptr;
    if (int rc = ares_init_options(&channel, &opts, mask); rc != ARES_SUCCESS) {
      return platform::Fail(std::string("resolver: ") + ares_strerror(rc));
    }
    // From here on every return destroys the channel.
    std::unique_ptr<ares_channeldata, decltype(&ares_destroy)> owner(channel, ares_destroy);
    if (!servers_.empty()) {
      if (int rc = ares_set_servers_ports_csv(channel, servers_.c_str()); rc != ARES_SUCCESS) {
        return platform::Fail(std::string("resolver: ") + ares_strerror(rc));
      }
    }
    Answer answer;
    ares_gethostbyaddr(channel, addr, static_cast<int>(len), family, OnHost, &answer);
    const auto deadline = Clock::now() + limit;
    while (!answer.done) {
      // The remaining time is rounded up below, so a last 0.4 ms waits 1 ms instead of spinning on
      // zero waits.
      const auto now = Clock::now();
      if (now >= deadline || stop.stop_requested()) {
        // Must happen while the answer still exists: it is declared after the owner, so at the
        // return it would be destroyed first and the final callback would write to a dead object.
        owner.reset();  // calls back with ARES_EDESTRUCTION
        return platform::Fail("lookup " + text + ": " +
                              (stop.stop_requested() ? "cancelled" : "i/o timeout"));
      }
      // Wake at least every 100 ms to look at the stop request and the deadline.
      zyagent_capability::AresStep(
          channel, std::chrono::ceil<std::chrono::milliseconds>(
                       std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(100))));
    }
    if (answer.status != ARES_SUCCESS) {
      return platform::Fail("lookup " + text + ": " + ares_strerror(answer.status));
    }
    // A member is not moved implicitly on return, hence the explicit move.
    return std::move(answer.names);
  }

 private:
  std::string servers_;
};

}  // namespace

std::string ResolverHostPort(std::string_view setting) {
  std::string host(setting), port = "53";
  // host:port, [v6]:port or [v6]; a text with more than one colon and no brackets is a bare
  // IPv6 address.
  if (!setting.empty() && setting.front() == '[') {
    const size_t close = setting.find(']');
    if (close != std::string_view::npos) {
      host = std::string(setting.substr(1, close - 1));
      if (close + 1 < setting.size() && setting[close + 1] == ':') {
        port = std::string(setting.substr(close + 2));
      }
    }
  } else if (std::count(setting.begin(), setting.end(), ':') == 1) {
    const size_t colon = setting.find(':');
    host = std::string(setting.substr(0, colon));
    port = std::string(setting.substr(colon + 1));
  }
  // Brackets keep the port separable at the last colon, which is where NewServerResolver splits.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

// Expects an IPv6 host in brackets, as ResolverHostPort gives it: "[::1]:5353" splits into "::1"
// and "5353", whereas a bare "::1" would be cut at its last colon.
platform::Result<std::unique_ptr<AddrResolver>> NewServerResolver(const std::string& host_port) {
  // Split again; c-ares wants addresses, so a host name is resolved once here.
  std::string host = host_port, port = "53";
  if (size_t colon = host_port.rfind(':'); colon != std::string::npos) {
    host = host_port.substr(0, colon);
    port = host_port.substr(colon + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  unsigned char buf[sizeof(in6_addr)];
  const bool v4 = inet_pton(AF_INET, host.c_str(), buf) == 1;
  const bool v6 = !v4 && inet_pton(AF_INET6, host.c_str(), buf) == 1;
  std::string ip = host;
  if (!v4 && !v6) {
    addrinfo hints{};
    // One socket type avoids a repeated entry per type for the same address; the family stays open
    // to IPv4 and IPv6, and the first result is the one used.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0 || res == nullptr) {
      return platform::Fail("resolve DNS server " + host + ": " + gai_strerror(rc));
    }
    char text[INET6_ADDRSTRLEN] = {0};
    if (res->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text,
                sizeof(text));
    } else {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_addr, text,
                sizeof(text));
    }
    // Read before freeaddrinfo, after which the result list may not be touched.
    const bool is_v6 = res->ai_family == AF_INET6;
    freeaddrinfo(res);
    ip = text;
    if (is_v6) ip = "[" + ip + "]";
  } else if (v6) {
    ip = "[" + host + "]";
  }
  return std::unique_ptr<AddrResolver>(new AresResolver(ip + ":" + port));
}

std::unique_ptr<AddrResolver> NewSystemResolver() {
  return std::unique_ptr<AddrResolver>(new AresResolver(""));
}

}  // namespace zyproxy::lookup
