#include "pkg/zyproxy/logstash/logstash.h"

#include <cstdlib>

#include "pkg/common/tx/http/http.h"
#include "pkg/util/redact.h"
#include "pkg/version/version.h"

namespace zyproxy::logstash {
namespace {

namespace ls = kit::v1::logger::adapter::logstash;
namespace http = common::tx::http;
using util::LogLevel;

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

std::string getPath(util::LogSink& log) {
  const char* raw = std::getenv(kPathEnv);
  std::string path = Trim(raw ? raw : "");
  if (!path.empty()) {
    log.Log(LogLevel::kInfo, std::string("Using ") + kPathEnv + "(" + path + ")");
    return path;
  }
  log.Log(LogLevel::kInfo,
          std::string("Var ") + kPathEnv + " unspecified, defaulting to \"" + kDefaultPath + "\"");
  return kDefaultPath;
}

platform::Result<std::shared_ptr<ls::Writer>> NewWriteCloser(util::LogSink& log, const Config& cfg,
                                                             const std::string& proc_name,
                                                             std::vector<ls::Option> extra) {
  http::TransportOptions t;
  t.dial_timeout = http::API_TIMEOUT();
  t.keep_alive = std::chrono::seconds(60);
  t.idle_conn_timeout = std::chrono::seconds(300);
  t.tls_timeout = std::chrono::seconds(60);
  if (!cfg.Endpoint.Proxy.empty()) {
    if (auto st = http::ParseProxyURL(cfg.Endpoint.Proxy); !st) {
      log.Log(LogLevel::kWarn, "Invalid outbound endpoint, \"" +
                                   util::RedactUrlPassword(cfg.Endpoint.Proxy) +
                                   "\": " + st.error().What());
      log.Log(LogLevel::kWarn, "!!! NOT tee-ing logs to logstash !!!");
      return platform::Fail(ErrInvalidProxy);
    }
    t.proxy_url = cfg.Endpoint.Proxy;
    log.Log(LogLevel::kInfo, "Outbound proxy: " + util::RedactUrlPassword(cfg.Endpoint.Proxy));
  } else {
    log.Log(LogLevel::kInfo, "*NO* outbound proxy");
  }
  std::string path = getPath(log);
  std::string agent = "Tarvex: " + ::version::GetUserAgentBase() + ": " + path + " AGENT";
  std::vector<ls::Option> opts = {
      ls::WithEndpoint(cfg.Endpoint.Server + "/" + path),
      ls::WithAuth(cfg.Ident.Email, cfg.Ident.Token),
      ls::WithHostName(http::Hostname()),
      ls::WithHeader("X-BV-Device-ID", cfg.Ident.ClientId),
      ls::WithHeader("User-Agent", agent),
      ls::WithHeader("X-BV-Agent-LocalAdresses", http::LocalAddresses()),
      ls::WithProcName(proc_name),
      ls::WithTransport(t),
      ls::WithTimeout(http::API_TIMEOUT()),
  };
  for (auto& o : extra) opts.push_back(std::move(o));
  return ls::NewWriter(std::move(opts));
}

}  // namespace zyproxy::logstash
