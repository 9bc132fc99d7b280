// The server side of SupervisedService: a base whose every operation answers "unimplemented".
// This header pulls in the generated gRPC service code; include it only where the service is
// served.
#pragma once

#include "tarvex/zyagent/v202312/supervised.grpc.pb.h"

namespace schemas::tarvex::zyagent::v202312 {

// Answers each operation with status 12 (UNIMPLEMENTED) and "method <Name> not implemented".
// A server derives from it and overrides the operations it serves.
class UnimplementedSupervisedServiceServer
    : public ::tarvex::zyagent::v202312::SupervisedService::Service {
 public:
  ::grpc::Status GatherMetrics(
      ::grpc::ServerContext* context,
      const ::tarvex::zyagent::v202312::GatherMetricsRequest* request,
      ::tarvex::zyagent::v202312::GatherMetricsResponse* response) override;
  ::grpc::Status ReloadConfig(::grpc::ServerContext* context,
                              const ::tarvex::zyagent::v202312::ReloadConfigRequest* request,
                              ::tarvex::zyagent::v202312::ReloadConfigResponse* response) override;
  ::grpc::Status ReloadConfigBundle(
      ::grpc::ServerContext* context,
      const ::tarvex::zyagent::v202312::ReloadConfigBundleRequest* request,
      ::tarvex::zyagent::v202312::ReloadConfigBundleResponse* response) override;
  ::grpc::Status CapabilityState(
      ::grpc::ServerContext* context,
      const ::tarvex::zyagent::v202312::CapabilityStateRequest* request,
      ::tarvex::zyagent::v202312::CapabilityStateResponse* response) override;
};

}  // namespace schemas::tarvex::zyagent::v202312
