/*
 * Carries out HTTP exchanges over libcurl and holds the helpers for proxies, timeouts, host
 * identity and URLs around them. RoundTrip borrows an easy handle from a small pool, resets it,
 * sets options and hooks, and runs one transfer per hop, following redirects itself within one
 * origin. The hooks collect headers and body, watch for cancellation and slow TLS handshakes, and
 * may dial the connection; they share state with RoundTrip through locals of that call, which must
 * outlive each transfer. Whether the exchange ends in an answer or an error, the handle goes back
 * to the pool with its connections, and nothing may touch it after that.
 */
#include "pkg/common/tx/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "pkg/util/redact.h"
#include "pkg/version/version.h"

namespace common::tx::http {
namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: tolower is undefined for a negative char.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The function-local static runs the global set-up once, even when several threads arrive
// together, and a failed set-up is not tried again. Functions that can be called before a
// RoundTripper exists call this themselves.
void InitCurl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

// Owns one parsed URL and frees it on every return path. It must not be copied, since both copies
// would clean up the same handle.
struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

// Guessing the scheme lets "proxy.lan:3128" parse as http; the other flag lets a URL parse
// although the library cannot speak its scheme, which leaves refusing it to the transfer.
constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;

// Where an answer body goes, and how much of it may.
struct BodySink {
  std::string* body = nullptr;
  size_t max = 0;  // 0: no bound
  // Lets RoundTrip tell a body over the bound from other write errors.
  bool overflow = false;
};

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<BodySink*>(out);
  // The inner min keeps the unsigned subtraction from wrapping. With max 100 and 90 bytes held, a
  // chunk of 10 still fits, while one of 20 exceeds the 10 left and is refused whole; a body of
  // exactly max bytes is accepted.
  if (sink->max > 0 && size * n > sink->max - std::min(sink->max, sink->body->size())) {
    sink->overflow = true;
    return 0;  // ends the transfer
  }
  sink->body->append(data, size * n);
  return size * n;
}

// What the progress hook of one exchange watches: the caller's cancellation, the limit of the
// TLS handshake and whether the request has started to go out.
struct Watch {
  CURL* handle = nullptr;
  const ExchangeLimits* limits = nullptr;
  // Zero or less turns the handshake check off.
  std::chrono::milliseconds tls_limit{0};
  bool tls = false;  // the current hop's URL is https
  // The sockets the hop opened (none on a kept connection) and when one was first seen
  // connected: the library tells neither while a handshake runs.
  std::vector<curl_socket_t> sockets;
  std::optional<std::chrono::steady_clock::time_point> connected_at;
  bool handshake_timed_out = false;
  // Not reset between hops, so a chain of redirects still reports once.
  bool sent_told = false;  // limits->sent has been called
};

// Tells the caller, once, that the request has started to go out: the library counts the bytes
// of the request head it wrote, from 0 for each transfer.
void NoteSent(Watch* w) {
  if (w->sent_told || !w->limits->sent) return;
  long head_bytes = 0;
  if (curl_easy_getinfo(w->handle, CURLINFO_REQUEST_SIZE, &head_bytes) != CURLE_OK) return;
  if (head_bytes <= 0) return;
  // Set before the call, so the callback is not entered a second time for the same exchange.
  w->sent_told = true;
  w->limits->sent();
}

// The library calls this when it has made a socket but not yet connected it, which is why
// HandshakeTooLong has to find out later whether the connection stands.
int NoteSocket(void* data, curl_socket_t fd, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) static_cast<Watch*>(data)->sockets.push_back(fd);
  return CURL_SOCKOPT_OK;
}

