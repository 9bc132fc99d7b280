#include "pkg/zyproxy/lookup/api.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "pkg/util/redact.h"
#include "platform/gotext/quote.h"
#include "zyagent-capability/agent_http.h"

namespace zyproxy::lookup {
namespace {

namespace tx = common::tx::http;
using platform::Result;
using util::LogLevel;

// A proxy text is usable when it names a host, with or without a scheme that curl knows.
bool ValidProxy(std::string_view p) {
  if (p.find_first_of(" \t\r\n") != std::string_view::npos) return false;
  std::string_view rest = p;
  if (size_t sep = p.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = p.substr(0, sep);
    if (scheme != "http" && scheme != "https" && scheme != "socks4" && scheme != "socks4a" &&
        scheme != "socks5" && scheme != "socks5h") {
      return false;
    }
    rest = p.substr(sep + 3);
  }
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  rest = rest.substr(0, rest.find('/'));
  return !rest.empty() && rest[0] != ':';
}

}  // namespace

void LogThrottled(util::LogSink& log, platform::zlog::Throttle& throttle, LogLevel level,
                  std::string_view message, std::vector<util::LogField> fields,
                  platform::zlog::SourceLocation loc) {
  const std::optional<uint64_t> held = throttle.Pass();
  if (!held) return;
  if (*held > 0) fields.push_back({"suppressed", std::to_string(*held)});
  log.Log(level, message, std::move(fields), loc);
}

std::vector<std::pair<std::string, std::string>> Api::Headers(std::string_view tag) const {
  return {
      {"X-BV-Auth-Email", identity_.email},
      {"X-BV-Auth-API-Token", identity_.token},
      {"X-BV-Agent-Hostname", identity_.hostname},
      {"User-Agent", "Tarvex: " + identity_.user_agent_base + ": " + std::string(tag) + " AGENT"},
      {"X-BV-Agent-ID", identity_.agent_id ? identity_.agent_id() : std::string()},
  };
}

Result<std::string> Api::Judge(const tx::Request& req, Result<tx::Response> resp) {
  if (!resp) {
    LogThrottled(log_, logs_->transport, LogLevel::kError, "Error with Launcher",
                 {kPrefixField, {"error", resp.error().What()}});
    return platform::Fail(resp.error());
  }
  const long status = resp->status;
  if (status < 300) return std::move(resp->body);
  const platform::ErrorKind* refused = status == 404   ? &kNotFound
                                       : status == 401 ? &kUnauthenticated
                                       : status == 403 ? &kForbidden
                                                       : nullptr;
  if (refused != nullptr) {
    LogThrottled(log_, logs_->refused, LogLevel::kWarn,
                 "Received a " + std::to_string(status) +
                     " error from API: " + util::RedactUrlPassword(req.url),
                 {kPrefixField});
    return platform::Fail(*refused);
  }
  std::string text = "HTTP error: status code " + std::to_string(status) + " (" +
                     tx::BodyExcerpt(resp->body) + ")";
  LogThrottled(log_, logs_->failed, LogLevel::kError, "Lookup failed",
               {kPrefixField, {"error", text}});
  return platform::Fail(text);
}

Result<std::string> Api::Send(const tx::Request& req, std::stop_token stop) {
  if (stop.stop_possible()) {
    tx::ExchangeLimits limits;
    limits.stop = std::move(stop);
    return Judge(req, client_->RoundTrip(req, limits));
  }
  return Judge(req, client_->RoundTrip(req));
}

Result<std::string> Api::Get(const std::string& url, std::string_view tag, int attempts,
                             const CallOptions& options) {
  Result<std::string> last = platform::Fail(kLookupDeferred);
  for (int i = 0; i < attempts; ++i) {
    if (options.stop.stop_requested()) break;
    if (options.admit && !options.admit()) {
      if (i == 0) return platform::Fail(kLookupDeferred);
      break;
    }
    last = Send(tx::Request{"GET", url, Headers(tag), {}}, options.stop);
    if (last) return last;
  }
  return last;
}

Result<std::string> Api::Post(const std::string& url, std::string_view tag,
                              const std::function<std::string()>& make_body, int attempts,
                              const CallOptions& options) {
  Result<std::string> last = platform::Fail(kLookupDeferred);
  for (int i = 0; i < attempts; ++i) {
    if (options.stop.stop_requested()) break;
    if (options.admit && !options.admit()) {
      if (i == 0) return platform::Fail(kLookupDeferred);
      break;
    }
    auto headers = Headers(tag);
    headers.emplace_back("Content-Type", "application/json");
    last = Send(tx::Request{"POST", url, std::move(headers), make_body()}, options.stop);
    if (last) return last;
  }
  return last;
}

ApiIdentity ProcessIdentity(std::string email, std::string token, std::string user_agent_base) {
  return ApiIdentity{std::move(email), std::move(token), tx::Hostname(), std::move(user_agent_base),
                     [] {
                       const char* v = std::getenv("TARVEX_AGENT_ID");
                       return v == nullptr ? std::string() : std::string(v);
                     }};
}

Result<std::shared_ptr<tx::RoundTripper>> NewHttpClient(const std::string& local_proxy,
                                                        std::chrono::milliseconds timeout,
                                                        util::LogSink& log) {
  auto set = [](const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("TARVEX_AGENT_ID") && set("TARVEX_API_EMAIL") && set("TARVEX_API_TOKEN")) {
    // Capability mode: the agent HTTP client, its request time still bounded.
    tx::TransportOptions agent = zyagent_capability::NewUserAgentRoundTripper(
        zyagent_capability::UserAgent(), false, zyagent_capability::TarvexHTTPTransportOptions());
    agent.total_timeout = timeout;
    return std::make_shared<tx::RoundTripper>(std::move(agent));
  }
  tx::TransportOptions options;
  options.dial_timeout = timeout;
  options.total_timeout = timeout;
  if (!local_proxy.empty()) {
    if (!ValidProxy(local_proxy)) {
      return platform::Fail("invalid proxy string " +
                            platform::gotext::Quote(util::RedactUrlPassword(local_proxy)) +
                            ": not a proxy URL");
    }
    options.proxy_url = local_proxy;
    log.Log(LogLevel::kInfo, "Set outbound local proxy: " + util::RedactUrlPassword(local_proxy),
            {kPrefixField});
  }
  return std::make_shared<tx::RoundTripper>(std::move(options));
}

Result<std::string> GetZyproxyProxyCIDWith(Api& api, const std::string& base_url) {
  std::string url = base_url + "/zyproxy";
  auto body = api.Get(url, "/zyproxy", 1);
  if (!body) {
    return platform::Wrap("failed to get zyproxy info from " + util::RedactUrlPassword(url),
                          body.error());
  }
  auto doc = nlohmann::json::parse(*body, nullptr, /*allow_exceptions=*/false);
  auto text = [&doc](const char* key) -> const std::string* {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) {
      static const std::string kEmpty;
      return &kEmpty;  // A missing key leaves the field empty.
    }
    return it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* company = text("company_id");
  const std::string* name = text("zyproxy_device_name");
  const std::string* device = text("zyproxy_device_id");
  if (doc.is_discarded() || company == nullptr || name == nullptr || device == nullptr) {
    return platform::Wrap(
        "failed to unmarshal retrieved zyproxy info",
        platform::Error(doc.is_discarded() ? "invalid JSON" : "expected string fields"));
  }
  return *company + ":" + *name + ":" + *device;
}

Result<std::string> GetZyproxyProxyCID(const std::string& base_url, const ApiIdentity& identity,
                                       const std::string& local_proxy,
                                       std::chrono::milliseconds timeout, util::LogSink& log) {
  auto client = NewHttpClient(local_proxy, timeout, log);
  if (!client) return platform::Wrap("failed to get Tarvex API client", client.error());
  Api api(*client, identity, log);
  return GetZyproxyProxyCIDWith(api, base_url);
}

}  // namespace zyproxy::lookup
