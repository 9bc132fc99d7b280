// Host metrics of the stand-alone proxy: the host-metrics agent with a built-in configuration
// (CPU and memory every minute), posting influx lines to the ingest service at
// <servers>/bvf?sender_id=<client id> with the account's credentials in the headers.
//
// The caller sets the output, credentials and proxy once, before the agent task starts:
//   SetOutput(servers, client_id); SetUserId(email, token); SetProxy(local_proxy);
//   std::jthread task = StartTask(log);
#pragma once

#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "kit/v1/logger/logger.h"
#include "platform/hostmetrics/agent.h"
#include "platform/hostmetrics/config.h"
#include "platform/result/result.h"

namespace zyproxy::hostmetrics {

using Logger = kit::v1::logger::Logger;

// The built-in configuration text.
extern const std::string_view kConfigText;

// url = server + "/bvf" + "?sender_id=" + the query-encoded client id (joined as they are).
void SetOutput(const std::string& server, const std::string& client_id);
void SetUserId(const std::string& email, const std::string& token);
void SetProxy(const std::string& proxy_url);

// Loads kConfigText and runs RunAgentWithConfig.
platform::Status RunAgent(std::stop_token stop, const Logger& log,
                          platform::hostmetrics::Agent::Env env = {});
// Points the first output (which must be the HTTP output) at the package's URL with the
// credentials headers, "Content-Type: application/influx", time-out API_TIMEOUT and the package's
// proxy, logs "Sending host metrics to ..." and runs the agent until `stop`. The agent logs to
// standard error (errors only, everything when `log` is at debug or below) unless `agent_log`
// names another sink; either way the password of any URL in its lines is shown as "xxxxx".
platform::Status RunAgentWithConfig(std::stop_token stop, platform::hostmetrics::Config& config,
                                    const Logger& log, platform::hostmetrics::Agent::Env env = {},
                                    platform::hostmetrics::AgentLog agent_log = {});

// "<url> headers[Name=value,...]\n" with both credentials shown as "*****" and the URL's
// password as "xxxxx".
std::string logString(const platform::hostmetrics::HttpOutput& out);

// A task that runs RunAgent until it is stopped; a failure is logged once at error level and
// not retried.
std::jthread StartTask(const Logger& log);

}  // namespace zyproxy::hostmetrics
