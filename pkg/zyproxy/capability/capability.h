// Capability mode of the proxy: when the host agent starts the program with its agent id, API
// e-mail and API token, the proxy serves the supervised service on the agent's Unix socket.
// A pushed runtime configuration that differs from the one at start is never applied in place:
// the service asks the proxy to shut down, and the agent starts it again.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "kit/v1/health/health.h"
#include "kit/v1/logger/logger.h"
#include "kit/v1/metrics/manager.h"
#include "zyagent-capability/server.h"

namespace tarvex::zyagent::v202312 {
class RuntimeConfig;
class ReloadConfigRequest;
}  // namespace tarvex::zyagent::v202312

namespace zyagent_capability {
class BasePprofService;
}  // namespace zyagent_capability

namespace zyproxy::capability {

using Logger = kit::v1::logger::Logger;
// Asks the proxy to shut down; returns at once, safe from any task.
using Trigger = std::function<void(const std::string& reason)>;
// Reads an environment variable ("" when unset).
using EnvFunc = std::function<std::string(const char*)>;

inline constexpr char kUpdatedConfigReason[] = "updated capability config";

std::string Getenv(const char* name);

// True when TARVEX_AGENT_ID, TARVEX_API_EMAIL and TARVEX_API_TOKEN are all set and not empty.
bool IsCapability(const EnvFunc& env = Getenv);

// The proxy's metrics manager: service name TARVEX_CAPABILITY_NAME, labels agent_id,
// company_id, capability and capability_version from the environment.
std::shared_ptr<kit::v1::metrics::Manager> NewMetricsManager(const Logger& l,
                                                             const EnvFunc& env = Getenv);

// The process's capability sets as text ("" when they cannot be read).
std::string GetLinuxCapabilities();

// The environment variables a reload compares, by exact name.
const std::set<std::string>& RelevantEnvVars();

// A value of the environment as it may be logged: TARVEX_API_TOKEN as "*****", the password of
// a proxy address as "*****".
std::string MaskEnvValue(const std::string& name, const std::string& value);

class SupervisedService;
class CapabilityService;

// The capability server and what it serves, in the order registered: the supervised, the test
// and the profiling service.
struct CapabilityServer {
  CapabilityServer();
  ~CapabilityServer();
  std::unique_ptr<kit::v1::health::Checker> checker;
  std::unique_ptr<SupervisedService> supervised;
  std::unique_ptr<CapabilityService> test;
  std::unique_ptr<zyagent_capability::BasePprofService> profiling;
  std::unique_ptr<zyagent_capability::Server> server;
};

// The command line as the profiling service answers it: the values of every secret flag
// (util::SecretFlags) masked.
std::vector<std::string> MaskCmdline(const std::vector<std::string>& args);

// The supervised service of the proxy with the start configuration `initial`.
std::unique_ptr<SupervisedService> NewSupervisedServer(
    Trigger trigger, std::shared_ptr<kit::v1::metrics::Manager> manager,
    kit::v1::health::Checker* checker, Logger l,
    const ::tarvex::zyagent::v202312::RuntimeConfig& initial);

// The server with its health checker (check "version", interval 5 s, the logger at warn level,
// never started), the supervised service of the runtime snapshot taken at start, the test
// service with `l` and the profiling service, registered in that order.
std::unique_ptr<CapabilityServer> NewServer(Trigger trigger,
                                            std::shared_ptr<kit::v1::metrics::Manager> manager,
                                            Logger l,
                                            zyagent_capability::ServerOptions options = {});

// Logs "starting capability server" and serves until `stop` (the proxy's run context, which the
// proxy also ends on SIGINT and SIGTERM) is requested; logs how the loop ended.
void RunServer(std::stop_token stop, Trigger trigger,
               std::shared_ptr<kit::v1::metrics::Manager> manager, Logger l,
               zyagent_capability::ServerOptions options = {}, const EnvFunc& env = Getenv);

// What ReloadConfig does with a request: true when it called the trigger. For callers outside
// a gRPC call (tests, tools).
bool ProcessReload(SupervisedService& s, const ::tarvex::zyagent::v202312::ReloadConfigRequest& r);

}  // namespace zyproxy::capability
