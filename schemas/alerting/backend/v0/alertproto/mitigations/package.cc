#include "schemas/alerting/backend/v0/alertproto/mitigations/package.h"

#include <google/protobuf/descriptor.h>

#include "tarvex/alerting/backend/v0/alertproto/mitigations/a10.pb.h"
#include "tarvex/alerting/backend/v0/alertproto/mitigations/types.pb.h"

namespace schemas::alerting::backend::v0::alertproto::mitigations {

namespace pb = ::google::protobuf;

schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto;
schema::FileHandle File_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto;

namespace {

const pb::FileDescriptor* Desc_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto() {
  return ::tarvex::api::alerting::v0::mitigations::TargetA10::descriptor()->file();
}
const pb::FileDescriptor* Desc_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto() {
  return ::tarvex::api::alerting::v0::mitigations::Type_descriptor()->file();
}

}  // namespace

const schema::PackageSpec& Package() {
  static const schema::PackageSpec spec{
      "tarvex.api.alerting.v0.mitigations",
      {
          {"tarvex/alerting/backend/v0/alertproto/mitigations/a10.proto", 12, 1,
           Desc_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_a10_proto},
          {"tarvex/alerting/backend/v0/alertproto/mitigations/types.proto", 0, 1,
           Desc_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto,
           &File_tarvex_alerting_backend_v0_alertproto_mitigations_types_proto},
      },
      {},
      schema::FilterRule::kLastComponent};
  return spec;
}

}  // namespace schemas::alerting::backend::v0::alertproto::mitigations
