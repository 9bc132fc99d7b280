// Defaults of every outgoing HTTP request: the User-Agent base, the API time-out, the host's
// identity, and transports over libcurl with the dial, keep-alive, TLS and idle limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kit/legacy/logging/logging.h"
#include "platform/result/result.h"

namespace common::tx::http {

using namespace std::chrono_literals;

// Capacity of the client's upload queue.
inline constexpr size_t HTTP_SEND_CHAN_SLACK = 1500;
inline constexpr std::chrono::seconds CLIENT_KEEP_ALIVE = 60s;
inline constexpr std::chrono::seconds CLIENT_TLS_TIMEOUT = 60s;
inline constexpr std::chrono::seconds CLIENT_IDLE_CONN_TIMEOUT = 300s;
inline constexpr std::chrono::seconds CLIENT_MAX_CONNECTION_AGE = 300s;
inline constexpr int MAX_SEND_TRIES_AT_STARTUP = 30;
inline constexpr std::chrono::seconds ApiTimeoutTee = 10s;
inline constexpr std::chrono::seconds kDefaultApiTimeout = 60s;
// Bytes of an answer body that an error text or a log line shows.
inline constexpr size_t kBodyExcerptBytes = 512;

// The kind of the error of an exchange whose answer body ran past the transport's bound.
inline constexpr platform::ErrorKind kBodyTooLarge{"answer body too large"};
// The kind of the error of an exchange whose TLS handshake ran past the transport's bound.
inline constexpr platform::ErrorKind kTLSHandshakeTimeout{"TLS handshake timeout"};

// "Tarvex: " followed by the program's User-Agent base.
const std::string& USER_AGENT_BASE();
// 60 s, or the whole number of seconds in TARVEX_API_TIMEOUT when it is greater than 0.
std::chrono::seconds API_TIMEOUT();
// The API time-out that an environment value gives (null: unset).
std::chrono::seconds ApiTimeoutFrom(const char* value);
// The host's name; empty when it cannot be had.
const std::string& Hostname();
// The addresses the host name resolves to, joined by ","; empty when resolution fails.
const std::string& LocalAddresses();
// The addresses `host` resolves to, in resolver order without repeats, joined by ",".
std::string ResolveAddresses(const std::string& host);
// An answer body as an error text or a log line shows it: whole when it has at most `limit`
// bytes, else its first `limit` bytes followed by "... [<size> bytes]".
std::string BodyExcerpt(std::string_view body, size_t limit = kBodyExcerptBytes);

// Header fields in order; a name may repeat.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;

  // Adds a value to the field `name`, after any it already has.
  void AddHeader(std::string name, std::string value);
  // The first value of `name` (compared without regard to case).
  std::optional<std::string> Header(std::string_view name) const;
  // Values of `name` in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // The path of the URL ("/" when it has none), without query or fragment.
  std::string Path() const;
};

struct Response {
  long status = 0;
  Headers headers;
  std::string body;
};

// Bounds of one exchange beyond the transport's.
struct ExchangeLimits {
  // Limit of the exchange when shorter than the transport's (0: the transport's alone).
  std::chrono::milliseconds timeout{0};
  // Polled while the exchange runs (at least once a second); true ends it with an error.
  std::function<bool()> abort{};
  // The caller's cancellation: a stop requested before or during the exchange ends it with the
  // error "<METHOD> <url>: context canceled" (noticed within about a second).
  std::stop_token stop{};
  // Called at most once, on the exchange's thread, once the request has started to go out (its
  // head written to the connection): from then on the server may have the request, whatever
  // becomes of the exchange. Noticed within about a second, and at the latest as the exchange
  // ends; an exchange that fails before (no connection, a TLS handshake that does not finish)
  // never calls it.
  std::function<void()> sent{};
};

struct TransportOptions {
  std::chrono::milliseconds dial_timeout = kDefaultApiTimeout;
  std::chrono::seconds keep_alive = CLIENT_KEEP_ALIVE;
  // Limit of a TLS handshake, counted from the end of the TCP connect (through a proxy, the
  // tunnel's set-up counts too) and held to within about half a second; the connect and the
  // handshake together have dial_timeout + tls_timeout. A handshake that runs past it fails
  // with kTLSHandshakeTimeout.
  std::chrono::milliseconds tls_timeout = CLIENT_TLS_TIMEOUT;
  std::chrono::seconds idle_conn_timeout = CLIENT_IDLE_CONN_TIMEOUT;
  // Limit of a whole exchange; 0 for none.
  std::chrono::milliseconds total_timeout{0};
  // Outbound proxy; empty for a direct connection.
  std::string proxy_url;
  // Follow up to 10 redirects, as a client does; a bare transport returns them. Only redirects
  // within the request's origin (scheme, host and port) are followed, so the request's headers
  // (credentials among them) never reach another host: a redirect elsewhere is an error.
  bool follow_redirects = false;
  // Speak HTTP/1.1 even where the server offers HTTP/2 (over TLS, libcurl would negotiate h2).
  bool http1_only = false;
  // With no proxy_url: take the proxy from the environment (https_proxy, HTTPS_PROXY,
  // http_proxy, NO_PROXY, ...) instead of connecting directly.
  bool proxy_from_environment = false;
  // TLS files: a CA bundle to verify servers with, and a client certificate with its key. Empty
  // for the system's defaults and no client certificate.
  std::string ca_file;
  std::string cert_file;
  std::string key_file;