// Whether the hop's TLS handshake has run past its limit. Checked on each progress call (several
// a second while a handshake waits), so the limit holds to within about half a second.
bool HandshakeTooLong(Watch* w) {
  // No sockets means that the hop reuses a connection whose handshake is already done.
  if (!w->tls || w->tls_limit.count() <= 0 || w->sockets.empty()) return false;
  curl_off_t handshaken = 0;  // microseconds from the hop's start; 0 until the handshake is done
  curl_easy_getinfo(w->handle, CURLINFO_APPCONNECT_TIME_T, &handshaken);
  if (handshaken > 0) return false;
  const auto now = std::chrono::steady_clock::now();
  // getpeername fails until a socket is connected, so the first success starts the handshake clock
  // and time spent connecting is not counted. There can be several sockets, because the library
  // may try more than one address.
  if (!w->connected_at) {
    for (curl_socket_t fd : w->sockets) {
      sockaddr_storage peer{};
      socklen_t len = sizeof peer;
      if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) {
        w->connected_at = now;
        break;
      }
    }
  }
  return w->connected_at && now - *w->connected_at > w->tls_limit;
}

// Progress hook: a non-zero return makes the transfer fail with CURLE_ABORTED_BY_CALLBACK.
// NoteSent goes first so that the caller hears that the request went out even when this same call
// aborts it.
int AbortCheck(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* w = static_cast<Watch*>(data);
  NoteSent(w);
  if (w->limits->stop.stop_requested()) return 1;
  if (w->limits->abort && w->limits->abort()) return 1;
  if (HandshakeTooLong(w)) {
    // RoundTrip reads this flag to report a handshake time-out, as the library's code is the same
    // for each kind of abort.
    w->handshake_timed_out = true;
    return 1;
  }
  return 0;
}

// The text that Go's context package uses; RoundTrip gives it for a stop seen before or during a
// transfer.
constexpr char kCanceled[] = "context canceled";

// The library passes one complete header line per call, not NUL-terminated, and takes any return
// value other than the full size as an error. "Location: /a" with its line end is stored as the
// pair "Location" and "/a"; repeated names are kept in order of arrival.
size_t WriteHeader(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<Headers*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or an interim reply)
    return size * n;
  }
  auto colon = line.find(':');
  // The blank line that ends the head has no colon and is skipped here.
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Scheme, host (lower case) and port of a URL, the port filled in from the scheme when absent;
// empty when the URL does not parse.
std::string Origin(const std::string& url) {
  UrlHandle u;
  // Callers must treat the empty result as "unknown": two URLs that both fail to parse would
  // otherwise look like the same origin.
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), kUrlFlags) != CURLUE_OK) return "";
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* text = nullptr;
    if (curl_url_get(u.h, part, &text, CURLU_DEFAULT_PORT) != CURLUE_OK || text == nullptr) {
      return "";
    }
    std::string piece(text);
    curl_free(text);
    std::transform(piece.begin(), piece.end(), piece.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    out += piece + "|";
  }
  return out;
}

// Other 3xx statuses, such as 304, are handed to the caller as the answer.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Sets the method of the next transfer on `h`, clearing what an earlier one set.
void SetMethod(CURL* h, const std::string& method, const std::string* body) {
  // A redirect can turn a POST into a GET on the same handle, so the custom verb and the body of
  // the earlier hop must go first. HTTPGET also undoes what POSTFIELDS set, which is why the body
  // options come last.
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(h, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body != nullptr) {
    // The size is given explicitly so that a body may contain NUL bytes or be empty. The library
    // does not copy the body: it must stay unchanged until the transfer ends.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
  }
}

// Ten redirects are followed, so up to eleven requests go out; a redirect in the eleventh answer
// is an error.
constexpr int kMaxRedirects = 10;

