/*
 * Runs the proxy as a supervised capability and asks it to shut down when a pushed configuration
 * differs from the one it started with. RunServer calls NewServer, which builds a health checker
 * and three services, registers them on one server and keeps them all in a CapabilityServer;
 * RunServer then blocks in the retry loop. The start arguments and relevant environment become the
 * baseline in SupervisedService, and Reload compares each request with it. A difference reaches
 * the proxy only through the trigger callback. Arguments and the environment values compared on
 * reload pass through the masking helpers before they are logged.
 */
#include "pkg/zyproxy/capability/capability.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "kit/v1/version/version.h"
#include "pkg/util/redact.h"
#include "pkg/zyproxy/capability/supervised_service.h"
#include "pkg/zyproxy/capability/test_service.h"
#include "pkg/zyproxy/prommetrics/prommetrics.h"
#include "pkg/zyproxy/proxy.h"
#include "tarvex/zyagent/v202312/supervised.pb.h"
#include "zyagent-capability/pprof.h"
#include "zyagent-capability/privileges.h"
#include "zyagent-capability/runtime.h"

namespace zyproxy::capability {

namespace {

// Every secret flag, by the list the process log uses too.
std::vector<std::string> Masked(const std::vector<std::string>& args) {
  return ::zyproxy::sanitize(args, util::SecretFlags());
}

// Reduces a runtime environment to the variables that matter for a reload, so the baseline and the
// update are filtered alike. If a name occurs twice, the last value wins. A variable present with
// an empty value is kept, and so differs from one that is absent.
std::map<std::string, std::string> RelevantOf(
    const google::protobuf::RepeatedPtrField<v202312::RuntimeConfig::EnvVar>& env) {
  std::map<std::string, std::string> out;
  for (const auto& e : env) {
    if (RelevantEnvVars().count(e.name())) out[e.name()] = e.value();
  }
  return out;
}

}  // namespace

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  // std::getenv returns null for an unset name, and a std::string must not be built from null.
  // Callers therefore cannot tell unset from empty.
  return v ? v : "";
}

bool IsCapability(const EnvFunc& env) {
  for (const char* name : {"TARVEX_AGENT_ID", "TARVEX_API_EMAIL", "TARVEX_API_TOKEN"}) {
    if (env(name).empty()) return false;
  }
  return true;
}

std::shared_ptr<kit::v1::metrics::Manager> NewMetricsManager(const Logger& l, const EnvFunc& env) {
  std::map<std::string, std::string> labels{
      {"agent_id", env("TARVEX_AGENT_ID")},
      {"company_id", env("TARVEX_COMPANY_ID")},
      {"capability", env("TARVEX_CAPABILITY_NAME")},
      {"capability_version", env("TARVEX_CAPABILITY_VERSION")},
  };
  return ::zyproxy::prommetrics::NewManager(env("TARVEX_CAPABILITY_NAME"), labels, l);
}

std::vector<std::string> MaskCmdline(const std::vector<std::string>& args) {
  return Masked(args);
}

std::string GetLinuxCapabilities() { return zyagent_capability::GetPrivileges(); }

const std::set<std::string>& RelevantEnvVars() {
  // Built once on the first call, so the returned reference stays valid for later callers. A
  // variable outside this set, such as NO_PROXY, can change without causing a shutdown.
  static const std::set<std::string> vars{"TARVEX_API_EMAIL", "TARVEX_API_TOKEN", "HTTP_PROXY",
                                          "HTTPS_PROXY", "TARVEX_REGION"};
  return vars;
}

std::string MaskEnvValue(const std::string& name, const std::string& value) {
  // An empty token stays empty, so a log line can still show that it was blank: "abc" becomes the
  // mask, "" remains "".
  if (name == "TARVEX_API_TOKEN") return value.empty() ? value : util::kSecretMask;
  return util::MaskUrlPassword(value, util::kSecretMask);
}

// Copies the arguments and relevant variables out of initial, so the baseline does not depend on
// its lifetime. The checker is passed as a plain pointer and stays owned by the caller.
SupervisedService::SupervisedService(Trigger trigger,
                                     std::shared_ptr<kit::v1::metrics::Manager> manager,
                                     kit::v1::health::Checker* checker, Logger l,
                                     const v202312::RuntimeConfig& initial)
    : BaseSupervisedService({zyagent_capability::WithMetricsManager(std::move(manager)),
                             zyagent_capability::WithKitHealth(checker)}),
      l_(std::move(l)),
      trigger_(std::move(trigger)),
      config_args_(initial.args().begin(), initial.args().end()),
      config_env_(RelevantOf(initial.env())) {}

