#include "cmd/zyproxy/validate.h"

#include <algorithm>
#include <cctype>

#include "cmd/zyproxy/region.h"
#include "pkg/util/redact.h"
#include "pkg/zyproxy/lookup/device.h"
#include "platform/gotext/quote.h"

namespace cmd::zyproxy {
namespace {

using platform::gotext::Quote;

std::string Upper(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return out;
}

void ApplyRegion(Config& c, const RegionEndpoints& r) {
  c.api = r.web_api + kApiPath;
  c.tag_url = r.web_api + kTagUrlPath;
  c.metrics = "influx:" + r.grpc_api + kMetricsPath;
  c.servers = r.ingest;
  c.proxy_http_allow = "." + r.domain;
  if (c.logstash.empty()) c.logstash = r.grpc_api;
}

// Periods, intervals and divisors that only make sense when positive. A zero or negative value
// would divide by zero or spin a ticker later, so start-up refuses it.
std::optional<StartupError> CheckPositive(const Config& c) {
  const std::pair<const char*, int64_t> checks[] = {
      {"sampleInterval", c.sample_interval},
      {"dump", c.dump},
      {"max_flows_per_batch", c.max_flows_per_batch},
  };
  for (const auto& [name, value] : checks) {
    if (value <= 0) {
      return StartupError{kExitConfig, "-" + std::string(name) + " must be greater than 0, got " +
                                           std::to_string(value)};
    }
  }
  return std::nullopt;
}

}  // namespace

void SetFlagsFromEnv(Config& c, const Env& env) {
  c.logstash = "DISABLE";
  c.api_email = env.Get("TARVEX_API_EMAIL");
  c.api_pass = env.Get("TARVEX_API_TOKEN");
  c.local_proxy = env.Get("HTTPS_PROXY");
  c.region = RegionFromDataCentre(env.Get("TARVEX_REGION"));
}

void FixupRegion(Config& c, util::LogSink& log) {
  std::string region = Upper(c.region);
  if (region.empty()) {
    if (c.logstash.empty()) c.logstash = UsEndpoints().grpc_api;
  } else if (region == "LOCALVM") {
    c.api = "http://localhost:9301/api/internal";
    c.tag_url = std::string("http://localhost:9301") + kTagUrlPath;
    c.metrics = std::string("influx:https://localhost") + kMetricsPath;
    c.servers = "http://localhost:20014";
    c.proxy_http_allow = "localhost";
    if (c.logstash.empty()) c.logstash = "http://localhost:9301";
  } else if (region == "EU") {
    ApplyRegion(c, EuEndpoints());
  } else if (region == "US") {
    ApplyRegion(c, UsEndpoints());
  } else {
    ApplyRegion(c, NamedRegionEndpoints(c.region));
  }
  using util::RedactUrlPassword;
  log.Log(util::LogLevel::kInfo,
          "Using " + Quote(c.region) + " region: " + RedactUrlPassword(c.api) + " " +
              RedactUrlPassword(c.tag_url) + " " + RedactUrlPassword(c.metrics) + " " +
              RedactUrlPassword(c.servers) + " " + c.proxy_http_allow + " " +
              RedactUrlPassword(c.logstash));
}

std::optional<StartupError> SetOrValidateFlagVars(Config& c, bool capability, util::LogSink& log,
                                                  const ValidationDeps& deps) {
  const Env& env = *deps.env;

  // A file named like the client id under ./tmp switches on debug logging. Only a plain name is
  // looked up, so the client id cannot point the check elsewhere.
  if (!c.client_id.empty() && c.client_id.find('/') == std::string::npos && c.client_id != "." &&
      c.client_id != ".." && deps.file_exists && deps.file_exists("tmp/" + c.client_id)) {
    c.log_level = "debug";
  }

  if (capability) {
    SetFlagsFromEnv(c, env);
    if (c.healthcheck != kDefaultHealthcheck) {
      log.Log(util::LogLevel::kError,
              "capability config error, overriding 'healthcheck' flag: " + Quote(c.healthcheck) +
                  " --> " + Quote(kDefaultHealthcheck));
      c.healthcheck = kDefaultHealthcheck;
    }
  }

  FixupRegion(c, log);

  if (c.servers == kDefaultServers) c.servers = UsEndpoints().ingest;

  if (!c.api_token.empty()) c.api_pass = c.api_token;
  if (std::string token = env.Get("TARVEX_API_TOKEN"); !token.empty()) c.api_pass = token;

  if (c.api_pass.empty() || c.api_email.empty()) {
    return StartupError{kExitCredentials, kMissingCredentials};
  }

  if (std::string proxy = env.Get("TARVEX_LOCAL_PROXY"); !proxy.empty()) {
    c.local_proxy = proxy;
    log.Log(util::LogLevel::kInfo, "using local http proxy from env var TARVEX_LOCAL_PROXY");
  } else {
    log.Log(util::LogLevel::kInfo,
            "using local http proxy: " + Quote(util::RedactUrlPassword(c.local_proxy)));
  }
  // The metrics exporter reads BV_HTTP_LOCAL_PROXY; the agent HTTP client and the client
  // processes take their proxy from HTTP_PROXY and HTTPS_PROXY. All are set here, before any
  // step that may start a task (the identity request below, whose agent client dials on tasks
  // of its own that outlive the request, the log shipper after validation), and never again:
  // the environment may not change while other tasks can read it.
  if (!c.local_proxy.empty()) {
    deps.env->Set("BV_HTTP_LOCAL_PROXY", c.local_proxy);
    deps.env->Set("HTTP_PROXY", c.local_proxy);
    deps.env->Set("HTTPS_PROXY", c.local_proxy);
  }

  if (auto err = CheckPositive(c)) return err;

  if (c.IsProxy()) {
    auto cid = deps.fetch_proxy_client_id ? deps.fetch_proxy_client_id(c)
                                          : platform::Result<std::string>(tl::unexpected(
                                                platform::Error("no web API client configured")));
    if (!cid) {
      return StartupError{kExitConfig, "Invalid API information " + util::RedactUrlPassword(c.api) +
                                           ": " + c.api_email + " -> " + cid.error().What()};
    }
    c.client_id = *cid;
  }

  if (c.metrics.empty()) {
    c.metrics = "influx:" + UsEndpoints().grpc_api + kMetricsPath;
    log.Log(util::LogLevel::kInfo, "Defaulting metrics to " + c.metrics);
  }

  if (c.client_id.empty()) return StartupError{kExitConfig, "Invalid Client ID"};

  if (c.IsProxy() && !c.dns.empty()) {
    auto network = deps.ensure_tagging ? deps.ensure_tagging(c)
                                       : platform::Result<std::string>(tl::unexpected(
                                             platform::Error("DNS tagging is not available")));
    if (!network) {
      return StartupError{kExitConfig, "invalid tagging config: " + network.error().What()};
    }
    c.my_network = *network;
    log.Log(util::LogLevel::kInfo,
            "tagging addresses within " + Quote(c.my_network) + " when resolved by " + c.dns);
  }

  if (c.auto_create_devices) {
    if (!capability) {
      return StartupError{kExitConfig,
                          "-auto_create_devices flag is only valid when running as a capability"};
    }
    if (c.auto_create_plan_id <= 0) {
      return StartupError{kExitConfig,
                          "-auto_create_plan_id is required when -auto_create_devices is enabled"};
    }
    if (c.auto_create_sample_rate <= 0) {
      return StartupError{
          kExitConfig, "-auto_create_sample_rate is required when -auto_create_devices is enabled"};
    }
  }

  if (std::string v = env.Get("BV_SNMP_COMM"); !v.empty()) {
    c.snmp_community = v;
    log.Log(util::LogLevel::kInfo, "Overriding SNMP community flag with ENV");
  }
  if (std::string v = env.Get("BV_SNMP_V3"); !v.empty()) {
    c.snmp_v3 = v;
    log.Log(util::LogLevel::kInfo, "Overriding SNMP V3 flag with ENV");
  }
  if (std::string v = env.Get("BV_ST_V1"); !v.empty()) {
    log.Log(util::LogLevel::kInfo,
            c.st_v1.empty() ? "Getting STv1 config from ENV" : "Overriding STv1 flag with ENV");
    c.st_v1 = v;
  }
  // A launched client's -servers comes without its user information, which its proxy hands
  // over in the environment.
  if (std::string v = env.Get(::zyproxy::lookup::kServersUserinfoEnv); !v.empty()) {
    c.servers = ::zyproxy::lookup::JoinServersUserinfo(c.servers, v);
  }
  return std::nullopt;
}

}  // namespace cmd::zyproxy