// Host (without brackets) and port of a URL, the port from the scheme when absent.
bool HostPort(const std::string& url, std::string* host, std::string* port, std::string* scheme) {
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), kUrlFlags) != CURLUE_OK) return false;
  // The library allocates the text it returns, so it is copied and then released with curl_free.
  auto get = [&](CURLUPart part, std::string* out, unsigned flags) {
    char* text = nullptr;
    if (curl_url_get(u.h, part, &text, flags) != CURLUE_OK || text == nullptr) return false;
    *out = text;
    curl_free(text);
    return true;
  };
  if (!get(CURLUPART_HOST, host, 0) || !get(CURLUPART_PORT, port, CURLU_DEFAULT_PORT)) return false;
  if (scheme != nullptr && !get(CURLUPART_SCHEME, scheme, 0)) return false;
  // An IPv6 host comes back as "[::1]"; the inet_pton checks and the no-proxy comparison need it
  // bare. JoinHP puts the brackets back.
  if (host->size() >= 2 && host->front() == '[' && host->back() == ']') {
    *host = host->substr(1, host->size() - 2);
  }
  std::transform(host->begin(), host->end(), host->begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return true;
}

// A URL that does not parse counts as not https, which also leaves the handshake limit off for
// that hop.
bool IsHttps(const std::string& url) {
  std::string host, port, scheme;
  return HostPort(url, &host, &port, &scheme) && scheme == "https";
}