// Order counts as well as content: a baseline of {"a", "b"} against {"b", "a"} has equal sizes but
// differs at index 0. The size check comes first, which also keeps the indexing below within both
// vectors.
bool SupervisedService::IsArgsUpdated(const std::vector<std::string>& updated) const {
  if (updated.size() != config_args_.size()) {
    l_.Info()
        .Strs("previous", Masked(config_args_))
        .Strs("updated", Masked(updated))
        .Msg("args added or deleted");
    return true;
  }
  for (size_t i = 0; i < updated.size(); ++i) {
    if (updated[i] != config_args_[i]) {
      l_.Info()
          .Int("arg_index", static_cast<int64_t>(i))
          .Strs("previous", Masked(config_args_))
          .Strs("updated", Masked(updated))
          .Msg("updated arg value at index");
      return true;
    }
  }
  return false;
}

// Expects a map already reduced by RelevantOf; an unfiltered one would report unrelated variables
// as added. It stops at the first difference, so at most one variable is logged per call.
bool SupervisedService::IsEnvUpdated(const std::map<std::string, std::string>& updated) const {
  for (const auto& [name, value] : config_env_) {
    auto it = updated.find(name);
    if (it == updated.end()) {
      l_.Info()
          .Str("var_name", name)
          .Str("var_value", MaskEnvValue(name, value))
          .Msg("environment variable removed");
      return true;
    }
    if (it->second != value) {
      l_.Info()
          .Str("var_name", name)
          .Str("startup_value", MaskEnvValue(name, value))
          .Str("updated_value", MaskEnvValue(name, it->second))
          .Msg("environment variable updated");
      return true;
    }
  }
  // The first loop walks only the baseline and cannot see new names. With baseline {HTTP_PROXY}
  // and update {HTTP_PROXY, HTTPS_PROXY}, HTTPS_PROXY is found here.
  for (const auto& [name, value] : updated) {
    if (!config_env_.count(name)) {
      l_.Info()
          .Str("var_name", name)
          .Str("var_value", MaskEnvValue(name, value))
          .Msg("environment variable added");
      return true;
    }
  }
  return false;
}

bool SupervisedService::Reload(const v202312::ReloadConfigRequest& request) {
  l_.Info().Msg("processing zyagent reload config request");
  const v202312::RuntimeConfig& rt = request.runtime();  // the empty default when absent
  std::vector<std::string> args(rt.args().begin(), rt.args().end());
  // The environment is not compared once the arguments differ, so the log may name only part of
  // what changed. The baseline is left as it was, so sending the same differing request again
  // calls the trigger again.
  bool changed = IsArgsUpdated(args) || IsEnvUpdated(RelevantOf(rt.env()));
  if (changed) {
    l_.Info().Msg("found updates in reload config request");
    trigger_(kUpdatedConfigReason);
  } else {
    l_.Info().Msg("found zero relevant updates in reload config request");
  }
  return changed;
}

::grpc::Status SupervisedService::ReloadConfig(::grpc::ServerContext*,
                                               const v202312::ReloadConfigRequest* request,
                                               v202312::ReloadConfigResponse*) {
  // The result is dropped: the caller gets OK whether or not a shutdown was requested.
  Reload(*request);
  return ::grpc::Status::OK;
}

::grpc::Status SupervisedService::ReloadConfigBundle(::grpc::ServerContext*,
                                                     const v202312::ReloadConfigBundleRequest*,
                                                     v202312::ReloadConfigBundleResponse*) {
  ::grpc::Status st(::grpc::StatusCode::UNIMPLEMENTED, "not implemented");
  // The logged text is a fixed string, not derived from st, so a change to the status must be
  // repeated here.
  l_.Error()
      .Str("error", "rpc error: code = Unimplemented desc = not implemented")
      .Msg("received reload config bundle");
  return st;
}

bool ProcessReload(SupervisedService& s, const v202312::ReloadConfigRequest& r) {
  return s.Reload(r);
}

// Defaulted here because the header only forward-declares some of the member types, and destroying
// a unique_ptr needs the complete type.
CapabilityServer::CapabilityServer() = default;
CapabilityServer::~CapabilityServer() = default;

std::unique_ptr<SupervisedService> NewSupervisedServer(
    Trigger trigger, std::shared_ptr<kit::v1::metrics::Manager> manager,
    kit::v1::health::Checker* checker, Logger l, const v202312::RuntimeConfig& initial) {
  return std::make_unique<SupervisedService>(std::move(trigger), std::move(manager), checker,
                                             std::move(l), initial);
}

