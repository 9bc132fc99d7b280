/*
 * Supplies the start-up spec for the two files of tarvex.monitoring.v1, one row per file, each
 * with its own descriptor getter and handle.
 */
#include "schemas/tarvex/monitoring/v1/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/monitoring/v1/component.pb.h"
#include "tarvex/monitoring/v1/component_service.pb.h"

namespace schemas::tarvex::monitoring::v1 {

namespace pb = ::google::protobuf;
namespace gen = ::tarvex::monitoring::v1;

schema::FileHandle File_tarvex_monitoring_v1_component_proto;
schema::FileHandle File_tarvex_monitoring_v1_component_service_proto;

namespace {

const pb::FileDescriptor* Component() { return gen::ComponentState::descriptor()->file(); }
const pb::FileDescriptor* ComponentService() {
  return gen::GetComponentStatesRequest::descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.monitoring.v1",
      {
          {"tarvex/monitoring/v1/component.proto", 13, 10, Component,
           &File_tarvex_monitoring_v1_component_proto},
          {"tarvex/monitoring/v1/component_service.proto", 7, 0, ComponentService,
           &File_tarvex_monitoring_v1_component_service_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::tarvex::monitoring::v1
