/*
 * Describes the one schema file of this package for schema::StartPackage: its path, slot counts, a
 * function that finds its descriptor and the handle that belongs to it.
 */
#include "schemas/alerting/types/v202303/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/alerting/types/v202303/types.pb.h"

namespace schemas::alerting::types::v202303 {

namespace pb = ::google::protobuf;

schema::FileHandle File_tarvex_alerting_types_v202303_types_proto;

namespace {

const pb::FileDescriptor* Desc_tarvex_alerting_types_v202303_types_proto() { return ::tarvex::alerting::types::v202303::TimeRange::descriptor()->file(); }

}  // namespace

const schema::PackageSpec& Package() {
  // Built on the first call and shared afterwards; the descriptor function is passed by name, not
  // called here.
  static const schema::PackageSpec spec{
      "tarvex.alerting.types.v202303",
      {
          {"tarvex/alerting/types/v202303/types.proto", 14, 2, Desc_tarvex_alerting_types_v202303_types_proto, &File_tarvex_alerting_types_v202303_types_proto},
      },
      {},
      schema::FilterRule::kFirstComponent};
  return spec;
}

}  // namespace schemas::alerting::types::v202303
