// Helpers of clients of the maker's web API: the API host of a region, an HTTP client with the
// outgoing defaults, and the headers every request carries.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "pkg/common/tx/http/http.h"
#include "platform/result/result.h"

namespace zyproxy::webclient {

// Web-API hosts of the deployment. The program's region defaults build their web-API origins
// from these too, so each host is written here only.
inline constexpr std::string_view kApiHostUS = "api.tarvex.com";
inline constexpr std::string_view kApiHostEU = "api.tarvex.eu";
inline constexpr std::string_view kApiHostPrefix = "api.";
inline constexpr std::string_view kApiHostDomain = ".tarvex.com";

// The hosts of a region's services that the program dials. The region defaults of the program
// and the capability's table of fallback addresses are both built from these.
struct RegionHosts {
  std::string_view api;       // web API
  std::string_view grpc_api;  // gRPC API, also metrics and log shipping
  std::string_view flow;      // flow ingest
};
inline constexpr RegionHosts kHostsUS{kApiHostUS, "grpc.api.tarvex.com", "flow.tarvex.com"};
inline constexpr RegionHosts kHostsEU{kApiHostEU, "grpc.api.tarvex.eu", "flow.tarvex.eu"};

// The API host of `region` (without regard to case; empty is "US"; "LOCALVM" is 127.0.0.1).
std::string ApiHost(std::string_view region);

struct Params {
  std::string Region{};
  std::string Proxy{};
  std::string User{};   // the account's e-mail
  std::string Token{};  // the account's API token

  std::string ApiHost() const { return webclient::ApiHost(Region); }
};

using Client = common::tx::http::RoundTripper;

// A client with dial time-out API_TIMEOUT, keep-alive 60 s, TLS time-out 60 s and API_TIMEOUT
// for a whole exchange, through `proxy_url` when it is not empty. It follows redirects within
// the request's origin only: a redirect to another host, port or scheme is an error, so the
// account's token never leaves for another origin.
platform::Result<std::shared_ptr<Client>> NewClient(std::string_view proxy_url);

// Adds the account, host and User-Agent headers ("<USER_AGENT_BASE>: <path> AGENT").
void AddRequiredHeaders(common::tx::http::Request& request, const Params& params);

}  // namespace zyproxy::webclient