std::unique_ptr<CapabilityServer> NewServer(Trigger trigger,
                                            std::shared_ptr<kit::v1::metrics::Manager> manager,
                                            Logger l, zyagent_capability::ServerOptions options) {
  auto out = std::make_unique<CapabilityServer>();
  // Parsed once and copied into the check below, so each run of it answers with the same details.
  nlohmann::json info = nlohmann::json::parse(kit::v1::version::NewBuildInfo().ToJSON());
  out->checker = kit::v1::health::Checks(
      {kit::v1::health::WithLogger(l.AtLevel(kit::v1::logger::Level::kWarn)),
       kit::v1::health::WithInterval(std::chrono::seconds(5)),
       kit::v1::health::CheckWithDetails("version", [info](const kit::v1::health::Context&) {
         return kit::v1::health::CheckOutcome{info, std::nullopt};
       })});
  // The checker must exist before this call, which takes its raw pointer. The logger is copied
  // because the test service needs it next.
  out->supervised = NewSupervisedServer(std::move(trigger), std::move(manager), out->checker.get(),
                                        l, zyagent_capability::InitialRuntimeConfig());
  out->test = std::make_unique<CapabilityService>(l);
  zyagent_capability::PprofOptions pprof;
  pprof.mask_args = MaskCmdline;
  out->profiling = std::make_unique<zyagent_capability::BasePprofService>(std::move(pprof));
  out->server = std::make_unique<zyagent_capability::Server>(std::move(options));
  // The server is given raw pointers while the struct keeps ownership. Its server member is
  // declared last and so destroyed first, before the services it refers to.
  out->server->RegisterService(out->supervised.get());
  out->server->RegisterService(out->test.get());
  out->server->RegisterService(out->profiling.get());
  return out;
}

void RunServer(std::stop_token stop, Trigger trigger,
               std::shared_ptr<kit::v1::metrics::Manager> manager, Logger l,
               zyagent_capability::ServerOptions options, const EnvFunc& env) {
  const std::string capability = env("TARVEX_CAPABILITY_NAME");
  // A handler set by the caller is kept. The default must be installed before options is moved
  // into NewServer, and it captures copies, so it does not depend on this function's locals.
  if (!options.on_attempt) {
    options.on_attempt = [l, capability](const platform::Status& st) {
      if (!st) {
        l.Warn()
            .Str("error", st.error().What())
            .Str("capability", capability)
            .Msg("capability server attempt failed");
      }
    };
  }
  auto srv = NewServer(std::move(trigger), std::move(manager), l, std::move(options));

  std::string working_dir;
  std::error_code ec;
  // The error_code overload reports failure without throwing. The error's text is then logged in
  // place of the directory, and startup goes on.
  auto cwd = std::filesystem::current_path(ec);
  working_dir = ec ? ec.message() : cwd.string();
  // This is the same snapshot NewServer hands to the supervised service, so the arguments logged
  // here are the ones later reloads are compared with.
  const auto& rt = zyagent_capability::InitialRuntimeConfig();
  std::vector<std::string> args(rt.args().begin(), rt.args().end());
  // The token field is the fixed mask and never reads the variable, so it looks the same when the
  // token is empty.
  l.Info()
      .Str("capability", capability)
      .Str("capability_version", env("TARVEX_CAPABILITY_VERSION"))
      .Str("agent_id", env("TARVEX_AGENT_ID"))
      .Str("email", env("TARVEX_API_EMAIL"))
      .Str("token", util::kSecretMask)
      .Str("region", env("TARVEX_REGION"))
      .Str("data_path", env("TARVEX_DATA_PATH"))
      .Str("config_path", env("TARVEX_CONFIG_PATH"))
      .Str("config_bundle_path", env("TARVEX_CONFIG_BUNDLE_PATH"))
      .Str("working_dir", working_dir)
      .Str("linux_capabilities", GetLinuxCapabilities())
      .Str("HTTP_PROXY", MaskEnvValue("HTTP_PROXY", env("HTTP_PROXY")))
      .Str("HTTPS_PROXY", MaskEnvValue("HTTPS_PROXY", env("HTTPS_PROXY")))
      .Str("NO_PROXY", MaskEnvValue("NO_PROXY", env("NO_PROXY")))
      .Strs("args", Masked(args))
      .Msg("starting capability server");

  // srv must stay alive across this blocking call, since it owns the services in use. An error is
  // logged rather than returned.
  auto st = srv->server->RunWithRetry(stop);
  if (!st) {
    l.Error()
        .Str("error", st.error().What())
        .Str("capability", capability)
        .Msg("capability server exited with error");
  }
}

}  // namespace zyproxy::capability