  // Chooses where the transport's connections go in place of the library's resolver: called with
  // the "host:port" of the server, or of the proxy when one is used, with the exchange's
  // cancellation and the connect limit; answers a connected socket. The library resolves no name
  // of its own then: it closes that socket and connects one of its own to the same address (the
  // libcurl of this platform does not take a socket that is connected already).
  std::function<platform::Result<int>(const std::string& host_port, std::stop_token stop,
                                      std::chrono::milliseconds limit)>
      dial;
  // PEM certificates to verify servers with, in place of ca_file and the system's store.
  std::string ca_pem;
  // Exactly TLS 1.2 (no older, no newer version).
  bool tls12_only = false;
  // The User-Agent of requests that carry none (empty: USER_AGENT_BASE); with
  // user_agent_override, of every request.
  std::string user_agent;
  bool user_agent_override = false;
  // With no proxy_url: choose the proxy of each request the way ProxyForURL does, reading the
  // environment through `getenv` (the process environment when empty).
  bool proxy_per_request = false;
  std::function<std::string(const char*)> getenv;
  // Connections kept open per transfer handle (0: the library's default).
  long max_connects = 0;
  // Wait for a "100 Continue" answer before sending a body anyway (0: no Expect header at all).
  std::chrono::milliseconds expect_continue_timeout{0};
  // Most bytes of an answer body taken in (0: no bound). A longer body ends the exchange, its
  // connection closed, with an error of kind kBodyTooLarge that names the answer's status.
  size_t max_body_bytes = 0;
};

// The outbound proxy for `url` by the usual environment convention: HTTPS_PROXY (or https_proxy)
// for https URLs, HTTP_PROXY (or http_proxy) for http ones, upper case first; none for a host
// that NO_PROXY (or no_proxy) names ("*" for all; "name" for the name and its subdomains,
// ".name" for subdomains only, an address or a CIDR block, each optionally with ":port"), for
// "localhost" and for loopback addresses. A proxy without a scheme is taken as http://, and one
// without a port gets its scheme's (80 or 443). Empty: no proxy.
std::string ProxyForURL(std::string_view url, const std::function<std::string(const char*)>& env);

// Sends requests over kept-alive connections. Safe for use by several tasks at once: each
// exchange takes a connection handle from a small pool.
class RoundTripper {
 public:
  explicit RoundTripper(TransportOptions options);
  ~RoundTripper();
  RoundTripper(const RoundTripper&) = delete;
  RoundTripper& operator=(const RoundTripper&) = delete;

  // One exchange. A request without a User-Agent is sent with USER_AGENT_BASE; of several
  // User-Agent values only the first is sent. Fails on transport errors, not on HTTP statuses,
  // for URLs and redirects whose scheme is not http or https, and (when following redirects) for
  // a redirect to another origin. Error texts show URLs with their passwords masked.
  platform::Result<Response> RoundTrip(const Request& request);
  platform::Result<Response> RoundTrip(const Request& request, const ExchangeLimits& limits);

  const TransportOptions& options() const { return options_; }

 private:
  void* Take();
  void Give(void* handle);

  TransportOptions options_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

// Whether `url` parses as an outbound proxy URL. The error shows the text with its password
// masked.
platform::Status ParseProxyURL(std::string_view url);

// A transport with the defaults of outgoing HTTP (dial time-out API_TIMEOUT, keep-alive 60 s,
// TLS 60 s, idle connections closed after 300 s). A proxy URL that does not parse is reported
// as "Error setting proxy: ..." and left out; a good one as "Set outbound proxy: ...".
// `log` may be null.
std::shared_ptr<RoundTripper> makeRoundTripper(std::string_view proxy_url,
                                               kit::legacy::logging::Logger* log);
// The same, reporting nothing.
std::shared_ptr<RoundTripper> MakeRoundTripper(std::string_view proxy_url);

}  // namespace common::tx::http
