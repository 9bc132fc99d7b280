#include "pkg/zyproxy/hostmetrics/hostmetrics.h"

#include <cstdio>

#include "pkg/common/tx/http/http.h"
#include "pkg/util/redact.h"

namespace zyproxy::hostmetrics {
namespace hm = platform::hostmetrics;

const std::string_view kConfigText =
    R"(# Host metrics: the CPU and memory use of the host that runs the proxy.
[agent]
  interval = "60s"
  round_interval = false
  collection_jitter = "0s"
  flush_interval = "60s"
  flush_jitter = "0s"
  metric_batch_size = 1000
  metric_buffer_limit = 10000
  precision = "0s"

[[outputs.http]]
  url = ""
  headers = {}

[[inputs.cpu]]
  percpu = true
  totalcpu = true
  collect_cpu_time = false
  report_active = false

[[inputs.mem]]
# End of the host-metrics configuration.
)";

namespace {

constexpr const char* kEmailHeader = "X-BV-Auth-Email";
constexpr const char* kTokenHeader = "X-BV-Auth-API-Token";

// Written once by the caller before the agent task starts, read only afterwards.
struct State {
  std::string url;
  std::string email;
  std::string token;
  std::string proxyURL;
};

State& state() {
  static State s;
  return s;
}

std::string QueryEscape(std::string_view s) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

void SetOutput(const std::string& server, const std::string& client_id) {
  state().url = server + "/bvf" + "?" + "sender_id=" + QueryEscape(client_id);
}

void SetUserId(const std::string& email, const std::string& token) {
  state().email = email;
  state().token = token;
}

void SetProxy(const std::string& proxy_url) { state().proxyURL = proxy_url; }

std::string logString(const hm::HttpOutput& out) {
  std::string headers;
  for (const auto& [name, value] : out.headers) {
    if (!headers.empty()) headers += ",";
    headers += name + "=" + (name == kEmailHeader || name == kTokenHeader ? "*****" : value);
  }
  return util::RedactUrlPassword(out.url) + " headers[" + headers + "]\n";
}

platform::Status RunAgent(std::stop_token stop, const Logger& log, hm::Agent::Env env) {
  hm::Config config;
  if (auto st = config.LoadText(kConfigText); !st) return st;
  return RunAgentWithConfig(stop, config, log, std::move(env));
}

platform::Status RunAgentWithConfig(std::stop_token stop, hm::Config& config, const Logger& log,
                                    hm::Agent::Env env, hm::AgentLog agent_log) {
  if (config.outputs.empty()) return platform::Fail("no output configured");
  hm::Output& first = config.outputs[0];
  if (!first.http) {
    return platform::Fail("the first output (outputs." + first.kind +
                          ") cannot be used as the HTTP output");
  }
  hm::HttpOutput& out = *first.http;
  const State& s = state();
  out.url = s.url;
  out.timeout = common::tx::http::API_TIMEOUT();
  out.headers[kEmailHeader] = s.email;
  out.headers[kTokenHeader] = s.token;
  out.headers["Content-Type"] = "application/influx";
  out.http_proxy_url = s.proxyURL;
  agent_log.verbose = log.GetLevel() <= kit::v1::logger::Level::kDebug;
  // The agent's lines quote the output's URL (a failed post names it): its password is hidden
  // before a line goes anywhere.
  agent_log.sink = [sink = std::move(agent_log.sink)](std::string_view line) {
    const std::string safe = util::RedactUrlPassword(line);
    if (sink) {
      sink(safe);
    } else {
      std::fwrite(safe.data(), 1, safe.size(), stderr);
    }
  };
  log.Info().Msg("Sending host metrics to " + logString(out));
  auto agent = hm::Agent::New(config, std::move(agent_log), std::move(env));
  if (!agent) return tl::unexpected(agent.error());
  return (*agent)->Run(stop);
}

std::jthread StartTask(const Logger& log) {
  return std::jthread([log](std::stop_token stop) {
    if (auto st = RunAgent(stop, log); !st) {
      log.Error().Str("error", st.error().What()).Msg("Host metrics agent failed");
    }
  });
}

}  // namespace zyproxy::hostmetrics
