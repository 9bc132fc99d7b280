// The proxy's supervised service. Pulls in the generated service code; include it only where
// the service is built or served.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "pkg/zyproxy/capability/capability.h"
#include "zyagent-capability/supervised.h"

namespace zyproxy::capability {

namespace v202312 = ::tarvex::zyagent::v202312;

class SupervisedService final : public zyagent_capability::BaseSupervisedService {
 public:
  SupervisedService(Trigger trigger, std::shared_ptr<kit::v1::metrics::Manager> manager,
                    kit::v1::health::Checker* checker, Logger l,
                    const v202312::RuntimeConfig& initial);

  // Compares the pushed configuration with the one at start and, on a change, calls the
  // trigger with "updated capability config". Always answers an empty success.
  ::grpc::Status ReloadConfig(::grpc::ServerContext* context,
                              const v202312::ReloadConfigRequest* request,
                              v202312::ReloadConfigResponse* response) override;
  // Always fails: UNIMPLEMENTED "not implemented".
  ::grpc::Status ReloadConfigBundle(::grpc::ServerContext* context,
                                    const v202312::ReloadConfigBundleRequest* request,
                                    v202312::ReloadConfigBundleResponse* response) override;

  bool Reload(const v202312::ReloadConfigRequest& request);

  const std::vector<std::string>& config_args() const { return config_args_; }
  const std::map<std::string, std::string>& config_env() const { return config_env_; }

 private:
  bool IsArgsUpdated(const std::vector<std::string>& updated) const;
  bool IsEnvUpdated(const std::map<std::string, std::string>& updated) const;

  Logger l_;
  Trigger trigger_;
  std::vector<std::string> config_args_;
  std::map<std::string, std::string> config_env_;
};

}  // namespace zyproxy::capability
