// The agent HTTP client: the transport of every request to the maker's services in capability
// mode. Connections are dialled by the process-wide reliable dialer (the system resolver raced
// against the reliable host map), servers are verified against the system roots plus the agent's
// own CA file, proxies come from HTTP_PROXY, HTTPS_PROXY and NO_PROXY, and requests without a
// User-Agent carry one that names the capability.
//
//   auto client = NewTarvexHTTPClient();  // a common::tx::http::RoundTripper
//   auto resp = client->RoundTrip(request);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/common/tx/http/http.h"
#include "zyagent-capability/reliable_host_map.h"

namespace zyagent_capability {

// "<name>/<version> (linux; amd64[; extra...][; company_id:<id>][; agent_id:<id>])" from
// TARVEX_CAPABILITY_NAME ("capability" when empty), TARVEX_CAPABILITY_VERSION ("v0.0.0"),
// TARVEX_COMPANY_ID and TARVEX_AGENT_ID (each left out when empty).
std::string UserAgent(const std::vector<std::string>& extra = {});

// The PEM text of the system's roots with the certificates of
// $TARVEX_AGENT_SHARED_CONFIG_PATH/ca.crt added (those that do not parse skipped); none when the
// variable is empty, when the file cannot be read (logged as "read file err" on the process-wide
// logger) or when the system's roots cannot be read. The file is read on every call.
std::optional<std::string> SetupCertificatePoolFromSharedConfig();

// Whether the process runs in FIPS mode (OpenSSL's default properties), unless a test set it.
bool FipsEnabled();
// For tests: the answer of FipsEnabled (none: ask OpenSSL again).
void SetFipsEnabledForTesting(std::optional<bool> on);

// Settings of the agent transport: proxies per request from the environment, connect limit 60 s,
// keep-alive 30 s, idle connections closed after 90 s, at most processors + 1 kept per transfer
// handle, TLS handshake 10 s, 100-continue waited for 1 s, HTTP/2 tried, the CA pool above (the
// system's roots when none) and exactly TLS 1.2 in FIPS mode.
common::tx::http::TransportOptions OptimalHTTPTransportOptions();
// A transport with those settings that dials on its own (the plain dialer).
std::shared_ptr<common::tx::http::RoundTripper> NewOptimalHTTPTransport();
// The same, dialling through the process-wide reliable dialer.
common::tx::http::TransportOptions TarvexHTTPTransportOptions();
std::shared_ptr<common::tx::http::RoundTripper> NewTarvexHTTPTransport();
// `options` with a User-Agent: set on requests that carry none, or on every request with
// `override`; the caller's request is never changed.
common::tx::http::TransportOptions NewUserAgentRoundTripper(std::string user_agent, bool override,
                                                            common::tx::http::TransportOptions options);
// The agent transport with UserAgent() on requests that carry none; no overall request limit.
std::shared_ptr<common::tx::http::RoundTripper> NewTarvexHTTPClient();

// The process-wide reliable dialer: NewOptimalDialer over GetGlobalReliableHostMap, made once.
ReliableDialer& GlobalTarvexDialer();

}  // namespace zyagent_capability
