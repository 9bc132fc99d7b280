// The forward HTTPS proxy: HTTPS tunnels (CONNECT) to one allowed domain and port, optionally
// chained through an upstream proxy; every other request is refused.
//
//   auto fp = StartForwardProxy("127.0.0.1:3128", ".example.net", "", log);
//   ...
//   Shutdown(fp.get());
//
// A CONNECT whose target is allowed (see TargetAllowed) opens a tunnel and relays bytes both
// ways until either side closes; a CONNECT elsewhere gets 403 "No https proxying available via
// this proxy except to <allowed target>"; any other proxy request gets 403 "No http proxying
// available via this proxy"; a request for a bare path gets 500 "This is a proxy server. Does not
// respond to non-proxy requests.". Request heads are bounded in size and time, connecting and
// the upstream's answer are bounded in time, and a tunnel idle for `tunnel_idle` is closed.
//
// Every connection is admitted through a platform::serve::Gate (`limits`): at the cap the oldest
// connection that has not begun a request makes room (then the oldest whose head is arriving);
// an open tunnel is ended only for a newcomer whose address holds fewer places than the
// tunnel's, the one silent the longest first (bytes either way mark a tunnel active); an address
// over its share, or any connection when nothing may be ended, is answered 503 and closed. A tunnel
// relays through one fixed buffer a direction, reading on only once the last read is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "kit/v1/logger/logger.h"
#include "pkg/common/tx/http/http.h"
#include "platform/serve/gate.h"

namespace zyproxy::forwardproxy {

inline constexpr std::string_view kHttpRefused = "No http proxying available via this proxy";
inline constexpr std::string_view kHttpsRefused =
    "No https proxying available via this proxy except to ";
inline constexpr std::string_view kNotAProxyRequest =
    "This is a proxy server. Does not respond to non-proxy requests.";

struct Options {
  // 1,024 connections (a tunnel holds two descriptors), 256 of them from one address (a host
  // behind which many clients share an address still gets a quarter, and a single address
  // cannot hold all); 10 s to begin the request head (a client sends it as it connects) and
  // 30 s for the whole head; 30 s for a client to take any byte of an answer.
  platform::serve::Limits limits = DefaultLimits();
  std::chrono::milliseconds connect_timeout{30000};  // to reach the target or the upstream
  // A tunnel without traffic either way is closed: ten minutes, twice the five minutes the
  // program's own HTTP clients keep an idle connection, so a pooled connection is never cut
  // under a client that still counts on it.
  std::chrono::milliseconds tunnel_idle{600000};
  size_t max_head = 16 * 1024;  // bytes of a request head
  // The pause of the accept loop when descriptors or memory run out.
  std::chrono::milliseconds accept_pause{100};

  static platform::serve::Limits DefaultLimits() {
    platform::serve::Limits l;
    l.max_connections = 1024;
    l.per_source = 256;
    l.idle_timeout = std::chrono::seconds(10);
    l.request_timeout = std::chrono::seconds(30);
    l.write_timeout = std::chrono::seconds(30);
    return l;
  }
};

// The allowed target of a setting: the setting with ":443" appended when it holds no colon.
std::string AllowedTarget(std::string_view allow_connect);

// Whether a CONNECT target ("host:port") may be tunnelled to: it equals the allowed target or
// ends with it at a label boundary (the allowed target begins with "." or the target has a "."
// just before it). The comparison is literal and case-sensitive.
bool TargetAllowed(std::string_view allowed, std::string_view target);

// Receives the component's formatted log lines.
class forwardProxyLogger {
 public:
  forwardProxyLogger(kit::v1::logger::Logger l, std::string name)
      : l_(std::move(l)), name_(std::move(name)) {}
  // Logs at info "[fwdproxy] <name>: <text>".
  void Printf(std::string_view text) const;

 private:
  kit::v1::logger::Logger l_;
  std::string name_;
};

class ForwardProxy {
 public:
  ~ForwardProxy();
  ForwardProxy(const ForwardProxy&) = delete;
  ForwardProxy& operator=(const ForwardProxy&) = delete;

  // The bound port; 0 when listening failed.
  uint16_t Port() const;
  // The gate's counts, and the accepts that failed for want of descriptors or memory.
  platform::serve::Gate::Stats GateStats() const;
  uint64_t AcceptFaults() const;

  class Impl;

 private:
  friend std::unique_ptr<ForwardProxy> StartForwardProxy(std::string_view, std::string_view,
                                                         std::string_view,
                                                         const kit::v1::logger::Logger&, Options);
  friend void Shutdown(ForwardProxy*);
  ForwardProxy() = default;
  std::shared_ptr<Impl> impl_;
};

// Starts the proxy on `http_proxy` ("host:port"). Null only when `allow_connect` is empty; a
// listen failure is logged and the returned proxy serves nothing. With `outgoing_proxy` empty,
// tunnels chain through HTTPS_PROXY (or https_proxy) when set.
std::unique_ptr<ForwardProxy> StartForwardProxy(std::string_view http_proxy,
                                                std::string_view allow_connect,
                                                std::string_view outgoing_proxy,
                                                const kit::v1::logger::Logger& l,
                                                Options options = {});

// Stops listening, waits for requests being answered, and closes the tunnels. Does nothing on
// null and when called again.
void Shutdown(ForwardProxy* proxy);

// The HTTP transport of a client's upload senders outside capability mode: dial time-out
// API_TIMEOUT, keep-alive 60 s, TLS handshake 10 s, idle connections closed after 300 s,
// HTTP/1.1 only, through `proxy_url` when given and otherwise direct (the environment is not
// consulted).
std::shared_ptr<common::tx::http::RoundTripper> MakeDefaultRoundTripper(std::string_view proxy_url);

}  // namespace zyproxy::forwardproxy
