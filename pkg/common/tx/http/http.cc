#include "pkg/common/tx/http/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "pkg/version/version.h"

namespace common::tx::http {
namespace {

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

void InitCurl() {
  static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  (void)done;
}

struct UrlHandle {
  CURLU* h = curl_url();
  ~UrlHandle() { curl_url_cleanup(h); }
};

constexpr unsigned kUrlFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_GUESS_SCHEME;

size_t WriteBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

size_t WriteHeader(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<Headers*>(out);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    headers->clear();  // a new response (after a redirect or an interim reply)
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

}  // namespace

std::chrono::seconds ApiTimeoutFrom(const char* value) {
  if (value == nullptr || *value == '\0') return kDefaultApiTimeout;
  std::string_view v(value);
  if (v.front() == '+') v.remove_prefix(1);
  if (v.empty() || v.size() > 12 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultApiTimeout;
  }
  long long n = std::stoll(std::string(v));
  return n > 0 ? std::chrono::seconds(n) : kDefaultApiTimeout;
}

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
    if (::gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

std::string ResolveAddresses(const std::string& host) {
  if (host.empty()) return "";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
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

const std::string& LocalAddresses() {
  static const std::string addrs = ResolveAddresses(Hostname());
  return addrs;
}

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

platform::Status ParseProxyURL(std::string_view url) {
  InitCurl();
  UrlHandle u;
  std::string text(url);
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, text.c_str(), kUrlFlags); rc != CURLUE_OK) {
    return platform::Fail("parse " + text + ": " + curl_url_strerror(rc));
  }
  return platform::Ok();
}

std::string RedactURL(std::string_view url) {
  InitCurl();
  UrlHandle u;
  std::string text(url);
  if (curl_url_set(u.h, CURLUPART_URL, text.c_str(), kUrlFlags) != CURLUE_OK) return text;
  char* password = nullptr;
  if (curl_url_get(u.h, CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) return text;
  curl_free(password);
  curl_url_set(u.h, CURLUPART_PASSWORD, "xxxxx", 0);
  char* out = nullptr;
  if (curl_url_get(u.h, CURLUPART_URL, &out, 0) != CURLUE_OK) return text;
  std::string redacted(out);
  curl_free(out);
  return redacted;
}

RoundTripper::RoundTripper(TransportOptions options) : options_(std::move(options)) { InitCurl(); }

RoundTripper::~RoundTripper() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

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
  if (idle_.size() < 8) {
    idle_.push_back(handle);
  } else {
    curl_easy_cleanup(static_cast<CURL*>(handle));
  }
}

platform::Result<Response> RoundTripper::RoundTrip(const Request& request) {
  CURL* h = static_cast<CURL*>(Take());
  if (h == nullptr) return platform::Fail("cannot make a transfer handle");
  curl_easy_reset(h);  // keeps the handle's connection cache

  Response response;
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>((options_.dial_timeout + options_.tls_timeout).count()));
  if (options_.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keep_alive.count()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keep_alive.count()));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_conn_timeout.count()));
  // An empty proxy text turns proxies off, including any from the environment; leaving the
  // option unset lets the library read the environment.
  if (!options_.proxy_url.empty() || !options_.proxy_from_environment) {
    curl_easy_setopt(h, CURLOPT_PROXY, options_.proxy_url.c_str());
  }
  if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
  if (!options_.cert_file.empty()) {
    curl_easy_setopt(h, CURLOPT_SSLCERT, options_.cert_file.c_str());
  }
  if (!options_.key_file.empty()) curl_easy_setopt(h, CURLOPT_SSLKEY, options_.key_file.c_str());
  // HTTP only: a URL or a redirect naming another scheme (file:, ftp:, ...) fails.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (options_.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  }

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  }

  curl_slist* headers = nullptr;
  bool have_agent = false;
  for (const auto& [k, v] : request.headers) {
    if (EqualFold(k, "User-Agent")) {
      if (have_agent) continue;  // only the first value is sent
      have_agent = true;
    }
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  if (!have_agent) curl_easy_setopt(h, CURLOPT_USERAGENT, USER_AGENT_BASE().c_str());
  // No "Expect: 100-continue" round trip for bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, WriteHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &response.headers);
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);

  CURLcode rc = curl_easy_perform(h);
  curl_slist_free_all(headers);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    std::string text = error[0] != '\0' ? error : curl_easy_strerror(rc);
    Give(h);
    return platform::Fail(request.method + " " + request.url + ": " + text);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  Give(h);
  return response;
}

std::shared_ptr<RoundTripper> makeRoundTripper(std::string_view proxy_url,
                                               kit::legacy::logging::Logger* log) {
  TransportOptions options;
  options.dial_timeout = API_TIMEOUT();
  if (!proxy_url.empty()) {
    if (auto ok = ParseProxyURL(proxy_url); !ok) {
      if (log) log->Errorf("", "Error setting proxy: {}", ok.error().What());
    } else {
      options.proxy_url = std::string(proxy_url);
      if (log) log->Infof("", "Set outbound proxy: {}", RedactURL(proxy_url));
    }
  }
  return std::make_shared<RoundTripper>(std::move(options));
}

std::shared_ptr<RoundTripper> MakeRoundTripper(std::string_view proxy_url) {
  return makeRoundTripper(proxy_url, nullptr);
}

}  // namespace common::tx::http