// A colon inside the host marks an IPv6 address: "::1" and "443" give "[::1]:443", while "proxy"
// and "3128" give "proxy:3128".
std::string JoinHP(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// The buffer has the size of an IPv6 address, which is enough for either family. inet_pton takes
// four-part IPv4 text, so a short form such as "127.1" counts as a name.
bool IsIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

bool IsLoopback(const std::string& host) {
  in_addr a4{};
  in6_addr a6{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// Whether `ip` lies in "addr/bits".
bool InCidr(const std::string& ip, const std::string& cidr) {
  const size_t slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  const std::string net = cidr.substr(0, slash);
  const int bits = std::atoi(cidr.c_str() + slash + 1);
  unsigned char a[16] = {}, b[16] = {};
  int len = 0;
  // Address and network must be of the same family; a host name fails both parses and is never
  // inside a range.
  if (inet_pton(AF_INET, ip.c_str(), a) == 1 && inet_pton(AF_INET, net.c_str(), b) == 1) {
    len = 4;
  } else if (inet_pton(AF_INET6, ip.c_str(), a) == 1 && inet_pton(AF_INET6, net.c_str(), b) == 1) {
    len = 16;
  } else {
    return false;
  }
  if (bits < 0 || bits > len * 8) return false;
  for (int i = 0; i < bits; ++i) {
    const int byte = i / 8, bit = 7 - i % 8;
    if (((a[byte] >> bit) & 1) != ((b[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Expects the host as HostPort gives it, in lower case and without brackets. Entries are tried
// from left to right until one matches; an entry that does not apply is skipped without ending the
// search.
bool NoProxyMatches(const std::string& list, const std::string& host, const std::string& port) {
  std::stringstream ss(list);
  for (std::string item; std::getline(ss, item, ',');) {
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.erase(0, 1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.pop_back();
    std::transform(item.begin(), item.end(), item.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (item.empty()) continue;
    if (item == "*") return true;
    // A range is matched against the address alone, whatever the port.
    if (item.find('/') != std::string::npos) {
      if (InCidr(host, item)) return true;
      continue;
    }
    std::string name = item, item_port;
    // "[::1]:8080" splits into name "::1" and port "8080"; "[::1]" leaves the port empty, which
    // matches any port.
    if (item.front() == '[') {
      const size_t close = item.find(']');
      if (close == std::string::npos) continue;
      name = item.substr(1, close - 1);
      if (close + 2 < item.size() && item[close + 1] == ':') item_port = item.substr(close + 2);
    } else if (std::count(item.begin(), item.end(), ':') == 1) {
      name = item.substr(0, item.find(':'));
      item_port = item.substr(item.find(':') + 1);
    }
    if (!item_port.empty() && item_port != port) continue;
    if (IsIPLiteral(name)) {
      if (name == host) return true;
      continue;
    }
    // ".example.com" matches "a.example.com" but not "example.com" itself.
    if (name.front() == '.') {
      if (host.size() > name.size() && host.ends_with(name)) return true;
      continue;
    }
    // "example.com" matches itself and "a.example.com"; the dot put in front keeps
    // "badexample.com" out.
    if (host == name || (host.size() > name.size() && host.ends_with("." + name))) return true;
  }
  return false;
}

// What the socket hooks of one exchange need.
struct DialState {
  const TransportOptions* options = nullptr;
  std::string host_port;  // where the connection goes: the server or the proxy
  const ExchangeLimits* limits = nullptr;
  std::chrono::milliseconds limit{0};
  // Cleared by RoundTrip before each hop, so a message found after a failure belongs to that hop.
  std::string error;  // the last dial's failure
};

// The hook's connection shows which address answers; the library then connects a socket of its
// own to that address (this libcurl connects again a socket handed over as already connected).
curl_socket_t OpenSocket(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* st = static_cast<DialState*>(data);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  auto fd = st->options->dial(st->host_port, st->limits->stop, st->limit);
  if (!fd) {
    // The library learns just that no socket could be opened; the reason is kept here and
    // RoundTrip puts it into its error.
    st->error = fd.error().What();
    return CURL_SOCKET_BAD;
  }
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  const bool known = ::getpeername(*fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
                     len <= sizeof address->addr;
  ::close(*fd);
  if (!known) {
    st->error = "dial " + st->host_port + ": connection lost before use";
    return CURL_SOCKET_BAD;
  }
  std::memcpy(&address->addr, &peer, len);
  address->addrlen = len;
  address->family = peer.ss_family;
  // Close-on-exec keeps child processes from inheriting the connection. The socket is returned
  // unconnected and belongs to the library from then on.
  const int s = ::socket(peer.ss_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (s < 0) {
    st->error = std::string("socket: ") + std::strerror(errno);
    return CURL_SOCKET_BAD;
  }
  return s;
}

}  // namespace

std::string ProxyForURL(std::string_view url, const std::function<std::string(const char*)>& env) {
  InitCurl();
  std::string host, port, scheme;
  if (!HostPort(std::string(url), &host, &port, &scheme)) return "";
  // The upper-case variable wins; the lower-case one is read when the first is empty.
  auto first = [&](const char* upper, const char* lower) {
    std::string v = env(upper);
    return v.empty() ? env(lower) : v;
  };
  std::string proxy = scheme == "https" ? first("HTTPS_PROXY", "https_proxy")
                                        : first("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return "";
  // Loopback targets go direct whatever the variables say.
  if (host == "localhost" || IsLoopback(host)) return "";
  if (NoProxyMatches(first("NO_PROXY", "no_proxy"), host, port)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  std::string phost, pport, pscheme;
  UrlHandle u;
  // A proxy text that does not parse is returned as it stands rather than as empty, because empty
  // would mean "no proxy" and send the request direct.
  if (curl_url_set(u.h, CURLUPART_URL, proxy.c_str(), kUrlFlags) != CURLUE_OK) return proxy;
  char* given = nullptr;
  if (curl_url_get(u.h, CURLUPART_PORT, &given, 0) == CURLUE_OK && given != nullptr) {
    curl_free(given);
    return proxy;
  }
  char* s = nullptr;
  if (curl_url_get(u.h, CURLUPART_SCHEME, &s, 0) != CURLUE_OK || s == nullptr) return proxy;
  const std::string ps(s);
  curl_free(s);
  curl_url_set(u.h, CURLUPART_PORT, ps == "https" ? "443" : "80", 0);
  char* full = nullptr;
  if (curl_url_get(u.h, CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return proxy;
  std::string out(full);
  curl_free(full);
  // The library writes a trailing "/" for an empty path; a proxy address has none.
  if (out.ends_with("/")) out.pop_back();
  return out;
}

std::chrono::seconds ApiTimeoutFrom(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultApiTimeout;
  std::string_view v(value);
  if (v.front() == '+') v.remove_prefix(1);
  // Twelve digits always fit a long long, so stoll below cannot overflow. "+30" gives 30 seconds;
  // "30s", "-5" and "0" give the default.
  if (v.empty() || v.size() > 12 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultApiTimeout;
  }
  long long n = std::stoll(std::string(v));
  return n > 0 ? std::chrono::seconds(n) : kDefaultApiTimeout;
}

// The environment is read on the first call; a later change has no effect in the running process.
std::chrono::seconds API_TIMEOUT() {
  static const std::chrono::seconds timeout = ApiTimeoutFrom(std::getenv("TARVEX_API_TIMEOUT"));
  return timeout;
}

const std::string& USER_AGENT_BASE() {
  static const std::string base = "Tarvex: " + ::version::GetUserAgentBase();
  return base;
}

const std::string& Hostname() {
  static const std::string name = [] {
    char buf[256] = {};
    // One byte fewer than the buffer is offered, so the text ends in a NUL even if a long name is
    // cut. A failure is cached as an empty name.
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

std::string ResolveAddresses(const std::string& host) {
  if (host.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver lists an address once per type. Remaining repeats are
  // removed below, keeping the resolver's order.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return "";
  std::vector<std::string> seen;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* addr =
        ai->ai_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr)
            : static_cast<const void*>(
                  &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr);
    if (::inet_ntop(ai->ai_family, addr, text, sizeof text) == nullptr) continue;
    if (std::find(seen.begin(), seen.end(), text) == seen.end()) seen.emplace_back(text);
  }
  ::freeaddrinfo(res);
  std::string out;
  for (const auto& a : seen) out += (out.empty() ? "" : ",") + a;
  return out;
}

// The limit is in bytes and counts the excerpt, not the note added to it: 5000 bytes with a limit
// of 200 give 200 bytes and "... [5000 bytes]". The cut may fall inside a multi-byte character.
std::string BodyExcerpt(std::string_view body, size_t limit) {
  if (body.size() <= limit) return std::string(body);
  return std::string(body.substr(0, limit)) + "... [" + std::to_string(body.size()) + " bytes]";
}

// The first call waits for the resolver; later ones return the same text even if the host's
// addresses change.
const std::string& LocalAddresses() {
  static const std::string addrs = ResolveAddresses(Hostname());
  return addrs;
}

// Adds without replacing, so a name may occur several times. Header then finds the first value and
// HeaderValues finds them all, in order.
void Request::AddHeader(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return std::nullopt;
}

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string Request::Path() const {
  InitCurl();
  UrlHandle u;
  if (curl_url_set(u.h, CURLUPART_URL, url.c_str(), kUrlFlags) != CURLUE_OK) return "/";
  char* path = nullptr;
  if (curl_url_get(u.h, CURLUPART_PATH, &path, 0) != CURLUE_OK || path == nullptr) return "/";
  std::string out(path);
  curl_free(path);
  return out.empty() ? "/" : out;
}

// Checks the text without storing it. Each message passes the URL through RedactUrlPassword
// because a proxy URL may carry a password.
platform::Status ParseProxyURL(std::string_view url) {
  InitCurl();
  UrlHandle u;
  std::string text(url);
  // The library takes some texts that are no URL, such as a host "%zz": escapes must be whole
  // and white space or control characters have no place in a proxy URL.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c <= ' ' || c == 0x7f) {
      return platform::Fail("parse " + util::RedactUrlPassword(text) + ": invalid character");
    }
    if (c == '%' &&
        (i + 2 >= text.size() || !std::isxdigit(static_cast<unsigned char>(text[i + 1])) ||
         !std::isxdigit(static_cast<unsigned char>(text[i + 2])))) {
      return platform::Fail("parse " + util::RedactUrlPassword(text) + ": invalid URL escape");
    }
  }
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), kUrlFlags); rc != CURLUE_OK) {
    return platform::Fail("parse " + util::RedactUrlPassword(text) + ": " + curl_url_strerror(rc));
  }
  return platform::Ok();
}

RoundTripper::RoundTripper(TransportOptions options) : options_(std::move(options)) { InitCurl(); }

// Reaches just the handles in the pool, so no exchange may still be running: it would give its
// handle back to a destroyed object.
RoundTripper::~RoundTripper() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, the one most likely to have a connection still open. The lock
// covers the list alone; once taken, a handle belongs to one exchange. The result is null when the
// library cannot make one.
void* RoundTripper::Take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void RoundTripper::Give(void* handle) {
  std::lock_guard lock(mu_);
  // At most eight idle handles are kept; a further one is closed together with its connections.
  if (idle_.size() < 8) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

platform::Result<Response> RoundTripper::RoundTrip(const Request& request) {
  return RoundTrip(request, ExchangeLimits{});
}

platform::Result<Response> RoundTripper::RoundTrip(const Request& request,
                                                   const ExchangeLimits& limits) {
  CURL* h = static_cast<CURL*>(Take());
  if (h == nullptr) return platform::Fail("cannot make a transfer handle");
  // The reset also drops pointers to the locals of the exchange that used the handle before.
  curl_easy_reset(h);  // keeps the handle's connection cache

  Response response;
  // Time-outs must not use signals, which would disturb a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // The library counts the TLS handshake as part of connecting, so its limit is the sum: 10 s to
  // dial and 5 s for TLS give 15 s.
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((options_.dial_timeout + options_.tls_timeout).count()));
  std::chrono::milliseconds limit = options_.total_timeout;
  // The shorter positive limit wins, and zero means none: 30 s here and 10 s from the caller give
  // 10 s, as do 0 and 10 s. It bounds one transfer, so each redirect hop starts it anew.
  if (limits.timeout.count() > 0 && (limit.count() <= 0 || limits.timeout < limit)) {
    limit = limits.timeout;
  }
  if (limit.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_conn_timeout.count()));
  // An empty proxy text turns proxies off, including any from the environment; leaving the
  // option unset lets the library read the environment.
  std::string proxy = options_.proxy_url;
  // A fixed proxy goes before the environment. The choice is made once for the exchange, which
  // holds for later hops as they stay within the origin.
  if (proxy.empty() && options_.proxy_per_request) {
    proxy = ProxyForURL(request.url, options_.getenv ? options_.getenv : [](const char* name) {
      const char* v = std::getenv(name);
      return std::string(v ? v : "");
    });
  }
  // With proxy_per_request an empty result must be set too, or the library would read the
  // environment and might choose a proxy that ProxyForURL ruled out.
  if (!proxy.empty() || !options_.proxy_from_environment || options_.proxy_per_request) {
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  // The certificate text is not copied, so options_ must not change while a transfer runs.
  curl_blob ca_blob{const_cast<char*>(options_.ca_pem.data()), options_.ca_pem.size(),
                    CURL_BLOB_NOCOPY};
  if (!options_.ca_pem.empty()) curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &ca_blob);
  if (options_.tls12_only) {
    // The first constant sets the lowest version and the second the highest; without the second,
    // TLS 1.3 could still be negotiated.
    curl_easy_setopt(h, CURLOPT_SSLVERSION,
                     static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
  }
  if (options_.max_connects > 0) curl_easy_setopt(h, CURLOPT_MAXCONNECTS, options_.max_connects);
  // HTTP/2 is offered within TLS alone; plain http stays at HTTP/1.1.
  if (!options_.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  // Own connections: the hook dials the server or the proxy; the library resolves nothing.
  DialState dial_state;
  curl_slist* resolve = nullptr;
  if (options_.dial) {
    dial_state.options = &options_;
    dial_state.limits = &limits;
    // The dial runs inside the library's connect step: bounded by the exchange's own limit too.
    dial_state.limit = options_.dial_timeout;
    if (limit.count() > 0 && limit < dial_state.limit) dial_state.limit = limit;
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &dial_state);
  }
  if (!options_.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
  }
  if (!options_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
  if (options_.http1_only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // HTTP only: a URL naming another scheme (file:, ftp:, ...) fails. Redirects are never
  // followed by the library: the loop below follows those that stay within the origin.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");

  curl_slist* headers = nullptr;
  bool have_agent = false;
  for (const auto& [k, v] : request.headers) {
    if (EqualFold(k, "User-Agent")) {
      if (have_agent) continue;  // only the first value is sent
      have_agent = true;
    }
    // The library takes "Name:" as an order to remove a header; "Name;" is its way to send one
    // with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  const std::string& agent =
      options_.user_agent.empty() ? USER_AGENT_BASE() : options_.user_agent;
  // The transport's agent is used when the request has none, or when an override is asked for and
  // not empty; otherwise the request's own header stays.
  if (!have_agent || (options_.user_agent_override && !options_.user_agent.empty())) {
    if (have_agent) {
      // Sent in place of the request's own value.
      curl_slist* kept = nullptr;
      for (curl_slist* l = headers; l != nullptr; l = l->next) {
        std::string_view line(l->data);
        // The two tests match the two forms written above, with a value and without. The list is
        // rebuilt because the library has no call to remove one entry.
        if (line.size() >= 11 && EqualFold(line.substr(0, 11), "User-Agent:")) continue;
        if (line.size() >= 11 && EqualFold(line.substr(0, 11), "User-Agent;")) continue;
        kept = curl_slist_append(kept, l->data);
      }
      curl_slist_free_all(headers);
      headers = kept;
    }
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  }
  if (options_.expect_continue_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(options_.expect_continue_timeout.count()));
  } else {
    // No "Expect: 100-continue" round trip for bodies.
    headers = curl_slist_append(headers, "Expect:");
  }
  // The library keeps the pointer and not a copy, so the list is freed after the last hop or in
  // fail.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  BodySink sink{&response.body, options_.max_body_bytes};
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  Watch watch;
  watch.handle = h;
  watch.limits = &limits;
  watch.tls_limit = options_.tls_timeout;
  if (limits.abort || limits.sent || limits.stop.stop_possible() ||
      options_.tls_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, AbortCheck);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &watch);
    // The library calls the progress hook only when NOPROGRESS is switched off.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (options_.tls_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, NoteSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &watch);
  }
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  // Ends a failed exchange: frees both lists, detaches the local error buffer and gives the handle
  // back. Use it for each error return from here on, or the handle and the lists leak.
  auto fail = [&](const std::string& text,
                  const platform::ErrorKind* kind = nullptr) -> platform::Result<Response> {
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
    resolve = nullptr;
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    Give(h);
    return platform::Fail(request.method + " " + util::RedactUrlPassword(request.url) + ": " +
                              util::RedactUrlPassword(text),
                          kind);
  };

  std::string url = request.url;
  std::string method = request.method;
  // POST and PUT send a body even when it is empty, so that the server is told a length of 0.
  const bool with_body = !request.body.empty() || method == "POST" || method == "PUT";
  const std::string* body = with_body ? &request.body : nullptr;
  for (int hop = 0;; ++hop) {
    // What a redirect answer brought must not show up in the final response.
    response.body.clear();
    response.headers.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (options_.dial) {
      // The connection goes to the proxy when there is one, else to the server. A name gets a
      // stand-in address so that the library does not resolve it; the hook dials the name.
      std::string host, port;
      if (!HostPort(proxy.empty() ? url : proxy, &host, &port, nullptr)) {
        return fail("cannot read the host of " + (proxy.empty() ? url : proxy));
      }
      dial_state.host_port = JoinHP(host, port);
      dial_state.error.clear();
      curl_slist_free_all(resolve);
      resolve = nullptr;
      if (!IsIPLiteral(host)) {
        // The entry maps this host and port to an address from a range reserved for documentation;
        // OpenSocket overwrites it before anything connects.
        resolve = curl_slist_append(resolve, (host + ":" + port + ":192.0.2.1").c_str());
      }
      curl_easy_setopt(h, CURLOPT_RESOLVE, resolve);
    }
    SetMethod(h, method, body);
    // The library writes the buffer on failure, so text from an earlier hop must not remain.
    error[0] = '\0';
    if (limits.stop.stop_requested()) return fail(kCanceled);
    watch.tls = IsHttps(url);
    // The list and the start time describe one hop; left over, they would make a kept connection
    // look like a handshake under way.
    watch.sockets.clear();
    watch.connected_at.reset();
    CURLcode rc = curl_easy_perform(h);
    // A short transfer can end before a progress call sees the request head go out, so it is
    // checked once more.
    NoteSent(&watch);
    if (rc != CURLE_OK) {
      // Cancellation is tested first, so it is what gets reported when the handshake limit passed
      // as well.
      if (rc == CURLE_ABORTED_BY_CALLBACK && limits.stop.stop_requested()) return fail(kCanceled);
      if (rc == CURLE_ABORTED_BY_CALLBACK && watch.handshake_timed_out) {
        return fail(kTLSHandshakeTimeout.name, &kTLSHandshakeTimeout);
      }
      if (rc == CURLE_WRITE_ERROR && sink.overflow) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        return fail("answer body of status " + std::to_string(status) + " exceeds " +
                        std::to_string(options_.max_body_bytes) + " bytes",
                    &kBodyTooLarge);
      }
      // The hook's own message says more than the library's general text for a failed connect.
      if (!dial_state.error.empty() && rc == CURLE_COULDNT_CONNECT) return fail(dial_state.error);
      return fail(error[0] != '\0' ? error : curl_easy_strerror(rc));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    if (!options_.follow_redirects || !IsRedirect(response.status)) break;
    char* location = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      break;  // a redirect without a usable Location is the answer
    }
    // The location, already made absolute by the library, belongs to the handle, so it is copied
    // before the next transfer.
    std::string next(location);
    if (hop == kMaxRedirects) return fail("stopped after " + std::to_string(hop) + " redirects");
    const std::string from = Origin(url);
    // The same header list goes out on each hop, so credentials in it stay with the origin they
    // were meant for. A change from https to http on one host is refused too, as scheme and port
    // differ.
    if (from.empty() || from != Origin(next)) {
      return fail("not following a redirect to another origin: " + next);
    }
    // As browsers and Go do: 303 turns any method but HEAD into GET, and 301 and 302 turn POST
    // into GET; the body goes only with 307 and 308.
    if ((response.status == 303 && method != "HEAD") ||
        ((response.status == 301 || response.status == 302) && method == "POST")) {
      // A POST answered with 302 goes on as a GET without a body, while a PUT answered with 302 is
      // repeated with its body. The request's headers are left as they are.
      method = "GET";
      body = nullptr;
    }
    url = std::move(next);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  Give(h);
  // An error status such as 404 or 500 is a normal result here; failures are exchanges that gave
  // no complete answer.
  return response;
}

// A proxy URL that does not parse does not stop the set-up: the error is logged when there is a
// logger, and the transport is made without that proxy.
std::shared_ptr<RoundTripper> makeRoundTripper(std::string_view proxy_url,
                                               kit::legacy::logging::Logger* log) {
  TransportOptions options;
  options.dial_timeout = API_TIMEOUT();
  if (!proxy_url.empty()) {
    if (auto ok = ParseProxyURL(proxy_url); !ok) {
      if (log) log->Errorf("", "Error setting proxy: {}", ok.error().What());
    } else {
      options.proxy_url = std::string(proxy_url);
      if (log) log->Infof("", "Set outbound proxy: {}", util::RedactUrlPassword(proxy_url));
    }
  }
  return std::make_shared<RoundTripper>(std::move(options));
}

// Passes no logger, so a refused proxy URL leaves no message.
std::shared_ptr<RoundTripper> MakeRoundTripper(std::string_view proxy_url) {
  return makeRoundTripper(proxy_url, nullptr);
}

}  // namespace common::tx::http
