/*
 * Gives the operations of SupervisedService a default answer that names the operation called. The
 * four overrides ignore their arguments, leave the response untouched and pass their own name to
 * one helper, which keeps the status code and wording the same for all of them.
 */
#include "schemas/tarvex/zyagent/v202312/supervised_service.h"

namespace schemas::tarvex::zyagent::v202312 {

namespace gen = ::tarvex::zyagent::v202312;

namespace {

::grpc::Status Unimplemented(const char* method) {
  // Starting from a std::string makes + join text: "GatherMetrics" gives "method GatherMetrics not
  // implemented".
  return ::grpc::Status(::grpc::StatusCode::UNIMPLEMENTED,
                        std::string("method ") + method + " not implemented");
}

}  // namespace

::grpc::Status UnimplementedSupervisedServiceServer::GatherMetrics(::grpc::ServerContext*,
                                                                   const gen::GatherMetricsRequest*,
                                                                   gen::GatherMetricsResponse*) {
  // The name is a literal, not derived from the method; supervised_test.cc compares the full text,
  // so a rename touches both.
  return Unimplemented("GatherMetrics");
}

::grpc::Status UnimplementedSupervisedServiceServer::ReloadConfig(::grpc::ServerContext*,
                                                                  const gen::ReloadConfigRequest*,
                                                                  gen::ReloadConfigResponse*) {
  return Unimplemented("ReloadConfig");
}

::grpc::Status UnimplementedSupervisedServiceServer::ReloadConfigBundle(
    ::grpc::ServerContext*, const gen::ReloadConfigBundleRequest*,
    gen::ReloadConfigBundleResponse*) {
  return Unimplemented("ReloadConfigBundle");
}

::grpc::Status UnimplementedSupervisedServiceServer::CapabilityState(
    ::grpc::ServerContext*, const gen::CapabilityStateRequest*, gen::CapabilityStateResponse*) {
  return Unimplemented("CapabilityState");
}

}  // namespace schemas::tarvex::zyagent::v202312
