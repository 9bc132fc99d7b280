// The reusable part of the supervised service: GatherMetrics reads the whole Prometheus registry
// of a metrics manager, CapabilityState runs the health checker once and reports its result with
// the process's Linux capability sets. ReloadConfig and ReloadConfigBundle answer
// "unimplemented"; a capability derives from this class and overrides them.
//
// This header pulls in the generated service code; include it only where the service is served.
#pragma once

#include <google/protobuf/struct.pb.h>

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/v1/health/health.h"
#include "kit/v1/metrics/manager.h"
#include "platform/context/context.h"
#include "platform/result/result.h"
#include "schemas/tarvex/zyagent/v202312/supervised_service.h"

namespace zyagent_capability {

namespace v202312 = ::tarvex::zyagent::v202312;

struct BaseOptions {
  std::shared_ptr<kit::v1::metrics::Manager> metrics_manager;
  kit::v1::health::Checker* checker = nullptr;  // not owned; may be absent
  // The capability sets' text; default GetPrivileges.
  std::function<std::string()> privileges;
};
using BaseOption = std::function<void(BaseOptions&)>;

BaseOption WithMetricsManager(std::shared_ptr<kit::v1::metrics::Manager> m);
BaseOption WithKitHealth(kit::v1::health::Checker* checker);
BaseOption WithPrivileges(std::function<std::string()> fn);

// The manager built when none is given: service name TARVEX_CAPABILITY_NAME, the labels
// agent_id, company_id, capability and capability_version from the environment as service
// labels only, logging to the process-wide logger.
std::shared_ptr<kit::v1::metrics::Manager> DefaultMetricsManager();

// The health details as a structure: each detail under its check name. Fails with the
// structure builder's error for a value the structure cannot hold (a text that is not UTF-8).
platform::Result<google::protobuf::Struct> ParseHealthDetails(
    const std::map<std::string, nlohmann::json>& details);

// The call's context: its deadline, and cancelled when the call already is.
platform::context::Context CallContext(::grpc::ServerContext* ctx);

class BaseSupervisedService
    : public ::schemas::tarvex::zyagent::v202312::UnimplementedSupervisedServiceServer {
 public:
  explicit BaseSupervisedService(const std::vector<BaseOption>& options = {});

  ::grpc::Status GatherMetrics(::grpc::ServerContext* context,
                               const v202312::GatherMetricsRequest* request,
                               v202312::GatherMetricsResponse* response) override;
  ::grpc::Status CapabilityState(::grpc::ServerContext* context,
                                 const v202312::CapabilityStateRequest* request,
                                 v202312::CapabilityStateResponse* response) override;

  // The operations without the gRPC call around them.
  platform::Status Gather(v202312::GatherMetricsResponse* response) const;
  platform::Status State(const platform::context::Context& ctx,
                         v202312::CapabilityState* state) const;

  const std::shared_ptr<kit::v1::metrics::Manager>& metrics_manager() const { return metrics_; }

 private:
  std::shared_ptr<kit::v1::metrics::Manager> metrics_;
  kit::v1::health::Checker* checker_;
  std::function<std::string()> privileges_;
};

}  // namespace zyagent_capability
