/*
 * Describes the route service's schema package, with its single file, descriptor function and
 * handle, for schema::StartPackage.
 */
#include "schemas/zytbgp/v202501/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/zytbgp/v202501/route_service.pb.h"

namespace schemas::zytbgp::v202501 {

namespace pb = ::google::protobuf;

schema::FileHandle File_tarvex_zytbgp_v202501_route_service_proto;

namespace {

// FlowspecMatch merely leads to the file; another message declared there would give the same
// descriptor.
const pb::FileDescriptor* RouteService() {
  return ::tarvex::zytbgp::v202501::FlowspecMatch::descriptor()->file();
}

}  // namespace

// Built on first call; the handle is passed by address, so it must outlive the spec, as a global
// does.
const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.zytbgp.v202501",
      {
          {"tarvex/zytbgp/v202501/route_service.proto", 38, 7, RouteService,
           &File_tarvex_zytbgp_v202501_route_service_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::zytbgp::v202501
