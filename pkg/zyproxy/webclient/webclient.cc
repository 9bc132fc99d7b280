/*
 * Supplies three independent pieces for calls to the web API: a region's host, an HTTP client and
 * the identifying headers. The client is made without those headers, so a request goes through
 * AddRequiredHeaders before it is sent.
 */
#include "pkg/zyproxy/webclient/webclient.h"

#include <algorithm>
#include <cctype>

namespace zyproxy::webclient {

namespace http = common::tx::http;

std::string ApiHost(std::string_view region) {
  std::string upper(region.empty() ? std::string_view("US") : region);
  // The unsigned char parameter keeps toupper defined for bytes above 127.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  if (upper == "US") return std::string(kApiHostUS);
  if (upper == "EU") return std::string(kApiHostEU);
  if (upper == "LOCALVM") return "127.0.0.1";
  // Any other region is not checked; "jp1" goes between prefix and domain as JP1.
  return std::string(kApiHostPrefix) + upper + std::string(kApiHostDomain);
}

platform::Result<std::shared_ptr<Client>> NewClient(std::string_view proxy_url) {
  http::TransportOptions options;
  options.dial_timeout = http::API_TIMEOUT();
  options.total_timeout = http::API_TIMEOUT();
  options.follow_redirects = true;
  if (!proxy_url.empty()) {
    // A malformed proxy URL fails here, before a client exists.
    if (auto ok = http::ParseProxyURL(proxy_url); !ok) {
      return platform::Wrap("invalid outbound proxy", ok.error());
    }
    options.proxy_url = std::string(proxy_url);
  }
  return std::make_shared<Client>(std::move(options));
}

void AddRequiredHeaders(http::Request& request, const Params& params) {
  request.AddHeader("X-BV-Auth-Email", params.User);
  request.AddHeader("X-BV-Auth-API-Token", params.Token);
  request.AddHeader("X-BV-Agent-Hostname", http::Hostname());
  request.AddHeader("User-Agent", http::USER_AGENT_BASE() + ": " + request.Path() + " AGENT");
}

}  // namespace zyproxy::webclient
